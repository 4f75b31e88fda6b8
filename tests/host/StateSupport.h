#pragma once
// The plug-in's state as a host moves it: JUCE's VST3 hosting wraps the component's chunk as
// Base64 in a "VST3PluginState" element, so the tests wrap and unwrap it to reach the chunk the
// plug-in itself wrote or will read.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vx27host {

// What the hosting layer hands to setStateInformation for a component chunk.
juce::MemoryBlock hostStateFor(const juce::MemoryBlock& chunk);

// The component chunk the plug-in writes (getStateInformation, unwrapped). Empty on failure.
juce::MemoryBlock componentChunk(juce::AudioPluginInstance& plugin);

// Restores a raw component chunk into the plug-in.
void restoreChunk(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& chunk);

// The song image inside a chunk (its "Song" text decoded); false when there is none.
bool chunkSongImage(const juce::MemoryBlock& chunk, std::vector<uint8_t>& image);

// The "[STATE]" lines of a host log, in order.
std::vector<std::string> stateLines(const juce::File& hostLog);

} // namespace vx27host
