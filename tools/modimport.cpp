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
//   image loads back to an equal song that writes an identical image;
// with the playing times beside them: "moduleSeconds" by a walk of the module's own orders
// over all its channels, "songSeconds" by the replayer's walk of the converted song, and
// "speedsAbove31", the speeds on the module's walk that the song's F command cannot hold.
// --image writes that native image. Exits 1 with the message when the import or a check fails.

#include "document/Document.h"
#include "song/JsonText.h"
#include "song/Song.h"
#include "tools/support/ImportChecks.h"
#include "tools/support/PlayTime.h"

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

// Seconds with three decimals, locale-independent.
void appendSeconds(std::string& out, double seconds)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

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

    const std::string problem = vx27tools::importedSongProblem(document->song, slots);
    const bool ok = problem.empty();
    std::string line = "{\"file\":" + vx27::jsonQuote(input) + ",\"patternCount\":";
    vx27::appendInt(line, document->song.patternCount);
    line += ",\"songLength\":";
    vx27::appendInt(line, document->song.songLength);
    line += ",\"slots\":";
    vx27::appendInt(line, slots);
    line += ",\"imageBytes\":";
    vx27::appendUInt(line, document->song.writeImage().size());
    const vx27tools::ModuleTime walk = vx27tools::moduleTime(vx27::readMultiChannelModule(bytes.data(), bytes.size()));
    line += ",\"moduleSeconds\":";
    appendSeconds(line, walk.seconds);
    line += ",\"songSeconds\":";
    appendSeconds(line, vx27tools::songSeconds(document->song));
    line += ",\"speedsAbove31\":";
    vx27::appendInt(line, walk.speedsAbove31);
    line += ",\"ok\":";
    vx27::appendBool(line, ok);
    line += ",\"problem\":";
    line += vx27::jsonQuote(problem);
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
        std::cerr << problem << "\n";
        return 1;
    }
    return 0;
}
