// The song-edit dispatcher: the entry, the op table, and the ops that are not pattern edits
// (undo and redo, cursor, transport, launch, jam, the order list, sample headers, clearing a
// sample, the song name). Message thread, under the document lock.

#include "edit/Dispatcher.h"

#include "edit/Json.h"
#include "edit/PatternOps.h"
#include "edit/PatternText.h"
#include "document/Document.h"
#include "song/JsonText.h"
#include "song/Song.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace vx27 {

namespace {

constexpr int kMaxJamPeriod = 856; // the lowest note of the period table
constexpr int kMaxVolume = 64;
constexpr int kSongNameChars = 20;
constexpr int kSampleNameChars = 22;

bool inRange(int value, int low, int high) noexcept { return value >= low && value <= high; }

int16_t asI16(int value) noexcept
{
    return static_cast<int16_t>(std::clamp<int>(value, std::numeric_limits<int16_t>::min(),
                                                std::numeric_limits<int16_t>::max()));
}

std::string commitOp(Document& document, Transaction& tx, std::string* delta)
{
    document.commit(std::move(tx), delta, {});
    return {};
}

void postCommitMessage(Document& document)
{
    EngineMsg close;
    close.type = kMsgCommit;
    document.post(close);
}

// --- undo and redo --------------------------------------------------------------------------

std::string undoOp(Document& document, const JsonValue&, std::string* delta)
{
    document.undo(delta);
    return {};
}

std::string redoOp(Document& document, const JsonValue&, std::string* delta)
{
    document.redo(delta);
    return {};
}

// --- cursor, transport, launch, jam ---------------------------------------------------------

std::string cursorOp(Document& document, const JsonValue& op, std::string*)
{
    Cursor& c = document.cursor;
    c.pos = std::clamp(op.getInt("pos", c.pos), 0, kOrderCount - 1);
    c.pattern = std::clamp(op.getInt("pattern", c.pattern), 0, kPatternCapacity - 1);
    c.row = std::clamp(op.getInt("row", c.row), 0, kRowsPerPattern - 1);
    c.track = std::clamp(op.getInt("track", c.track), 0, kTrackCount - 1);
    c.sample = std::clamp(op.getInt("sample", c.sample), 1, kSlotCount);
    c.octave = std::clamp(op.getInt("octave", c.octave), 1, 3);
    c.step = std::clamp(op.getInt("step", c.step), 0, 16);
    c.edit = op.getBool("edit", c.edit);
    c.record = op.getBool("record", c.record);
    c.recTick = op.getBool("recTick", c.recTick);
    c.recVel = op.getBool("recVel", c.recVel);
    document.postRecordTarget();
    return {};
}

std::string transportOp(Document& document, const JsonValue& op, std::string*)
{
    const std::string mode = op.getString("mode", "stop");
    EngineMsg m;
    m.type = kMsgTransport;
    m.a = mode == "song" ? 1 : mode == "pattern" ? 2 : 0;
    m.b = asI16(std::clamp(op.getInt("pos", document.cursor.pos), 0, kOrderCount - 1));
    m.c = asI16(std::clamp(op.getInt("row", 0), 0, kRowsPerPattern - 1));
    m.d = asI16(std::clamp(op.getInt("pattern", document.cursor.pattern), 0,
                           kPatternCapacity - 1));
    document.post(m);
    postCommitMessage(document);
    return {};
}

std::string launchOp(Document& document, const JsonValue& op, std::string*)
{
    const int pattern = op.getInt("pattern", -1);
    if (!inRange(pattern, 0, kPatternCapacity - 1))
        return "bad pattern";
    EngineMsg m;
    m.type = kMsgLaunch;
    m.a = asI16(pattern);
    document.post(m);
    postCommitMessage(document);
    return {};
}

std::string jamSlice(Document& document, const JsonValue& op)
{
    const int slot = std::clamp(op.getInt("sample", document.cursor.sample), 1, kSlotCount);
    const int index = op.getInt("slice", -1);
    const SliceSet& set = document.song.slices[slot - 1];
    const int count = std::clamp<int>(set.startCount, 0, kMaxSlices);
    if (index < 0 || index >= count)
        return "no such slice";

    // Resolved starts lie inside the sample; the 64-bit sums and the clamps only keep a damaged
    // set from handing the engine a negative offset or an absurd length.
    const int64_t length = std::clamp<int64_t>(document.song.headers[slot - 1].length, 0,
                                               kMaxSampleBytes);
    const int64_t start = std::clamp<int64_t>(set.starts[index], 0, kMaxSampleBytes) & ~int64_t{1};
    const int64_t end = index + 1 < count ? set.starts[index + 1] : length;
    const int64_t gate = std::clamp<int64_t>(end - start, 2, kSlotBytes);

    EngineMsg m;
    m.type = kMsgJam;
    m.a = asI16(std::clamp(op.getInt("track", -1), -1, kTrackCount - 1));
    m.b = asI16(set.period);
    m.c = asI16(slot);
    m.d = asI16(std::clamp(op.getInt("volume", -1), -1, kMaxVolume));
    m.e = static_cast<int32_t>(start);
    m.f = static_cast<int32_t>(gate);
    document.post(m);
    postCommitMessage(document);
    return {};
}

std::string jamOp(Document& document, const JsonValue& op, std::string*)
{
    if (op.has("slice"))
        return jamSlice(document, op);

    int period = 0; // a note-off
    if (!op.getBool("off", false))
    {
        period = op.has("note") ? noteNameToPeriod(op.getString("note", {}))
                                : std::clamp(op.getInt("period", 0), 0, kMaxJamPeriod);
        if (period < 1)
            return "jam needs a note";
    }
    EngineMsg m;
    m.type = kMsgJam;
    m.a = asI16(std::clamp(op.getInt("track", -1), -1, kTrackCount - 1));
    m.b = asI16(period);
    m.c = asI16(std::clamp(op.getInt("sample", 0), 0, kSlotCount));
    m.d = asI16(std::clamp(op.getInt("volume", -1), -1, kMaxVolume));
    document.post(m);
    postCommitMessage(document);
    return {};
}

// --- order list -----------------------------------------------------------------------------

std::string orderOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int pos = op.getInt("pos", -1);
    const int pattern = op.getInt("pattern", -1);
    if (!inRange(pos, 0, kOrderCount - 1) || !inRange(pattern, 0, kPatternCapacity - 1))
        return "bad order";
    Transaction tx;
    document.setOrder(tx, pos, pattern);
    return commitOp(document, tx, delta);
}

