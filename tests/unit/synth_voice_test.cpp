// The synth voice frame by frame: envelope, hard cut, vibrato, performance list, sweeps,
// wave choice and rendering, the noise generator, and determinism.
#include "engine/synth/SynthTables.h"
#include "engine/synth/SynthVoice.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace {

using namespace vx27;

const int8_t* unfilteredSet() { return waveTables() + size_t(kWaveUnfilteredSet) * kWaveSetBytes; }

SynthIns plainInstrument()
{
    SynthIns ins;
    ins.on = 1;
    return ins;
}

void addRow(SynthIns& ins, PlistEntry row)
{
    ins.plist[ins.plistLength++] = row;
}

std::vector<int8_t> render(const SynthVoice& v, const int8_t* source = nullptr, int32_t length = 0)
{
    std::vector<int8_t> out(kSynthWaveBytes, 0x55);
    v.renderWave(out.data(), source, length);
    return out;
}

} // namespace

TEST(SynthVoice, InitialValues)
{
    SynthVoice v;
    EXPECT_EQ(v.active, 0);
    EXPECT_EQ(v.waveSource, -1);
    EXPECT_EQ(v.noiseSeed, 640u);
    EXPECT_EQ(v.masterVolume, 64);
    EXPECT_EQ(v.velocity, 127);
    EXPECT_EQ(v.effectiveFilter, 32);
    EXPECT_EQ(v.randomState, 0x2545F491u);
    EXPECT_EQ(v.scanDirection, 1);
    EXPECT_EQ(v.cycleCount, 1);
    EXPECT_FALSE(v.waveChanged());
}

TEST(SynthVoice, DefaultEnvelopeReachesFullVolumeOnFirstFrame)
{
    const SynthIns ins = plainInstrument();
    SynthVoice v;
    v.noteOn(ins, 25);
    for (int f = 0; f < 20; ++f)
    {
        EXPECT_EQ(v.frame(ins, false, 6), 64) << f;
        EXPECT_EQ(v.envVolume, 64 * 256);
    }
}

TEST(SynthVoice, EnvelopeStages)
{
    // Attack 4 frames to 40, decay 2 frames to 20, sustain 3, release 2 to 0.
    SynthIns ins = plainInstrument();
    const uint8_t env[7] = {4, 40, 2, 20, 3, 2, 0};
    std::copy(env, env + 7, ins.env);
    SynthVoice v;
    v.noteOn(ins, 25);
    EXPECT_EQ(v.attackDelta, 40 * 256 / 4);
    EXPECT_EQ(v.decayDelta, (20 - 40) * 256 / 2);
    EXPECT_EQ(v.releaseDelta, (0 - 20) * 256 / 2);
    const int expected[] = {10, 20, 30, 40, 30, 20, 20, 20, 20, 10, 0, 0};
    for (int f = 0; f < 12; ++f)
    {
        v.frame(ins, false, 6);
        EXPECT_EQ(v.envVolume >> 8, expected[f]) << "frame " << f;
    }
    // Deltas are kept in 16 bits: 255 x 256 in one frame wraps, the stage's end still lands.
    ins.env[0] = 1;
    ins.env[1] = 255;
    v.noteOn(ins, 25);
    EXPECT_EQ(v.attackDelta, int16_t(255 * 256));
    v.frame(ins, false, 6);
    EXPECT_EQ(v.envVolume, 255 * 256);
    EXPECT_EQ(v.volume, 64); // the output volume stays within 0..64
}

TEST(SynthVoice, PerformanceListSpeed)
{
    struct Case
    {
        int speed;
        std::vector<int> rowAfterFrame; // plistRow after frames 1, 2, ...
    };
    const Case cases[] = {
        {3, {1, 1, 1, 2, 2, 2, 3}},
        {1, {1, 2, 3, 4}},
        {200, {1, 2, 3, 4}},
        {0, {1, 2, 3, 4}},
        {128, {1, 2, 3, 4}},
        {127, {1, 1, 1}},
    };
    for (const Case& c : cases)
    {
        SynthIns ins = plainInstrument();
        ins.plSpeed = uint8_t(c.speed);
        for (int i = 0; i < 10; ++i)
            addRow(ins, {});
        SynthVoice v;
        v.noteOn(ins, 25);
        for (size_t f = 0; f < c.rowAfterFrame.size(); ++f)
        {
            v.frame(ins, false, 6);
            EXPECT_EQ(v.plistRow, c.rowAfterFrame[f]) << "speed " << c.speed << " frame " << f + 1;
        }
    }
}

