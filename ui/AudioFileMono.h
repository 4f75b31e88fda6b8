#pragma once
// Decoding an audio file (WAV, AIFF, FLAC, Ogg Vorbis: the framework's basic formats) into one
// channel of floats for sample import and LOAD WAV. Message thread.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace vx27 {

// The most frames a file is decoded to (256 MiB of floats).
inline constexpr int64_t kMaxAudioFileFrames = 0x4000000;

// Decodes `file` with the first basic format that handles it: at most kMaxAudioFileFrames frames,
// each the mean of the first two channels (a mono file is copied). Only the frames the file
// holds: a WAV or AIFF gives its declared count capped by the whole frames between the start of
// its sound data and the end of the file (size fields left at 0xFFFFFFFF, files cut short); FLAC
// and Ogg Vorbis give the frames their decoder produces, at most the declared count. A WAV's or
// AIFF's metadata chunks are never parsed, so their sizes and counts cost nothing.
// False, with `samples` and `rate` untouched, when no format reads the file, its frames are of a
// size the framework cannot read, or its chunk list is beyond any real file (more than 4,096
// chunks, sizes the framework's arithmetic would overflow). Cost: the output vector (FLAC and
// Ogg Vorbis: grown as decoded, so up to one and a half times it while the last growth copies)
// plus one block of at most 64 Ki frames per channel.
bool readAudioFileMono(const juce::File& file, std::vector<float>& samples, double& rate);

} // namespace vx27