std::string songLengthOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int length = op.getInt("length", 0);
    if (!inRange(length, 1, kOrderCount))
        return "bad length";
    Transaction tx;
    document.setSongLength(tx, length);
    return commitOp(document, tx, delta);
}

std::string insertOrderOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int pos = op.getInt("pos", -1);
    if (!inRange(pos, 0, kOrderCount - 1))
        return "bad pos";
    const Song& song = document.song;
    if (pos > song.songLength)
        return "position outside the song"; // pos equal to the length appends
    if (song.songLength >= kOrderCount)
        return "song is full";
    // The shift reads the song's entries, which recording leaves unchanged.
    Transaction tx;
    for (int p = kOrderCount - 1; p > pos; --p)
        document.setOrder(tx, p, song.orders[p - 1]);
    document.setOrder(tx, pos,
                      std::clamp(op.getInt("pattern", song.orders[pos]), 0, kPatternCapacity - 1));
    document.setSongLength(tx, song.songLength + 1);
    return commitOp(document, tx, delta);
}

std::string deleteOrderOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int pos = op.getInt("pos", -1);
    if (!inRange(pos, 0, kOrderCount - 1))
        return "bad pos";
    const Song& song = document.song;
    if (pos >= song.songLength)
        return "position outside the song";
    if (song.songLength <= 1)
        return "song needs one position";
    Transaction tx;
    for (int p = pos; p < kOrderCount - 1; ++p)
        document.setOrder(tx, p, song.orders[p + 1]);
    document.setOrder(tx, kOrderCount - 1, 0);
    document.setSongLength(tx, song.songLength - 1);
    return commitOp(document, tx, delta);
}

