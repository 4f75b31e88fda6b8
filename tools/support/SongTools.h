#pragma once
// Helpers shared by the command-line tools, the benchmarks and the test hosts (never by the
// product): how long a song plays, the float WAV header they write, and the widening of old
// 15-sample SoundTracker images to the 31-sample layout.

#include "song/Song.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vx27tools {

// The song's length in samples when played from its start until F00, or until a row is read a
// second time outside a pattern loop. Ticks last as the CIA timer makes them at `clock` (PAL or
// NTSC); with `songSyncBpm` above 0 every tick lasts 1/24 beat at that tempo instead (six ticks
// a line, four lines a beat).
int64_t songLengthSamples(const vx27::Song& song, int rate, double clock, double songSyncBpm = 0.0);

// The header of a 32-bit float WAV file (the extensible format above two channels) whose data
// holds `frames` frames.
std::vector<uint8_t> floatWavHeader(int channels, int rate, uint64_t frames);

// A 15-sample SoundTracker image (no ID) widened to the 31-sample layout: 16 empty sample
// records after the 15th and "M.K." before the patterns. Empty when it isn't one.
std::vector<uint8_t> widenSoundTracker(const std::vector<uint8_t>& bytes);

// CPU time of the calling thread in seconds.
double threadCpuSeconds();

// The benchmarks' MOD folder: the first argument when given, else the fixtures' mod folder
// found from the build tree.
std::filesystem::path findModFixtures(int argc, char** argv);

} // namespace vx27tools
