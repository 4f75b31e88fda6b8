#pragma once
// The 31-sample, four-channel ProTracker MOD image: the song's exchange format.
// Message thread: both allocate (the image, the song's reset), in time linear in the image.

#include "song/Song.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx27 {

inline constexpr std::size_t kModHeaderBytes = 1084;
inline constexpr std::size_t kModPatternBytes = 1024;

// Reads a MOD image of `size` bytes into `song`. Answers "" on success or the error text.
// A too-small image or an unsupported ID leaves `song` untouched; any later failure leaves it
// partly read, so callers read into a scratch song.
std::string readMod31(const uint8_t* bytes, std::size_t size, Song& song);

// Writes the song as a MOD image ("M.K.", or "M!K!" above 64 patterns).
std::vector<uint8_t> writeMod31(const Song& song);

// How many patterns a MOD image of this song holds: the largest of all 128 order entries
// plus one, the count a reader derives. Entries of 100 and more count as pattern 99, as the
// replayer plays them.
int modPatternCount(const Song& song) noexcept;

// A module ID as messages quote it: printable ASCII as it is, any other byte as '?'.
std::string quotedModuleId(const uint8_t* id, std::size_t count = 4);

// Packs one cell into its four MOD bytes, and back.
void packModCell(const Cell& cell, uint8_t* out) noexcept;
Cell unpackModCell(const uint8_t* in) noexcept;

} // namespace vx27
