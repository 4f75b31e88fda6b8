// The slices of a sample turned into something the tracker plays without the slicer: one
// trigger per slice written into a pattern track ("sliceWrite"), or every slice copied into a
// free sample slot ("sliceToSamples"). Message thread, under the document lock.

#include "document/Document.h"
#include "edit/Json.h"
#include "song/JsonText.h"
#include "song/Song.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace vx27 {

namespace {

// Clock that turns a period and a byte count into seconds in rowSpanFromTempo.
constexpr double kPaulaPal = 3546895.0;
constexpr double kDefaultBpm = 125.0;
constexpr double kLowestBpm = 20.0;
constexpr double kHighestBpm = 999.0;
constexpr int kDefaultLinesPerBeat = 4;
constexpr int kMaxLinesPerBeat = 32;
constexpr int kOffsetBlock = 256;     // one step of the 9xx sample offset
constexpr int kLargestOffset = 65280; // 9FF
constexpr uint8_t kSampleOffsetEffect = 9;

// Rows the slices span without a "rows" key: the sample's duration at the slices' period in
// whole beats, at least one.
int rowSpanFromTempo(const JsonValue& op, uint16_t period, int32_t length)
{
    const JsonValue* bpmValue = op.find("bpm");
    // bpm counts only when present as a number; it is clamped to 20..999 and lines per beat to
    // 1..32.
    const double bpm = bpmValue != nullptr && bpmValue->kind == JsonValue::kNumber ? bpmValue->number : kDefaultBpm;
    const double b = std::max(std::min(bpm, kHighestBpm), kLowestBpm);
    const int q = std::clamp(op.getInt("lpb", kDefaultLinesPerBeat), 1, kMaxLinesPerBeat);
    const double seconds = static_cast<double>(period) * static_cast<double>(length) / kPaulaPal;
    // Seconds over the row duration give rows, and over q give whole beats. Example: 2 s at 125
    // bpm and 4 lines per beat has 0.12 s rows, so 16.7 rows, 4.17 beats rounded to 4, 16 rows. A
    // period of 0 gives the one-beat minimum.
    const int64_t beats = std::lround(seconds / (60.0 / b / q) / q);
    return static_cast<int>(std::clamp<int64_t>(std::max<int64_t>(q, beats * q), 1, kRowsPerPattern));
}

} // namespace