TEST(SynthVoice, RelativeAndFixedNotes)
{
    struct Case
    {
        int rowNote, fixed, played, period;
    };
    const Case cases[] = {
        {13, 0, 25, 428},  // C-1 played, row +12 semitones: C-2
        {1, 0, 25, 856},   // row note 1 is the played note itself
        {49, 1, 25, 214},  // fixed note 49 is C-3 whatever is played
        {60, 0, 60, 113},  // beyond the scale: held at the top note
        {1, 0, 1, 3424},   // lowest note
    };
    for (const Case& c : cases)
    {
        SynthIns ins = plainInstrument();
        addRow(ins, {uint8_t(c.rowNote), uint8_t(c.fixed), 1, 0, 0, 0, 0});
        SynthVoice v;
        v.noteOn(ins, c.played);
        v.frame(ins, false, 6);
        EXPECT_EQ(v.period, c.period) << c.rowNote << "/" << c.fixed << "/" << c.played;
    }
}

TEST(SynthVoice, VolumeCommands)
{
    SynthVoice v;
    v.noteVolume = 33;
    v.plistCommand(12, 100);
    EXPECT_EQ(v.perfVolume, 20);
    EXPECT_EQ(v.noteVolume, 33);
    EXPECT_EQ(v.silenced, 0);
    v.plistCommand(12, 200);
    EXPECT_EQ(v.masterVolume, 40);
    v.plistCommand(12, 10);
    EXPECT_EQ(v.noteVolume, 10);
    EXPECT_EQ(v.silenced, 1);
    v.plistCommand(12, 70); // between the ranges: nothing
    EXPECT_EQ(v.noteVolume, 10);
    EXPECT_EQ(v.perfVolume, 20);
    EXPECT_EQ(v.masterVolume, 40);
}

TEST(SynthVoice, OutputVolumeMultipliesItsFactors)
{
    SynthIns ins = plainInstrument();
    SynthVoice v;
    v.envVolume = 48 * 256;
    v.noteVolume = 32;
    v.perfVolume = 64;
    v.masterVolume = 32;
    // ((48 x 32) >> 6 = 24; x 64 >> 6 = 24; x 32 >> 6 = 12
    EXPECT_EQ(v.outputVolume(ins), 12);

    // The wheel fades the voice when it targets the volume.
    ins.ext.wheelTarget = 3;
    ins.ext.wheelAmount = -63;
    v.extOn = 1;
    v.envVolume = 64 * 256;
    v.noteVolume = 64;
    v.masterVolume = 64;
    v.wheelValue = 0;
    EXPECT_EQ(v.outputVolume(ins), 64);
    v.wheelValue = 127;
    EXPECT_EQ(v.outputVolume(ins), 0);
    v.wheelValue = 64;
    EXPECT_EQ(v.outputVolume(ins), (8001 - 63 * 64) * 64 / 8001);
}

TEST(SynthVoice, HardCutSilencesAfterItsCountdown)
{
    SynthIns ins = plainInstrument();
    ins.hardCut[0] = 0; // no release: cut
    ins.hardCut[1] = 2;
    SynthVoice v;
    v.noteOn(ins, 25);
    // The replayer passes next-note on every frame of the tick before the new note.
    for (int f = 1; f <= 5; ++f)
    {
        v.noteVolume = 64; // the replayer's track volume before each frame
        v.frame(ins, true, 6);
        if (f == 1)
        {
            EXPECT_EQ(v.hardCutCounting, 1);
            EXPECT_EQ(v.hardCutReleaseFrames, 2);
        }
        if (f < 5)
        {
            EXPECT_EQ(v.noteVolume, 64) << f;
        }
    }
    EXPECT_EQ(v.noteVolume, 0);
    EXPECT_EQ(v.silenced, 1);
    EXPECT_EQ(v.volume, 0);
}

