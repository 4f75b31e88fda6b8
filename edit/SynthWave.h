#pragma once
// Cutting a sound into single-cycle waves for a synth slot (LOAD WAV); the document side is
// Document::loadSynthWave. Message thread; the frames are untrusted (NaN and infinities read
// as silence, every offset is 64-bit).

#include <cstdint>
#include <vector>

namespace vx27 {

// How a file of `count` frames is cut: `cycles` cycles of `cycleBytes` bytes (0 cycles for
// fewer than 2 frames). At most 130,560 bytes in all, so that a MOD header holds the length.
struct SynthWaveLayout
{
    int cycles = 0;
    int cycleBytes = 0;
};
SynthWaveLayout synthWaveLayout(int64_t count) noexcept;

// The wave bytes of `count` frames: each cycle averaged (or, for a file shorter than one
// cycle, interpolated) from its window, freed of its DC offset, then all cycles normalised
// together to a peak of 127. Silence gives zeros. Reads at most 256 x 2,048 frames, or all of a
// file of 4,096 frames or fewer.
std::vector<int8_t> buildSynthWave(const float* audio, int64_t count);

} // namespace vx27
