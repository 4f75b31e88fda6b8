// Cell, block and pattern ops. Message thread, under the document lock.

#include "edit/PatternOps.h"

#include "edit/Json.h"
#include "document/Document.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <algorithm>
#include <cstdint>

namespace vx27 {

namespace {

constexpr int kMaxPeriod = 4095; // 12 bits in a cell
constexpr int kMaxSample = 31;
constexpr int kMaxEffect = 15;
constexpr int kMaxParam = 255;
constexpr int kMaxSemitones = 36;

// Inclusive at both ends, so inRange(99, 0, kPatternCapacity - 1) accepts the last pattern.
bool inRange(int value, int low, int high) noexcept { return value >= low && value <= high; }

// A present key of the wrong kind counts as 0, an absent one is not asked for.
int clampedKey(const JsonValue& object, const char* key, int high)
{
    // A negative value becomes 0 and a value above `high` becomes `high`, so a "sample" of 40 is
    // stored as 31.
    return std::clamp(object.getInt(key, 0), 0, high);
}

// The rectangle of "clear", "transpose" and "cut": clamped to the pattern, smaller bound first.
struct Rect
{
    int row0, row1, track0, track1;
};

// Absent keys default to the whole pattern: with no keys the rectangle is rows 0..63 and tracks
// 0..3. Each bound is clamped before the pair is ordered, so row0 70 and row1 10 give rows 10..63.
Rect readRect(const JsonValue& op)
{
    const int r0 = std::clamp(op.getInt("row0", 0), 0, kRowsPerPattern - 1);
    const int r1 = std::clamp(op.getInt("row1", kRowsPerPattern - 1), 0, kRowsPerPattern - 1);
    const int t0 = std::clamp(op.getInt("track0", 0), 0, kTrackCount - 1);
    const int t1 = std::clamp(op.getInt("track1", kTrackCount - 1), 0, kTrackCount - 1);
    return {std::min(r0, r1), std::max(r0, r1), std::min(t0, t1), std::max(t0, t1)};
}

// The reply passed to commit is empty, and the result is always "", which the ops return as their
// success value.
std::string commitOp(Document& document, Transaction& tx, std::string* delta)
{
    document.commit(std::move(tx), delta, {});
    return {};
}

} // namespace

// The first two bytes are matched against each kNoteNames entry and the third is an octave digit
// '1'..'3', each step adding 12 to the index. So a name in octave 2 reads kPeriodTable[n + 12].
int noteNameToPeriod(std::string_view name) noexcept
{
    if (name.empty() || name == "---")
        return 0;
    // The size test runs first, so name[2] is read only when three bytes exist; "C-4" and "C-"
    // both give -1.
    if (name.size() != 3 || name[2] < '1' || name[2] > '3')
        return -1;
    for (int n = 0; n < 12; ++n)
    {
        const char* known = kNoteNames[n];
        if (name[0] == known[0] && name[1] == known[1])
            return kPeriodTable[n + 12 * (name[2] - '1')];
    }
    return -1;
}

// The outputs are written only when all three values are in range, so on failure the caller's
// variables keep their values.
bool readCellAddress(const JsonValue& op, int& pattern, int& row, int& track, std::string& error)
{
    const int p = op.getInt("pattern", -1);
    const int r = op.getInt("row", -1);
    const int t = op.getInt("track", -1);
    if (!inRange(p, 0, kPatternCapacity - 1) || !inRange(r, 0, kRowsPerPattern - 1)
        || !inRange(t, 0, kTrackCount - 1))
    {
        error = "bad cell address";
        return false;
    }
    pattern = p;
    row = r;
    track = t;
    return true;
}

// An object key "note" of "---" or "" sets the period to 0, which removes the note while leaving
// sample and effect.
bool readCellFields(const JsonValue& fields, Cell& cell, std::string& error)
{
    if (fields.has("note"))
    {
        const int period = noteNameToPeriod(fields.getString("note", {}));
        if (period < 0)
        {
            error = "bad note";
            return false;
        }
        cell.period = static_cast<uint16_t>(period);
    }
    // After "note", so an exact period wins over the note's.
    if (fields.has("period"))
        cell.period = static_cast<uint16_t>(clampedKey(fields, "period", kMaxPeriod));
    if (fields.has("sample"))
        cell.sample = static_cast<uint8_t>(clampedKey(fields, "sample", kMaxSample));
    if (fields.has("cmd"))
        cell.effect = static_cast<uint8_t>(clampedKey(fields, "cmd", kMaxEffect));
    if (fields.has("param"))
        cell.param = static_cast<uint8_t>(clampedKey(fields, "param", kMaxParam));
    return true;
}

// Unlike applyCellOp, this starts from an empty cell, so object keys that are absent leave their
// fields empty rather than keeping the pattern's contents.
bool parseCellArray(const JsonValue& element, Cell& cell, std::string& error)
{
    cell = Cell{};
    if (element.kind == JsonValue::kObject)
        return readCellFields(element, cell, error);

    const std::vector<JsonValue>& items = element.items;
    // The size test comes before items[0] is read, so an empty array fails without indexing.
    if (element.kind != JsonValue::kArray || (items.size() != 4 && items.size() != 5)
        || items[0].kind != JsonValue::kString)
    {
        error = "cell must be [note,sample,cmd,param(,period)]";
        return false;
    }
    // Every item after the note must be a number, including a fifth period item.
    for (std::size_t i = 1; i < items.size(); ++i)
    {
        if (items[i].kind != JsonValue::kNumber)
        {
            error = "cell fields must be numbers";
            return false;
        }
    }
    const int period = noteNameToPeriod(items[0].text);
    if (period < 0)
    {
        error = "bad note";
        return false;
    }
    const auto item = [&](std::size_t i, int high) {
        return std::clamp(jsonToInt(items[i].number), 0, high);
    };
    // A fifth item replaces the note's period, also when it is 0.
    cell.period = static_cast<uint16_t>(items.size() == 5 ? item(4, kMaxPeriod) : period);
    cell.sample = static_cast<uint8_t>(item(1, kMaxSample));
    cell.effect = static_cast<uint8_t>(item(2, kMaxEffect));
    cell.param = static_cast<uint8_t>(item(3, kMaxParam));
    return true;
}

// Starts from the cell already in the song, so only the keys present in the op change it. An
// absent key keeps its field.
std::string applyCellOp(Document& document, const JsonValue& op, std::string* delta)
{
    std::string error;
    int pattern = 0, row = 0, track = 0;
    if (!readCellAddress(op, pattern, row, track, error))
        return error;
    Cell cell = *document.song.cellAt(pattern, row, track);
    if (!readCellFields(op, cell, error))
        return error;
    Transaction tx;
    document.setCell(tx, pattern, row, track, cell);
    return commitOp(document, tx, delta);
}

// Row j of "cells" lands at row + j and element k of that row at track + k. Parts that fall off
// the pattern are skipped, not wrapped.
std::string applyBlockOp(Document& document, const JsonValue& op, std::string* delta)
{
    std::string error;
    int pattern = 0, row = 0, track = 0;
    if (!readCellAddress(op, pattern, row, track, error))
        return error;
    const JsonValue* cells = op.find("cells");
    if (cells == nullptr || cells->kind != JsonValue::kArray)
        return "block needs cells";
    // With "mix", an empty field in the block keeps what the pattern already has instead of
    // clearing it.
    const bool mix = op.getBool("mix", false);

    Transaction tx;
    for (std::size_t j = 0; j < cells->items.size(); ++j)
    {
        const JsonValue& line = cells->items[j];
        // Every row must be an array, also one that falls below the pattern.
        if (line.kind != JsonValue::kArray)
            return "block rows must be arrays";
        // Widened to 64 bits so a huge "cells" array cannot overflow the index sum.
        const int64_t destRow = static_cast<int64_t>(row) + static_cast<int64_t>(j);
        if (destRow >= kRowsPerPattern)
            continue;
        for (std::size_t k = 0; k < line.items.size(); ++k)
        {
            const int64_t destTrack = static_cast<int64_t>(track) + static_cast<int64_t>(k);
            // Because of this break, a malformed element beyond track 3 does not fail the op.
            if (destTrack >= kTrackCount)
                break; // elements off the pattern are not parsed
            Cell cell;
            // An error return drops the local transaction, so cells recorded earlier in this block
            // are never committed.
            if (!parseCellArray(line.items[k], cell, error))
                return error;
            const int r = static_cast<int>(destRow);
            const int t = static_cast<int>(destTrack);
            if (mix)
            {
                // Reads the song's committed cell. Each (j, k) pair has its own destination, so no
                // cell recorded earlier in this op is read here.
                const Cell& old = *document.song.cellAt(pattern, r, t);
                if (cell.period == 0)
                    cell.period = old.period;
                if (cell.sample == 0)
                    cell.sample = old.sample;
                // Effect and param are taken as a pair: with mix, an incoming C00 has effect 12
                // and so replaces the old effect and param.
                if (cell.effect == 0 && cell.param == 0)
                {
                    cell.effect = old.effect;
                    cell.param = old.param;
                }
            }
            document.setCell(tx, pattern, r, t, cell);
        }
    }
    return commitOp(document, tx, delta);
}

// Clears fields in a rectangle chosen by "what". "note" also removes the sample, "sample" removes
// only the sample, and "fx" removes the effect and its param.
std::string applyClearOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int pattern = op.getInt("pattern", -1);
    if (!inRange(pattern, 0, kPatternCapacity - 1))
        return "bad pattern";
    const Rect rect = readRect(op);
    const std::string what = op.getString("what", "all");
    const bool all = what == "all", note = what == "note", sample = what == "sample",
               fx = what == "fx";
    if (!all && !note && !sample && !fx)
        return "clear: what must be all, note, sample or fx";