TEST(SynthVoice, HardCutWithReleaseJumpsToTheRelease)
{
    SynthIns ins = plainInstrument();
    const uint8_t env[7] = {1, 64, 1, 64, 200, 10, 0}; // long sustain
    std::copy(env, env + 7, ins.env);
    ins.hardCut[0] = 1;
    ins.hardCut[1] = 3;
    SynthVoice v;
    v.noteOn(ins, 25);
    v.frame(ins, false, 4);
    v.frame(ins, false, 4);
    EXPECT_EQ(v.envVolume, 64 * 256);
    // Armed: countdown 4 - 3 = 1, release over 3 frames.
    v.frame(ins, true, 4); // countdown 1 -> 0
    v.frame(ins, false, 4); // cut: release of 3 frames from 64 to 0
    EXPECT_EQ(v.releaseFrames, 2);
    EXPECT_EQ(v.sustainFrames, 0);
    v.frame(ins, false, 4);
    v.frame(ins, false, 4);
    EXPECT_EQ(v.envVolume, 0);
    EXPECT_EQ(v.volume, 0);
}

TEST(SynthVoice, VibratoFollowsTheSine)
{
    SynthIns ins = plainInstrument();
    ins.vibrato[0] = 2;  // delay
    ins.vibrato[1] = 8;  // speed
    ins.vibrato[2] = 15; // depth
    addRow(ins, {37, 1, 1, 0, 0, 0, 0}); // fixed note 37: period 428
    SynthVoice v;
    v.noteOn(ins, 25);
    std::vector<int> periods;
    for (int f = 0; f < 7; ++f)
    {
        v.frame(ins, false, 6);
        periods.push_back(v.period);
    }
    // Two delay frames, then positions 0, 8, 16, 24, 32.
    const int expected[] = {428, 428, 428, 428 + (15 * 180 >> 7), 428 + (15 * 255 >> 7), 428 + (15 * 180 >> 7),
                            428};
    for (int f = 0; f < 7; ++f)
        EXPECT_EQ(periods[size_t(f)], expected[f]) << f;
}

TEST(SynthVoice, SlideAndPeriodLimits)
{
    SynthIns ins = plainInstrument();
    addRow(ins, {49, 1, 1, 1, 0, 100, 0}); // C-3, slide up by 100 each frame
    SynthVoice v;
    v.noteOn(ins, 25);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.period, 214 - 100);
    for (int f = 0; f < 5; ++f)
        v.frame(ins, false, 6);
    EXPECT_EQ(v.period, 113); // held at the top

    SynthIns down = plainInstrument();
    addRow(down, {1, 1, 1, 2, 0, 250, 0});
    v = SynthVoice{};
    v.noteOn(down, 25);
    for (int f = 0; f < 400; ++f)
    {
        v.frame(down, false, 6);
        ASSERT_GE(v.period, 113);
        ASSERT_LE(v.period, 3424);
    }
}

TEST(SynthVoice, PulseWidthMirrorsAboveHalf)
{
    SynthIns ins = plainInstrument();
    ins.waveLength = 5;
    addRow(ins, {0, 0, 3, 3, 0, 40, 0}); // pulse, pulse position 40
    SynthVoice v;
    v.noteOn(ins, 25);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.pulsePosition, 40);
    EXPECT_EQ(v.pulseIndex, 24);
    EXPECT_EQ(v.waveSource, kWaveSourcePulse);
    const int8_t* pulse24 = unfilteredSet() + kWavePulses + 23 * 128;
    EXPECT_TRUE(std::equal(pulse24, pulse24 + 128, v.pulseBuffer));
    const auto out = render(v);
    for (int i = 0; i < kSynthWaveBytes; ++i)
        ASSERT_EQ(out[size_t(i)], pulse24[i % 128]) << i;
}

