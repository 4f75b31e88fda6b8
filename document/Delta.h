#pragma once
// Change deltas: what one commit, undo or redo touched, written as the JSON object the panel
// applies to its view; plus the JSON objects for a cell, a sample slot, an instrument and the
// cursor, which the whole-song message shares. Message thread.

#include "song/Song.h"
#include "song/SynthIns.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vx27 {

struct Document;

// What one step touched. Filled by Document::applyTransaction.
struct ChangeSet
{
    std::vector<std::array<int32_t, 3>> cells; // (pattern, row, track), possibly repeated
    bool orders = false;     // order entries changed (the pattern count was recomputed)
    bool songLength = false;
    bool name = false;
    bool sliceKeys = false;
    std::vector<int32_t> slots; // slots 0..30 whose header, data, slices or instrument changed
    std::string info;           // JSON reply of the command, or empty

    // The delta text against the document's song as it is now; sorts and de-duplicates the
    // cells and slots first.
    std::string toJson(const Document& document);
};

// Comma-separated values of one cell, no brackets: "note",sample,effect,param[,period].
std::string cellJson(const Cell& cell);

// The object of sample slot 0..30.
std::string sampleJson(const Document& document, int slot);

// The object of one synth instrument.
std::string synthJson(const SynthIns& instrument);

// The cursor object.
std::string cursorJson(const Document& document);

} // namespace vx27
