// The "slice" op: edits of one slot's slice set (keys, gate, auto, equal, add, delete, move,
// nudge, clear, snap, note) and the alignment of its slices to 256-byte boundaries. Each op
// records into one transaction and commits once. Message thread, under the document lock.

#include "document/Document.h"
#include "edit/Json.h"
#include "edit/OnsetAnalysis.h"
#include "edit/PatternOps.h"
#include "edit/SliceMarkers.h"
#include "song/JsonText.h"
#include "song/Slices.h"
#include "song/Song.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace vx27 {

namespace {

// Auto slicing needs at least 64 bytes of sample, and equal slicing needs at least 4.
constexpr int32_t kMinAutoLength = 64;
constexpr int32_t kMinEqualLength = 4;
constexpr int kDefaultSensitivity = 3;
constexpr int kDefaultEqualCount = 8;
constexpr int kLowestPeriod = 113;  // B-3
constexpr int kHighestPeriod = 856; // C-1
constexpr int64_t kFadeBytes = 32;  // faded out before inserted silence
constexpr int32_t kLargestOffset = 255 * kSliceGridBytes; // what 9FF reaches

// The header length is held to 0..kMaxSampleBytes, so every read below stays inside the slot.
int32_t slotLength(const Song& song, int slot) noexcept
{
    return std::clamp<int32_t>(song.headers[slot].length, 0, kMaxSampleBytes);
}

const int8_t* slotHigh(const Song& song, int slot) noexcept
{
    return song.highPlane.data() + static_cast<std::size_t>(slot) * kSlotBytes;
}

const uint8_t* slotLow(const Song& song, int slot) noexcept
{
    return song.lowPlane.data() + static_cast<std::size_t>(slot) * kSlotBytes;
}

// The stored counts are clamped, so a damaged set never indexes past its marker or start arrays.
int markerCountOf(const SliceSet& set) noexcept { return std::clamp<int>(set.markerCount, 0, kMaxSlices); }
int startCountOf(const SliceSet& set) noexcept { return std::clamp<int>(set.startCount, 0, kMaxSlices); }

// A boolean key of "snap": its value when boolean, false when present otherwise.
bool snapFlag(const JsonValue& value) noexcept
{
    return value.kind == JsonValue::kBool && value.boolValue;
}

} // namespace

