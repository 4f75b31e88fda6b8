#pragma once
// The 37 host parameters: identifiers, how each is created, and the rule that turns a raw value
// into an engine setting. The choice texts and ranges live in Parameters.cpp, once. A host sees
// more: the bypass and the framework wrapper's MIDI controller parameters (one per controller and
// channel) follow the 37, and are kept because VST3 hands a plug-in the modulation wheel only as
// changes of such a parameter.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace vx27 {

inline constexpr int kParameterCount = 37;

// "/Vexilo27/": the root of every parameter identifier; built once when the module loads.
extern const juce::String kParameterRoot;

// The root followed by a group and a name, e.g. parameterId("Board/Model").
juce::String parameterId(const char* groupAndName);
// "/Vexilo27/T<track + 1>/<name>" for a 0-based track index.
juce::String trackParameterId(int track, const char* name);
// "/Vexilo27/Bus<bus + 1>/<name>" for a 0-based bus index.
juce::String busParameterId(int bus, const char* name);

// Each adds one parameter to the layout (display name = identifier, version hint 1).
void addChoiceParameter(juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                        const juce::String& id, const juce::StringArray& choices, int defaultIndex);
void addIntParameter(juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                     const juce::String& id, int minimum, int maximum, int defaultValue);
// A switch, off by default.
void addBoolParameter(juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                      const juce::String& id);

// The 37 parameters in their creation order (also the order of the processor's list).
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// A raw value rounded to the nearest integer, halves away from zero. Any thread; no allocation.
inline int roundedRaw(const std::atomic<float>& raw) noexcept
{
    return static_cast<int>(std::lround(raw.load(std::memory_order_relaxed)));
}

// Rounded and clamped to lo..hi.
inline int clampedRaw(const std::atomic<float>& raw, int lo, int hi) noexcept
{
    return juce::jlimit(lo, hi, roundedRaw(raw));
}

// 1 when the rounded value is exactly 1, else 0 (switches, clock, Paula bits).
inline uint8_t flagRaw(const std::atomic<float>& raw) noexcept
{
    return roundedRaw(raw) == 1 ? 1 : 0;
}

} // namespace vx27
