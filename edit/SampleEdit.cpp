// The sample screen's tools: waveform peaks and the byte-range edits (crop, cut, reverse, fades,
// silence), each edit one undo step. Message thread, under the document lock.

#include "document/Document.h"
#include "edit/Base64.h"
#include "edit/Json.h"
#include "song/JsonText.h"
#include "song/Song.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vx27 {

namespace {

// A request for more buckets than this gets exactly this many, which bounds the peaks vector and
// the reply size.
constexpr int kMaxPeakBuckets = 4096;

// Each slot owns kSlotBytes of the shared sample planes, so slot n starts at n times that.
std::size_t slotBase(int slot) noexcept { return static_cast<std::size_t>(slot) * kSlotBytes; }

// A header length as a byte count inside one slot's area, so a damaged header never reads past it.
int32_t slotLength(const SampleHeader& header) noexcept
{
    return std::clamp<int32_t>(header.length, 0, kSlotBytes);
}

// One sample split across the two planes: high is the main byte, and low holds the extra bits of a
// 14-bit slot.
struct BytePair
{
    int8_t high = 0;
    int8_t low = 0; // -32..63 in a 14-bit sample: the stored low byte is signed
};

// One fade or silence step: the pair's 14-bit value scaled by g, requantised.
BytePair scalePair(BytePair pair, double g, bool fourteenBit) noexcept
{
    // high*64+low is the 14-bit value, and dividing by 8192 scales it to about -1..1. For example,
    // high 64, low 0 and g 0.5 give v 0.25, so high becomes 32 and low becomes 2048-2048 = 0.
    const double v = (pair.high * 64.0 + pair.low) * g / 8192.0;
    const double high = std::clamp(std::floor(v * 128.0 + 0.5), -128.0, 127.0);
    BytePair out;
    out.high = static_cast<int8_t>(high);
    if (fourteenBit)
        out.low = static_cast<int8_t>(
            std::clamp(std::floor(v * 8192.0 + 0.5) - 64.0 * high, -32.0, 63.0));
    return out;
}

// A loop bound after removing [start, end).
int64_t boundAfterCut(int64_t b, int64_t start, int64_t end) noexcept
{
    // For a cut of [100,200), bound 50 stays 50, 150 collapses to 100, and 300 moves back to 200.
    if (b <= start)
        return b;
    if (b < end)
        return start;
    return b - (end - start);
}

} // namespace

std::string Document::samplePeaksJson(int slot, int buckets, int from, int to) const
{
    std::string out = "{\"slot\":";
    appendInt(out, slot);
    if (slot < 1 || slot > kSlotCount || buckets < 1)
    {
        out += ",\"error\":\"bad request\"}";
        return out;
    }
    // Uses the clamped length, so a damaged header cannot make the scan leave the slot's area.
    const int64_t length = slotLength(song.headers[slot - 1]);
    // A negative or too large "to" means the sample end. "From" is held to 0..end, so an inverted
    // request becomes an empty range.
    int64_t end = to;
    if (end < 0 || end > length)
        end = length;
    int64_t begin = from;
    if (begin < 0)
        begin = 0;
    if (begin > end)
        begin = end;
    const int64_t count = std::min(buckets, kMaxPeakBuckets);

    std::vector<uint8_t> peaks(static_cast<std::size_t>(count * 2), 0);
    if (begin < end)
    {
        const int8_t* data = song.highPlane.data() + slotBase(slot - 1);
        const int64_t range = end - begin;
        for (int64_t i = 0; i < count; ++i)
        {
            // Bucket i covers [begin+i*range/count, begin+(i+1)*range/count). When range is
            // smaller than count, b is pushed to at least a+1 but never past end, so every bucket
            // reads one or more bytes. For example, range 3 and count 6 repeat each byte twice.
            const int64_t a = begin + i * range / count;
            const int64_t b = std::min(std::max(begin + (i + 1) * range / count, a + 1), end);
            int lo = 127;
            int hi = -128;
            for (int64_t k = a; k < b; ++k)
            {
                lo = std::min<int>(lo, data[k]);
                hi = std::max<int>(hi, data[k]);
            }
            // Pairs are written as min then max, as two's-complement bytes. An empty range leaves
            // every pair at 0.
            peaks[static_cast<std::size_t>(2 * i)] = static_cast<uint8_t>(static_cast<int8_t>(lo));
            peaks[static_cast<std::size_t>(2 * i + 1)] = static_cast<uint8_t>(static_cast<int8_t>(hi));
        }
    }
    out += ",\"from\":";
    appendInt(out, begin);
    out += ",\"to\":";
    appendInt(out, end);
    out += ",\"buckets\":";
    appendInt(out, count);
    out += ",\"peaks\":\"";
    out += base64Encode(peaks.data(), peaks.size());
    out += "\"}";
    return out;
}

