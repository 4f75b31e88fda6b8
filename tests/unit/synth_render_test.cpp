// The instrument renderer: frame counts from the byte and time limits, the loop tail of whole
// cycles, silence at the head of a sample without a loop, the volume limit, and the lengths
// and loops of every built-in preset (published figures, not derived from the code).

#include "edit/SynthPresets.h"
#include "engine/synth/SynthVoice.h"
#include "song/SynthIns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vx27;

struct Rendering
{
    std::vector<int8_t> bytes;
    int32_t loopStart = -1;
    int32_t loopLength = -1;
};

Rendering renderOf(const SynthIns& ins, const int8_t* wave = nullptr, int32_t waveBytes = 0)
{
    Rendering r;
    ins.render(r.bytes, r.loopStart, r.loopLength, wave, waveBytes);
    return r;
}

// One step playing note 1 on waveform `waveform` with an envelope that never ends inside the
// render.
SynthIns heldNote(int clock, int waveLength = 5, int waveform = 2)
{
    SynthIns ins;
    ins.on = 1;
    ins.waveLength = uint8_t(waveLength);
    const uint8_t env[7] = {1, 64, 1, 64, 255, 255, 64};
    std::copy(std::begin(env), std::end(env), ins.env);
    ins.plistLength = 1;
    ins.plist[0].note = 1;
    ins.plist[0].waveform = uint8_t(waveform);
    ins.ext.clock = uint8_t(clock);
    return ins;
}

int frameBytes(double clock, int frames)
{
    const double perFrame = 3546895.0 / 214.0 / (clock == 0 ? 50.0 : 50.0 * clock);
    return int(perFrame * frames); // the accumulator hands out whole bytes: floor of the total
}

TEST(SynthRender, LongEnvelopeStopsAtTheByteLimit)
{
    // 195 frames = floor(65,534 / 331.4855...) - 2 at 50 Hz, before the four seconds: the
    // sustained note then loops four 128-sample cycles.
    for (int clock : {0, 1})
    {
        SCOPED_TRACE(clock);
        const Rendering r = renderOf(heldNote(clock));
        EXPECT_EQ(frameBytes(clock, 195), 64639);
        EXPECT_EQ(r.loopStart, 64640);
        EXPECT_EQ(r.loopLength, 512);
        EXPECT_EQ(r.bytes.size(), 65152u);
    }
    // At the faster clocks the body ends under 512 bytes before the limit: a sustained note's
    // loop would reach past 65,534 bytes, so the sample is cut there without a loop.
    for (int clock : {2, 3, 4})
    {
        SCOPED_TRACE(clock);
        SynthIns ins = heldNote(clock);
        ins.env[0] = ins.env[2] = 255; // 1,021 frames of envelope
        const Rendering r = renderOf(ins);
        EXPECT_EQ(r.bytes.size(), 65534u);
        EXPECT_EQ(r.loopStart, 0);
        EXPECT_EQ(r.loopLength, 2);
        EXPECT_EQ(r.bytes[0], 0);
    }
    // A note silenced by its list (command 12, volume 0) before the end shows the frame count:
    // rows every 127 frames, row r at frame 1 + 127 r.
    struct Row { int clock; int frames; int silentRow; };
    for (const Row row : {Row{4, 788, 6}, Row{3, 591, 4}, Row{2, 393, 3}})
    {
        SCOPED_TRACE(row.clock);
        SynthIns ins = heldNote(row.clock);
        ins.env[0] = ins.env[2] = 255;
        ins.plSpeed = 127;
        ins.plistLength = uint8_t(row.silentRow + 1);
        ins.plist[row.silentRow].fx1 = 12; // parameter 0: note volume 0
        const Rendering r = renderOf(ins);
        const int body = frameBytes(row.clock, row.frames);
        EXPECT_EQ(int(r.bytes.size()), body + (body & 1));
        EXPECT_EQ(r.loopLength, 2);
    }
}

// At period 214 a byte is a wave sample: the loop plays the unfiltered sawtooth as written, in
// whole cycles that join without a seam.
TEST(SynthRender, SustainedSawtoothLoopsWholeCycles)
{
    const Rendering r = renderOf(heldNote(1, 2)); // 16-sample sawtooth
    ASSERT_EQ(r.loopLength, 512);
    // The unfiltered 16-sample sawtooth: -128 in steps of 256 / 15 = 17.
    int phase = -1;
    for (int k = 0; k < 16; ++k)
        if (r.bytes[std::size_t(r.loopStart)] == int8_t(-128 + 17 * k))
            phase = k;
    ASSERT_GE(phase, 0);
    for (int i = 0; i < r.loopLength + 16; ++i) // past the end: the loop's start again
    {
        const std::size_t at = std::size_t(r.loopStart + i % r.loopLength);
        ASSERT_EQ(r.bytes[at], int8_t(-128 + 17 * ((phase + i) % 16))) << i;
    }
}

TEST(SynthRender, EndedEnvelopeHasNoLoopAndASilentHead)
{
    SynthIns ins = heldNote(0, 5, 3);
    const uint8_t env[7] = {1, 64, 10, 64, 0, 10, 0};
    std::copy(std::begin(env), std::end(env), ins.env);
    const Rendering r = renderOf(ins);
    EXPECT_EQ(r.loopStart, 0);
    EXPECT_EQ(r.loopLength, 2);
    EXPECT_EQ(int(r.bytes.size()), frameBytes(0, 22) + (frameBytes(0, 22) & 1));
    EXPECT_EQ(r.bytes[0], 0);
    EXPECT_EQ(r.bytes[1], 0);
    EXPECT_NE(r.bytes[2], 0); // a square at full level
}

