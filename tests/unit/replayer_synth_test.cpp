// Synth slots through the replayer: notes reach the track's synth voice, frames run once per
// tick or at the instrument's own frame clock, and the voice's period, volume and wave reach
// the Paula voice and chip memory. With every instrument off nothing of this runs.

#include "replayer_harness.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <vector>

using vx27test::ModBuilder;
using vx27test::sampleDesc;

namespace {

// A synth instrument whose performance list takes one row per frame and alternates between
// the played note (row notes 1) and one octave up (13), triangle wave.
vx27::SynthIns alternatingSynth(uint8_t clock)
{
    vx27::SynthIns ins;
    ins.on = 1;
    ins.plSpeed = 1;
    ins.plistLength = 200;
    for (int r = 0; r < 200; ++r)
    {
        ins.plist[r].note = (r % 2 == 0) ? 1 : 13;
        ins.plist[r].waveform = r == 0 ? 1 : 0;
    }
    ins.ext.clock = clock;
    return ins;
}

std::unique_ptr<vx27test::ReplayerRig> synthRig(uint8_t clock, const char* row0 = "C-2 01 000")
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(320, 64)).row(0, 0, row0);
    auto rig = vx27test::makeRig(mod.build());
    rig->song.synths[0] = alternatingSynth(clock);
    rig->rep.reset(0, 0, 255);
    return rig;
}

TEST(ReplayerSynth, PerTickClockRunsOneFrameEachTick)
{
    auto rig = synthRig(0);
    const auto rec = rig->run(6);
    // C-2 is note 37 on the synth's scale; the list alternates 428 and 214 frame by frame.
    EXPECT_EQ(vx27test::periodsOf(rec, 0), (std::vector<int>{428, 214, 428, 214, 428, 214}));
    EXPECT_EQ(rig->synths()[0].plistRow, 6);
    EXPECT_EQ(rec[0].volume[0], 64);
    // The voice plays the track's synth wave memory.
    EXPECT_EQ(rig->paula.voices[0].start, vx27::ChipMemory::synthWave(0));
    EXPECT_EQ(rig->paula.voices[0].length, 320);
    ASSERT_EQ(rig->triggers.size(), 1u);
    EXPECT_EQ(rig->triggers[0].slot, 0);
}

// The Paula period scales the synth's period by the played period over the note's table
// period, so a raw cell period between notes keeps its detune.
TEST(ReplayerSynth, PeriodFollowsTheCellsPeriod)
{
    auto rig = synthRig(0, "P430 01 000");
    const auto rec = rig->run(2);
    EXPECT_EQ(rec[0].period[0], 430);                // 430 x 428 / 428
    EXPECT_EQ(rec[1].period[0], 215);                // round(430 x 214 / 428)
}

TEST(ReplayerSynth, WaveIsRenderedIntoTheTracksChipArea)
{
    auto rig = synthRig(0, "--- | C-2 01 000");
    rig->run(1);
    const uint32_t at = vx27::ChipMemory::synthWave(1);
    int nonZero = 0;
    for (uint32_t i = 0; i < vx27::kSynthWaveBytes; ++i)
        nonZero += rig->chip.high[at + i] != 0;
    EXPECT_GT(nonZero, 0);
    for (uint32_t i = 0; i < vx27::kSynthWaveBytes; ++i)
        EXPECT_EQ(rig->chip.high[vx27::ChipMemory::synthWave(0) + i], 0);
    // A reset clears every track's wave area.
    rig->rep.reset(0, 0, 255);
    for (uint32_t i = 0; i < vx27::kSynthWaveBytes; ++i)
        ASSERT_EQ(rig->chip.high[at + i], 0);
}

TEST(ReplayerSynth, NoWaveIsRenderedWhileSeeking)
{
    auto rig = synthRig(0);
    rig->rep.seeking = 1;
    rig->run(3);
    const uint32_t at = vx27::ChipMemory::synthWave(0);
    for (uint32_t i = 0; i < vx27::kSynthWaveBytes; ++i)
        ASSERT_EQ(rig->chip.high[at + i], 0);
    rig->rep.seeking = 0;
    rig->rep.renderSynthWave(0);
    int nonZero = 0;
    for (uint32_t i = 0; i < vx27::kSynthWaveBytes; ++i)
        nonZero += rig->chip.high[at + i] != 0;
    EXPECT_GT(nonZero, 0);
}

