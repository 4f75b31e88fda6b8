// Where rows land in the output: CIA ticks in FREE sync, beat-locked ticks in SONG sync, the
// start-bar pre-roll, and the 16-sample latency of the band-limited steps.

#include "engine_harness.h"

#include <cmath>

using namespace enginetest;

namespace {

// Track 0 alternates between a +100 and a -100 constant sample on rows 0, 1, 2, 10 and the first
// row of the next pattern, so each of those rows flips the sign of bus 1's left channel.
std::vector<uint8_t> onsetSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(100)).sample(2, constantSample(-100));
    mod.orders({0, 1});
    mod.row(0, 0, "C-2 01 000").row(0, 1, "C-2 02 000").row(0, 2, "C-2 01 000").row(0, 10, "C-2 02 000");
    mod.row(1, 0, "C-2 01 000");
    return mod.build();
}

struct Onset
{
    int row;      // 0..63 in pattern 0, 64 = first row of pattern 1
    int sign;     // the level the row switches to
};
constexpr Onset kOnsets[] = {{0, 1}, {1, -1}, {2, 1}, {10, -1}, {64, 1}};

// Finds each onset in order: the centre of its step is the first sample with the new sign
// (or, from silence, at least half the new level).
std::vector<int64_t> measureOnsets(const std::vector<float>& left)
{
    std::vector<int64_t> at;
    int64_t from = 0;
    const float half = 0.5f * 0.5f * 64.0f * 100.0f * 64.0f / 524288.0f; // bus gain 0.5, volume 64, value 100 x 64
    for (const Onset& o : kOnsets)
    {
        int64_t i = -1;
        if (o.row == 0)
        {
            for (int64_t k = 0; k < static_cast<int64_t>(left.size()); ++k)
                if (left[static_cast<std::size_t>(k)] >= half)
                {
                    i = k;
                    break;
                }
        }
        else
        {
            i = firstWithSign(left, from, o.sign);
        }
        at.push_back(i);
        from = i + 1;
    }
    return at;
}

} // namespace

TEST(EngineTiming, FreeSyncRowsFallOnTheCiaTicks)
{
    // The published figures at 48 kHz, tempo 125, speed 6, latency included.
    const int64_t published[] = {16, 5777, 11537, 57618, 368667};
    for (int64_t block : {1, 7, 512, 4096})
    {
        SCOPED_TRACE(block);
        auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncFree));
        const Output out = render(*engine, 370000, fixedBlocks(block));
        const std::vector<int64_t> at = measureOnsets(out.left(0));
        for (std::size_t i = 0; i < at.size(); ++i)
            EXPECT_EQ(at[i], published[i]) << "row " << kOnsets[i].row;
        EXPECT_EQ(engine->stalledFrameSteps, 0);
    }
}

TEST(EngineTiming, FreeSyncTickLengthFollowsTheRateAndClock)
{
    struct Case { int rate; bool ntsc; };
    for (const Case c : {Case{44100, false}, Case{48000, true}, Case{96000, false}, Case{22050, false}})
    {
        SCOPED_TRACE(c.rate);
        // (floor(1,773,447 / 125) + 1) x 5 Paula clocks per tick.
        const double clock = c.ntsc ? 3579545.0 : 3546895.0;
        const double tick = 14188.0 * 5.0 * c.rate / clock;
        if (c.rate == 44100)
        {
            EXPECT_NEAR(tick, 882.02611, 1e-5);
        }
        vx27::EngineSettings s = rawSettings(vx27::kSyncFree);
        s.ntsc = c.ntsc ? 1 : 0;
        auto engine = makeEngine(onsetSong(), s, c.rate);
        const auto total = static_cast<int64_t>(std::ceil(6 * 64 * tick)) + 400;
        const Output out = render(*engine, total, randomBlocks(900, 7));
        const std::vector<int64_t> at = measureOnsets(out.left(0));
        for (std::size_t i = 0; i < at.size(); ++i)
        {
            const auto expected = static_cast<int64_t>(std::ceil(6.0 * kOnsets[i].row * tick - 1e-9)) + vx27::kPaulaLatency;
            EXPECT_EQ(at[i], expected) << "row " << kOnsets[i].row;
        }
    }
}

TEST(EngineTiming, SongSyncLocksRowsToTheBeat)
{
    for (int rate : {48000, 44100})
    {
        for (int64_t block : {1, 333, 4096})
        {
            SCOPED_TRACE(rate);
            SCOPED_TRACE(block);
            auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncSong), rate);
            Host host;
            host.transport = {1, 1, 120.0, 0.0};
            const Output out = render(*engine, rate * 33, fixedBlocks(block), host);
            const std::vector<int64_t> at = measureOnsets(out.left(0));
            // 120 bpm, 4 lines a beat, 6 ticks a line: a row every rate / 8 samples.
            const double row = rate / 8.0;
            for (std::size_t i = 0; i < at.size(); ++i)
            {
                const int64_t tickIndex = 6 * kOnsets[i].row;
                const auto expected = static_cast<int64_t>(std::llround(tickIndex * (rate * 0.5) / 24.0)) + 16;
                EXPECT_EQ(at[i], expected) << "row " << kOnsets[i].row;
                if (rate == 48000)
                {
                    EXPECT_EQ(at[i], static_cast<int64_t>(kOnsets[i].row * row) + 16);
                }
            }
        }
    }
}

