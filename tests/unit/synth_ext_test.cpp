// The synth extension: LFO shapes, filter modulation and its side limits, the resonant filter,
// cycle resampling and crossfading of a source wave, scanning, and the extension rendering.
#include "engine/synth/SynthTables.h"
#include "engine/synth/SynthVoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace vx27;

const int8_t* unfilteredSet() { return waveTables() + size_t(kWaveUnfilteredSet) * kWaveSetBytes; }

SynthIns extInstrument()
{
    SynthIns ins;
    ins.on = 1;
    ins.ext.clock = 1; // any non-default field switches the extension on
    return ins;
}

} // namespace

TEST(SynthExt, NoteOnSetsUpTheExtension)
{
    SynthIns ins = extInstrument();
    ins.ext.reso = 17;
    ins.ext.waveCycles = 8;
    ins.ext.waveFirst = 200; // beyond the cycles: the last one
    SynthVoice v;
    v.velocity = 3;
    v.effectiveFilter = 9;
    v.noteOn(ins, 25);
    EXPECT_EQ(v.extOn, 1);
    EXPECT_EQ(v.captureVelocity, 1);
    EXPECT_EQ(v.velocity, 127);
    EXPECT_EQ(v.reso, 17);
    EXPECT_EQ(v.effectiveFilter, 32);
    const uint32_t state = 0x2545F491u * 1103515245u + 12345u;
    EXPECT_EQ(v.randomState, state);
    EXPECT_EQ(v.lfoRandom, int((state >> 16) & 0x1FF) - 256);
    EXPECT_EQ(v.cycleCount, 8);
    EXPECT_EQ(v.wavePosition, 7 * 256);
    EXPECT_EQ(v.wavePositionUsed, 7 * 256);

    ins.ext.waveCycles = 300; // an unsanitised count is held to 256
    v.noteOn(ins, 25);
    EXPECT_EQ(v.cycleCount, 256);

    // Without the extension a waveform of the extension falls back to the triangle.
    v.waveform = 4;
    SynthIns plain;
    plain.on = 1;
    v.noteOn(plain, 25);
    EXPECT_EQ(v.extOn, 0);
    EXPECT_EQ(v.waveform, 0);
}

TEST(SynthExt, ExtensionWaveformOnlyWithTheExtension)
{
    for (bool ext : {false, true})
    {
        SynthIns ins = ext ? extInstrument() : SynthIns{};
        ins.on = 1;
        ins.plist[0] = {0, 0, 5, 0, 0, 0, 0};
        ins.plistLength = 1;
        SynthVoice v;
        v.noteOn(ins, 25);
        v.frame(ins, false, 6);
        EXPECT_EQ(v.waveform, ext ? 4 : 0);
        EXPECT_EQ(v.waveSource, ext ? kWaveSourceExt : kWaveSourceNone);
        EXPECT_EQ(v.extFilterActive, ext ? 1 : 0);
    }
}

TEST(SynthExt, LfoShapes)
{
    struct Case
    {
        int shape, phase, value;
    };
    const Case cases[] = {
        {0, 0, 0},     {0, 255, 255},  {0, 256, 256},   {0, 767, -255},   {0, 768, -256}, {0, 1023, -1},
        {1, 0, 0},     {1, 8, 12},     {1, 256, 255},   {1, 1016, -12},   {1, 520, -12},
        {2, 0, 256},   {2, 1023, -255},
        {3, 511, 256}, {3, 512, -256},
        {7, 300, 212}, // unknown shapes play the triangle
    };
    for (const Case& c : cases)
    {
        SynthExt ext;
        ext.lfoShape = uint8_t(c.shape);
        SynthVoice v;
        v.lfoPhase = uint16_t(c.phase);
        v.stepLfo(ext);
        EXPECT_EQ(v.lfoValue, c.value) << "shape " << c.shape << " phase " << c.phase;
    }
}

