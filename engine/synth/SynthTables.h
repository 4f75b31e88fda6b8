#pragma once
// The synth's static tables: the pre-filtered wave table (63 filter sets of triangles,
// sawtooths, pulses and noise), the synth note periods, the vibrato/LFO sine and the
// resonance damping. The voices copy cycles out of the wave table instead of computing them.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vx27 {

// Wave-table layout. Set s (0..62) belongs to filter position s + 1; set 31 is unfiltered,
// sets below it are low-passed and sets above it high-passed.
inline constexpr int kWaveSets = 63;
inline constexpr int kWaveSetBytes = 6520;
inline constexpr std::size_t kWaveTableBytes = std::size_t(kWaveSets) * kWaveSetBytes; // 410,760
inline constexpr int kWaveUnfilteredSet = 31;
inline constexpr int kWaveTriangles = 0;     // triangles of 4..128 samples
inline constexpr int kWaveSawtooths = 252;   // sawtooths of 4..128 samples
inline constexpr int kWavePulses = 504;      // pulse i (1..32) at kWavePulses + (i - 1) x 128
inline constexpr int kWavePulseCount = 32;
inline constexpr int kWavePulseLength = 128;
inline constexpr int kWaveNoise = 4600;      // noise of kWaveNoiseLength samples
inline constexpr int kWaveNoiseLength = 1920;
inline constexpr int kWaveLengthCodes = 6;   // wave-length codes 0..5: cycles of 4 << code

// Offset of the cycle of 4 << lengthCode samples within the triangle or sawtooth group
// (0, 4, 12, 28, 60, 124).
constexpr int waveCycleOffset(int lengthCode) noexcept { return (4 << lengthCode) - 4; }

// The wave table (kWaveTableBytes signed bytes), built on the first call. The build runs
// exactly once even when threads race to the first call; callers on the audio thread must
// only come after a non-audio call (engine prepare, a voice's construction) has built it.
// Any thread. After the first call: no allocation, no wait.
const int8_t* waveTables();

// Fills `table` (kWaveTableBytes bytes) with the wave table. Any thread; a few million
// integer operations.
void buildWaveTables(int8_t* table) noexcept;

// Periods of the synth's 61-note scale: 0, then four times and twice the periods of
// C-1..B-1, then ProTracker's 36 periods. ProTracker note index i is synth note i + 25.
inline constexpr int kSynthNotes = 61;
extern const std::array<int16_t, kSynthNotes> kSynthPeriods;

// One sine cycle in 64 steps, amplitude 255 (vibrato and LFO).
extern const std::array<int16_t, 64> kSynthSine;

// Damping of the resonant filter for reso 0..63 (reso 0 itself uses 256).
extern const std::array<uint8_t, 64> kResoDamping;

} // namespace vx27
