#pragma once
// Instruments out of AHX and HivelyTracker files: whole songs (their patterns are skipped) and
// single-instrument files. Message thread; standard library only; every read is bounded.

#include "song/SynthIns.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx27 {

// Reads every instrument of the file, in file order, each marked on and sanitised, with one
// name each (possibly empty). `ringModCount`, when given, receives how many instruments use
// ring modulation (commands 7 or 8), which the synth does not play. Answers "" or one of
// "not an AHX or HivelyTracker file", "damaged song file", "damaged instrument file",
// "the song has no instruments"; on error the lists hold what was read so far.
std::string readAhx(const uint8_t* bytes, std::size_t size, std::vector<SynthIns>& instruments,
                    std::vector<std::string>& names, int* ringModCount = nullptr);

// True when any performance-list row below the list length uses command 7 or 8 (ring
// modulation), which the synth does not play.
bool usesRingModulation(const SynthIns& instrument) noexcept;

// The text from `start` up to a zero byte or the end of the data, at most 127 characters.
std::string readAhxName(const uint8_t* bytes, std::size_t size, uint64_t start);

// One 4-byte AHX performance-list entry. `versionZero` masks a command 4 parameter above 15
// to its low nibble, as the first AHX replayer did.
void decodeAhxPlistEntry(const uint8_t* entry, PlistEntry& out, bool versionZero) noexcept;

} // namespace vx27
