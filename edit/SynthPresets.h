#pragma once
// The 40 built-in synth presets: category, name and the instrument as panel JSON. The index
// 0..39 is the synth op's "preset" value; the category and name pairs also go to the panel
// with the whole song. Any thread: the table is constant.

#include <array>
#include <string>
#include <string_view>

namespace vx27 {

struct SynthIns;

struct SynthPreset
{
    std::string_view category;
    std::string_view name;
    std::string_view json; // read with readSynthInsJson, like an instrument from the panel
};

inline constexpr int kSynthPresetCount = 40;

extern const std::array<SynthPreset, kSynthPresetCount> builtinSynthPresets;

// Parses and reads preset `index` into `instrument`. False with `error` set for an index
// outside 0..39 or a text that does not read.
bool loadSynthPreset(int index, SynthIns& instrument, std::string& error);

} // namespace vx27