// --- samples and the song name --------------------------------------------------------------

std::size_t slotBase(int slot) noexcept { return static_cast<std::size_t>(slot) * kSlotBytes; }

std::string sampleHeaderOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int slotNumber = op.getInt("slot", 0);
    if (!inRange(slotNumber, 1, kSlotCount))
        return "bad slot";
    const int slot = slotNumber - 1;
    const Song& song = document.song;
    const SampleHeader& current = song.headers[slot];
    SampleHeader h = current;

    if (op.has("name"))
        h.name = asciiName(op.getString("name", {}), kSampleNameChars);
    if (op.has("volume"))
        h.volume = static_cast<uint8_t>(std::clamp(op.getInt("volume", 0), 0, kMaxVolume));
    if (op.has("finetune"))
        h.finetune = static_cast<uint8_t>(op.getInt("finetune", 0) & 15);
    if (op.has("loopStart"))
    {
        const int v = op.getInt("loopStart", 0);
        if (v < 0)
            return "loop outside the sample";
        h.loopStart = v > kMaxSampleBytes ? kMaxSampleBytes : (v & ~1);
    }
    if (op.has("loopLength"))
        h.loopLength = std::clamp(op.getInt("loopLength", 0), 0, kMaxSampleBytes) & ~1;
    if (h.loopLength < 2)
        h.loopLength = 2;
    // 64-bit: a stored header's fields are not trusted to sum inside 32 bits.
    const int64_t loopEnd = int64_t{h.loopStart} + int64_t{h.loopLength};
    if (loopEnd > std::max<int64_t>(h.length, 2))
        return "loop outside the sample";
    if (h == current)
        return {};

    Transaction tx;
    const SynthIns& synth = song.synths[slot];
    if (synth.on != 0)
    {
        // A synth slot's loop and finetune come from its rendering.
        if (h.finetune != current.finetune || h.loopStart != current.loopStart
            || h.loopLength != current.loopLength)
            return "a synth slot's loop and finetune come from its instrument";
        document.recordSampleHeaderUndo(tx, slot, h);
        if (h.volume != current.volume)
        {
            SynthIns changed = synth;
            changed.volume = h.volume; // not rendered again
            document.recordSynthInsUndo(tx, slot, changed);
        }
        return commitOp(document, tx, delta);
    }

    // A sample without a loop keeps its first two bytes silent: switching the loop off rewrites
    // them when they are not.
    const std::size_t length = static_cast<std::size_t>(std::clamp(h.length, 0, kMaxSampleBytes));
    const std::size_t base = slotBase(slot);
    const bool loopOff = loopEnd <= 2;
    const bool headLoud = length >= 2
        && (song.highPlane[base] != 0 || song.highPlane[base + 1] != 0
            || song.lowPlane[base] != 0 || song.lowPlane[base + 1] != 0);
    if (loopOff && headLoud)
    {
        std::vector<int8_t> high(song.highPlane.begin() + base,
                                 song.highPlane.begin() + base + length);
        std::vector<uint8_t> low;
        if (song.is14Bit(slot))
            low.assign(song.lowPlane.begin() + base, song.lowPlane.begin() + base + length);
        high[0] = high[1] = 0;
        if (!low.empty())
            low[0] = low[1] = 0;
        document.recordSampleData(tx, slot, high, h, low);
    }
    else
    {
        document.recordSampleHeaderUndo(tx, slot, h);
    }
    return commitOp(document, tx, delta);
}

