// The sample loop always moves on: frame-clocked synths, jam ticks, gates, ticks and MIDI events
// at every rate, tempo and block size finish their block, and the loop never has to step over
// due synth frames that it could not run.

#include "engine_harness.h"

#include "song/SynthIns.h"

using namespace enginetest;

namespace {

// The F commands (F01, F20, F7D, FFF) change speed and tempo mid-song, so tick lengths vary across
// each render.
std::vector<uint8_t> synthSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(30)).sample(2, constantSample(-30));
    mod.orders({0, 1});
    mod.row(0, 0, "C-2 01 000 | C-3 02 000 | E-2 01 F20 | ---");
    mod.row(0, 5, "D-2 01 000 | --- 00 000 | --- 00 000 | C-2 02 000");
    mod.row(0, 17, "--- 00 000 | G-2 02 000 | --- 00 FFF | ---");
    mod.row(1, 3, "C-1 01 000 | C-3 01 F01 | A-3 02 000 | ---");
    mod.row(1, 40, "--- 00 000 | --- 00 000 | --- 00 F7D | ---");
    return mod.build();
}

// Slots 1 and 2 become synths clocked at `clock1` and `clock2` frames per 50 Hz (0: per tick).
void makeSynths(vx27::Engine& engine, int clock1, int clock2)
{
    // Indexes 0 and 1 of synths get clock1 and clock2.
    for (int slot = 0; slot < 2; ++slot)
    {
        vx27::SynthIns ins;
        ins.on = 1;
        ins.ext.clock = static_cast<uint8_t>(slot == 0 ? clock1 : clock2);
        engine.song.synths[static_cast<std::size_t>(slot)] = ins;
    }
}

// d = -1 leaves the volume to the sample: in the message test a jam with volume -1 plays sample 1
// at its own 37.
vx27::EngineMsg jam(int track, int period, int sample, int offset = 0, int gate = 0)
{
    vx27::EngineMsg m;
    m.type = vx27::kMsgJam;
    m.a = static_cast<int16_t>(track);
    m.b = static_cast<int16_t>(period);
    m.c = static_cast<int16_t>(sample);
    m.d = -1;
    m.e = offset;
    m.f = gate;
    return m;
}

} // namespace

// Each case pairs a rate down to 1 Hz with a tempo, lines per beat, two synth clocks and a
// block-size limit.
TEST(EngineProgress, FrameClockedSynthsAtEveryRateTempoAndBlockSize)
{
    struct Case { int rate; int sync; double bpm; int lpb; int clock1; int clock2; int64_t maxBlock; };
    const Case cases[] = {
        {48000, vx27::kSyncFree, 125.0, 4, 1, 4, 512},
        {44100, vx27::kSyncSong, 999.0, 16, 4, 3, 64},
        {48000, vx27::kSyncSong, 1.0, 1, 2, 1, 4096},
        {96000, vx27::kSyncPattern, 61.7, 3, 3, 0, 1000},
        {8000, vx27::kSyncFree, 125.0, 4, 4, 4, 7},
        {192000, vx27::kSyncSong, 333.3, 7, 1, 2, 2048},
        {50, vx27::kSyncSong, 999.0, 16, 4, 4, 3},
        {1, vx27::kSyncFree, 125.0, 4, 4, 1, 2},
        {1, vx27::kSyncSong, 999.0, 16, 3, 4, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.bpm);
        vx27::EngineSettings s;
        s.syncMode = c.sync;
        s.linesPerBeat = c.lpb;
        auto engine = vx27::createEngine();
        const auto bytes = synthSong();
        ASSERT_EQ(vx27::readMod31(bytes.data(), bytes.size(), engine->song), "");
        makeSynths(*engine, c.clock1, c.clock2);
        engine->settings = s;
        engine->prepare(c.rate, 2048);
        Host host;
        host.transport = {1, 1, c.bpm, 0.0};
        // Three seconds, but at least 200 samples so the 1 Hz and 50 Hz cases still run many
        // blocks.
        const int64_t total = std::max<int64_t>(200, static_cast<int64_t>(c.rate) * 3);
        // The seed is the rate, so each case cuts its blocks differently.
        render(*engine, total, randomBlocks(c.maxBlock, static_cast<uint64_t>(c.rate)), host);
        // Counts due synth frames the loop had to step over; it must stay 0.
        EXPECT_EQ(engine->stalledFrameSteps, 0);
        EXPECT_EQ(engine->sampleClock, total);
    }
}

