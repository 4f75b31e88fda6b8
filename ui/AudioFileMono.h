#pragma once
// Decoding an audio file (WAV, RF64, AIFF, AIFC, FLAC, Ogg Vorbis: the framework's basic formats)
// into one channel of floats for sample import and LOAD WAV. Message thread.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace vx27 {

// The most frames a file is decoded to (256 MiB of floats).
inline constexpr int64_t kMaxAudioFileFrames = 0x4000000;

// Decodes `file` with the first basic format that handles it: at most kMaxAudioFileFrames frames,
// each the mean of the first two channels (a mono file is copied). Only the frames the file
// holds: a WAV or AIFF gives its declared count (unsigned: an AIFF declaring 0xFFFFFFFF frames
// gives all it holds) capped by the whole frames between the start of its sound data and the end
// of the file (size fields left at 0xFFFFFFFF, files cut short); FLAC and Ogg Vorbis give the
// frames their decoder produces, at most the declared count (a total of 0 is no count), and are
// decoded here, never by the framework's readers. A WAV's or AIFF's metadata chunks are never
// parsed, so their sizes and counts cost nothing.
// False, with `samples` and `rate` untouched, when no format reads the file, its frames are of a
// size or kind the framework cannot read (64-bit float WAV among them), its chunk list is beyond any real file (more than 4,096
// chunks, sizes the framework's arithmetic would overflow), or its header is one the framework
// would misread, checked before it reads any frame: channel counts it takes as negative (0x8000
// and up) or beyond those it can name, frame sizes that wrap or are smaller than their samples, a
// sound data size it reads as negative, a frame size it would divide out of an overflowing
// quotient. Cost: the output vector (FLAC and Ogg Vorbis: grown as decoded, so up to one and a
// half times it while the last growth copies) plus one block of at most 64 Ki frames per channel.
bool readAudioFileMono(const juce::File& file, std::vector<float>& samples, double& rate);

} // namespace vx27