TEST(SynthRender, OffRendersNothing)
{
    SynthIns ins = heldNote(1);
    ins.on = 0;
    Rendering r;
    r.bytes.assign(10, 5);
    ins.render(r.bytes, r.loopStart, r.loopLength);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(r.loopStart, 0);
    EXPECT_EQ(r.loopLength, 2);
}

// Envelope volumes up to 255 arrive from files; the rendering stays within full level as the
// replayer plays it, instead of clipping at up to four times the level.
TEST(SynthRender, LoudEnvelopeIsHeldAtFullLevel)
{
    SynthIns quiet = heldNote(1, 5, 3);
    SynthIns loud = quiet;
    loud.env[1] = loud.env[3] = loud.env[6] = 255;
    const Rendering a = renderOf(quiet);
    const Rendering b = renderOf(loud);
    ASSERT_EQ(a.bytes.size(), b.bytes.size());
    EXPECT_EQ(a.bytes, b.bytes);
    int peak = 0;
    for (int8_t v : b.bytes)
        peak = std::max(peak, std::abs(int(v)));
    EXPECT_EQ(peak, 128); // the square's own -128 and 127, not clipped noise of 4x
}

// The instrument volume goes to the header; the rendering is always at full level.
TEST(SynthRender, InstrumentVolumeDoesNotScaleTheBytes)
{
    SynthIns full = heldNote(1, 5, 3);
    SynthIns soft = full;
    soft.volume = 10;
    EXPECT_EQ(renderOf(full).bytes, renderOf(soft).bytes);
}

// A sample-wave instrument reads the given source: a square source gives a square.
TEST(SynthRender, SampleWaveReadsTheGivenSource)
{
    SynthIns ins = heldNote(1, 5, 5);
    ins.ext.waveSource = 2;
    std::vector<int8_t> source(1024);
    for (int i = 0; i < 1024; ++i)
        source[std::size_t(i)] = i % 128 < 64 ? 100 : -100;
    const Rendering with = renderOf(ins, source.data(), int32_t(source.size()));
    const Rendering without = renderOf(ins);
    ASSERT_EQ(with.loopLength, 512);
    // One 1,024-byte cycle of eight periods: 128 points, eight high then eight low. The loop
    // starts on the cycle's last point.
    EXPECT_EQ(with.bytes[std::size_t(with.loopStart + 1)], 100);
    EXPECT_EQ(with.bytes[std::size_t(with.loopStart + 9)], -100);
    EXPECT_EQ(without.bytes[std::size_t(without.loopStart + 1)], 0);
}

struct PresetFigure
{
    int index;
    int bytes;      // total length
    int loopLength; // 0: no loop
};

// Looped presets start their loop at 64,640 after 195 frames.
constexpr PresetFigure kPresetFigures[] = {
    {0, 19226, 0},  {1, 65152, 512},  {2, 65152, 512},  {3, 9282, 0},    {4, 65152, 512},
    {5, 44916, 0},  {6, 65208, 568},  {7, 65204, 564},  {8, 65174, 534},  {9, 65158, 518},
    {10, 65164, 524}, {11, 65212, 572}, {12, 65274, 634}, {13, 65154, 514}, {14, 65152, 512},
    {15, 65154, 514}, {16, 65152, 512}, {17, 65210, 570}, {18, 65210, 570}, {19, 65152, 512},
    {20, 65152, 512}, {21, 23866, 0}, {22, 9944, 0},    {23, 4972, 0},    {24, 17568, 0},
    {25, 4310, 0},  {26, 8950, 0},    {27, 5636, 0},    {28, 14254, 0},   {29, 65154, 514},
    {30, 6630, 0},  {31, 5966, 0},    {32, 6630, 0},    {33, 4476, 0},    {34, 4144, 0},
    {35, 1492, 0},  {36, 7126, 0},    {37, 5470, 0},    {38, 3812, 0},    {39, 65180, 540},
};

TEST(SynthRender, EveryPresetHasItsPublishedLengthAndLoop)
{
    static_assert(std::size(kPresetFigures) == kSynthPresetCount);
    for (const PresetFigure& f : kPresetFigures)
    {
        SCOPED_TRACE(std::string(builtinSynthPresets[f.index].name));
        SynthIns ins;
        std::string error;
        ASSERT_TRUE(loadSynthPreset(f.index, ins, error)) << error;
        const Rendering r = renderOf(ins);
        EXPECT_EQ(int(r.bytes.size()), f.bytes);
        if (f.loopLength == 0)
        {
            EXPECT_EQ(r.loopStart, 0);
            EXPECT_EQ(r.loopLength, 2);
            EXPECT_EQ(r.bytes[0], 0);
            EXPECT_EQ(r.bytes[1], 0);
        }
        else
        {
            EXPECT_EQ(r.loopStart, 64640);
            EXPECT_EQ(r.loopLength, f.loopLength);
        }
        EXPECT_EQ(r.bytes.size() % 2, 0u);
        EXPECT_LE(r.bytes.size(), 65534u);
    }
}

} // namespace
