#pragma once
// The built-in synth presets: category, name and the instrument as the panel's JSON. The index
// 0..39 is the "preset" value of the synth op; the category and name pairs also go to the
// panel in the whole-song message. Constant data; any thread.

#include <array>
#include <string_view>

namespace vx27 {

struct SynthPreset
{
    std::string_view category;
    std::string_view name;
    std::string_view json; // the instrument, keys as the panel sends them
};

inline constexpr int kSynthPresetCount = 40;

extern const std::array<SynthPreset, kSynthPresetCount> builtinSynthPresets;

} // namespace vx27