TEST(SynthVoice, PulseIndexStaysInsideThePulses)
{
    // Square limits up to 255 reach far beyond 64 at the longest cycle; a negative position
    // comes from a sweep running down. Both must pick a real pulse.
    struct Case
    {
        int position, pulse;
    };
    const Case cases[] = {{200, 1}, {64, 1}, {0, 1}, {-7, 1}, {33, 31}, {31, 31}};
    for (const Case& c : cases)
    {
        SynthIns ins = plainInstrument();
        ins.waveLength = 5;
        addRow(ins, {0, 0, 3, 0, 0, 0, 0});
        SynthVoice v;
        v.noteOn(ins, 25);
        v.pulsePosition = int16_t(c.position);
        v.frame(ins, false, 6);
        const int8_t* want = unfilteredSet() + kWavePulses + (c.pulse - 1) * 128;
        EXPECT_TRUE(std::equal(want, want + 128, v.pulseBuffer)) << c.position;
    }
}

TEST(SynthVoice, PulseSweepBouncesBetweenItsLimits)
{
    // The editor's "new" instrument: square 32..63 at speed 1, sweep on from the first row.
    SynthIns ins = plainInstrument();
    ins.waveLength = 3;
    ins.square[0] = 32;
    ins.square[1] = 63;
    ins.square[2] = 1;
    ins.filter[0] = 1;
    ins.filter[1] = 63;
    ins.filter[2] = 4;
    addRow(ins, {1, 0, 3, 4, 0, 15, 0});
    SynthVoice v;
    v.noteOn(ins, 49);
    EXPECT_EQ(v.pulseLower, 8);
    EXPECT_EQ(v.pulseUpper, 15);
    std::set<int> seen;
    for (int f = 0; f < 200; ++f)
    {
        v.frame(ins, false, 6);
        if (f > 20)
        {
            ASSERT_GE(v.pulsePosition, 8) << f;
            ASSERT_LE(v.pulsePosition, 15) << f;
        }
        seen.insert(v.pulsePosition);
    }
    EXPECT_TRUE(seen.count(8) && seen.count(15));
}

TEST(SynthVoice, FilterSweepStaysInItsRange)
{
    SynthIns ins = plainInstrument();
    ins.filter[0] = 10;
    ins.filter[1] = 50;
    ins.filter[2] = 1; // four steps a frame
    addRow(ins, {0, 0, 1, 4, 0, 0x10, 0});
    SynthVoice v;
    v.noteOn(ins, 25);
    std::set<int> seen;
    for (int f = 0; f < 300; ++f)
    {
        v.frame(ins, false, 6);
        ASSERT_GE(v.filterPosition, 1);
        ASSERT_LE(v.filterPosition, 63);
        seen.insert(v.filterPosition);
        // The triangle comes from the set of the current filter position.
        const int32_t set = (v.filterPosition - 1) * kWaveSetBytes;
        ASSERT_EQ(v.waveSource, set + waveCycleOffset(3));
    }
    // Four steps a frame turn at the limits between frames: the ends seen are 12 and 48.
    EXPECT_GE(*seen.begin(), 10);
    EXPECT_LE(*seen.begin(), 13);
    EXPECT_LE(*seen.rbegin(), 50);
    EXPECT_GE(*seen.rbegin(), 47);
}

TEST(SynthVoice, CyclesRepeatToFillTheWave)
{
    for (int L = 0; L <= 5; ++L)
    {
        for (int w : {1, 2})
        {
            SynthIns ins = plainInstrument();
            ins.waveLength = uint8_t(L);
            addRow(ins, {0, 0, uint8_t(w), 0, 0, 0, 0});
            SynthVoice v;
            v.noteOn(ins, 25);
            v.frame(ins, false, 6);
            ASSERT_TRUE(v.waveChanged());
            const int n = 4 << L;
            const int8_t* cycle =
                unfilteredSet() + (w == 1 ? kWaveTriangles : kWaveSawtooths) + waveCycleOffset(L);
            const auto out = render(v);
            for (int i = 0; i < kSynthWaveBytes; ++i)
                ASSERT_EQ(out[size_t(i)], cycle[i % n]) << "L " << L << " wave " << w << " at " << i;
        }
    }
}

