#pragma once
// The engine's emulated Amiga chip memory: the song's two sample planes in the song's layout
// (slot s at s x 0x20000) plus the engine's own regions above 0x3E0000.

#include <cstdint>
#include <vector>

namespace vx27 {

inline constexpr uint32_t kChipMask = 0x3FFFFF;
inline constexpr uint32_t kChipSilence = 0x3E0000;     // silent area for idle voices
inline constexpr uint32_t kChipSynthWaves = 0x3E1000;  // synth wave of track c at + c x 0x400
inline constexpr uint32_t kChipSynthWaveStride = 0x400;

struct ChipMemory
{
    std::vector<int8_t> high;  // 8-bit sample bytes (the high part of 14-bit samples)
    std::vector<uint8_t> low;  // the low part of 14-bit samples
    uint32_t mask = kChipMask; // every fetch address is ANDed with it

    // Both planes allocated and zeroed.
    ChipMemory() : high(kChipMask + 1, 0), low(kChipMask + 1, 0) {}

    // Address of track c's synth wave.
    static constexpr uint32_t synthWave(int track) noexcept
    {
        return kChipSynthWaves + static_cast<uint32_t>(track) * kChipSynthWaveStride;
    }
};

} // namespace vx27