// True when clearing the slot would change nothing: the default header, silent planes, the
// default slice set, not the slice-keys slot, no synth instrument.
bool slotIsClear(const Song& song, int slot)
{
    if (!(song.headers[slot] == SampleHeader{}) || song.synths[slot].on != 0
        || song.sliceKeys == slot)
        return false;
    const SliceSet& s = song.slices[slot];
    if (s.markerCount != 0 || s.grid == 0 || s.zero == 0 || s.gate == 0 || s.period != 214)
        return false;
    const std::size_t base = slotBase(slot);
    const auto zero = [](auto b) { return b == 0; };
    return std::all_of(song.highPlane.begin() + base, song.highPlane.begin() + base + kSlotBytes, zero)
        && std::all_of(song.lowPlane.begin() + base, song.lowPlane.begin() + base + kSlotBytes, zero);
}

std::string clearSampleOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int slotNumber = op.getInt("slot", 0);
    if (!inRange(slotNumber, 1, kSlotCount))
        return "bad slot";
    const int slot = slotNumber - 1;
    // Clearing an empty slot would file an undo step that changes nothing.
    if (slotIsClear(document.song, slot))
        return {};
    Transaction tx;
    std::vector<int8_t> high;
    std::vector<uint8_t> low;
    document.replaceSampleData(tx, slot, high, SampleHeader{}, low);
    if (document.song.synths[slot].on != 0)
        document.recordSynthInsUndo(tx, slot, SynthIns{});
    return commitOp(document, tx, delta);
}

std::string songNameOp(Document& document, const JsonValue& op, std::string* delta)
{
    Transaction tx;
    document.setSongName(tx, asciiName(op.getString("name", {}), kSongNameChars));
    return commitOp(document, tx, delta);
}

std::string sampleEditOp(Document& document, const JsonValue& op, std::string* delta)
{
    return document.applySampleEdit(op, delta);
}

std::string reimportOp(Document& document, const JsonValue& op, std::string* delta)
{
    return document.reimportSample(op, delta);
}

std::string synthOp(Document& document, const JsonValue& op, std::string* delta)
{
    return document.applySynthEdit(op, delta);
}

// --- the pattern clipboard ------------------------------------------------------------------

// "copy" and "cut": checks the pattern and the clipboard, then puts the block's text on it.
std::string copyBlock(Document& document, const JsonValue& op, int& pattern, int& row0, int& row1,
                      int& track0, int& track1)
{
    pattern = op.getInt("pattern", -1);
    if (!inRange(pattern, 0, kPatternCapacity - 1))
        return "bad pattern";
    if (!document.writeClipboard)
        return "no clipboard";
    row0 = op.getInt("row0", 0);
    row1 = op.getInt("row1", kRowsPerPattern - 1);
    track0 = op.getInt("track0", 0);
    track1 = op.getInt("track1", kTrackCount - 1);
    document.writeClipboard(writePatternText(document.song, pattern, row0, row1, track0, track1));
    return {};
}

std::string copyOp(Document& document, const JsonValue& op, std::string*)
{
    int pattern = 0, row0 = 0, row1 = 0, track0 = 0, track1 = 0;
    return copyBlock(document, op, pattern, row0, row1, track0, track1);
}

std::string cutOp(Document& document, const JsonValue& op, std::string* delta)
{
    int pattern = 0, row0 = 0, row1 = 0, track0 = 0, track1 = 0;
    std::string error = copyBlock(document, op, pattern, row0, row1, track0, track1);
    if (!error.empty())
        return error;
    Transaction tx;
    recordBlockClear(document, tx, pattern, row0, row1, track0, track1);
    return commitOp(document, tx, delta);
}

