// Feeds arbitrary bytes to the XM, S3M and IT readers and converts whatever reads to the
// four-track song; aborts when the song fails the import checks (tools/support/ImportChecks.h).
// The last byte chooses between the picks 0..3 and the same with channels 4..7 folded in.

#include "formats/ImportedModule.h"
#include "formats/ModuleConvert.h"
#include "song/Song.h"
#include "tools/support/ImportChecks.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto song = std::make_unique<vx27::Song>();
    const vx27::ImportedModule module = vx27::readMultiChannelModule(data, size);
    if (!module.error.empty())
        return 0;
    const bool fold = size > 0 && (data[size - 1] & 1) != 0;
    vx27::ChannelPick picks[4];
    for (int t = 0; t < 4; ++t)
    {
        picks[t].main = t < module.channels ? t : -1;
        picks[t].fold = fold && t + 4 < module.channels ? t + 4 : -1;
    }
    vx27::ImportStats stats;
    vx27::convertToSong(module, picks, *song, stats);
    const std::string problem = vx27tools::importedSongProblem(*song, stats.slots);
    if (!problem.empty())
    {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    if (stats.slots < 0 || stats.slots > vx27::kSlotCount)
        std::abort();
    return 0;
}
