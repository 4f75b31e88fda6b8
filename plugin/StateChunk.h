#pragma once
// The plug-in state the host keeps with its project: the framework's binary XML ("VC2!", the
// text length, the text, a zero byte) holding the root "Vexilo27State" with its versions and the
// engine's selected pattern, the song image as Base64 in "Song", and the parameter tree.
//
// Both calls run on whatever thread the host chooses. They reach the processor only through
// `StateChunkAccess`, so the document lock is taken exactly where the processor's callbacks
// take it, and the song replacement runs after that lock is released.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx27 {

inline constexpr int kStateVersion = 1;

// What the chunk needs from its processor.
struct StateChunkAccess
{
    juce::AudioProcessorValueTreeState* parameters = nullptr;
    // Takes the document lock, answers the song image (`vx27::Song::writeImage`).
    std::function<std::vector<uint8_t>()> writeSongImage;
    // Takes the document lock, loads song bytes (`vx27::Document::loadSongData`): "" or the error.
    std::function<std::string(const uint8_t*, std::size_t)> loadSongData;
    // Called without the document lock: hands the new song to the engine, resets playback and
    // selects the pattern when it is 0..99.
    std::function<void(int)> resetAfterSongLoad;
    // One line to the host log.
    std::function<void(const juce::String&)> log;
    // The engine's selected pattern, stored as "patternSelected" when saving.
    std::function<int()> patternSelected;
};

// Writes the chunk into `destination`, or leaves it untouched and logs
// "[STATE] getStateInformation threw; nothing written" when any step throws.
void saveStateChunk(const StateChunkAccess& access, juce::MemoryBlock& destination);

// Restores parameters (matched by identifier, clamped to their ranges) and then the song, and
// logs one "[STATE]" line with the outcome. A chunk that isn't this plug-in's changes nothing; a
// song the loader refuses leaves the current song (and playback) as it was.
void restoreStateChunk(const StateChunkAccess& access, const void* data, int sizeInBytes);

// The XML of a binary chunk, or null when the chunk is not one: fewer than 9 bytes, no "VC2!",
// a stored length of 0 or from 2^31 on. The text is the smaller of the stored length and the
// bytes after the 8-byte header. Every bound is checked in 64-bit arithmetic.
std::unique_ptr<juce::XmlElement> chunkXml(const void* data, int64_t sizeInBytes);

// A loader message as the log takes it: the loader may quote raw file bytes (a module ID), so
// every byte outside printable ASCII becomes "?" (a zero byte would otherwise cut the line).
juce::String logSafeText(const std::string& text);

// The chunk's XML for a song image, a parameter tree and a selected pattern (the saved form).
std::unique_ptr<juce::XmlElement> makeStateXml(const std::vector<uint8_t>& image,
                                               const juce::ValueTree& parameterTree, int patternSelected);

} // namespace vx27
