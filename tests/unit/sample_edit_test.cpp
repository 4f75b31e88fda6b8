// Waveform peaks and the sample edits through the dispatcher: exact peak replies, loop bounds
// after crop and cut, 14-bit fades, the messages, no-change edits, slices, and a long seeded run
// of random edits that must keep every invariant and undo back to the original song.

#include "dispatcher_fixture.h"

#include "document/Document.h"
#include "engine/EngineMsg.h"
#include "song/Song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace vx27;
using vx27test::opType;

// Byte offset of a slot's area in each plane. The index here is zero-based, while edit and peak
// requests use one-based slot numbers, so edit(doc, 5, ...) changes headers[4] and base(4).
constexpr std::size_t base(int slot) { return static_cast<std::size_t>(slot) * kSlotBytes; }

// Writes the values into the high plane from the start of the zero-based slot and sets the header
// length to how many there were, so ten values give length 10. The low plane is left untouched.
void setBytes(Song& song, int slot, std::initializer_list<int> values)
{
    int i = 0;
    for (int v : values)
        song.highPlane[base(slot) + i++] = static_cast<int8_t>(v);
    song.headers[slot].length = i;
}

// Builds the key list for one "sampleEdit" op, for example
// "slot":5,"action":"cut","from":100,"to":199, and runs it through applySongEdit. It returns the
// message, which is empty on success, and fills delta only when one is passed.
std::string edit(Document& doc, int slot, const char* action, int from, int to, std::string* delta = nullptr)
{
    std::string keys = "\"slot\":" + std::to_string(slot) + ",\"action\":\"" + action + "\",\"from\":"
        + std::to_string(from) + ",\"to\":" + std::to_string(to);
    return doc.applySongEdit(opType("sampleEdit", keys), delta);
}

// One slot's state: what an edit of that slot may touch.
struct SlotState
{
    SampleHeader header;
    SliceSet slices;
    // Copied from the song-wide value. -1 is what the song shows after an edit clears the slice
    // keys.
    int sliceKeys = -1;
    std::vector<int8_t> high;
    std::vector<uint8_t> low;
    bool operator==(const SlotState&) const = default;
};

// Takes a zero-based slot and copies only the first length bytes of each plane.
SlotState slotState(const Song& song, int slot)
{
    // An edit writes nothing past the sample's current length.
    const auto n = static_cast<std::ptrdiff_t>(std::clamp(song.headers[slot].length, 0, kSlotBytes));
    const auto h = song.highPlane.begin() + static_cast<std::ptrdiff_t>(base(slot));
    const auto l = song.lowPlane.begin() + static_cast<std::ptrdiff_t>(base(slot));
    // The braces follow SlotState's field order: header, slices, sliceKeys, high, low.
    return {song.headers[slot], song.slices[slot], song.sliceKeys, {h, h + n}, {l, l + n}};
}

// Frees the buffers held by each queued engine message, then empties the queue. The random run
// calls it at the end of each round, before the document is dropped.
void drainOverflow(Document& doc)
{
    for (EngineMsg& m : doc.overflow)
        freeMessageBuffers(m);
    doc.overflow.clear();
}

