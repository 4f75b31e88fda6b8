#pragma once
// The native song image: the song's 31-sample MOD image followed by tagged trailer sections
// ("VX27XTRA" extra patterns, "VX27SLC1" slices, "VX27FIN1" 14-bit low bytes, "VX27SYN1" synth
// instruments). Each section is its data, its length as a 32-bit little-endian number and its
// eight-character tag, so a reader walks them from the end of the image backwards.
// `vx27::Song::writeImage` writes it (declared with the song). Message thread only.

#include "song/Song.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx27 {

inline constexpr const char* kDamagedStateMessage = "damaged Vexilo '27 state";
inline constexpr const char* kNewerStateMessage = "Vexilo '27 state from a newer version";

// Reads a native song image, or any four-channel MOD the MOD reader or the layout rebuild
// accepts, into `scratch` (which the caller provides fresh and drops on failure). Answers ""
// or the error text. XM, S3M and IT files are not handled here: the document's loader sends
// them to the module import first.
std::string loadSongImage(const uint8_t* bytes, std::size_t size, Song& scratch);

// True when the bytes end with one of the trailer tags, as every image `writeImage` makes does
// (it always writes "VX27XTRA").
bool endsWithSongTrailer(const uint8_t* bytes, std::size_t size) noexcept;

// True when the bytes are to be read as an XM, S3M or IT module: they carry one's signature and
// are neither a song image (a trailer tag at the end) nor a MOD-family file whose layout
// accounts for every byte. A song title fills the first 20 bytes, where XM and IT files keep
// their signatures, so a song named "Extended Module: " or "IMPM..." must not be taken for one.
bool takeAsMultiChannelModule(const uint8_t* bytes, std::size_t size);

} // namespace vx27
