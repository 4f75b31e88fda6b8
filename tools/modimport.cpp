// Imports an XM, S3M or IT module the way the plug-in's loader does and checks the song.
//
//   modimport FILE [--picks M/F,M/F,M/F,M/F] [--image OUT]
//
// Without --picks the tracks play channels 0..3 without folds, and channels the module lacks
// leave their tracks empty (as the song loader does); with --picks (main/fold per track, -1
// for none) picks beyond the channels are an error (as the channel picker's import does).
// Prints the import report line and then one JSON line of checks:
//   pattern count = highest order + 1 <= 100; sample numbers 0..slots; periods 0 or in the
//   period table; sample lengths even and <= 131,070; loops inside their samples; the native
//   image loads back to an equal song that writes an identical image.
// --image writes that native image. Exits 1 with the message when the import or a check fails.

#include "document/Document.h"
#include "formats/SongImage.h"
#include "song/JsonText.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool parsePicks(std::string_view text, vx27::ChannelPick picks[4])
{
    for (int t = 0; t < 4; ++t)
    {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto slash = item.find('/');
        if (slash == std::string_view::npos)
            return false;
        const std::string_view mainText = item.substr(0, slash);
        const std::string_view foldText = item.substr(slash + 1);
        const auto a = std::from_chars(mainText.data(), mainText.data() + mainText.size(), picks[t].main);
        const auto b = std::from_chars(foldText.data(), foldText.data() + foldText.size(), picks[t].fold);
        if (a.ec != std::errc{} || a.ptr != mainText.data() + mainText.size() || b.ec != std::errc{}
            || b.ptr != foldText.data() + foldText.size())
            return false;
        if ((t < 3) != (comma != std::string_view::npos))
            return false;
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return true;
}

struct Checks
{
    bool patterns = true, samples = true, periods = true, lengths = true, loops = true, image = true;
    int highestOrder = 0;
    std::size_t imageBytes = 0;
    std::string firstFailure;

    void fail(bool& flag, const std::string& why)
    {
        flag = false;
        if (firstFailure.empty())
            firstFailure = why;
    }
};

Checks checkSong(const vx27::Song& song, int slots)
{
    using namespace vx27;
    Checks c;
    for (int i = 0; i < song.songLength; ++i)
        c.highestOrder = std::max<int>(c.highestOrder, song.orders[std::size_t(i)]);
    if (song.patternCount != c.highestOrder + 1 || song.patternCount > kPatternCapacity)
        c.fail(c.patterns, "pattern count " + std::to_string(song.patternCount) + " is not the highest order + 1");
    for (int p = 0; p < kPatternCapacity; ++p)
        for (int r = 0; r < kRowsPerPattern; ++r)
            for (int t = 0; t < kTrackCount; ++t)
            {
                const Cell& cell = *song.cellAt(p, r, t);
                if (cell.sample > slots)
                    c.fail(c.samples, "sample number " + std::to_string(cell.sample) + " above the slots");
                if (cell.period != 0
                    && std::find(kPeriodTable.begin(), kPeriodTable.end(), cell.period) == kPeriodTable.end())
                    c.fail(c.periods, "period " + std::to_string(cell.period) + " not in the table");
            }
    for (int s = 0; s < kSlotCount; ++s)
    {
        const SampleHeader& h = song.headers[std::size_t(s)];
        if (h.length % 2 != 0 || h.length < 0 || h.length > kMaxSampleBytes)
            c.fail(c.lengths, "slot " + std::to_string(s + 1) + " length " + std::to_string(h.length));
        if (h.loopStart < 0 || h.loopLength < 2 || h.loopStart % 2 != 0 || h.loopLength % 2 != 0
            || (h.loopLength > 2 && int64_t(h.loopStart) + h.loopLength > h.length))
            c.fail(c.loops, "slot " + std::to_string(s + 1) + " loop outside its sample");
    }
    const std::vector<uint8_t> image = song.writeImage();
    c.imageBytes = image.size();
    auto back = std::make_unique<Song>();
    const std::string error = loadSongImage(image.data(), image.size(), *back);
    if (!error.empty())
        c.fail(c.image, "the image does not load back: " + error);
    else if (!(*back == song))
        c.fail(c.image, "the image loads back to a different song");
    else if (back->writeImage() != image)
        c.fail(c.image, "the loaded image writes different bytes");
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    std::string input, imagePath;
    vx27::ChannelPick picks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
    bool clamp = true;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "--picks" && i + 1 < argc)
        {
            if (!parsePicks(argv[++i], picks))
            {
                std::cerr << "bad --picks: expected M/F,M/F,M/F,M/F\n";
                return 2;
            }
            clamp = false;
        }
        else if (arg == "--image" && i + 1 < argc)
            imagePath = argv[++i];
        else if (input.empty() && !arg.starts_with("--"))
            input = arg;
        else
        {
            std::cerr << "usage: modimport FILE [--picks M/F,M/F,M/F,M/F] [--image OUT]\n";
            return 2;
        }
    }
    if (input.empty())
    {
        std::cerr << "usage: modimport FILE [--picks M/F,M/F,M/F,M/F] [--image OUT]\n";
        return 2;
    }
    std::ifstream file(input, std::ios::binary);
    if (!file)
    {
        std::cerr << "cannot read " << input << "\n";
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    auto document = std::make_unique<vx27::Document>();
    int conflicts = 0;
    const std::string error = document->importModule(bytes.data(), bytes.size(), picks, &conflicts, clamp);
    if (!error.empty())
    {
        std::cerr << error << "\n";
        return 1;
    }
    const std::string report = document->pendingEvent;
    std::cout << report << "\n";

    // The slot count is the report's.
    int slots = 0;
    const auto at = report.find("\"slots\":");
    if (at != std::string::npos)
        std::from_chars(report.data() + at + 8, report.data() + report.size(), slots);

    Checks c = checkSong(document->song, slots);
    const bool ok = c.firstFailure.empty();
    std::string line = "{\"file\":" + vx27::jsonQuote(input) + ",\"patternCount\":";
    vx27::appendInt(line, document->song.patternCount);
    line += ",\"songLength\":";
    vx27::appendInt(line, document->song.songLength);
    line += ",\"imageBytes\":";
    vx27::appendUInt(line, c.imageBytes);
    const std::pair<const char*, bool> flags[] = {{"patternsOk", c.patterns}, {"samplesOk", c.samples},
                                                  {"periodsOk", c.periods},   {"lengthsOk", c.lengths},
                                                  {"loopsOk", c.loops},       {"imageOk", c.image},
                                                  {"ok", ok}};
    for (const auto& [key, value] : flags)
    {
        line += ",\"";
        line += key;
        line += "\":";
        vx27::appendBool(line, value);
    }
    line += '}';
    std::cout << line << "\n";

    if (!imagePath.empty())
    {
        const std::vector<uint8_t> image = document->song.writeImage();
        std::ofstream out(imagePath, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        if (!out)
        {
            std::cerr << "cannot write " << imagePath << "\n";
            return 1;
        }
    }
    if (!ok)
    {
        std::cerr << c.firstFailure << "\n";
        return 1;
    }
    return 0;
}