TEST(SamplePeaks, Replies)
{
    auto doc = std::make_unique<Document>();
    // Ten bytes go into zero-based slot 1, which the peak requests below address as slot 2.
    setBytes(doc->song, 1, {0, 0, 5, -3, 7, -8, 1, 2, -1, 4});
    struct Row
    {
        int slot, buckets, from, to;
        const char* reply;
    };
    // Each row gives the one-based slot, the bucket count, from, to and the exact reply. A to of
    // -1 reaches the sample's length (0..10). -5..99 clamps to 0..10. A from past the end is held
    // at 10. A to below from gives an empty range at to (6, 4 gives 4..4). Slot 40, slot 0 and
    // zero buckets are refused.
    const Row rows[] = {
        {2, 4, 0, -1, R"({"slot":2,"from":0,"to":10,"buckets":4,"peaks":"AAD9B/gB/wQ="})"},
        // Three bytes in four buckets: the first two both cover byte 0.
        {2, 4, 0, 3, R"({"slot":2,"from":0,"to":3,"buckets":4,"peaks":"AAAAAAAABQU="})"},
        {2, 1, -5, 99, R"({"slot":2,"from":0,"to":10,"buckets":1,"peaks":"+Ac="})"},
        {2, 2, 500, 100, R"({"slot":2,"from":10,"to":10,"buckets":2,"peaks":"AAAAAA=="})"},
        {2, 2, 6, 4, R"({"slot":2,"from":4,"to":4,"buckets":2,"peaks":"AAAAAA=="})"},
        {40, 4, 0, -1, R"({"slot":40,"error":"bad request"})"},
        {0, 4, 0, -1, R"({"slot":0,"error":"bad request"})"},
        {2, 0, 0, -1, R"({"slot":2,"error":"bad request"})"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(doc->samplePeaksJson(r.slot, r.buckets, r.from, r.to), r.reply) << r.slot << " " << r.buckets;

    // 10000 buckets are asked for but the reply caps them at 4096.
    const std::string wide = doc->samplePeaksJson(2, 10000, 0, -1);
    EXPECT_NE(wide.find("\"buckets\":4096,"), std::string::npos);
    // The length is the reply frame with empty peaks plus 10924 characters of peaks text for 4096
    // buckets. This checks the bucket count without spelling out the text.
    EXPECT_EQ(wide.size(), std::string(R"({"slot":2,"from":0,"to":10,"buckets":4096,"peaks":""})").size() + 10924);
}

// A damaged header length never reads past the slot's area.
TEST(SamplePeaks, LengthHeldInsideTheSlot)
{
    auto doc = std::make_unique<Document>();
    // Zero-based slot 30 is the one-based slot 31 requested below. Its length is pushed to the
    // int32 maximum and the slot's last byte is set, so the one bucket can only report -7 if the
    // read is held to the slot's full size. The reply's "to" of 131072 shows that size.
    doc->song.headers[30].length = std::numeric_limits<int32_t>::max();
    doc->song.highPlane[base(30) + kSlotBytes - 1] = -7;
    const std::string reply = doc->samplePeaksJson(31, 1, 0, -1);
    EXPECT_EQ(reply, R"({"slot":31,"from":0,"to":131072,"buckets":1,"peaks":"+QA="})");
}

TEST(SampleEdit, LoopBoundsAfterCropAndCut)
{
    auto doc = std::make_unique<Document>();
    // Refills zero-based slot 4 (one-based 5 in the edits) with 4000 bytes from seed 9 and sets
    // its loop, so every row starts from the same sample.
    const auto looped = [&](int loopStart, int loopLength) {
        vx27test::fillSample(doc->song, 4, 4000, false, 9);
        doc->song.headers[4].loopStart = loopStart;
        doc->song.headers[4].loopLength = loopLength;
    };
    struct Row
    {
        const char* action;
        int from, to, loopStart, loopLength;
        int length, newLoopStart, newLoopLength;
    };
    // From and to are inclusive and are brought to even bounds. Cut 100..199 removes 100 bytes:
    // 4000 becomes 3900, and a loop at 150..400 that overlaps the cut starts at 100 and loses its
    // 50 cut bytes, becoming 200. Cut 100..500 removes 400 bytes. Crop 1001..1998 keeps
    // 1000..1997, which is 998 bytes. A loop that is switched off reads as start 0, length 2.
    const Row rows[] = {
        {"cut", 100, 199, 150, 250, 3900, 100, 200},
        {"cut", 100, 199, 300, 100, 3900, 200, 100},  // all after the cut: shifted
        {"cut", 500, 999, 100, 200, 3500, 100, 200},  // all before: kept
        {"cut", 100, 500, 150, 200, 3600, 0, 2},      // wholly inside: off
        {"crop", 1000, 1999, 500, 1000, 1000, 0, 500},
        {"crop", 2000, 2999, 500, 1000, 1000, 0, 2},  // the loop cropped away
        {"crop", 1001, 1998, 500, 1000, 998, 0, 500},  // odd ends: both down to even
        {"crop", 1999, 1000, 500, 1000, 1000, 0, 500}, // from above to
    };
    for (const Row& r : rows)
    {
        looped(r.loopStart, r.loopLength);
        const Song before = doc->song;
        std::string delta;
        ASSERT_EQ(edit(*doc, 5, r.action, r.from, r.to, &delta), "") << r.action << r.from;
        const SampleHeader& h = doc->song.headers[4];
        EXPECT_EQ(h.length, r.length) << r.action << " " << r.from;
        EXPECT_EQ(h.loopStart, r.newLoopStart) << r.action << " " << r.from;
        EXPECT_EQ(h.loopLength, r.newLoopLength) << r.action << " " << r.from;
        // When the loop ends up off, the sample must also begin with two zero bytes.
        if (r.newLoopLength == 2)
        {
            EXPECT_EQ(doc->song.highPlane[base(4)], 0);
            EXPECT_EQ(doc->song.highPlane[base(4) + 1], 0);
        }
        // The delta reply carries the new length, closed by a brace.
        EXPECT_NE(delta.find("\"length\":" + std::to_string(r.length) + "}"), std::string::npos) << delta;
        // Undo has to bring back the whole song, compared against the copy taken before the edit.
        ASSERT_TRUE(doc->undo(nullptr));
        EXPECT_TRUE(doc->song == before);
    }
}

TEST(SampleEdit, FadesOfFourteenBitPairs)
{
    auto doc = std::make_unique<Document>();
    Song& song = doc->song;
    song.headers[0].length = 8;
    // A 14-bit pair's value is high × 64 + low, so bytes 2..7 hold 202, -148, 65, 33, -1 and 96.
    const int high[8] = {0, 0, 3, -2, 1, 1, -1, 2};
    const int low[8] = {0, 0, 10, -20, 1, -31, 63, -32};
    for (int i = 0; i < 8; ++i)
    {
        song.highPlane[i] = static_cast<int8_t>(high[i]);
        song.lowPlane[i] = static_cast<uint8_t>(static_cast<int8_t>(low[i]));
    }
    // The checks below rely on slot 0 taking the 14-bit path.
    ASSERT_TRUE(song.is14Bit(0));
    // The inclusive range 2..5 has three steps, so bytes 2, 3, 4 and 5 get gains 0, 1/3, 2/3 and
    // 1.
    ASSERT_EQ(edit(*doc, 1, "fadeIn", 2, 5), "");
    // Byte 4 (1, 1) at gain 2/3 is 65 x 2/3 = 43.33 in low units: (1, -21); byte 5 stays whole.
    EXPECT_EQ(song.highPlane[4], 1);
    EXPECT_EQ(static_cast<int8_t>(song.lowPlane[4]), -21);
    EXPECT_EQ(song.highPlane[5], 1);
    EXPECT_EQ(static_cast<int8_t>(song.lowPlane[5]), -31);
    EXPECT_EQ(song.highPlane[2], 0); // gain 0
    EXPECT_EQ(song.lowPlane[2], 0);
    // Byte 3 (-2, -20) = -148 at 1/3: -49.33 -> high -1, low -49 + 64 = 15.
    EXPECT_EQ(song.highPlane[3], -1);
    EXPECT_EQ(static_cast<int8_t>(song.lowPlane[3]), 15);

    // Undo restores bytes 2..5 before the second case changes byte 4's low value.
    ASSERT_TRUE(doc->undo(nullptr));
    // The pair the issue names: bytes 4, 5 = (1, -31) faded in over 2..5 give (0, 22), (1, -31).
    song.lowPlane[4] = static_cast<uint8_t>(static_cast<int8_t>(-31));
    // (1, -31) is 33, and 2/3 of it is 22. That is too small to keep a high of 1, so high becomes
    // 0 and low holds all 22.
    ASSERT_EQ(edit(*doc, 1, "fadeIn", 2, 5), "");
    EXPECT_EQ(song.highPlane[4], 0);
    EXPECT_EQ(static_cast<int8_t>(song.lowPlane[4]), 22);
    EXPECT_EQ(song.highPlane[5], 1);
    EXPECT_EQ(static_cast<int8_t>(song.lowPlane[5]), -31);

    // Silence clears both planes of the range; fadeOut over two bytes keeps the first whole.
    ASSERT_EQ(edit(*doc, 1, "silence", 6, 7), "");
    EXPECT_EQ(song.highPlane[6], 0);
    EXPECT_EQ(song.lowPlane[7], 0);
    // Bytes 6 and 7 are reset with zero lows. A two-byte fade gives gains 1, 0 for fadeOut and 0,
    // 1 for fadeIn.
    song.highPlane[6] = 50;
    song.highPlane[7] = -50;
    doc->song.lowPlane[6] = doc->song.lowPlane[7] = 0;
    ASSERT_EQ(edit(*doc, 1, "fadeOut", 6, 7), "");
    EXPECT_EQ(song.highPlane[6], 50);
    EXPECT_EQ(song.highPlane[7], 0);
    song.highPlane[7] = -50;
    ASSERT_EQ(edit(*doc, 1, "fadeIn", 6, 7), "");
    EXPECT_EQ(song.highPlane[6], 0);
    EXPECT_EQ(song.highPlane[7], -50);
}

TEST(SampleEdit, Messages)
{
    auto doc = std::make_unique<Document>();
    vx27test::buildRichSong(doc->song);
    // Zero-based slots 5 and 6 are the one-based slots 6 and 7 in the rows. The row for slot 6
    // shows that length 3 is reported as empty, while slot 7's length of 5 gets as far as the
    // selection check.
    doc->song.headers[5].length = 3;
    doc->song.headers[6].length = 5;
    struct Row
    {
        std::string keys;
        const char* message;
    };
    // Rows that leave out from and to select the whole sample, which a cut would remove entirely.
    // Ranges at or past the end, such as 1000..1000 or 2000..5000 on slot 1, hold fewer than two
    // bytes once clamped. -9..99999 clamps to the whole sample. An action that is not a string is
    // named as empty.
    const Row rows[] = {
        {"\"slot\":0,\"action\":\"cut\"", "bad slot"},
        {"\"slot\":32,\"action\":\"cut\"", "bad slot"},
        {"\"slot\":3,\"action\":\"cut\"", "a synth slot has no sample to edit"},
        {"\"slot\":6,\"action\":\"cut\"", "the slot is empty"},
        {"\"slot\":9,\"action\":\"cut\"", "the slot is empty"},
        {"\"slot\":7,\"action\":\"cut\",\"from\":4,\"to\":4", "select at least two bytes"},
        {"\"slot\":1,\"action\":\"cut\",\"from\":1000,\"to\":1000", "select at least two bytes"},
        {"\"slot\":1,\"action\":\"cut\",\"from\":2000,\"to\":5000", "select at least two bytes"},
        {"\"slot\":1,\"action\":\"cut\"", "nothing would be left"},
        {"\"slot\":1,\"action\":\"cut\",\"from\":-9,\"to\":99999", "nothing would be left"},
        {"\"slot\":1,\"action\":\"Reverse\"", "unknown sample edit 'Reverse'"},
        {"\"slot\":1,\"action\":7", "unknown sample edit ''"},
    };
    for (const Row& r : rows)
    {
        // Each failure must clear the delta even when it held text, and leave the revision and the
        // undo history alone.
        const uint64_t revision = doc->revision;
        std::string delta = "old";
        EXPECT_EQ(doc->applySongEdit(opType("sampleEdit", r.keys), &delta), r.message) << r.keys;
        EXPECT_TRUE(delta.empty());
        EXPECT_EQ(doc->revision, revision);
        EXPECT_TRUE(doc->undoHistory.empty());
    }
    // A one-byte selection grows to two bytes.
    ASSERT_EQ(edit(*doc, 4, "reverse", 7, 7), "");
    EXPECT_EQ(doc->undoHistory.size(), 1u);
}

// An edit that changes no byte files no step but still answers with its reply.
TEST(SampleEdit, NoChangeFilesNoStep)
{
    auto doc = std::make_unique<Document>();
    vx27test::buildRichSong(doc->song);
    // The first silence of 100..199 changes bytes and files the one step.
    ASSERT_EQ(edit(*doc, 4, "silence", 100, 199), "");
    ASSERT_EQ(doc->undoHistory.size(), 1u);
    const uint64_t revision = doc->revision;
    const Song before = doc->song;
    std::string delta;
    // The same silence again changes nothing. It files no step, yet the revision still goes up by
    // one and the delta still carries the reply with length 300.
    ASSERT_EQ(edit(*doc, 4, "silence", 100, 199, &delta), "");
    EXPECT_EQ(doc->undoHistory.size(), 1u);
    EXPECT_EQ(doc->revision, revision + 1);
    EXPECT_NE(delta.find(R"({"op":"sampleEdit","action":"silence","length":300})"), std::string::npos) << delta;
    EXPECT_TRUE(doc->song == before);
    // Reversing a range that is already silent gives the same bytes, so no step is filed.
    ASSERT_EQ(edit(*doc, 4, "reverse", 150, 159), "");
    EXPECT_EQ(doc->undoHistory.size(), 1u);
    // Cropping the whole sample answers nothing at all.
    delta = "x";
    // The sample's length is 300, so 0..300 covers all of it and the crop leaves the sample as it
    // is.
    ASSERT_EQ(edit(*doc, 4, "crop", 0, 300, &delta), "");
    EXPECT_TRUE(delta.empty());
    EXPECT_EQ(doc->undoHistory.size(), 1u);
}

TEST(SampleEdit, SlicesFollowTheData)
{
    auto doc = std::make_unique<Document>();
    vx27test::buildRichSong(doc->song);
    // Slot 1: markers 0, 400, 700 with zero snapping on, so a reverse moves the starts.
    doc->song.slices[0].zero = 1;
    // The resolved slices are worked out from the markers over the high plane and the current
    // length.
    doc->song.slices[0].resolve(doc->song.highPlane.data(), doc->song.headers[0].length);
    const SliceSet before = doc->song.slices[0];
    ASSERT_EQ(edit(*doc, 1, "reverse", 0, 999), "");
    // After the reverse, the slices must be the old markers resolved again over the reversed
    // bytes. The markers stay the same and only the snapped starts move.
    SliceSet expected = before;
    expected.resolve(doc->song.highPlane.data(), doc->song.headers[0].length);
    EXPECT_EQ(doc->song.slices[0], expected);
    EXPECT_EQ(doc->song.slices[0].markers, before.markers);
    EXPECT_EQ(doc->song.sliceKeys, 0);
    ASSERT_TRUE(doc->undo(nullptr));
    EXPECT_EQ(doc->song.slices[0], before);

    // A cut clears this slot's slices and the song's slice keys. Undo restores both.
    ASSERT_EQ(edit(*doc, 1, "cut", 0, 99), "");
    EXPECT_EQ(doc->song.slices[0], SliceSet{});
    EXPECT_EQ(doc->song.sliceKeys, -1);
    ASSERT_TRUE(doc->undo(nullptr));
    EXPECT_EQ(doc->song.slices[0], before);
    EXPECT_EQ(doc->song.sliceKeys, 0);
}

// Seeded random edits over 8- and 14-bit, looped and sliced samples, in rounds of 250 from a
// fresh song (fades and silence soon leave nothing to change), each undone to the start.
TEST(SampleEdit, RandomEditsKeepInvariantsAndUndoWhole)
{
    // A fixed seed makes a failing round repeat exactly.
    std::mt19937 rng(2027);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* const actions[] = {"crop", "cut", "reverse", "fadeIn", "fadeOut", "silence"};
    const int slots[] = {1, 2, 4, 5, 6};
    std::size_t totalSteps = 0;
    for (int round = 0; round < 40; ++round)
    {
        auto doc = std::make_unique<Document>();
        // With no limit on the undo budget, no step is dropped, so undoing everything can reach
        // the original.
        doc->undoBudget = std::numeric_limits<uint64_t>::max();
        Song& song = doc->song;
        vx27test::buildRichSong(song);
        // The length is 1200 + 2k for k in 0..400, so it is always even and between 1200 and 2000.
        // The fill differs per round.
        vx27test::fillSample(song, 4, 1200 + 2 * pick(0, 400), true, static_cast<uint32_t>(round));
        song.headers[4].loopStart = 200;
        song.headers[4].loopLength = 600;
        vx27test::fillSample(song, 5, 64, false, 6);
        // Zeroing the first two bytes of zero-based slot 5 makes it meet the rule checked below
        // that an unlooped sample begins with two zero bytes.
        song.highPlane[base(5)] = song.highPlane[base(5) + 1] = 0;
        const Song original = song;

        std::size_t steps = 0;
        for (int n = 0; n < 250; ++n)
        {
            const int slot = slots[pick(0, 4)];
            const int length = song.headers[slot - 1].length;
            // Slots shorter than four bytes are skipped.
            if (length < 4)
                continue;
            const char* action = actions[pick(0, 5)];
            // Keep crops and cuts rare so the samples live long.
            if ((action == actions[0] || action == actions[1]) && pick(0, 5) != 0)
                action = actions[pick(2, 5)];
            // From may fall up to two bytes outside the sample. A quarter of the time to lies
            // within three bytes after from, which produces the short and one-byte selections that
            // the two-byte rules deal with.
            const int from = pick(-2, length + 2);
            const int to = pick(0, 3) == 0 ? from + pick(0, 3) : pick(-2, length + 2);
            const SlotState before = slotState(song, slot - 1);
            const std::string result = edit(*doc, slot, action, from, to);
            // Only the two selection messages are allowed. Any other refusal fails the run.
            ASSERT_TRUE(result.empty() || result == "select at least two bytes" || result == "nothing would be left")
                << result;
            const SampleHeader& h = song.headers[slot - 1];
            // After every edit, the length is even and at least 2. An active loop lies inside the
            // sample and starts on an even byte. An inactive loop is exactly start 0, length 2,
            // with both planes' first two bytes zero.
            ASSERT_EQ(h.length % 2, 0);
            ASSERT_GE(h.length, 2);
            if (h.loopLength > 2)
            {
                ASSERT_GE(h.loopStart, 0);
                ASSERT_LE(int64_t{h.loopStart} + h.loopLength, h.length);
                ASSERT_EQ(h.loopStart % 2, 0);
            }
            else
            {
                ASSERT_EQ(h.loopStart, 0);
                ASSERT_EQ(h.loopLength, 2);
                ASSERT_EQ(song.highPlane[base(slot - 1)], 0);
                ASSERT_EQ(song.highPlane[base(slot - 1) + 1], 0);
                ASSERT_EQ(song.lowPlane[base(slot - 1)], 0);
                ASSERT_EQ(song.lowPlane[base(slot - 1) + 1], 0);
            }
            // If the history did not grow, the slot must be unchanged. If it grew, the slot must
            // have changed, so no empty step is ever filed.
            if (doc->undoHistory.size() == steps)
                ASSERT_TRUE(slotState(song, slot - 1) == before) << "a step-less edit changed the slot";
            else
                ASSERT_FALSE(slotState(song, slot - 1) == before) << "a step that changes nothing";
            steps = doc->undoHistory.size();
        }
        totalSteps += steps;
        // Undo until none is left. The song must then equal the copy taken before the round.
        while (doc->undo(nullptr))
        {
        }
        ASSERT_TRUE(song == original) << "round " << round;
        drainOverflow(*doc);
    }
    // Across 40 rounds the edits must have filed over 3000 steps, so most draws really edited
    // something.
    EXPECT_GT(totalSteps, 3000u);
}

} // namespace