std::string Document::applySliceEdit(const JsonValue& op, std::string* delta)
{
    // With no "slot" key, the cursor's sample is used.
    const int slotNumber = op.getInt("slot", cursor.sample);
    if (slotNumber < 1 || slotNumber > kSlotCount)
        return "bad slot";
    const int s = slotNumber - 1;
    const int32_t length = slotLength(song, s);
    const int8_t* x = slotHigh(song, s);
    // The working copy takes all edits, and the song changes only through setSlices at the end.
    SliceSet working = song.slices[s];
    const std::string action = op.getString("action", {});

    if (action == "keys")
    {
        const bool on = op.getBool("on", true);
        if (on && startCountOf(song.slices[s]) == 0)
            return "no slices to map";
        Transaction tx;
        const int current = song.sliceKeys;
        // Turning keys on maps them to this slot. Turning them off clears the mapping only when
        // this slot holds it. For example, "off" on slot index 4 leaves a mapping on index 2
        // alone.
        const int target = on ? s : (current == s ? -1 : current);
        if (target != current)
            setSliceKeys(tx, target);
        // Commits even when nothing changed, so the caller always gets its reply.
        commit(std::move(tx), delta, {});
        return {};
    }
    if (action == "align")
        return alignSlices(s, delta);

    // The markers are the editable positions and the starts are their resolved positions. Several
    // markers may resolve to the same start.
    std::vector<int32_t> list(working.markers.begin(), working.markers.begin() + markerCountOf(working));
    const int startCount = startCountOf(working);
    // The markers behind start `index`: all of them resolve to it under the working settings.
    const auto resolvesTo = [&](int32_t marker, int index) {
        return resolveSliceMarker(working, x, length, marker) == working.starts[index];
    };
    // The last position a marker may take, or 0 for samples shorter than 2 bytes.
    const int32_t lastPosition = std::max<int32_t>(0, length - 2);

    if (action == "gate")
    {
        working.gate = op.getBool("on", true) ? 1 : 0;
    }
    else if (action == "auto")
    {
        if (length < kMinAutoLength)
            return "sample too short to slice";
        const int sensitivity = std::clamp(op.getInt("sens", kDefaultSensitivity), 1, 5);
        // The onset analysis is cached per document, and sensitivity is clamped to 1..5 before
        // picking markers.
        const std::vector<SliceMarker> picked = pickSliceMarkers(cachedOnsetAnalysis(*this, s), sensitivity);
        list.clear();
        for (const SliceMarker& m : picked)
            list.push_back(m.position);
    }
    else if (action == "equal")
    {
        if (length < kMinEqualLength)
            return "sample too short to slice";
        const int n = std::clamp(op.getInt("count", kDefaultEqualCount), 1, kMaxSlices);
        list.clear();
        // Evenly spaced markers at k*length/n. For example, length 1000 and count 8 give 0, 125,
        // …, 875.
        for (int k = 0; k < n; ++k)
            list.push_back(static_cast<int32_t>(int64_t{k} * length / n));
    }
    else if (action == "add")
    {
        const int at = op.getInt("at", -1);
        // A new marker must lie in 0..length-2. The 64-marker limit is checked before adding.
        if (at < 0 || at > length - 2)
            return "marker outside the sample";
        if (list.size() >= static_cast<std::size_t>(kMaxSlices))
            return "64 slices at most";
        list.push_back(at);
    }
    else if (action == "delete" || action == "move" || action == "nudge")
    {
        // "index" is a slice start, not a marker. Delete, move and nudge act on every marker that
        // resolves to that start.
        const int index = op.getInt("index", -1);
        if (index < 0 || index >= startCount)
            return "no such slice";
        if (action == "delete")
        {
            std::erase_if(list, [&](int32_t m) { return resolvesTo(m, index); });
        }
        else if (action == "move")
        {
            const int to = op.getInt("to", -1);
            if (to < 0 || to > length - 2)
                return "marker outside the sample";
            // Every marker of the slice jumps to "to". The duplicates this creates are removed in
            // the common finish.
            for (int32_t& m : list)
                if (resolvesTo(m, index))
                    m = to;
        }
        else
        {
            const int64_t by = op.getInt("by", 0);
            // Nudge shifts each of the slice's markers by "by", held to 0..lastPosition.
            for (int32_t& m : list)
                if (resolvesTo(m, index))
                    m = static_cast<int32_t>(std::clamp<int64_t>(int64_t{m} + by, 0, lastPosition));
        }
    }
    else if (action == "clear")
    {
        list.clear();
    }
    else if (action == "snap")
    {
        // Grid and zero change only when their key is present, so a request can set one flag
        // without touching the other.
        if (const JsonValue* grid = op.find("grid"))
            working.grid = snapFlag(*grid) ? 1 : 0;
        if (const JsonValue* zero = op.find("zero"))
            working.zero = snapFlag(*zero) ? 1 : 0;
    }
    else if (action == "note")
    {
        // A note name takes precedence over "period". Either must map into 113..856.
        const int period = op.has("note") ? noteNameToPeriod(op.getString("note", {})) : op.getInt("period", 0);
        if (period < kLowestPeriod || period > kHighestPeriod)
            return "bad note";
        working.period = static_cast<uint16_t>(period);
    }
    else
    {
        return "unknown slice action '" + action + "'";
    }

    // Common finish: markers sorted and unique, starts resolved, recorded only on a change.
    std::sort(list.begin(), list.end());
    // Unique after sorting drops the duplicates left by move, nudge or add. The list is then
    // capped at kMaxSlices.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.size() > static_cast<std::size_t>(kMaxSlices))
        list.resize(kMaxSlices);
    working.markerCount = static_cast<int16_t>(list.size());
    // Zeroing the unused tail keeps the set comparison below from seeing stale markers.
    working.markers.fill(0);
    std::copy(list.begin(), list.end(), working.markers.begin());
    // Recomputes the starts from the markers, the sample bytes and the grid and zero settings.
    working.resolve(x, length);

    Transaction tx;
    if (!(working == song.slices[s]))
        setSlices(tx, s, working);
    // When no starts remain, a key mapping on this slot is cleared in the same transaction.
    if (working.startCount == 0 && song.sliceKeys == s)
        setSliceKeys(tx, -1);
    commit(std::move(tx), delta, {});
    return {};
}

