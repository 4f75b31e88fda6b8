/*
 * Serialises the song for the front end as one JSON object: revision, name, orders, pattern cells,
 * every sample slot, total sample bytes, slice keys, undo and redo availability, cursor and the
 * built-in synth preset names. Patterns are sent up to the highest one holding any data, which can
 * exceed the stored pattern count, while numPatterns still reports the stored count.
 */
#include "edit/SongState.h"

#include "document/Delta.h"
#include "document/Document.h"
#include "edit/SynthPresets.h"
#include "song/JsonText.h"

#include <algorithm>

namespace vx27 {

namespace {

// Walks kRowsPerPattern * kTrackCount cells as one run from row 0, track 0; any nonzero period,
// sample, effect or parameter counts.
bool patternHoldsAnything(const Song& song, int pattern)
{
    // The spare byte is not looked at.
    const Cell* cell = song.cellAt(pattern, 0, 0);
    for (int i = 0; i < kRowsPerPattern * kTrackCount; ++i, ++cell)
        if (cell->period != 0 || cell->sample != 0 || cell->effect != 0 || cell->param != 0)
            return true;
    return false;
}

// Patterns sent: the pattern count, raised so that the highest pattern holding anything is
// included even when no order names it.
int patternsToSend(const Song& song)
{
    // Scanning down from the top finds the highest non-empty pattern in one pass; e.g. a count of
    // 3 with data in pattern 7 sends 8 patterns. A stored count of 0 is raised to 1.
    const int count = std::clamp<int>(song.patternCount, 1, kPatternCapacity);
    if (count >= kPatternCapacity)
        return count;
    for (int p = kPatternCapacity - 1; p >= count; --p)
        if (patternHoldsAnything(song, p))
            return p + 1;
    return count;
}

} // namespace

// Pairs of [category, name] in built-in order, so a preset's position here matches its index in
// builtinSynthPresets.
std::string synthPresetListJson()
{
    std::string out = "[";
    for (std::size_t i = 0; i < builtinSynthPresets.size(); ++i)
    {
        if (i != 0)
            out += ',';
        out += '[';
        out += jsonQuote(builtinSynthPresets[i].category);
        out += ',';
        out += jsonQuote(builtinSynthPresets[i].name);
        out += ']';
    }
    out += ']';
    return out;
}

std::string Document::songStateJson() const
{
    const int patterns = patternsToSend(song);
    std::string out;
    // Cells are at most 25 characters each; one reservation covers most songs.
    out.reserve(static_cast<std::size_t>(patterns) * kRowsPerPattern * kTrackCount * 20 + 16384);
    out += "{\"rev\":";
    appendUInt(out, revision);
    out += ",\"name\":";
    out += jsonQuote(song.name);
    out += ",\"songLength\":";
    appendInt(out, song.songLength);
    out += ",\"numPatterns\":";
    appendInt(out, song.patternCount);
    out += ",\"orders\":[";
    for (int i = 0; i < kOrderCount; ++i)
    {
        if (i != 0)
            out += ',';
        appendUInt(out, song.orders[static_cast<std::size_t>(i)]);
    }
    out += "],\"patterns\":[";
    for (int p = 0; p < patterns; ++p)
    {
        if (p != 0)
            out += ',';
        out += '[';
        for (int r = 0; r < kRowsPerPattern; ++r)
        {
            if (r != 0)
                out += ',';
            out += '[';
            for (int t = 0; t < kTrackCount; ++t)
            {
                if (t != 0)
                    out += ',';
                out += '[';
                out += cellJson(*song.cellAt(p, r, t));
                out += ']';
            }
            out += ']';
        }
        out += ']';
    }
    out += "],\"samples\":[";
    // Sum of every slot's header length; empty slots add 0.
    int64_t chipBytes = 0;
    for (int s = 0; s < kSlotCount; ++s)
    {
        if (s != 0)
            out += ',';
        out += sampleJson(*this, s);
        chipBytes += song.headers[static_cast<std::size_t>(s)].length;
    }
    out += "],\"chipBytes\":";
    appendInt(out, chipBytes);
    out += ",\"sliceKeys\":";
    // Sent as the stored value plus one.
    appendInt(out, song.sliceKeys + 1);
    out += ",\"undo\":";
    appendBool(out, !undoHistory.empty());
    out += ",\"redo\":";
    appendBool(out, !redoHistory.empty());
    out += ",\"cursor\":";
    out += cursorJson(*this);
    out += ",\"synthPresets\":";
    out += synthPresetListJson();
    out += '}';
    return out;
}

} // namespace vx27
