// Host tempos the engine does not play at (above 999 or below 1 beat a minute) and tempos that
// change on every block: the engine plays on at its clamped tempo and seeks only where the host
// jumps, never because the host's position runs at a tempo of its own.

#include "engine_harness.h"

#include <cmath>

using namespace enginetest;

namespace {

// Every row of pattern 0 plays a note on track 0, so each seek's restart would be heard.
std::vector<uint8_t> rowsSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(60));
    for (int row = 0; row < 64; ++row)
        mod.row(0, row, row % 2 == 0 ? "C-2 01 000" : "D-2 01 000");
    return mod.build();
}

constexpr double kTicksPerBeat = 24.0; // four lines a beat, six ticks a line
constexpr int kRate = 48000;

// Ticks the engine runs in `samples` samples at `bpm`.
double ticksIn(int64_t samples, double bpm)
{
    return static_cast<double>(samples) * kTicksPerBeat * bpm / (60.0 * kRate);
}

} // namespace

TEST(EngineHostTempo, TempoOutsideTheRangeSeeksOnceAndPlaysEvenlyAtTheClampedTempo)
{
    struct Case
    {
        double bpm, played;
    };
    const Case tempos[] = {{5000.0, 999.0}, {2000.0, 999.0}, {999.5, 999.0}, {0.001, 1.0}, {0.5, 1.0}};
    for (const int sync : {vx27::kSyncSong, vx27::kSyncPattern})
        for (const Case& c : tempos)
            for (const int64_t block : {int64_t{512}, int64_t{0}})
            {
                SCOPED_TRACE(sync);
                SCOPED_TRACE(c.bpm);
                SCOPED_TRACE(block);
                auto engine = makeEngine(rowsSong(), rawSettings(sync));
                Host host;
                host.transport = {1, 1, c.bpm, 4.0};
                // Six seconds: at 1 beat a minute two ticks, at 999 about 2,400.
                const int64_t total = 6 * kRate;
                render(*engine, total, block > 0 ? fixedBlocks(block) : randomBlocks(3000, 11), host);
                EXPECT_EQ(engine->seeks, 1) << "the song restarted on its own";
                EXPECT_EQ(engine->playState, vx27::kPlayHost);
                // The seek put it at beat 4 (tick 96); from there it ran at the clamped tempo.
                const double expected = 96.0 + ticksIn(total, c.played);
                EXPECT_NEAR(static_cast<double>(engine->tickCount), expected, 1.01);
            }
}

TEST(EngineHostTempo, AJumpWhileClampedSeeksAndATempoBackInRangeCatchesUpOnce)
{
    auto engine = makeEngine(rowsSong(), rawSettings(vx27::kSyncSong));
    std::vector<float> l(512), r(512);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    vx27::HostTransport t{1, 1, 120.0, 0.0};
    const auto step = [&](int blocks) {
        for (int i = 0; i < blocks; ++i)
        {
            engine->process(t, 512, buses, nullptr, 0);
            t.ppq += 512 * t.bpm / (48000.0 * 60.0);
        }
    };
    step(20);
    EXPECT_EQ(engine->seeks, 1);

    t.bpm = 5000.0; // into the clamp: the host moved as its last tempo said, so no seek
    step(50);
    EXPECT_EQ(engine->seeks, 1);
    EXPECT_EQ(engine->anchorBpm, 999.0);
    // The host is by now far ahead of the song, which plays at 999.
    const double engineBeat = static_cast<double>(engine->sampleClock - engine->anchorSample) / engine->samplesPerBeat
        + engine->anchorBeat;
    EXPECT_GT(t.ppq - engineBeat, 1.0);

    t.ppq += 3.0; // a jump of the host's own: followed
    step(1);
    EXPECT_EQ(engine->seeks, 2);
    EXPECT_EQ(engine->anchorBeat, t.ppq - 512 * 5000.0 / (48000.0 * 60.0));
    step(30);
    EXPECT_EQ(engine->seeks, 2);

    t.bpm = 130.0; // back in range: one seek to where the host stands, then it follows again
    step(1);
    EXPECT_EQ(engine->seeks, 3);
    step(40);
    EXPECT_EQ(engine->seeks, 3);

    t.bpm = 0.01; // below the range: the same, with the song running ahead of the host
    step(40);
    EXPECT_EQ(engine->seeks, 3);
    t.ppq -= 0.25;
    step(1);
    EXPECT_EQ(engine->seeks, 4);
    step(300);
    EXPECT_EQ(engine->seeks, 4);
    t.bpm = 60.0;
    step(1);
    EXPECT_EQ(engine->seeks, 5);
    step(40);
    EXPECT_EQ(engine->seeks, 5);
}

// Hosts that report a new tempo on every block: as a jump each block, as a steady ramp whose
// position runs on the ramp between the blocks' reported tempos, and across the clamp.
TEST(EngineHostTempo, TempoChangingOnEveryBlockCausesNoSeek)
{
    struct Case
    {
        const char* what;
        int sync;
        std::function<double(int64_t block)> bpm; // tempo reported for block k
        bool ramp;                                // the position moves on a ramp to the next tempo
    };
    const Case cases[] = {
        {"random tempos from 40 to 400", vx27::kSyncSong,
         [](int64_t k) { return 40.0 + static_cast<double>((k * 7919) % 361); }, false},
        {"alternating 100 and 140, pattern sync", vx27::kSyncPattern,
         [](int64_t k) { return k % 2 == 0 ? 100.0 : 140.0; }, false},
        {"a ramp from 60 to 300 over ten seconds", vx27::kSyncSong,
         [](int64_t k) { return 60.0 + 240.0 * std::min<double>(1.0, static_cast<double>(k) * 512.0 / (10.0 * kRate)); }, true},
        {"a ramp from 300 down to 30", vx27::kSyncSong,
         [](int64_t k) { return 300.0 - 270.0 * std::min<double>(1.0, static_cast<double>(k) * 512.0 / (10.0 * kRate)); }, true},
        {"random tempos from 1,000 to 8,000", vx27::kSyncSong,
         [](int64_t k) { return 1000.0 + static_cast<double>((k * 7919) % 7001); }, false},
        {"random tempos from 0.001 to 0.9", vx27::kSyncPattern,
         [](int64_t k) { return 0.001 + static_cast<double>((k * 7919) % 900) / 1000.0; }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto engine = makeEngine(rowsSong(), rawSettings(c.sync));
        std::vector<float> l(512), r(512);
        vx27::EngineBuses buses;
        buses.left[0] = l.data();
        buses.right[0] = r.data();
        vx27::HostTransport t{1, 1, c.bpm(0), 2.0};
        double ticksExpected = 48.0; // the start at beat 2
        for (int64_t k = 0; k < 12 * kRate / 512; ++k)
        {
            t.bpm = c.bpm(k);
            engine->process(t, 512, buses, nullptr, 0);
            const double next = c.bpm(k + 1);
            const double average = c.ramp ? 0.5 * (t.bpm + next) : t.bpm;
            t.ppq += 512 * average / (48000.0 * 60.0);
            ticksExpected += ticksIn(512, std::clamp(t.bpm, 1.0, 999.0));
        }
        EXPECT_EQ(engine->seeks, 1);
        EXPECT_EQ(engine->playState, vx27::kPlayHost);
        // On a ramp the position runs a little ahead of or behind the block's tempo; the engine
        // keeps within the seek limit of it.
        EXPECT_NEAR(static_cast<double>(engine->tickCount), ticksExpected, c.ramp ? 2.0 : 1.01);
    }
}