// Rebuilds the sample so each slice begins on a multiple of kSliceGridBytes by inserting silence
// before it, fading out the preceding tail. The loop is then remapped and the markers are set to
// the new starts.
std::string Document::alignSlices(int s, std::string* delta)
{
    if (s < 0 || s >= kSlotCount)
        return "bad slot";
    const SliceSet& set = song.slices[s];
    const int startCount = startCountOf(set);
    if (startCount == 0)
        return "no slices";
    const int64_t length = slotLength(song, s);
    const int8_t* x = slotHigh(song, s);
    const uint8_t* lowIn = slotLow(song, s);
    const int markerCount = markerCountOf(set);

    // Source positions: where each slice really begins (its first marker, unsnapped from the
    // grid), held inside the sample, on an even byte, strictly ascending.
    std::vector<int64_t> from;
    for (int i = 0; i < startCount; ++i)
    {
        // Takes the first marker that resolves to start i, falling back to the start itself. A
        // negative marker is ignored.
        int64_t raw = set.starts[i];
        for (int k = 0; k < markerCount; ++k)
            if (resolveSliceMarker(set, x, static_cast<int32_t>(length), set.markers[k]) == set.starts[i])
            {
                if (set.markers[k] >= 0)
                    raw = set.markers[k];
                break;
            }
        int64_t q = std::clamp<int64_t>(raw, 0, std::max<int64_t>(0, length - 2));
        // Snaps to a zero crossing only off the grid and only with zero snapping on.
        if (q % kSliceGridBytes != 0 && set.zero != 0 && length > 2)
            q = snapToZeroCrossing(x, static_cast<int32_t>(length), static_cast<int32_t>(q));
        q &= ~int64_t{1};
        // A position that does not rise above the previous one after rounding is dropped, so
        // "from" stays strictly ascending.
        if (from.empty() || q > from.back())
            from.push_back(q);
    }
    const std::size_t n = from.size();

    const bool fourteenBit = song.is14Bit(s);
    // The bytes before the first slice are copied unchanged. The low plane is copied even for
    // 8-bit slots and cleared later if it is all zero.
    std::vector<int8_t> high(x, x + from[0]);
    std::vector<uint8_t> low(lowIn, lowIn + from[0]);
    std::vector<int64_t> newStart(n);
    int64_t previous = 0;
    int64_t added = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const int64_t size = static_cast<int64_t>(high.size());
        // Rounds the output length up to the next grid multiple. For example, a 256-byte grid
        // turns size 300 into target 512.
        const int64_t target = (size + kSliceGridBytes - 1) / kSliceGridBytes * kSliceGridBytes;
        if (size < target)
        {
            // Fade the slice's tail out so the inserted silence does not click.
            const int64_t f = std::min(size - previous, kFadeBytes);
            for (int64_t j = 0; j < f; ++j)
            {
                const std::size_t at = static_cast<std::size_t>(size - f + j);
                // Gain runs from (f-1)/f down to 0. For example, f 4 gives .75, .5, .25, 0, so the
                // byte before the silence is 0.
                const double g = static_cast<double>(f - j - 1) / static_cast<double>(f);
                const int64_t oldHigh = high[at];
                const int64_t newHigh = std::lround(static_cast<double>(oldHigh) * g);
                int64_t newLow = 0;
                if (fourteenBit)
                {
                    // Both planes are signed: the sample value is high x 64 + low.
                    const int64_t oldLow = static_cast<int8_t>(low[at]);
                    const int64_t faded = std::lround(static_cast<double>(oldHigh * 64 + oldLow) * g);
                    // Low takes the remainder of the faded 14-bit value after newHigh*64, clamped
                    // to a byte.
                    newLow = std::clamp<int64_t>(faded - newHigh * 64, -128, 127);
                }
                high[at] = static_cast<int8_t>(newHigh);
                low[at] = static_cast<uint8_t>(static_cast<int8_t>(newLow));
            }
            added += target - size;
            high.resize(static_cast<std::size_t>(target), 0);
            low.resize(static_cast<std::size_t>(target), 0);
        }
        newStart[i] = static_cast<int64_t>(high.size());
        // Each slice is copied unchanged up to the next source position or the sample end.
        const int64_t end = i + 1 < n ? from[i + 1] : length;
        high.insert(high.end(), x + from[i], x + end);
        low.insert(low.end(), lowIn + from[i], lowIn + end);
        previous = newStart[i];
    }
    // Padding keeps the length even, in both planes.
    if (high.size() % 2 != 0)
    {
        high.push_back(0);
        low.push_back(0);
    }
    // An all-zero low plane is passed on as empty.
    if (std::all_of(low.begin(), low.end(), [](uint8_t b) { return b == 0; }))
        low.clear();
    const int64_t newLength = static_cast<int64_t>(high.size());
    // Too long to store: nothing is recorded, and the message gives both sizes.
    if (newLength > kMaxSampleBytes)
    {
        std::string text = "no room to align: the sample would be ";
        appendInt(text, newLength);
        text += " bytes (";
        appendInt(text, kMaxSampleBytes);
        text += " at most)";
        return text;
    }

    const SampleHeader& oldHeader = song.headers[s];
    SampleHeader header = oldHeader;
    header.length = static_cast<int32_t>(newLength);
    if (oldHeader.loopLength > 2)
    {
        // A source position moves with the slice it lies in.
        const auto map = [&](int64_t v) {
            // Positions before the first slice stay put. Others shift by how far their slice
            // moved. For example, with from {0,300} and newStart {0,512}, 400 maps to 612.
            if (v < from[0])
                return v;
            const std::size_t j = static_cast<std::size_t>(
                std::upper_bound(from.begin(), from.end(), v) - from.begin() - 1);
            return v + newStart[j] - from[j];
        };
        const int64_t loopStart = map(oldHeader.loopStart) & ~int64_t{1};
        const int64_t oldEnd = int64_t{oldHeader.loopStart} + oldHeader.loopLength;
        // An old loop end at or past the sample end becomes the new end. A loop of 2 bytes or
        // fewer falls back to length 2.
        const int64_t loopEnd = oldEnd < length ? (map(oldEnd) & ~int64_t{1}) : newLength;
        header.loopStart = static_cast<int32_t>(std::clamp<int64_t>(loopStart, INT32_MIN, INT32_MAX));
        header.loopLength = loopEnd - loopStart > 2 ? static_cast<int32_t>(loopEnd - loopStart) : 2;
    }

    // The new markers are exactly the new starts, with grid snapping turned on.
    SliceSet aligned = set;
    aligned.markerCount = static_cast<int16_t>(n);
    aligned.markers.fill(0);
    for (std::size_t i = 0; i < n; ++i)
        aligned.markers[i] = static_cast<int32_t>(newStart[i]);
    aligned.grid = 1;
    aligned.resolve(high.data(), static_cast<int32_t>(newLength));

    std::vector<int> beyond;
    // Starts past kLargestOffset are listed in the reply as "beyond".
    for (std::size_t i = 0; i < n; ++i)
        if (newStart[i] > kLargestOffset)
            beyond.push_back(static_cast<int>(i));
    std::string info = "{\"op\":\"align\",\"added\":";
    appendInt(info, added);
    info += ",\"length\":";
    appendInt(info, newLength);
    info += ",\"beyond\":";
    info += intListJson(beyond);
    info += '}';

    // Already aligned: an undo step here would change nothing and pin two copies of the sample.
    const bool sameData = newLength == length && std::equal(high.begin(), high.end(), x)
        && (low.empty() ? !fourteenBit : std::equal(low.begin(), low.end(), lowIn));
    Transaction tx;
    // Records only when the data, header or slices differ, but always commits so the info reply is
    // sent.
    if (!(sameData && header == oldHeader && aligned == set))
    {
        recordSampleData(tx, s, high, header, low);
        setSlices(tx, s, aligned);
    }
    commit(std::move(tx), delta, info);
    return {};
}

} // namespace vx27