    Transaction tx;
    for (int r = rect.row0; r <= rect.row1; ++r)
    {
        for (int t = rect.track0; t <= rect.track1; ++t)
        {
            Cell cell = *document.song.cellAt(pattern, r, t);
            // The flags are mutually exclusive, so exactly one branch group applies to each cell.
            if (all)
                cell.clear();
            if (note)
                cell.period = 0;
            if (note || sample)
                cell.sample = 0;
            if (fx)
            {
                cell.effect = 0;
                cell.param = 0;
            }
            // Every cell in the rectangle is recorded, including cells that the clear leaves
            // unchanged.
            document.setCell(tx, pattern, r, t, cell);
        }
    }
    return commitOp(document, tx, delta);
}

// Moves every non-empty note in the rectangle by up to 36 semitones either way. Empty cells are
// not recorded.
std::string applyTransposeOp(Document& document, const JsonValue& op, std::string* delta)
{
    const int pattern = op.getInt("pattern", -1);
    if (!inRange(pattern, 0, kPatternCapacity - 1))
        return "bad pattern";
    const Rect rect = readRect(op);
    const int semitones = std::clamp(op.getInt("semitones", 0), -kMaxSemitones, kMaxSemitones);
    // Returns before a transaction exists, so a zero or absent "semitones" commits nothing.
    if (semitones == 0)
        return {};

    Transaction tx;
    for (int r = rect.row0; r <= rect.row1; ++r)
    {
        for (int t = rect.track0; t <= rect.track1; ++t)
        {
            Cell cell = *document.song.cellAt(pattern, r, t);
            if (cell.period == 0)
                continue;
            // Any period, also a finetuned or foreign one, is snapped to its nearest note first;
            // notes pushed past either end stop at the first or last note.
            const int index = periodToNoteIndex(cell.period);
            // The sum is clamped into the table: a note 5 below the first, moved down 12, ends on
            // the first note.
            cell.period = kPeriodTable[std::clamp(index + semitones, 0, kNoteCount - 1)];
            document.setCell(tx, pattern, r, t, cell);
        }
    }
    return commitOp(document, tx, delta);
}

