// Every four-channel MOD in the fixtures played from start to end (or its loop) through the
// replayer alone, checking on every tick that what reaches the voices is in range. Run under
// the sanitizer build this also proves no song data indexes outside the song or chip memory.

#include "replayer_harness.h"
#include "support/Fixtures.h"
#include "tools/support/SongTools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ReplayerFixtures, EveryFourChannelModPlaysToItsEnd)
{
    int played = 0;
    for (const auto& path : vx27test::fixtureFiles("mod", {".mod"}))
    {
        SCOPED_TRACE(path.filename().string());
        std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
        auto rig = std::make_unique<vx27test::ReplayerRig>();
        std::string error = vx27::readMod31(bytes.data(), bytes.size(), rig->song);
        if (!error.empty())
        {
            const std::vector<uint8_t> wide = vx27tools::widenSoundTracker(bytes);
            if (wide.empty())
                continue; // an ID of more channels: not the replayer's input
            error = vx27::readMod31(wide.data(), wide.size(), rig->song);
            ASSERT_EQ(error, "");
        }
        rig->wire();
        rig->loadChip();
        rig->rep.reset(0, 0, 255);

        std::vector<uint8_t> visited(128 * 64, 0);
        long ticks = 0;
        long rows = 0;
        for (; ticks < 200000 && rig->rep.stopped == 0; ++ticks)
        {
            const bool reads = rig->rep.currentTick + 1 >= rig->rep.speed && rig->rep.delayCount == 0;
            if (reads)
            {
                bool inLoop = false;
                for (const auto& ch : rig->rep.channels)
                    inLoop = inLoop || ch.loopCount != 0;
                const std::size_t key = static_cast<std::size_t>(rig->rep.position & 127) * 64 + rig->rep.row;
                if (visited[key] != 0 && !inLoop)
                    break; // the song has looped
                visited[key] = 1;
                ++rows;
            }
            rig->rep.tick();
            ASSERT_LT(rig->rep.playedRow, 64);
            ASSERT_LT(rig->rep.playedPattern, rig->song.patternCount);
            ASSERT_LT(rig->rep.playedPosition, rig->song.songLength);
            for (const auto& v : rig->paula.voices)
            {
                ASSERT_GE(v.period, 113);
                ASSERT_LE(v.period, 65536);
                ASSERT_LE(v.volume, 64);
                ASSERT_LE(v.start, vx27::kChipMask);
            }
        }
        EXPECT_LT(ticks, 200000);
        EXPECT_GE(rows, 64);
        EXPECT_FALSE(rig->triggers.empty());
        ++played;
    }
    EXPECT_GE(played, 6); // five 31-sample MODs and one 15-sample SoundTracker module
}

} // namespace
