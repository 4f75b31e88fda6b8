// The playback snapshot: the triple-buffer exchange (start state, hand-over, reuse), the scope
// points, and what the engine writes at the end of each segment.

#include "engine_harness.h"

#include "engine/PlaySnapshot.h"

#include <limits>

using namespace enginetest;

TEST(Snapshot, ExchangeHandsOverTheLatestAndNeverTheReadersSlot)
{
    static_assert(sizeof(vx27::PlaySnapshot) == 600);
    auto x = std::make_unique<vx27::SnapshotExchange>();
    EXPECT_EQ(x->word(), 1);
    EXPECT_EQ(x->writerSlot(), 0);
    EXPECT_EQ(x->readerSlot(), 2);
    EXPECT_FALSE(x->take()); // nothing fresh: the reader stays
    EXPECT_EQ(x->readerSlot(), 2);

    // Two publishes without a read: the reader gets the second; the first slot is reused.
    x->writeSlot().sampleClock = 10;
    x->publish();
    EXPECT_EQ(x->word(), 0 | 4);
    EXPECT_EQ(x->writerSlot(), 1);
    x->writeSlot().sampleClock = 20;
    x->publish();
    EXPECT_EQ(x->word(), 1 | 4);
    EXPECT_EQ(x->writerSlot(), 0);
    ASSERT_TRUE(x->take());
    EXPECT_EQ(x->readSlot().sampleClock, 20);
    EXPECT_EQ(x->readerSlot(), 1);
    EXPECT_EQ(x->word(), 2);
    EXPECT_FALSE(x->take());
    EXPECT_EQ(x->readSlot().sampleClock, 20);

    // The writer cycles through the slots the reader does not hold.
    for (int64_t k = 0; k < 20; ++k)
    {
        EXPECT_NE(x->writerSlot(), x->readerSlot());
        x->writeSlot().sampleClock = 100 + k;
        x->publish();
        if (k % 3 == 0)
        {
            ASSERT_TRUE(x->take());
            EXPECT_EQ(x->readSlot().sampleClock, 100 + k);
        }
    }
    x->reset();
    EXPECT_EQ(x->word(), 1);
    EXPECT_EQ(x->writerSlot(), 0);
    EXPECT_EQ(x->readerSlot(), 2);
}

TEST(Snapshot, ScopePointsAreClampedAndTruncated)
{
    struct Case { float in; int out; };
    const Case cases[] = {
        {1.5f, 127}, {-0.004f, 0}, {0.004f, 0}, {-1.5f, -127}, {1.0f, 127}, {-1.0f, -127},
        {0.5f, 63}, {-0.5f, -63}, {0.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 127}, {-std::numeric_limits<float>::infinity(), -127},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vx27::scopePoint(c.in), c.out) << c.in;
}

TEST(Snapshot, EngineWritesPlaybackScopePeaksAndTempo)
{
    vx27test::ModBuilder mod;
    vx27test::SampleDesc ramp;
    ramp.lengthWords = 128;
    ramp.volume = 64;
    ramp.loopStartWords = 0;
    ramp.loopLengthWords = 128;
    for (int i = 0; i < 256; ++i)
        ramp.data.push_back(static_cast<int8_t>(i - 128));
    mod.sample(1, ramp);
    mod.row(0, 0, "C-2 01 000 | --- | --- | C-3 01 000");
    mod.row(0, 1, "--- 00 F03");
    const auto bytes = mod.build();

    for (int sync : {vx27::kSyncFree, vx27::kSyncSong, vx27::kSyncPattern})
    {
        SCOPED_TRACE(sync);
        vx27::EngineSettings s = rawSettings(sync);
        s.linesPerBeat = 8;
        auto engine = makeEngine(bytes, s);
        EXPECT_FALSE(engine->snapshots.take());
        Host host;
        host.transport.bpm = 5000.0; // clamped to 999
        render(*engine, 7001, randomBlocks(600, 3), host);
        ASSERT_TRUE(engine->snapshots.take());
        const vx27::PlaySnapshot& shot = engine->snapshots.readSlot();
        EXPECT_EQ(shot.playing, 1);
        EXPECT_EQ(shot.sampleClock, 7001);
        EXPECT_EQ(shot.patternSync, sync == vx27::kSyncPattern ? 1 : 0);
        EXPECT_EQ(shot.position, engine->replayer.playedPosition);
        EXPECT_EQ(shot.row, engine->replayer.playedRow);
        EXPECT_EQ(shot.tick, engine->replayer.currentTick);
        EXPECT_EQ(shot.speed, engine->replayer.speed);
        EXPECT_EQ(shot.queued, -1);
        EXPECT_EQ(shot.slice, -1);
        if (sync == vx27::kSyncFree)
        {
            // The song's tempo and four lines per beat, whatever the setting says.
            EXPECT_EQ(shot.bpm, 125.0);
            EXPECT_EQ(shot.lpb, 4);
            EXPECT_EQ(shot.speed, 3);
            EXPECT_EQ(shot.row, 1);
        }
        else
        {
            EXPECT_EQ(shot.bpm, 999.0);
            EXPECT_EQ(shot.lpb, 8);
        }
        // Scope: the oldest of the last 1,024 samples first, every eighth.
        for (int t = 0; t < 4; ++t)
            for (int n = 0; n < vx27::kScopePoints; ++n)
            {
                const float x = engine->scopes[t][static_cast<std::size_t>((engine->scopeWrite + 8 * n) & 1023)];
                ASSERT_EQ(shot.scope[t][n], vx27::scopePoint(x)) << t << " " << n;
            }
        EXPECT_EQ(shot.peak[0], engine->peaks[0]);
        EXPECT_GT(shot.peak[0], 0.0f); // the last segment's own peak
        EXPECT_GT(shot.peak[3], 0.0f);
        EXPECT_EQ(shot.peak[1], 0.0f);
        bool moving = false;
        for (int n = 1; n < vx27::kScopePoints; ++n)
            moving = moving || shot.scope[0][n] != shot.scope[0][0];
        EXPECT_TRUE(moving);
    }

    // Stopped: not playing; the slice counters follow jams.
    auto engine = makeEngine(bytes, rawSettings(vx27::kSyncSong));
    vx27::EngineMsg jam;
    jam.type = vx27::kMsgJam;
    jam.a = 0;
    jam.b = 214;
    jam.c = 1;
    jam.d = -1;
    jam.f = 100;
    vx27::EngineMsg commit;
    commit.type = vx27::kMsgCommit;
    engine->rings.messages.push(jam);
    engine->rings.messages.push(commit);
    Host stopped;
    stopped.transport = {1, 0, 120.0, 0.0};
    render(*engine, 1000, fixedBlocks(100), stopped);
    ASSERT_TRUE(engine->snapshots.take());
    EXPECT_EQ(engine->snapshots.readSlot().playing, 0);
    EXPECT_EQ(engine->snapshots.readSlot().sliceHits, 1);
    EXPECT_EQ(engine->snapshots.readSlot().slice, -1); // no slice of slot 1 starts at 0
    EXPECT_EQ(engine->snapshots.readSlot().bpm, 120.0);
}