TEST(SynthExt, SquareLfoAtRate8)
{
    SynthIns ins = extInstrument();
    ins.ext.lfoShape = 3;
    ins.ext.lfoRate = 8;
    SynthVoice v;
    v.noteOn(ins, 25);
    for (int f = 0; f < 256; ++f)
    {
        v.frame(ins, false, 6);
        EXPECT_EQ(v.lfoValue, (f % 128) < 64 ? 256 : -256) << f;
    }
}

TEST(SynthExt, RandomLfoDrawsOnlyWhenThePhaseWraps)
{
    SynthIns ins = extInstrument();
    ins.ext.lfoShape = 4;
    ins.ext.lfoRate = 200;
    SynthVoice v;
    v.noteOn(ins, 25);
    const int first = v.lfoRandom;
    // Phases 0, 200, 400, 600, 800, 1000: the sixth step wraps.
    for (int f = 0; f < 5; ++f)
    {
        v.frame(ins, false, 6);
        EXPECT_EQ(v.lfoValue, first);
    }
    const uint32_t before = v.randomState;
    v.frame(ins, false, 6);
    EXPECT_EQ(v.lfoValue, first);
    EXPECT_NE(v.randomState, before);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.lfoValue, v.lfoRandom);
    EXPECT_GE(v.lfoRandom, -256);
    EXPECT_LE(v.lfoRandom, 255);
}

TEST(SynthExt, FilterModulationStaysOnItsSideOfCentre)
{
    struct Case
    {
        int position, envFilter, velFilter, velocity, wheelTarget, wheelAmount, wheel, filter;
    };
    const Case cases[] = {
        {20, 63, 0, 127, 0, 0, 0, 32},   // low-pass never opens past unfiltered
        {40, -63, 0, 127, 0, 0, 0, 32},  // high-pass never crosses to low-pass
        {32, -63, 0, 127, 0, 0, 0, 1},   // from the centre either way
        {32, 63, 0, 127, 0, 0, 0, 63},
        {32, 20, 0, 127, 0, 0, 0, 52},   // 20 x 16384 / 16384
        {32, 0, 63, 0, 0, 0, 0, 1},      // softest note, full velocity amount: -63
        {32, 0, 63, 127, 0, 0, 0, 32},   // full velocity: no change
        {32, 0, 40, 64, 0, 0, 0, 32 - (63 * 40) / 127},
        {10, 0, 0, 127, 1, 63, 127, 32}, // wheel to the filter
        {32, 0, 0, 127, 1, -30, 127, 2},
        {32, 0, 0, 127, 1, 63, 0, 32},
    };
    for (const Case& c : cases)
    {
        SynthExt ext;
        ext.envFilter = int8_t(c.envFilter);
        ext.velFilter = int8_t(c.velFilter);
        ext.wheelTarget = uint8_t(c.wheelTarget);
        ext.wheelAmount = int8_t(c.wheelAmount);
        SynthVoice v;
        v.extOn = 1;
        v.envVolume = 64 * 256;
        v.filterPosition = int16_t(c.position);
        v.velocity = uint8_t(c.velocity);
        v.wheelValue = uint8_t(c.wheel);
        const SynthLfoStep r = v.stepLfo(ext);
        EXPECT_EQ(r.filter, c.filter) << "case with position " << c.position << " env " << c.envFilter
                                      << " vel " << c.velFilter << " wheel " << c.wheelAmount;
        EXPECT_EQ(v.effectiveFilter, c.filter);
        EXPECT_EQ(v.newWave, c.filter != 32 ? 1 : 0);
    }
}

TEST(SynthExt, LfoDepthsAndWheel)
{
    SynthExt ext;
    ext.lfoShape = 3; // +256 in the first half
    ext.lfoFilter = 16;
    SynthVoice v;
    v.extOn = 1;
    v.filterPosition = 32;
    EXPECT_EQ(v.stepLfo(ext).filter, 32 + 256 * 16 / 256);

    // The wheel on the LFO depth: none at wheel 0 with full amount, full depth at 127.
    ext.wheelTarget = 2;
    ext.wheelAmount = 63;
    v.lfoPhase = 0;
    v.wheelValue = 0;
    SynthLfoStep r = v.stepLfo(ext);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.filter, 32);
    v.lfoPhase = 0;
    v.wheelValue = 127;
    r = v.stepLfo(ext);
    EXPECT_EQ(r.value, 256);
}

