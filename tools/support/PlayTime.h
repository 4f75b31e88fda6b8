#pragma once
// How long an imported module plays, walked over its own orders and all its channels, and how
// long the song converted from it plays, for the import tool and tests to compare.

#include "formats/ImportedModule.h"
#include "song/Song.h"

#include <cstdint>

namespace vx27tools {

struct ModuleTime
{
    double seconds = 0.0;
    int64_t rows = 0;          // rows played, pattern-delay repeats included
    int32_t speedsAbove31 = 0; // the initial speed and speed commands met on the walk above 31,
                               // which the song's F command cannot hold
    bool stopped = false;      // a speed of 0 stopped it
};

// Walks the module from its first order as the song's replayer walks a song: speed and tempo
// (a tempo set on a row from the row's second tick), position jumps, pattern breaks, pattern
// loops per channel and pattern delays, every channel in channel order, until a position and
// row come round again outside a pattern loop, the orders end or a speed of 0 stops it. Of
// several commands of one kind on a row it takes the one the module's tracker takes (the rules
// are given in formats/ModuleConvert.cpp): the last speed, tempo, jump and break; the last
// pattern delay in an XM, the first in an S3M or IT; an XM jump sets the break row back to 0.
// Orders naming no pattern are skipped, except in an XM, where they play 64 empty rows.
ModuleTime moduleTime(const vx27::ImportedModule& module);

// The song's playing time by the replayer's own walk (songLengthSamples at the PAL clock).
double songSeconds(const vx27::Song& song);

} // namespace vx27tools