TEST(SynthVoice, NoiseSeedSequenceIsPinned)
{
    // Offsets and seeds drawn from the initial seed 640, one per frame.
    const uint32_t seeds[] = {0x180bf81b, 0xb324040e, 0xa6bf1c1a, 0xb2b2b722, 0xbabeaa4f, 0xe7c6b634,
                              0xccf3be50, 0xe8d8eb48, 0xe0f4d0f3, 0x8becec55, 0xed97e4f2, 0x8af98ff9};
    const int offsets[] = {128, 26, 1038, 1050, 1058, 78, 1076, 1104, 72, 242, 1108, 1266};
    SynthIns ins = plainInstrument();
    addRow(ins, {0, 0, 4, 0, 0, 0, 0});
    SynthVoice v;
    v.noteOn(ins, 25);
    for (int f = 0; f < 12; ++f)
    {
        v.frame(ins, false, 6);
        EXPECT_EQ(v.noiseOffset, offsets[f]) << f;
        EXPECT_EQ(v.noiseSeed, seeds[f]) << f;
        EXPECT_EQ(v.waveSource, 31 * kWaveSetBytes + kWaveNoise + offsets[f]);
        const auto out = render(v);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), unfilteredSet() + kWaveNoise + offsets[f]));
    }
    // The noise must not settle into a short loop: over 5,000 frames every one of the 256
    // possible offsets comes up, and no seed repeats.
    std::set<int> offsetsSeen;
    std::set<uint32_t> seedsSeen;
    for (int f = 0; f < 5000; ++f)
    {
        v.frame(ins, false, 6);
        offsetsSeen.insert(v.noiseOffset);
        EXPECT_TRUE(seedsSeen.insert(v.noiseSeed).second) << f;
    }
    EXPECT_EQ(offsetsSeen.size(), 256u);
}

TEST(SynthVoice, NoteOnKeepsWhatTheListSet)
{
    SynthIns ins = plainInstrument();
    addRow(ins, {5, 0, 2, 12, 0, 150, 0}); // sawtooth; command 12 with 150 (no range) does nothing
    SynthVoice v;
    v.noteOn(ins, 30);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.waveform, 1);
    EXPECT_EQ(v.plistNote, 5);
    SynthIns empty = plainInstrument();
    v.noteOn(empty, 0); // keeps base note 30, waveform and list note
    EXPECT_EQ(v.baseNote, 30);
    v.frame(empty, false, 6);
    EXPECT_EQ(v.waveform, 1);
    EXPECT_EQ(v.period, kSynthPeriods[5 + 30 - 1]);
}

TEST(SynthVoice, TwoFreshVoicesRenderIdentically)
{
    SynthIns ins = plainInstrument();
    ins.waveLength = 4;
    ins.square[0] = 10;
    ins.square[1] = 200;
    ins.square[2] = 2;
    ins.filter[0] = 5;
    ins.filter[1] = 60;
    ins.filter[2] = 2;
    ins.vibrato[1] = 5;
    ins.vibrato[2] = 7;
    ins.ext.reso = 40;
    ins.ext.lfoShape = 4;
    ins.ext.lfoRate = 90;
    ins.ext.lfoFilter = 30;
    ins.ext.lfoPulse = -20;
    addRow(ins, {1, 0, 3, 4, 4, 0x11, 0});
    addRow(ins, {3, 0, 4, 0, 0, 20, 0});
    addRow(ins, {5, 0, 1, 0, 0, 0, 0});
    addRow(ins, {7, 0, 5, 5, 0, 0, 0}); // the source wave, then back to the first row
    ins.ext.waveCycles = 6;
    ins.ext.waveScan = 5;
    ins.ext.lfoWave = 30;
    std::vector<int8_t> source(3000);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = int8_t((i * i) >> 3);

    std::vector<int8_t> outs[2];
    for (auto& out : outs)
    {
        SynthVoice v;
        std::vector<int8_t> wave(kSynthWaveBytes, 0);
        for (int note = 0; note < 3; ++note)
        {
            v.noteOn(ins, 20 + note * 7);
            for (int f = 0; f < 60; ++f)
            {
                v.frame(ins, f % 6 == 5, 6);
                v.renderWave(wave.data(), source.data(), int32_t(source.size()));
                out.insert(out.end(), wave.begin(), wave.end());
                out.push_back(int8_t(v.period));
                out.push_back(int8_t(v.period >> 8));
                out.push_back(int8_t(v.volume));
            }
        }
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0].size(), size_t(3 * 60 * (kSynthWaveBytes + 3)));
}