TEST(SynthExt, PulseWidthLfo)
{
    SynthIns ins = extInstrument();
    ins.waveLength = 5;
    ins.ext.lfoShape = 3; // +256
    ins.ext.lfoPulse = 40;
    ins.plist[0] = {0, 0, 3, 3, 0, 10, 0}; // pulse position 10
    ins.plistLength = 1;
    SynthVoice v;
    v.noteOn(ins, 25);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.pulseIndex, 10 + 256 * 40 / 512);
    ins.plistLength = 0; // keep the pulse waveform, set the position directly
    ins.ext.lfoPulse = 63;
    v.noteOn(ins, 25);
    v.pulsePosition = 60; // 60 + 31 limited to 64, mirrored to 0
    v.frame(ins, false, 6);
    EXPECT_EQ(v.pulseIndex, 0);
    const int8_t* pulse1 = unfilteredSet() + kWavePulses;
    EXPECT_TRUE(std::equal(pulse1, pulse1 + 128, v.pulseBuffer));
}

TEST(SynthExt, ResampleCycleCopiesInterpolatesAndAverages)
{
    std::vector<int8_t> src(1024);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = int8_t((i * 37 + 11) & 0xFF);
    int32_t out[128];

    // 1,024 bytes in 8 cycles: cycle 3 starts at byte 384, sample for sample.
    resampleCycle(src.data(), 1024, 8, 3, out);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[i], src[size_t(384 + i)] * 256) << i;

    // 16 cycles of 64: each byte, then the midpoint towards the next (wrapping in the cycle).
    resampleCycle(src.data(), 1024, 16, 2, out);
    const int8_t* c = src.data() + 128;
    for (int i = 0; i < 128; ++i)
    {
        const int j = i / 2;
        const int want = c[j] * 256 + (i & 1) * (c[(j + 1) % 64] - c[j]) * 128;
        ASSERT_EQ(out[i], want) << i;
    }

    // 4 cycles of 256: means of pairs, truncated toward zero.
    resampleCycle(src.data(), 1024, 4, 1, out);
    c = src.data() + 256;
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[i], (c[2 * i] + c[2 * i + 1]) * 256 / 2) << i;

    // Arguments outside the source give silence rather than a read outside it.
    resampleCycle(src.data(), 1024, 4, 4, out);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[i], 0);
    resampleCycle(nullptr, 1024, 4, 0, out);
    EXPECT_EQ(out[5], 0);
}

TEST(SynthExt, LongCyclesAverageAtBoundedCost)
{
    // A 131,072-byte single cycle of a slow ramp: the bounded average must stay within one
    // step of the exact mean of each 1,024-byte share.
    std::vector<int8_t> src(kSynthSourceMaxBytes);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = int8_t(int(i * 256 / src.size()) - 128);
    int32_t out[128];
    resampleCycle(src.data(), int32_t(src.size()), 1, 0, out);
    for (int i = 0; i < 128; ++i)
    {
        int64_t sum = 0;
        for (int j = 0; j < 1024; ++j)
            sum += src[size_t(i * 1024 + j)];
        const int32_t exact = int32_t(sum * 256 / 1024);
        ASSERT_NEAR(out[i], exact, 256) << i;
    }
}