std::string Document::applySampleEdit(const JsonValue& op, std::string* delta)
{
    if (delta != nullptr)
        delta->clear();
    // With no "slot" key, the edit goes to the cursor's sample.
    const int slotNumber = op.getInt("slot", cursor.sample);
    if (slotNumber < 1 || slotNumber > kSlotCount)
        return "bad slot";
    const int slot = slotNumber - 1;
    if (song.synths[slot].on != 0)
        return "a synth slot has no sample to edit";
    const SampleHeader& header = song.headers[slot];
    const int64_t length = slotLength(header);
    if (length < 4)
        return "the slot is empty";
    const std::string action = op.getString("action", {});

    // Both ends are clamped into the sample. Start is rounded down to even and end is rounded up
    // to even, then held to length. For example, from 9 and to 5 select bytes 4..10.
    const int64_t from = op.has("from") ? std::clamp<int64_t>(op.getInt("from", 0), 0, length) : 0;
    const int64_t to = op.has("to") ? std::clamp<int64_t>(op.getInt("to", 0), 0, length) : length;
    const int64_t start = std::min(from, to) & ~int64_t{1};
    const int64_t end = std::min((std::max(from, to) + 1) & ~int64_t{1}, length);
    const int64_t span = end - start;
    if (span < 2)
        return "select at least two bytes";

    const std::size_t base = slotBase(slot);
    const bool fourteenBit = song.is14Bit(slot);
    // The edit runs on a copy of the whole slot as pairs, so one code path serves 8-bit and 14-bit
    // slots and the song is untouched until commit.
    std::vector<BytePair> work(static_cast<std::size_t>(length));
    for (int64_t i = 0; i < length; ++i)
    {
        work[static_cast<std::size_t>(i)].high = song.highPlane[base + i];
        if (fourteenBit)
            work[static_cast<std::size_t>(i)].low = static_cast<int8_t>(song.lowPlane[base + i]);
    }
    // A loop counts only when it is longer than 2 bytes. Start 0 with length 2 is what this code
    // writes for no loop.
    const bool loopOn = header.loopLength > 2;
    int64_t loopStart = header.loopStart;
    int64_t loopEnd = int64_t{header.loopStart} + header.loopLength;
    const auto first = work.begin() + start;
    const auto last = work.begin() + end;

    bool lengthChanges = false;
    if (action == "crop")
    {
        // Cropping to the whole sample succeeds without a transaction, so no empty undo step is
        // filed.
        if (start == 0 && end == length)
            return {};
        work = std::vector<BytePair>(first, last);
        loopStart -= start;
        loopEnd -= start;
        lengthChanges = true;
    }
    else if (action == "cut")
    {
        if (start == 0 && end == length)
            return "nothing would be left";
        work.erase(first, last);
        loopStart = boundAfterCut(loopStart, start, end);
        loopEnd = boundAfterCut(loopEnd, start, end);
        lengthChanges = true;
    }
    else if (action == "reverse")
    {
        std::reverse(first, last);
    }
    else if (action == "fadeIn" || action == "fadeOut" || action == "silence")
    {
        // Dividing by span-1 makes a fade reach exactly 0 and 1 at its ends. For example, span 5
        // gives fade-in gains 0, .25, .5, .75, 1. Silence uses gain 0 throughout.
        const double den = static_cast<double>(std::max<int64_t>(span - 1, 1));
        for (int64_t i = 0; i < span; ++i)
        {
            const double g = action == "fadeIn"    ? static_cast<double>(i) / den
                           : action == "fadeOut" ? static_cast<double>(span - 1 - i) / den
                                                 : 0.0;
            BytePair& pair = work[static_cast<std::size_t>(start + i)];
            pair = scalePair(pair, g, fourteenBit);
        }
    }
    else
    {
        return "unknown sample edit '" + action + "'";
    }

    const int64_t newLength = static_cast<int64_t>(work.size());
    std::vector<int8_t> high(work.size());
    std::vector<uint8_t> low(fourteenBit ? work.size() : 0);
    for (std::size_t i = 0; i < work.size(); ++i)
    {
        high[i] = work[i].high;
        if (fourteenBit)
            low[i] = static_cast<uint8_t>(work[i].low);
    }

    SampleHeader next = header;
    next.length = static_cast<int32_t>(newLength);
    // The loop bounds are held to the new length and rounded down to even. If the loop shrinks to
    // 2 bytes or fewer, it is dropped below.
    const int64_t s = std::clamp<int64_t>(loopStart, 0, newLength) & ~int64_t{1};
    const int64_t e = std::clamp<int64_t>(loopEnd, 0, newLength) & ~int64_t{1};
    if (loopOn && e - s > 2)
    {
        next.loopStart = static_cast<int32_t>(s);
        next.loopLength = static_cast<int32_t>(e - s);
    }
    else
    {
        next.loopStart = 0;
        next.loopLength = 2;
        if (newLength >= 2)
        {
            // Without a loop, the first two bytes are zeroed, as storeImportedSample also does.
            high[0] = high[1] = 0;
            if (!low.empty())
                low[0] = low[1] = 0;
        }
    }

    std::string reply = "{\"op\":\"sampleEdit\",\"action\":";
    reply += jsonQuote(action);
    reply += ",\"length\":";
    appendInt(reply, newLength);
    reply += '}';

    Transaction tx;
    // Crop and cut change the length, so they replace the data. The other edits record over the
    // existing bytes and are filed only when something differs.
    if (lengthChanges)
    {
        replaceSampleData(tx, slot, high, next, low);
    }
    else
    {
        // Silence of silence and the like: a step that restores nothing is not filed.
        const bool sameHigh = std::equal(high.begin(), high.end(), song.highPlane.begin() + base);
        // Low is empty only for 8-bit slots, which have no low plane to compare.
        const bool sameLow = low.empty()
            ? !fourteenBit
            : std::equal(low.begin(), low.end(), song.lowPlane.begin() + base);
        if (!(sameHigh && sameLow && next == header))
        {
            // Slice starts are resolved against the sample bytes, so they are recomputed on the
            // new data and written only if they differ from the transaction's pending set.
            SliceSet resolved = song.slices[slot];
            const bool sliced = resolved.markerCount > 0;
            if (sliced)
                resolved.resolve(high.data(), static_cast<int32_t>(high.size()));
            recordSampleData(tx, slot, high, next, low);
            if (sliced && !(resolved == pendingSlices(tx, slot)))
                setSlices(tx, slot, resolved);
        }
    }
    // Commits even an empty transaction, so the reply with the new length is still sent.
    commit(std::move(tx), delta, reply);
    return {};
}

} // namespace vx27