namespace {

enum class RowShift { insert, remove };

// Without a "track" key (-1), every track shifts. Only pattern and row are validated.
std::string shiftRows(Document& document, const JsonValue& op, std::string* delta, RowShift shift)
{
    const int pattern = op.getInt("pattern", -1);
    const int row = op.getInt("row", -1);
    const int track = op.getInt("track", -1);
    if (!inRange(pattern, 0, kPatternCapacity - 1) || !inRange(row, 0, kRowsPerPattern - 1))
        return "bad row";

    // The shifts copy the song's cells, which recording leaves unchanged until the commit, so
    // every destination receives the old content of its neighbour.
    const Song& song = document.song;
    Transaction tx;
    for (int t = 0; t < kTrackCount; ++t)
    {
        if (track >= 0 && t != track)
            continue; // a track above 3 selects none
        if (shift == RowShift::insert)
        {
            // Inserting at row 10 moves rows 10..62 down to 11..63, loses row 63 and leaves row 10
            // empty.
            for (int r = kRowsPerPattern - 1; r > row; --r)
                document.setCell(tx, pattern, r, t, *song.cellAt(pattern, r - 1, t));
            document.setCell(tx, pattern, row, t, Cell{});
        }
        else
        {
            // Deleting row 10 moves rows 11..63 up to 10..62 and empties row 63.
            for (int r = row; r < kRowsPerPattern - 1; ++r)
                document.setCell(tx, pattern, r, t, *song.cellAt(pattern, r + 1, t));
            document.setCell(tx, pattern, kRowsPerPattern - 1, t, Cell{});
        }
    }
    return commitOp(document, tx, delta);
}

} // namespace

std::string applyInsertRowOp(Document& document, const JsonValue& op, std::string* delta)
{
    return shiftRows(document, op, delta, RowShift::insert);
}

std::string applyDeleteRowOp(Document& document, const JsonValue& op, std::string* delta)
{
    return shiftRows(document, op, delta, RowShift::remove);
}

// Unlike readRect, this takes its bounds as plain arguments and only records into the caller's
// transaction.
void recordBlockClear(Document& document, Transaction& tx, int pattern, int row0, int row1,
                      int track0, int track1)
{
    if (!inRange(pattern, 0, kPatternCapacity - 1))
        return;
    row0 = std::clamp(row0, 0, kRowsPerPattern - 1);
    row1 = std::clamp(row1, 0, kRowsPerPattern - 1);
    track0 = std::clamp(track0, 0, kTrackCount - 1);
    track1 = std::clamp(track1, 0, kTrackCount - 1);
    for (int r = std::min(row0, row1); r <= std::max(row0, row1); ++r)
        for (int t = std::min(track0, track1); t <= std::max(track0, track1); ++t)
            document.setCell(tx, pattern, r, t, Cell{});
}

} // namespace vx27