TEST(SynthExt, SampleWaveCyclesAndCrossfade)
{
    std::vector<int8_t> src(1024);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = int8_t(i / 128 * 10 - 40); // cycle k is the constant 10k - 40
    SynthVoice v;
    v.cycleCount = 8;
    int8_t out[128];

    v.wavePositionUsed = 3 * 256;
    v.sampleWave(src.data(), 1024, out);
    EXPECT_EQ(out[0], -10);
    EXPECT_EQ(out[127], -10);

    v.wavePositionUsed = 3 * 256 + 128; // halfway to cycle 4
    v.sampleWave(src.data(), 1024, out);
    EXPECT_EQ(out[64], -5);

    v.wavePositionUsed = 7 * 256 + 200; // the last cycle has no neighbour to fade to
    v.sampleWave(src.data(), 1024, out);
    EXPECT_EQ(out[10], 30);

    // 10 bytes with 8 cycles use 5 cycles of 2 bytes; the position is held to the last.
    const int8_t tiny[10] = {0, 0, 10, 10, 20, 20, 30, 30, 40, 40};
    v.wavePositionUsed = 7 * 256;
    v.sampleWave(tiny, 10, out);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[i], 40) << i;

    // Nothing or one byte: silence.
    v.sampleWave(tiny, 1, out);
    EXPECT_EQ(out[0], 0);
    v.sampleWave(nullptr, 100, out);
    EXPECT_EQ(out[0], 0);
}

TEST(SynthExt, ScanBouncesInsideTheCycles)
{
    SynthIns ins = extInstrument();
    ins.ext.waveCycles = 4;
    ins.ext.waveScan = 63; // 1,008 a frame across a range of 768
    ins.plist[0] = {0, 0, 5, 0, 0, 0, 0};
    ins.plistLength = 1;
    SynthVoice v;
    v.noteOn(ins, 25);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.wavePosition, 528);
    EXPECT_EQ(v.scanDirection, -1);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.wavePosition, 480);
    EXPECT_EQ(v.scanDirection, 1);
    EXPECT_EQ(v.wavePositionUsed, 528); // used position lags the scan by one frame
    for (int f = 0; f < 500; ++f)
    {
        v.frame(ins, false, 6);
        ASSERT_GE(v.wavePosition, 0);
        ASSERT_LE(v.wavePosition, 768);
    }
}

TEST(SynthExt, WavePositionLfo)
{
    SynthIns ins = extInstrument();
    ins.ext.waveCycles = 16;
    ins.ext.waveFirst = 4;
    ins.ext.lfoShape = 3; // +256
    ins.ext.lfoWave = 21;
    ins.plist[0] = {0, 0, 5, 0, 0, 0, 0};
    ins.plistLength = 1;
    SynthVoice v;
    v.noteOn(ins, 25);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.wavePositionUsed, std::min(4 * 256 + (15 * 21 * 256) / 63, 15 * 256));
}

TEST(SynthExt, ResonantFilterBasics)
{
    int8_t dc[128], out[128];
    std::fill(dc, dc + 128, int8_t(100));
    // Unfiltered: copied.
    filterWave(dc, 128, 32, 40, out);
    EXPECT_TRUE(std::equal(dc, dc + 128, out));
    // A settled low-pass passes DC, a settled high-pass removes it.
    filterWave(dc, 128, 5, 0, out);
    for (int i = 0; i < 128; ++i)
        ASSERT_NEAR(out[i], 100, 2) << i;
    filterWave(dc, 128, 40, 0, out);
    for (int i = 0; i < 128; ++i)
        ASSERT_NEAR(out[i], 0, 2) << i;
    // In place gives the same as out of place.
    const int8_t* tri = unfilteredSet() + kWaveTriangles + waveCycleOffset(5);
    int8_t a[128], b[128];
    std::copy(tri, tri + 128, b);
    filterWave(tri, 128, 12, 50, a);
    filterWave(b, 128, 12, 50, b);
    EXPECT_TRUE(std::equal(a, a + 128, b));
    // Resonance rings: the filtered triangle at high resonance differs from the one without.
    int8_t c[128];
    filterWave(tri, 128, 12, 0, c);
    EXPECT_FALSE(std::equal(a, a + 128, c));
}

