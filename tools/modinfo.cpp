// Reads a four-channel MOD file and prints what it holds: title, ID, orders, patterns,
// samples and the first rows of the first pattern played.
//   modinfo FILE

#include "formats/ModImage.h"
#include "song/Song.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string cellText(const vx27::Cell& c)
{
    static const char* hex = "0123456789ABCDEF";
    std::string s = vx27::noteName(c.period);
    s += ' ';
    s += hex[(c.sample >> 4) & 15];
    s += hex[c.sample & 15];
    s += ' ';
    s += hex[c.effect & 15];
    s += hex[c.param >> 4];
    s += hex[c.param & 15];
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: modinfo FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        std::cerr << "modinfo: can't open " << argv[1] << "\n";
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto song = std::make_unique<vx27::Song>();
    const std::string error = vx27::readMod31(bytes.data(), bytes.size(), *song);
    if (!error.empty())
    {
        std::cerr << "modinfo: " << argv[1] << ": " << error << "\n";
        return 1;
    }

    std::cout << "File:       " << argv[1] << " (" << bytes.size() << " bytes)\n";
    std::cout << "Title:      \"" << song->name << "\"\n";
    std::cout << "Module ID:  " << song->moduleId << "\n";
    std::cout << "Length:     " << song->songLength << " positions, " << song->patternCount << " patterns\n";
    std::cout << "Orders:    ";
    for (int i = 0; i < song->songLength; ++i)
        std::cout << ' ' << int(song->orders[i]);
    std::cout << "\n\nSlot  Name                    Length  Loop          Fine  Vol\n";
    for (int i = 0; i < vx27::kSlotCount; ++i)
    {
        const vx27::SampleHeader& h = song->headers[i];
        if (h.length == 0 && h.name.empty())
            continue;
        char line[128];
        std::snprintf(line, sizeof line, "%4d  %-22s  %6d  ", i + 1, h.name.c_str(), h.length);
        std::cout << line;
        if (h.loopLength > 2)
            std::snprintf(line, sizeof line, "%6d+%-6d", h.loopStart, h.loopLength);
        else
            std::snprintf(line, sizeof line, "%-13s", "-");
        std::cout << line;
        const int fine = h.finetune < 8 ? h.finetune : h.finetune - 16;
        std::snprintf(line, sizeof line, "  %4d  %3d\n", fine, h.volume);
        std::cout << line;
    }

    const int first = song->orders[0];
    std::cout << "\nPattern " << first << ", rows 0-15:\n";
    for (int row = 0; row < 16; ++row)
    {
        char num[8];
        std::snprintf(num, sizeof num, "%02d", row);
        std::cout << num;
        for (int track = 0; track < vx27::kTrackCount; ++track)
            std::cout << " | " << cellText(*song->cellAt(first, row, track));
        std::cout << "\n";
    }
    return 0;
}