std::string Document::writeSliceTriggers(const JsonValue& op, std::string* delta)
{
    // Slot numbers are one-based, defaulting to the cursor's sample.
    const int slotNumber = op.getInt("slot", cursor.sample);
    if (slotNumber < 1 || slotNumber > kSlotCount)
        return "bad slot";
    const int s = slotNumber - 1;
    const SliceSet& set = song.slices[s];
    const int startCount = std::clamp<int>(set.startCount, 0, kMaxSlices);
    if (startCount == 0)
        return "no slices";
    const int pattern = op.getInt("pattern", cursor.pattern);
    const int row = op.getInt("row", cursor.row);
    const int track = op.getInt("track", cursor.track);
    if (pattern < 0 || pattern >= kPatternCapacity || row < 0 || row >= kRowsPerPattern || track < 0
        || track >= kTrackCount)
        return "bad cell address";
    // Length is clamped before use; under two bytes there is nothing to place slices across.
    const int32_t length = std::clamp<int32_t>(song.headers[s].length, 0, kMaxSampleBytes);
    if (length < 2)
        return "empty sample";

    // An explicit rows value is clamped to 1..kRowsPerPattern and overrides the tempo estimate.
    const int span = op.has("rows") ? std::clamp(op.getInt("rows", 0), 1, kRowsPerPattern)
                                    : rowSpanFromTempo(op, set.period, length);

    Transaction tx;
    // The whole span is cleared first, so cells between triggers end up empty; rows past the
    // pattern end are left alone.
    for (int r = row; r < std::min(row + span, kRowsPerPattern); ++r)
        setCell(tx, pattern, r, track, Cell{});

    // rowTaken marks rows already holding a trigger; taken is shared by every storeSliceAsSample
    // call of this write.
    bool rowTaken[kRowsPerPattern] = {};
    uint32_t taken = 0;
    std::vector<int> dropped;
    std::vector<int> beyond;
    std::vector<int> early;
    std::vector<int> unreachable;
    std::string split;
    int written = 0;
    for (int j = 0; j < startCount; ++j)
    {
        const int32_t start = set.starts[j];
        // Slice start mapped proportionally onto the span: start 5000 of 20000 bytes over 16 rows
        // lands on row 4. A start rounding to span or more counts as dropped.
        const int64_t r = std::lround(static_cast<double>(start) / length * span);
        if (r >= span)
        {
            dropped.push_back(j);
            continue;
        }
        const int64_t t = row + r;
        if (t >= kRowsPerPattern)
        {
            beyond.push_back(j);
            continue;
        }
        // When two slices round to the same row, the earlier index keeps it and the later is
        // dropped.
        if (rowTaken[t])
        {
            dropped.push_back(j);
            continue;
        }
        Cell cell;
        cell.period = set.period;
        cell.sample = static_cast<uint8_t>(slotNumber);
        // Offsets are whole 256-byte steps rounded down: start 1000 gives param 3 and plays from
        // 768, so the slice is listed as early. Starts 0..255 write no effect.
        if (start <= kLargestOffset)
        {
            const int offset = std::min(start / kOffsetBlock, 255);
            if (offset != 0)
            {
                cell.effect = kSampleOffsetEffect;
                cell.param = static_cast<uint8_t>(offset);
            }
            if (start != offset * kOffsetBlock)
                early.push_back(j); // the trigger starts before the slice
        }
        else
        {
            // Beyond 9FF: the slice plays from a sample slot of its own.
            const int k = storeSliceAsSample(tx, s, j, taken);
            // A slice with no slot available gets no trigger and leaves its row free for a later
            // slice.
            if (k < 0)
            {
                unreachable.push_back(j);
                continue;
            }
            cell.sample = static_cast<uint8_t>(k + 1);
            // split collects [slice index, slot number] pairs.
            if (!split.empty())
                split += ',';
            split += '[';
            appendInt(split, j);
            split += ',';
            appendInt(split, k + 1);
            split += ']';
        }
        rowTaken[t] = true;
        setCell(tx, pattern, static_cast<int>(t), track, cell);
        ++written;
    }

    // The report lists slice indices per outcome and is committed even when nothing was written,
    // since the clearing still applies.
    std::string info = "{\"op\":\"sliceWrite\",\"rows\":";
    appendInt(info, span);
    info += ",\"written\":";
    appendInt(info, written);
    info += ",\"dropped\":" + intListJson(dropped);
    info += ",\"beyond\":" + intListJson(beyond);
    info += ",\"early\":" + intListJson(early);
    info += ",\"split\":[" + split + "]";
    info += ",\"unreachable\":" + intListJson(unreachable);
    info += '}';
    commit(std::move(tx), delta, info);
    return {};
}

std::string Document::slicesToSamples(const JsonValue& op, std::string* delta)
{
    const int slotNumber = op.getInt("slot", cursor.sample);
    if (slotNumber < 1 || slotNumber > kSlotCount)
        return "bad slot";
    const int s = slotNumber - 1;
    const int count = std::clamp<int>(song.slices[s].startCount, 0, kMaxSlices);
    if (count < 2)
        return "needs at least two slices";
    // Free means any other slot whose header length is 0; the count is checked before anything is
    // written, so either every slice has a slot or nothing changes.
    std::vector<int> free;
    for (int i = 0; i < kSlotCount; ++i)
        if (i != s && song.headers[i].length == 0)
            free.push_back(i);
    if (free.size() < static_cast<std::size_t>(count))
    {
        std::string text = "needs ";
        appendInt(text, count);
        text += " free sample slots (";
        appendInt(text, static_cast<int64_t>(free.size()));
        text += " free)";
        return text;
    }

    Transaction tx;
    std::vector<int> slots;
    for (int j = 0; j < count; ++j)
    {
        std::vector<int8_t> high;
        std::vector<uint8_t> low;
        SampleHeader header;
        // A slice extractSlice rejects is skipped; its free slot stays empty and slots lists only
        // the slots filled, in slice order.
        if (!extractSlice(s, j, high, low, header))
            continue;
        replaceSampleData(tx, free[j], high, header, low);
        slots.push_back(free[j] + 1);
    }
    std::string info = "{\"op\":\"sliceToSamples\",\"slots\":" + intListJson(slots) + "}";
    commit(std::move(tx), delta, info);
    return {};
}

} // namespace vx27