TEST(SynthExt, UnfilteredPulseWithoutResonance)
{
    SynthIns ins = extInstrument();
    ins.waveLength = 5;
    ins.plist[0] = {0, 0, 3, 3, 0, 20, 0};
    ins.plistLength = 1;
    SynthVoice v;
    v.noteOn(ins, 25);
    v.frame(ins, false, 6);
    EXPECT_EQ(v.extFilterActive, 0); // reso 0 and F 32: the table's pulse is used
    std::vector<int8_t> out(kSynthWaveBytes);
    v.renderWave(out.data(), nullptr, 0);
    const int8_t* pulse20 = unfilteredSet() + kWavePulses + 19 * 128;
    for (int i = 0; i < kSynthWaveBytes; ++i)
        ASSERT_EQ(out[size_t(i)], pulse20[i % 128]);
    // The extension rendering itself also copies at F 32 with reso 0.
    std::vector<int8_t> ext(kSynthWaveBytes);
    v.renderExtWave(ext.data(), nullptr, 0);
    EXPECT_EQ(out, ext);
}

TEST(SynthExt, SourceWaveRendersItsCycle)
{
    // Source cycle of 128 bytes, unfiltered: L 5 copies it, L 3 averages groups of four.
    std::vector<int8_t> src(128);
    for (int i = 0; i < 128; ++i)
        src[size_t(i)] = int8_t(i * 2 - 127);
    for (int L : {5, 3})
    {
        SynthIns ins = extInstrument();
        ins.waveLength = uint8_t(L);
        ins.plist[0] = {0, 0, 5, 0, 0, 0, 0};
        ins.plistLength = 1;
        SynthVoice v;
        v.noteOn(ins, 25);
        v.frame(ins, false, 6);
        ASSERT_EQ(v.extFilterActive, 1);
        std::vector<int8_t> out(kSynthWaveBytes);
        v.renderWave(out.data(), src.data(), 128);
        const int n = 4 << L, step = 32 >> L;
        for (int i = 0; i < kSynthWaveBytes; ++i)
        {
            const int k = i % n;
            int sum = 0;
            for (int j = 0; j < step; ++j)
                sum += src[size_t(k * step + j)];
            const int want = sum >= 0 ? (sum + step / 2) / step : (sum - step / 2) / step;
            ASSERT_EQ(out[size_t(i)], want) << "L " << L << " at " << i;
        }
    }
}

TEST(SynthExt, FilteredNoiseWrapsRoundTheNoise)
{
    // The warm-up before an offset near the start reads the end of the noise, never the bytes
    // before it. Reference: the same filter run over the noise rotated so no wrap is needed.
    const int8_t* noise = unfilteredSet() + kWaveNoise;
    for (int reso : {0, 63})
    {
        SynthVoice v;
        v.extOn = 1;
        v.waveform = 3;
        v.waveLength = 3;
        v.noiseOffset = 0;
        v.effectiveFilter = 1;
        v.reso = uint8_t(reso);
        std::vector<int8_t> out(kSynthWaveBytes);
        v.renderExtWave(out.data(), nullptr, 0);

        const int d = reso > 0 ? kResoDamping[size_t(reso)] : 256;
        const int c = 25;
        const int warm = std::min(1048576 / (d * c) + 1, 1280);
        auto lim = [](int32_t x) { return x >= 0x800000 ? 0x7F0000 : (x < -0x800000 ? -0x800000 : x); };
        int32_t band = 0, low = 0;
        std::vector<int8_t> want;
        for (int i = -warm; i < kSynthWaveBytes; ++i)
        {
            const int x = noise[(i + kWaveNoiseLength) % kWaveNoiseLength];
            const int32_t hp = lim(x * (65536 - reso * 768) - d * (band >> 8) - low);
            band = lim(band + c * (hp >> 8));
            low = lim(low + c * (band >> 8));
            if (i >= 0)
                want.push_back(int8_t(low >> 16));
        }
        EXPECT_EQ(out, want) << "reso " << reso;
    }
}
