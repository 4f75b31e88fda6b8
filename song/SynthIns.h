#pragma once
// One synth instrument: an AHX/HivelyTracker-style instrument (envelope, filter and pulse
// sweeps, vibrato, hard cut, performance list) plus an extension block of our own, and its
// byte form (the HivelyTracker instrument layout followed by an optional "VXX1" block).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vx27 {

// One performance-list row.
struct PlistEntry
{
    uint8_t note = 0;     // 1..60, relative unless fixed; 0 keeps the current note
    uint8_t fixed = 0;    // 1: note is absolute
    uint8_t waveform = 0; // 1 triangle, 2 saw, 3 square, 4 noise, 5 extension wave; 0 keeps
    uint8_t fx1 = 0;
    uint8_t fx2 = 0;
    uint8_t param1 = 0;
    uint8_t param2 = 0;

    bool operator==(const PlistEntry&) const = default;
};

// The extension block, 16 bytes.
struct SynthExt
{
    uint8_t clock = 0;       // 0 per replayer tick; 1..4 frames at 50, 100, 150, 200 Hz
    uint8_t reso = 0;        // 0..63
    int8_t envFilter = 0;    // -63..63
    int8_t velFilter = 0;    // -63..63
    uint8_t wheelTarget = 0; // 0 none, 1 filter, 2 LFO depth, 3 volume
    int8_t wheelAmount = 0;  // -63..63
    uint8_t lfoShape = 0;    // 0 triangle, 1 sine, 2 falling ramp, 3 square, 4 random
    uint8_t lfoRate = 0;
    int8_t lfoFilter = 0;    // depth to the filter, -63..63
    int8_t lfoPulse = 0;     // depth to the pulse width, -63..63
    int8_t lfoWave = 0;      // depth to the wave position, -63..63
    uint8_t waveSource = 0;  // source slot number 1..31; 0 none
    uint16_t waveCycles = 1; // single cycles in the source, 1..256
    uint8_t waveFirst = 0;   // first cycle
    int8_t waveScan = 0;     // scan speed, -63..63

    // True when any field differs from its default.
    bool isSet() const noexcept;

    bool operator==(const SynthExt&) const = default;
};

inline constexpr int kPlistRows = 255;
inline constexpr std::size_t kSynthHeaderBytes = 22;
inline constexpr std::size_t kSynthRowBytes = 5;
inline constexpr std::size_t kSynthExtBytes = 21;

struct SynthIns
{
    uint8_t on = 0;
    uint8_t volume = 64;
    uint8_t waveLength = 3;           // cycle is 4 << waveLength samples
    uint8_t filter[3] = {0, 0, 0};    // lower limit, upper limit, speed
    uint8_t square[3] = {0, 0, 0};    // lower limit, upper limit, speed
    uint8_t vibrato[3] = {0, 0, 0};   // delay, speed, depth
    uint8_t hardCut[2] = {0, 0};      // release flag, frames
    uint8_t env[7] = {1, 64, 1, 64, 1, 1, 64}; // aFrames aVol dFrames dVol sFrames rFrames rVol
    uint8_t plSpeed = 1;
    uint8_t plistLength = 0;
    PlistEntry plist[kPlistRows] = {};
    SynthExt ext;

    // Brings every field into its legal range (clamps and masks). Any thread; never allocates.
    void sanitize() noexcept;

    // Renders the instrument as the slot's sample: what a voice plays on note 49 (C-3), as
    // signed 8-bit bytes for period 214 on the PAL clock, with a loop of whole wave cycles when
    // the sound sustains. `wave`/`waveBytes`: the source for the sample-wave modes (may be
    // null). An instrument that is off gives an empty sample with the loop off. Message
    // thread (allocates); at most four seconds of synth frames and 65,534 bytes. Defined with
    // the synth voice (engine/synth/SynthRender.cpp).
    void render(std::vector<int8_t>& out, int32_t& loopStart, int32_t& loopLength,
                const int8_t* wave = nullptr, int32_t waveBytes = 0) const;

    bool operator==(const SynthIns&) const = default;
};

static_assert(sizeof(PlistEntry) == 7);
static_assert(sizeof(SynthExt) == 16);
static_assert(sizeof(SynthIns) == 1824);
static_assert(std::is_trivially_copyable_v<SynthIns>);

// The byte form: 22 + 5 x list length bytes, plus 21 when the extension is set.
// Message thread (allocates the vector).
std::vector<uint8_t> encodeSynthIns(const SynthIns& instrument);

// Decodes the byte form. True when the bytes held an instrument; `instrument` then has on = 1
// and is sanitised. With 21 bytes or fewer it is left untouched.
// Any thread, the audio thread included: never allocates, reads at most 22 + 5 x 255 + 21 bytes.
bool decodeSynthIns(const uint8_t* bytes, std::size_t count, SynthIns& instrument);

// Unpacks the 22-byte header into the instrument's fields.
void decodeSynthHeader(const uint8_t* bytes, SynthIns& instrument);

// Sets all 255 performance-list rows to zero; the list length is kept.
void clearPlist(SynthIns& instrument);

} // namespace vx27
