#pragma once
// What every song imported from an XM, S3M or IT module must satisfy, checked by the modimport
// tool, the import tests and the conversion fuzzer.

#include "song/Song.h"

#include <string>

namespace vx27tools {

// "" when the song passes, else what failed first: pattern count = highest order + 1 <= 100;
// sample numbers 0..slots; periods 0 or in the period table; lengths even and <= 131,070;
// loops inside their samples; the native image loads back to an equal song that writes the
// same image. Cost: one image written and read twice (about 17 MB of copies).
std::string importedSongProblem(const vx27::Song& song, int slots);

} // namespace vx27tools
