/*
 * Builds the synth's wave table once and holds its fixed period, sine and damping tables.
 * buildWaveTables first fills the unfiltered set 31 with buildUnfiltered. Then, for each of 31
 * coefficients, it passes every segment of that set through filterSegment. It stores the low-pass
 * output in set k and the high-pass output in set 32 + k, at the same offsets, so every set shares
 * the unfiltered layout byte for byte. waveTables owns the one table and builds it on its first
 * call.
 */
#include "engine/synth/SynthTables.h"

#include <cstring>

namespace vx27 {

// Entry 0 is 0 and the nonzero entries fall from 3424 to 113, the same bounds SynthVoice clamps
// every final period to.
const std::array<int16_t, kSynthNotes> kSynthPeriods = {
    0,
    3424, 3232, 3048, 2880, 2712, 2560, 2416, 2280, 2152, 2032, 1920, 1812,
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 906,
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113,
};

const std::array<int16_t, 64> kSynthSine = {
    0, 24, 49, 74, 97, 120, 141, 161, 180, 197, 212, 224, 235, 244, 250, 253,
    255, 253, 250, 244, 235, 224, 212, 197, 180, 161, 141, 120, 97, 74, 49, 24,
    0, -24, -49, -74, -97, -120, -141, -161, -180, -197, -212, -224, -235, -244, -250, -253,
    -255, -253, -250, -244, -235, -224, -212, -197, -180, -161, -141, -120, -97, -74, -49, -24,
};

// Falls from 255 at reso 1 down to 14 at reso 63; ResoFilter scales the band feedback by it, so
// higher reso subtracts less band and resonates more.
const std::array<uint8_t, 64> kResoDamping = {
    255, 244, 233, 223, 213, 203, 194, 185, 177, 169, 161, 154, 147, 141, 134, 128,
    122, 117, 112, 107, 102, 97, 93, 89, 85, 81, 77, 74, 70, 67, 64, 61,
    59, 56, 53, 51, 49, 46, 44, 42, 40, 39, 37, 35, 34, 32, 31, 29,
    28, 27, 26, 24, 23, 22, 21, 20, 19, 18, 18, 17, 16, 15, 15, 14,
};

namespace {

// 6 + 6 + 32 + 1; each is filtered on its own, so no filter state carries from one waveform into
// the next.
constexpr int kSegments = 2 * kWaveLengthCodes + kWavePulseCount + 1; // 45

// Where one pass of filterSegment starts and how many bytes it covers, relative to the start of a
// set.
struct Segment
{
    int offset;
    int length;
};

// The 45 segments of a set in layout order: 6 triangles, 6 sawtooths, 32 pulses, the noise.
constexpr std::array<Segment, kSegments> segments()
{
    std::array<Segment, kSegments> s{};
    int n = 0;
    // Cycle lengths double per code: code 0 is 4 samples at offset 0 and code 5 is 128 at offset
    // 124, so each group is 252 bytes and sawtooths begin at 252.
    for (int group : {kWaveTriangles, kWaveSawtooths})
        for (int code = 0; code < kWaveLengthCodes; ++code)
            s[n++] = {group + waveCycleOffset(code), 4 << code};
    // Pulses run from 504 to 504 + 32 x 128 = 4600, where the noise starts; 4600 + 1920 = 6520 is
    // exactly one set.
    for (int i = 0; i < kWavePulseCount; ++i)
        s[n++] = {kWavePulses + i * kWavePulseLength, kWavePulseLength};
    s[n++] = {kWaveNoise, kWaveNoiseLength};
    return s;
}

constexpr uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Keeps a filter register within the 8.16 range of a signed byte.
constexpr int32_t limit(int32_t v)
{
    // v >> 16 is the integer byte; for example 0x900000 gives 144 and is held at 0x7F0000.
    if ((v >> 16) > 127)
        return 0x7F0000;
    if ((v >> 16) < -128)
        return -0x800000;
    return v;
}

// Carries band and low from the warm-up runs into the kept pass.
struct FilterState
{
    int32_t band = 0;
    int32_t low = 0;
};

// One pass of the table's state-variable filter over a segment. `lowOut`/`highOut` may be null.
void filterSegment(const int8_t* in, int length, int32_t c, FilterState& st, int8_t* lowOut, int8_t* highOut)
{
    for (int i = 0; i < length; ++i)
    {
        // hp is the input in 8.16 minus both states, with no damping factor. c / 256 is the share
        // fed forward per sample, so c = 25 passes about a tenth.
        const int32_t hp = limit(int32_t(in[i]) * 65536 - st.low - st.band);
        st.band = limit(st.band + c * (hp >> 8));
        st.low = limit(st.low + c * (st.band >> 8));
        if (lowOut)
            lowOut[i] = static_cast<int8_t>(st.low >> 16);
        if (highOut)
            highOut[i] = static_cast<int8_t>(hp >> 16);
    }
}

// Writes the reference set that every filtered set is computed from, so changing it changes all 63
// sets.
void buildUnfiltered(int8_t* set)
{
    for (int code = 0; code < kWaveLengthCodes; ++code)
    {
        const int n = 4 << code;

        int8_t* saw = set + kWaveSawtooths + waveCycleOffset(code);
        // For n = 4, step is 85 and the bytes are -128, -43, 42, 127. For n = 128, step is 2 and
        // they run from -128 to 126.
        const int step = 256 / (n - 1);
        int value = -128;
        for (int i = 0; i < n; ++i, value += step)
            saw[i] = static_cast<int8_t>(value & 0xFF);

        // The first half rises to 127 and falls back. For n = 8: 0, 64, 127, 64. The second half
        // negates it: 0, -64, -128, -64.
        int8_t* tri = set + kWaveTriangles + waveCycleOffset(code);
        const int q = n / 4;
        const int d = 128 / q;
        int w = 0;
        for (int i = 0; i < q; ++i)
            tri[w++] = static_cast<int8_t>((i * d) & 0xFF);
        tri[w++] = 127;
        for (int i = 1; i < q; ++i)
            tri[w++] = static_cast<int8_t>((128 - i * d) & 0xFF);
        // 127 maps to -128 rather than -127, so each triangle spans the full signed byte.
        for (int i = 0; i < n / 2; ++i)
            tri[n / 2 + i] = tri[i] == 127 ? int8_t(-128) : static_cast<int8_t>(-tri[i]);
    }

    for (int p = 1; p <= kWavePulseCount; ++p)
    {
        int8_t* pulse = set + kWavePulses + (p - 1) * kWavePulseLength;
        // Pulse 1 has 126 low and 2 high samples; pulse 32 is half low and half high.
        const int lowCount = kWavePulseLength - 2 * p;
        for (int i = 0; i < kWavePulseLength; ++i)
            pulse[i] = i < lowCount ? int8_t(-128) : int8_t(127);
    }

    int8_t* noise = set + kWaveNoise;
    // A fixed seed makes the noise the same on every build and on every run.
    uint32_t s = 0x41595321;
    for (int i = 0; i < kWaveNoiseLength; ++i)
    {
        // When bit 8 is set, bit 15 picks a full-scale byte; otherwise the low byte is used as it
        // stands.
        if (s & 0x100)
            noise[i] = (s & 0x8000) ? int8_t(-128) : int8_t(127);
        else
            noise[i] = static_cast<int8_t>(s & 0xFF);
        s = rotr(s, 5) ^ 0x9A;
        const uint32_t c = rotl(s, 2);
        const uint32_t lowHalf = (((s & 0xFFFF) + (c & 0xFFFF)) & 0xFFFF) ^ (c & 0xFFFF);
        s = (c & 0xFFFF0000u) | lowHalf;
        s = rotr(s, 3);
    }
}

} // namespace

void buildWaveTables(int8_t* table) noexcept
{
    // Zeroing first leaves any byte not written by a segment at 0.
    std::memset(table, 0, kWaveTableBytes);
    // Set 31 must be complete before the loop, which reads it for every filtered set.
    int8_t* unfiltered = table + std::size_t(kWaveUnfilteredSet) * kWaveSetBytes;
    buildUnfiltered(unfiltered);

    constexpr auto segs = segments();
    for (int k = 0; k < kWaveUnfilteredSet; ++k)
    {
        // c runs 25, 34, ... 295. Low set k and high set 32 + k share a coefficient, matching
        // ResoFilter's mapping from position to coefficient.
        const int32_t c = 25 + 9 * k;
        int8_t* lowSet = table + std::size_t(k) * kWaveSetBytes;
        int8_t* highSet = table + std::size_t(kWaveUnfilteredSet + 1 + k) * kWaveSetBytes;
        for (const Segment& seg : segs)
        {
            const int8_t* in = unfiltered + seg.offset;
            // Start each segment from the state three runs over it settle to, so a cycle
            // copied out of the table joins itself without a start-up transient.
            FilterState st;
            for (int run = 0; run < 3; ++run)
                filterSegment(in, seg.length, c, st, nullptr, nullptr);
            // The low 8 bits of both registers are cleared before the kept pass; the stored bytes
            // depend on this step.
            st.band &= ~int32_t(0xFF);
            st.low &= ~int32_t(0xFF);
            filterSegment(in, seg.length, c, st, lowSet + seg.offset, highSet + seg.offset);
        }
    }
}

const int8_t* waveTables()
{
    static int8_t table[kWaveTableBytes];
    // A static local's initializer runs once even when threads race to it (C++11), and the comma
    // expression makes the build part of that initializer.
    static const bool built = (buildWaveTables(table), true);
    (void)built;
    return table;
}

} // namespace vx27