TEST(EngineTiming, StartBarTwoPrerollsOneBar)
{
    vx27::EngineSettings s = rawSettings(vx27::kSyncSong);
    s.startBar = 2;
    auto engine = makeEngine(onsetSong(), s);
    Host host;
    host.transport = {1, 1, 120.0, 0.0};
    const Output out = render(*engine, 200000, randomBlocks(700, 3), host);
    const std::vector<int64_t> at = measureOnsets(out.left(0));
    EXPECT_EQ(at[0], 96016);
    EXPECT_EQ(at[1], 96016 + 6000);
    EXPECT_EQ(at[2], 96016 + 12000);
    for (std::size_t i = 0; i < 96000; ++i)
        ASSERT_EQ(out.left(0)[i], 0.0f) << i;

    // Entering at ppq 2.0 (beat -2 of the song) the song still starts exactly at ppq 4.0.
    auto late = makeEngine(onsetSong(), s);
    host.transport = {1, 1, 120.0, 2.0};
    const Output out2 = render(*late, 100000, fixedBlocks(512), host);
    EXPECT_EQ(measureOnsets(out2.left(0))[0], 48016);
}

TEST(EngineTiming, SeekToBeatTenRunsTheTicksAndPlaysAtOnce)
{
    auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncSong));
    engine->seekTo(10.0, 24.0, 24000.0, 120.0);
    EXPECT_EQ(engine->tickCount, 240);
    // 240 ticks of six a row: row 40 is next; pattern 0 row 40.
    EXPECT_EQ(engine->replayer.row, 40);
    EXPECT_EQ(engine->replayer.playedRow, 39);
}

TEST(EngineTiming, HostTempoChangeReanchorsAndLpbChangeSeeks)
{
    auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncSong));
    std::vector<float> l(512), r(512);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    vx27::HostTransport t{1, 1, 120.0, 0.0};
    const auto step = [&] {
        engine->process(t, 512, buses, nullptr, 0);
        t.ppq += 512 * t.bpm / (48000.0 * 60.0);
    };
    for (int i = 0; i < 20; ++i)
        step(); // one seek at the start, none after
    EXPECT_EQ(engine->anchorSample, 0);
    const int64_t ticks = engine->tickCount;
    EXPECT_GT(ticks, 0);

    t.bpm = 150.0; // re-anchored at the block start without a seek: the tick count carries on
    step();
    EXPECT_EQ(engine->anchorSample, 20 * 512);
    EXPECT_EQ(engine->anchorBpm, 150.0);
    EXPECT_GE(engine->tickCount, ticks);
    EXPECT_LE(engine->tickCount, ticks + 2);

    engine->settings.linesPerBeat = 8; // a seek with the new ticks per beat
    step();
    EXPECT_EQ(engine->ticksPerBeat, 48.0);
    EXPECT_EQ(engine->anchorSample, 21 * 512);
    EXPECT_NEAR(engine->anchorBeat, t.ppq - 512 * 150.0 / (48000.0 * 60.0), 1e-9);

    t.ppq += 0.5; // a jump of half a beat: a seek
    step();
    EXPECT_EQ(engine->anchorSample, 22 * 512);
}

TEST(EngineTiming, MissingPositionAdvancesTheLastOneAndTempoIsClamped)
{
    auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncSong));
    std::vector<float> l(1000), r(1000);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    engine->process({1, 1, 2000.0, 1.0}, 1000, buses, nullptr, 0);
    EXPECT_EQ(engine->lastBpm, 999.0);
    EXPECT_NEAR(engine->lastPpq, 1.0 + 1000.0 * 999.0 / (48000.0 * 60.0), 1e-12);
    const double ppq = engine->lastPpq;
    engine->process({0, 0, 0.0, 0.0}, 1000, buses, nullptr, 0);
    EXPECT_EQ(engine->playState, vx27::kPlayHost); // still following: the last state is used
    EXPECT_NEAR(engine->lastPpq, ppq + 1000.0 * 999.0 / (48000.0 * 60.0), 1e-12);
    engine->process({1, 1, std::nan(""), 5.0}, 1000, buses, nullptr, 0);
    EXPECT_EQ(engine->lastBpm, 999.0);
}