TEST(EngineProgress, JamTicksGatesAndMidiWhileStopped)
{
    for (int rate : {1, 49, 50, 48000})
    {
        SCOPED_TRACE(rate);
        auto engine = vx27::createEngine();
        const auto bytes = synthSong();
        ASSERT_EQ(vx27::readMod31(bytes.data(), bytes.size(), engine->song), "");
        makeSynths(*engine, 3, 0);
        engine->settings.syncMode = vx27::kSyncSong;
        engine->prepare(rate, 512);
        Host host;
        host.transport = {1, 0, 120.0, 0.0};
        int64_t sent = 0;
        host.hook = [&](int64_t done, vx27::HostTransport&) -> int64_t {
            if (done >= sent)
            {
                vx27::EngineMsg commit;
                commit.type = vx27::kMsgCommit;
                // Cycles track through -1 to 3, period through 214 to 513 and sample between 1 and
                // 2, each jam gated for 300.
                engine->rings.messages.push(jam(static_cast<int>(sent % 5) - 1, 214 + static_cast<int>(sent % 300), 1 + static_cast<int>(sent % 2), 0, 300));
                engine->rings.messages.push(commit);
                sent += std::max(1, rate / 7);
            }
            // At least 1, so the render always advances even when the next send is due now.
            return std::max<int64_t>(1, sent - done);
        };
        const int64_t total = std::max(100, rate * 4);
        render(*engine, total, randomBlocks(700, 3), host);
        EXPECT_EQ(engine->stalledFrameSteps, 0);
        EXPECT_EQ(engine->sampleClock, total);
        EXPECT_EQ(engine->playState, vx27::kPlayStopped);
        // Each gated jam counts a hit, as the message test shows even for jams that land on no
        // slice.
        EXPECT_GT(engine->sliceHits, 0);
    }
}

TEST(EngineProgress, GatedJamEndsAtItsSample)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(64));
    auto engine = makeEngine(mod.build(), rawSettings(vx27::kSyncSong));
    vx27::EngineMsg commit;
    commit.type = vx27::kMsgCommit;
    ASSERT_TRUE(engine->rings.messages.push(jam(0, 214, 1, 0, 1000)));
    ASSERT_TRUE(engine->rings.messages.push(commit));
    Host host;
    host.transport = {1, 0, 120.0, 0.0};
    const Output out = render(*engine, 6000, randomBlocks(333, 4), host);
    // round(214 x 1000 / 3,546,895 x 48,000) = 2,896 samples, heard 16 samples late.
    EXPECT_EQ(engine->gateEnd[0], -1);
    // Sample value 64 gives a voice level of 0.5, halved on its side as in the mix test.
    const float level = 0.5f * 0.5f;
    EXPECT_EQ(out.left(0)[2000], level);
    // The volume drops at the first sample event from 2,896 on; its step is centred 16 later.
    EXPECT_EQ(out.left(0)[2896 + 16 - 17], level);
    // Twenty samples past the step's centre the level has fallen below 1 percent.
    EXPECT_LT(out.left(0)[2896 + 16 + 20], 0.01f * level);
    EXPECT_EQ(out.left(0)[5000], 0.0f);
}

TEST(EngineProgress, LongBlocksAreCutAtMaxBlockWithMidiByOffset)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(64));
    vx27::EngineSettings s = rawSettings(vx27::kSyncSong);
    // Prepared for blocks of at most 4096, so the 10000-sample block must be cut into pieces with
    // the MIDI events kept at their offsets.
    auto engine = makeEngine(mod.build(), s, 48000, 4096);
    std::vector<float> l(10000), r(10000);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    // Note on from channel 0 (track 0 listens there) at 5,000, its note-off at 9,000.
    const vx27::MidiEvent in[] = {{5000, 0x90, 60, 127, 0}, {9000, 0x80, 60, 0, 0}};
    engine->process({1, 0, 120.0, 0.0}, 10000, buses, in, 2);
    EXPECT_EQ(engine->sampleClock, 10000);
    const float level = 0.5f * 0.5f;
    // The note-on's step is centred 16 samples late: one sample before it the output is under half
    // the level, at it at least half.
    EXPECT_EQ(l[5000 + 15] < 0.5f * level, true);
    EXPECT_GE(l[5000 + 16], 0.5f * level);
    EXPECT_EQ(l[8000], level);
    EXPECT_EQ(l[9000 + 16 - 17], level);
    EXPECT_LT(std::fabs(l[9000 + 16 + 24]), 0.01f * level);
    // The note-off's tail has fallen to exactly 0 by the block's end.
    EXPECT_EQ(l[9999], 0.0f);
}
