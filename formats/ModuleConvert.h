#pragma once
// An imported XM, S3M or IT module becomes the four-track song: channel picks with folds,
// the 31 most played samples resampled to Paula periods, notes moved into the 36-note range,
// patterns cut into 64-row song patterns with their jumps re-aimed, effects translated.
// What does not fit is counted. Message thread; standard library only.

#include "formats/ImportedModule.h"
#include "formats/ModLayout.h"
#include "song/Song.h"

#include <cstdint>
#include <string>

namespace vx27 {

// The counts of one conversion.
struct ImportStats
{
    std::string format;         // "XM", "S3M", "IT"
    int32_t channels = 0;       // the module's channel count
    int32_t slots = 0;          // samples kept
    int32_t samplesLeftOut = 0; // played samples beyond the 31 kept
    int32_t notesLeftOut = 0;   // notes that found no kept sample
    int32_t folded = 0;         // notes moved by octaves into the 36-note range
    int32_t converted = 0;      // effects and volume commands written in translated form
    int32_t dropped = 0;        // effects and commands left out
    int32_t envelopes = 0;      // played instruments with a volume envelope (not converted)
    int32_t samplesCut = 0;     // samples cut at 131,070 bytes
    int32_t unsupported = 0;    // notes reaching unplayable (AdLib) samples
    int32_t conflicts = 0;      // rows where a fold channel's cell lost to the main channel's
    int32_t jumps = 0;          // position jumps and pattern breaks whose target changed
    bool songCut = false;       // patterns or order positions did not all fit
};

// Largest rate a sample is taken at: rates come from the file as 32-bit numbers, and the
// resampler's work grows with the rate.
inline constexpr double kMaxImportRate = 192000.0;

// Fills `song` (first reset to the empty song) and `stats` (zeroed first) from `module` with
// the four picks; picks outside the module's channels leave their tracks empty. Cannot fail.
// Cost: one resampling per kept sample (Resampler.h) and one pass over the chosen cells.
void convertToSong(const ImportedModule& module, const ChannelPick picks[4], Song& song, ImportStats& stats);

// The one-line JSON report of an import:
// {"op":"importModule","format":"XM","channels":8,...,"jumps":0,"songCut":false}
std::string importReportJson(const ImportStats& stats);

} // namespace vx27