TEST(EngineTiming, FreeSyncStartsFromTheHostOrThePanelAndStopsWithBoth)
{
    auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncFree));
    std::vector<float> l(512), r(512);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    engine->process({1, 0, 125.0, 0.0}, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->playState, vx27::kPlayStopped);
    EXPECT_EQ(engine->replayer.jamOnly, 1);
    engine->process({1, 1, 125.0, 0.0}, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->playState, vx27::kPlayFree);
    engine->process({1, 0, 125.0, 0.0}, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->playState, vx27::kPlayStopped);

    // The panel starts position 1 while the host stands still.
    vx27::EngineMsg play;
    play.type = vx27::kMsgTransport;
    play.a = 1;
    play.b = 1;
    vx27::EngineMsg commit;
    commit.type = vx27::kMsgCommit;
    ASSERT_TRUE(engine->rings.messages.push(play));
    ASSERT_TRUE(engine->rings.messages.push(commit));
    engine->process({1, 0, 125.0, 0.0}, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->playState, vx27::kPlayFree);
    EXPECT_EQ(engine->replayer.playedPosition, 1);
    EXPECT_EQ(engine->replayer.playedPattern, 1);
}

TEST(EngineTiming, PanelPlayInSongSyncUsesTheLastHostTempo)
{
    auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncSong));
    std::vector<float> l(512), r(512);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    engine->process({1, 0, 150.0, 0.0}, 512, buses, nullptr, 0);
    vx27::EngineMsg play;
    play.type = vx27::kMsgTransport;
    play.a = 1;
    vx27::EngineMsg commit;
    commit.type = vx27::kMsgCommit;
    ASSERT_TRUE(engine->rings.messages.push(play));
    ASSERT_TRUE(engine->rings.messages.push(commit));
    engine->process({0, 0, 0.0, 0.0}, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->playState, vx27::kPlayPanel);
    EXPECT_DOUBLE_EQ(engine->samplesPerBeat, 48000.0 * 60.0 / 150.0);
    // The host starting ends the panel's request and takes over.
    engine->process({1, 1, 150.0, 0.0}, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->playState, vx27::kPlayHost);
    EXPECT_EQ(engine->request.state, 0);
}

TEST(EngineTiming, WildHostPositionsAndRatesNeverHang)
{
    struct Case { int rate; double ppq; double bpm; int lpb; };
    const Case cases[] = {{48000, 1e300, 120.0, 4}, {2147483647, -5e6, 999.0, 16}, {1, -1e9, 999.0, 16}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ppq);
        auto engine = makeEngine(onsetSong(), rawSettings(vx27::kSyncSong), c.rate, 512);
        engine->settings.linesPerBeat = c.lpb;
        std::vector<float> l(512), r(512);
        vx27::EngineBuses buses;
        buses.left[0] = l.data();
        buses.right[0] = r.data();
        vx27::HostTransport t{1, 1, c.bpm, c.ppq};
        for (int i = 0; i < 40; ++i)
        {
            engine->process(t, 512, buses, nullptr, 0);
            t.ppq += 512 * c.bpm / (engine->rate * 60.0);
            if (i == 20)
                t.ppq = -t.ppq; // and a jump to the other end
        }
        EXPECT_EQ(engine->sampleClock, 40 * 512);
        // Never replayed tick by tick: cut at the bound, or its song loops skipped.
        EXPECT_GT(engine->truncatedSeeks + engine->seekTicksSkipped, 0);
        EXPECT_LE(engine->seekTicksRun, 40 * vx27::kMaxSeekTicks); // at most one bound a block
        EXPECT_LE(engine->rate, vx27::kMaxRate);
        EXPECT_EQ(engine->playState, vx27::kPlayHost);
    }
}

TEST(EngineTiming, PatternCuedBeforeASeekIsWhereTheSeekStarts)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(10));
    mod.orders({0, 1, 2, 3});
    mod.row(2, 0, "C-2 01 000");
    auto engine = makeEngine(mod.build(), rawSettings(vx27::kSyncPattern));
    std::vector<float> l(512), r(512);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    vx27::HostTransport t{1, 1, 120.0, 0.0};
    engine->process(t, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->replayer.playedPattern, 0);
    vx27::EngineMsg launch;
    launch.type = vx27::kMsgLaunch;
    launch.a = 2;
    vx27::EngineMsg commit;
    commit.type = vx27::kMsgCommit;
    ASSERT_TRUE(engine->rings.messages.push(launch));
    ASSERT_TRUE(engine->rings.messages.push(commit));
    t.ppq = 3.0; // the host jumps: the seek starts from the cued pattern
    engine->process(t, 512, buses, nullptr, 0);
    EXPECT_EQ(engine->selectedPattern, 2);
    EXPECT_EQ(engine->savedPattern, 2);
    EXPECT_EQ(engine->queuedPattern, -1);
    EXPECT_EQ(engine->replayer.playedPattern, 2);
    EXPECT_EQ(engine->replayer.playedRow, 12); // beat 3 at 4 lines a beat
}
