#include "document/Document.h"
#include "formats/ImportedModule.h"
#include "formats/ModuleConvert.h"

#include <memory>

namespace vx27 {

std::string Document::importModule(const uint8_t* bytes, std::size_t size, const ChannelPick picks[4],
                                   int* conflictsOut, bool clampPicks)
{
    if (picks == nullptr)
        return "bad channel pick";
    return importModule(readMultiChannelModule(bytes, size), picks, conflictsOut, clampPicks);
}

std::string Document::importModule(const ImportedModule& module, const ChannelPick picks[4], int* conflictsOut,
                                   bool clampPicks)
{
    if (picks == nullptr)
        return "bad channel pick";
    if (!module.error.empty())
        return module.error;
    ChannelPick chosen[4];
    for (int t = 0; t < 4; ++t)
    {
        chosen[t] = picks[t];
        if (clampPicks)
        {
            if (chosen[t].main >= module.channels)
                chosen[t].main = -1;
            if (chosen[t].fold >= module.channels)
                chosen[t].fold = -1;
        }
    }
    if (!channelPicksValid(chosen, module.channels))
        return "bad channel pick";

    auto song = std::make_unique<Song>();
    ImportStats stats;
    convertToSong(module, chosen, *song, stats);
    replaceSong(std::move(*song));
    if (conflictsOut != nullptr)
        *conflictsOut = stats.conflicts;
    pendingEvent = importReportJson(stats); // after replaceSong, which empties it
    return {};
}

} // namespace vx27