std::string pasteOp(Document& document, const JsonValue& op, std::string* delta)
{
    if (!document.readClipboard)
        return "no clipboard";
    const int pattern = op.getInt("pattern", -1);
    const int row = op.getInt("row", -1);
    const int track = op.getInt("track", -1);
    // A bad address answers before the clipboard is read: reading another program's text can
    // take a while.
    if (!inRange(pattern, 0, kPatternCapacity - 1) || !inRange(row, 0, kRowsPerPattern - 1)
        || !inRange(track, 0, kTrackCount - 1))
        return "bad cell address";
    return document.pastePatternText(document.readClipboard(), pattern, row, track,
                                     op.getBool("mix", false), delta);
}

// The slicer's ops refuse a synth slot (the slot clamped to 1..31) before their tools run.
bool isSynthSlot(const Document& document, const JsonValue& op)
{
    const int slot = std::clamp(op.getInt("slot", document.cursor.sample), 1, kSlotCount);
    return document.song.synths[slot - 1].on != 0;
}

std::string sliceOp(Document& document, const JsonValue& op, std::string* delta)
{
    if (isSynthSlot(document, op))
        return "a synth slot has no sample to slice";
    return document.applySliceEdit(op, delta);
}

std::string sliceWriteOp(Document& document, const JsonValue& op, std::string* delta)
{
    if (isSynthSlot(document, op))
        return "a synth slot has no slices";
    return document.writeSliceTriggers(op, delta);
}

std::string sliceToSamplesOp(Document& document, const JsonValue& op, std::string* delta)
{
    if (isSynthSlot(document, op))
        return "a synth slot has no slices";
    return document.slicesToSamples(op, delta);
}

// --- the table ------------------------------------------------------------------------------

struct OpEntry
{
    std::string_view name;
    SongEditHandler handler;
};

constexpr OpEntry kOps[] = {
    {"undo", undoOp},
    {"redo", redoOp},
    {"cursor", cursorOp},
    {"transport", transportOp},
    {"launch", launchOp},
    {"jam", jamOp},
    {"copy", copyOp},
    {"cut", cutOp},
    {"paste", pasteOp},
    {"cell", applyCellOp},
    {"block", applyBlockOp},
    {"clear", applyClearOp},
    {"transpose", applyTransposeOp},
    {"insertRow", applyInsertRowOp},
    {"deleteRow", applyDeleteRowOp},
    {"order", orderOp},
    {"songLength", songLengthOp},
    {"insertOrder", insertOrderOp},
    {"deleteOrder", deleteOrderOp},
    {"sampleHeader", sampleHeaderOp},
    {"clearSample", clearSampleOp},
    {"songName", songNameOp},
    {"synth", synthOp},
    {"sampleEdit", sampleEditOp},
    {"reimport", reimportOp},
    {"slice", sliceOp},
    {"sliceWrite", sliceWriteOp},
    {"sliceToSamples", sliceToSamplesOp},
};

} // namespace

SongEditHandler findSongEditOp(std::string_view name) noexcept
{
    for (const OpEntry& entry : kOps)
        if (entry.name == name)
            return entry.handler;
    return nullptr;
}

int songEditOpCount() noexcept { return static_cast<int>(std::size(kOps)); }

std::string_view songEditOpName(int index) noexcept
{
    return index >= 0 && index < songEditOpCount() ? kOps[index].name : std::string_view{};
}

std::string Document::applySongEdit(std::string_view opText, std::string* delta)
{
    if (delta != nullptr)
        delta->clear();
    reclaimBuffers();

    JsonValue op;
    std::string error;
    if (!parseJson(opText, op, &error))
        return "bad JSON: " + error;

    std::string name;
    if (op.kind == JsonValue::kObject)
        if (const JsonValue* type = op.find("type"); type != nullptr && type->kind == JsonValue::kString)
            name = type->text;
    const SongEditHandler handler = findSongEditOp(name);
    if (handler == nullptr)
        return "unknown op '" + name + "'";
    return handler(*this, op, delta);
}

} // namespace vx27