// Clock 2 is 100 frames a second: at 0.02 s a tick, two frames per tick whatever the speed,
// spread over the tick by runSynthFrames and caught up at the next tick.
TEST(ReplayerSynth, FrameClockRunsItsOwnRate)
{
    auto rig = synthRig(2);
    // The engine sets the tick length after every tick, as here.
    const auto tick = [&rig] {
        rig->rep.tick();
        rig->rep.setTiming(0.02);
    };
    tick(); // the note starts and gets its first frame
    EXPECT_EQ(rig->synths()[0].plistRow, 1);
    EXPECT_DOUBLE_EQ(rig->rep.framesPerTick[0], 2.0);
    rig->rep.runSynthFrames(0.25);
    EXPECT_EQ(rig->synths()[0].plistRow, 1);
    rig->rep.runSynthFrames(0.5);
    EXPECT_EQ(rig->synths()[0].plistRow, 2);
    for (int t = 0; t < 10; ++t)
    {
        tick();
        rig->rep.runSynthFrames(0.0);
        rig->rep.runSynthFrames(0.5);
        rig->rep.runSynthFrames(0.99);
    }
    EXPECT_EQ(rig->synths()[0].plistRow, 22);
    // Frames missed between ticks are caught up at the start of the next tick.
    tick();
    tick();
    EXPECT_EQ(rig->synths()[0].plistRow, 24);
}

// On a tick without a frame the channel's own period and volume writes are replaced by the
// synth's output again.
TEST(ReplayerSynth, FrameClockedSynthKeepsItsOutputOnTicksWithoutFrames)
{
    auto rig = synthRig(2, "C-2 01 C20");
    rig->rep.tick();
    rig->rep.setTiming(0.02);
    rig->rep.runSynthFrames(1.0);
    const int16_t synthPeriod = rig->synths()[0].period;
    rig->rep.tick(); // catch-up runs no frame (both ran), then the tick effects write 428
    EXPECT_EQ(rig->paula.voices[0].period, synthPeriod);
    EXPECT_EQ(rig->paula.voices[0].volume, 32);
}

TEST(ReplayerSynth, SampleOffsetSetsThePulsePosition)
{
    auto rig = synthRig(0, "C-2 01 940");
    rig->song.synths[0].waveLength = 3;
    rig->rep.reset(0, 0, 255);
    rig->rep.tick();
    EXPECT_EQ(rig->synths()[0].skipPulseCommand, 1);
    EXPECT_EQ(rig->synths()[0].pulsePosition, 0x40 >> 2);
    // The sample start is untouched: the wave memory is played from its beginning.
    EXPECT_EQ(rig->rep.channels[0].start, static_cast<int32_t>(vx27::ChipMemory::synthWave(0)));
}

TEST(ReplayerSynth, JamTriggerRunsAFrameAtOnce)
{
    auto rig = synthRig(2);
    rig->rep.jamOnly = 1;
    rig->rep.setTiming(0.02);
    rig->rep.tickPhase = 0.5;
    rig->rep.trigger(3, 214, 1, 40, 0);
    EXPECT_EQ(rig->synths()[3].active, 1);
    EXPECT_EQ(rig->synths()[3].plistRow, 1);
    EXPECT_EQ(rig->paula.voices[3].period, 214);
    EXPECT_EQ(rig->paula.voices[3].volume, 40);
    EXPECT_EQ(rig->rep.frameClocked[3], 0);
    EXPECT_DOUBLE_EQ(rig->rep.framePos[3], 2.0); // 2 frames x 0.5 + 1
    EXPECT_TRUE(rig->triggers.back().jam);
}

// With every instrument off, the ProTracker path runs alone: an instrument switched on in an
// unused slot changes nothing, and no synth voice ever starts.
TEST(ReplayerSynth, SongWithoutSynthsIgnoresTheSynthPath)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(500, 50, 0, 100, 400)).sample(2, sampleDesc(300, 30));
    mod.row(0, 0, "C-2 01 047 | E-2 02 310 | G-2 01 448 | C-3 02 A02");
    mod.row(0, 4, "D-2 01 E93 | --- 01 000 | --- 00 EC3 | C-2 02 903");
    auto plain = vx27test::makeRig(mod.build());
    auto withSynth = vx27test::makeRig(mod.build());
    withSynth->song.synths[9] = alternatingSynth(2);
    withSynth->rep.setTiming(0.02);
    const auto a = plain->run(60);
    const auto b = withSynth->run(60);
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        ASSERT_EQ(a[i].period, b[i].period) << i;
        ASSERT_EQ(a[i].volume, b[i].volume) << i;
        ASSERT_EQ(a[i].start, b[i].start) << i;
        ASSERT_EQ(a[i].length, b[i].length) << i;
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(withSynth->synths()[static_cast<std::size_t>(t)].active, 0);
}

} // namespace
