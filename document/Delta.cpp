#include "document/Delta.h"

#include "document/Document.h"
#include "song/JsonText.h"
#include "song/PeriodTables.h"

#include <algorithm>

namespace vx27 {

namespace {

template <typename T, std::size_t N>
void appendList(std::string& out, const T (&values)[N])
{
    out += '[';
    for (std::size_t k = 0; k < N; ++k)
    {
        if (k != 0)
            out += ',';
        appendInt(out, values[k]);
    }
    out += ']';
}

void appendList(std::string& out, std::initializer_list<int64_t> values)
{
    out += '[';
    bool first = true;
    for (const int64_t v : values)
    {
        if (!first)
            out += ',';
        first = false;
        appendInt(out, v);
    }
    out += ']';
}

bool sliceSetAligned(const SliceSet& set)
{
    const int used = std::clamp<int>(set.markerCount, 0, kMaxSlices);
    if (set.grid == 0 || used == 0)
        return false;
    for (int i = 0; i < used; ++i)
        if (set.markers[i] % 256 != 0)
            return false;
    return true;
}

} // namespace

std::string cellJson(const Cell& cell)
{
    std::string out = jsonQuote(noteName(cell.period));
    out += ',';
    appendUInt(out, cell.sample);
    out += ',';
    appendUInt(out, cell.effect);
    out += ',';
    appendUInt(out, cell.param);
    // A finetuned or foreign period keeps its exact value.
    const int note = periodToNoteIndex(cell.period);
    if (note >= 0 && kPeriodTable[note] != cell.period)
    {
        out += ',';
        appendUInt(out, cell.period);
    }
    return out;
}

std::string synthJson(const SynthIns& s)
{
    std::string out = "{\"volume\":";
    appendUInt(out, s.volume);
    out += ",\"waveLength\":";
    appendUInt(out, s.waveLength);
    out += ",\"filter\":";
    appendList(out, s.filter);
    out += ",\"square\":";
    appendList(out, s.square);
    out += ",\"vibrato\":";
    appendList(out, s.vibrato);
    out += ",\"hardCut\":";
    appendList(out, {s.hardCut[1], s.hardCut[0]}); // frames first, then the release flag
    out += ",\"env\":";
    appendList(out, s.env);
    out += ",\"plSpeed\":";
    appendUInt(out, s.plSpeed);
    out += ",\"plist\":[";
    const int rows = std::min<int>(s.plistLength, kPlistRows);
    for (int r = 0; r < rows; ++r)
    {
        if (r != 0)
            out += ',';
        const PlistEntry& p = s.plist[r];
        // Written note, fixed, waveform, fx1, param1, fx2, param2 (stored fx1, fx2, param1, param2).
        appendList(out, {p.note, p.fixed, p.waveform, p.fx1, p.param1, p.fx2, p.param2});
    }
    const SynthExt& e = s.ext;
    out += "],\"ext\":{\"clock\":";
    appendUInt(out, e.clock);
    out += ",\"reso\":";
    appendUInt(out, e.reso);
    out += ",\"envFilter\":";
    appendInt(out, e.envFilter);
    out += ",\"velFilter\":";
    appendInt(out, e.velFilter);
    out += ",\"wheel\":";
    appendList(out, {e.wheelTarget, e.wheelAmount});
    out += ",\"lfo\":";
    appendList(out, {e.lfoShape, e.lfoRate, e.lfoFilter, e.lfoPulse, e.lfoWave});
    out += ",\"wave\":";
    appendList(out, {e.waveSource, e.waveCycles, e.waveFirst, e.waveScan});
    out += "}}";
    return out;
}

std::string sampleJson(const Document& document, int slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return "{}";
    const Song& song = document.song;
    const SampleHeader& h = song.headers[slot];
    const SliceSet& set = song.slices[slot];
    std::string out = "{\"slot\":";
    appendInt(out, slot + 1);
    out += ",\"name\":";
    out += jsonQuote(h.name);
    out += ",\"length\":";
    appendInt(out, h.length);
    out += ",\"volume\":";
    appendUInt(out, h.volume);
    out += ",\"finetune\":";
    appendUInt(out, h.finetune);
    out += ",\"loopStart\":";
    appendInt(out, h.loopStart);
    out += ",\"loopLength\":";
    appendInt(out, h.loopLength);
    out += ",\"bits\":";
    appendInt(out, song.is14Bit(slot) ? 14 : 8);
    out += ",\"slices\":{\"starts\":[";
    const int starts = std::clamp<int>(set.startCount, 0, kMaxSlices);
    for (int i = 0; i < starts; ++i)
    {
        if (i != 0)
            out += ',';
        appendInt(out, set.starts[i]);
    }
    out += "],\"grid\":";
    appendBool(out, set.grid != 0);
    out += ",\"zero\":";
    appendBool(out, set.zero != 0);
    out += ",\"gate\":";
    appendBool(out, set.gate != 0);
    out += ",\"aligned\":";
    appendBool(out, sliceSetAligned(set));
    out += ",\"note\":";
    out += jsonQuote(noteName(set.period));
    out += ",\"period\":";
    appendUInt(out, set.period);
    out += '}';
    if (song.synths[slot].on != 0)
    {
        out += ",\"synth\":";
        out += synthJson(song.synths[slot]);
    }
    out += '}';
    return out;
}

std::string cursorJson(const Document& document)
{
    const Cursor& c = document.cursor;
    std::string out = "{\"pos\":";
    appendInt(out, c.pos);
    out += ",\"pattern\":";
    appendInt(out, c.pattern);
    out += ",\"row\":";
    appendInt(out, c.row);
    out += ",\"track\":";
    appendInt(out, c.track);
    out += ",\"sample\":";
    appendInt(out, c.sample);
    out += ",\"octave\":";
    appendInt(out, c.octave);
    out += ",\"step\":";
    appendInt(out, c.step);
    out += ",\"edit\":";
    appendBool(out, c.edit);
    out += ",\"record\":";
    appendBool(out, c.record);
    out += ",\"recTick\":";
    appendBool(out, c.recTick);
    out += ",\"recVel\":";
    appendBool(out, c.recVel);
    out += '}';
    return out;
}

std::string ChangeSet::toJson(const Document& document)
{
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());

