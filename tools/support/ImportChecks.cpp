#include "tools/support/ImportChecks.h"

#include "formats/SongImage.h"
#include "song/PeriodTables.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace vx27tools {

std::string importedSongProblem(const vx27::Song& song, int slots)
{
    using namespace vx27;
    int highest = 0;
    for (int i = 0; i < song.songLength && i < kOrderCount; ++i)
        highest = std::max<int>(highest, song.orders[std::size_t(i)]);
    if (song.patternCount != highest + 1 || song.patternCount > kPatternCapacity)
        return "pattern count " + std::to_string(song.patternCount) + " is not the highest order + 1";
    for (const Cell& c : song.cells)
    {
        if (c.sample > slots)
            return "sample number " + std::to_string(c.sample) + " above the " + std::to_string(slots) + " slots";
        if (c.period != 0 && std::find(kPeriodTable.begin(), kPeriodTable.end(), c.period) == kPeriodTable.end())
            return "period " + std::to_string(c.period) + " not in the period table";
    }
    for (int s = 0; s < kSlotCount; ++s)
    {
        const SampleHeader& h = song.headers[std::size_t(s)];
        const std::string slot = "slot " + std::to_string(s + 1);
        if (h.length < 0 || h.length % 2 != 0 || h.length > kMaxSampleBytes)
            return slot + " has length " + std::to_string(h.length);
        if (h.loopStart < 0 || h.loopLength < 2 || h.loopStart % 2 != 0 || h.loopLength % 2 != 0
            || (h.loopLength > 2 && int64_t(h.loopStart) + h.loopLength > h.length))
            return slot + " has a loop outside its sample";
    }
    const std::vector<uint8_t> image = song.writeImage();
    auto back = std::make_unique<Song>();
    const std::string error = loadSongImage(image.data(), image.size(), *back);
    if (!error.empty())
        return "the image does not load back: " + error;
    if (!(*back == song))
        return "the image loads back to a different song";
    if (back->writeImage() != image)
        return "the loaded image writes different bytes";
    return {};
}

} // namespace vx27tools