    const Song& song = document.song;
    std::string out = "{\"rev\":";
    appendUInt(out, document.revision);

    bool first = true;
    for (const auto& [pattern, row, track] : cells)
    {
        if (pattern < 0 || pattern >= kPatternCapacity || row < 0 || row >= kRowsPerPattern
            || track < 0 || track >= kTrackCount)
            continue;
        out += first ? ",\"cells\":[" : ",";
        first = false;
        out += '[';
        appendInt(out, pattern);
        out += ',';
        appendInt(out, row);
        out += ',';
        appendInt(out, track);
        out += ',';
        out += cellJson(*song.cellAt(pattern, row, track));
        out += ']';
    }
    if (!first)
        out += ']';

    if (orders)
    {
        out += ",\"orders\":[";
        for (int i = 0; i < kOrderCount; ++i)
        {
            if (i != 0)
                out += ',';
            appendUInt(out, song.orders[i]);
        }
        out += "],\"numPatterns\":";
        appendInt(out, song.patternCount);
    }
    if (songLength)
    {
        out += ",\"songLength\":";
        appendInt(out, song.songLength);
    }
    if (name)
    {
        out += ",\"name\":";
        out += jsonQuote(song.name);
    }
    if (sliceKeys)
    {
        out += ",\"sliceKeys\":";
        appendInt(out, song.sliceKeys + 1);
    }
    if (!info.empty())
    {
        out += ",\"info\":";
        out += info; // JSON already
    }
    first = true;
    for (const int32_t slot : slots)
    {
        if (slot < 0 || slot >= kSlotCount)
            continue;
        out += first ? ",\"samples\":[" : ",";
        first = false;
        out += sampleJson(document, slot);
    }
    if (!first)
    {
        int64_t chipBytes = 0;
        for (const SampleHeader& h : song.headers)
            chipBytes += h.length;
        out += "],\"chipBytes\":";
        appendInt(out, chipBytes);
    }
    out += ",\"undo\":";
    appendBool(out, !document.undoHistory.empty());
    out += ",\"redo\":";
    appendBool(out, !document.redoHistory.empty());
    out += ",\"cursor\":";
    out += cursorJson(document);
    out += '}';
    return out;
}

} // namespace vx27
