// Seeded runs of thousands of random song-edit ops, valid and not: keys out of range, of the
// wrong kind, missing, broken JSON. After every op the revision has risen by exactly one exactly
// when a delta was produced, every delta parses and carries the revision, a failed op changed
// nothing, and the song changed exactly when a delta was produced. An engine-side copy fed only
// from the posted messages must match the document. At the end, undoing everything restores the
// original song byte for byte and redoing it all gives the final song.

#include "dispatcher_fixture.h"
#include "document_mirror.h"

#include "edit/Json.h"
#include "document/Document.h"
#include "engine/EngineMsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vx27;
using vx27test::opType;

// Samples in these runs never grow past this many bytes, so the rest of each slot stays 0 and
// the per-op comparison looks only at the heads (the final comparison looks at everything).
constexpr std::size_t kHeadBytes = 2048;

// Snapshot of every part of the song the per-op check compares. The defaulted equality compares
// all members in turn, so a change to the name, any header, synth, slice set, order entry, cell or
// the first kHeadBytes of either plane of any slot makes two digests differ.
struct Digest
{
    std::string name;
    std::array<SampleHeader, kSlotCount> headers;
    std::array<SynthIns, kSlotCount> synths;
    std::array<SliceSet, kSlotCount> slices;
    int sliceKeys = 0, songLength = 0, patternCount = 0;
    std::array<uint8_t, kOrderCount> orders{};
    // A full copy of every pattern cell, not only the patterns in use, so a write to an unused
    // pattern still counts as a change.
    std::vector<Cell> cells;
    // Slot heads packed end to end: slot k's head starts at k * kHeadBytes here, not at k *
    // kSlotBytes as in the song's planes.
    std::vector<int8_t> high;
    std::vector<uint8_t> low;

    // Copies what the song holds into this digest, reusing its buffers.
    void capture(const Song& s)
    {
        name = s.name;
        headers = s.headers;
        synths = s.synths;
        slices = s.slices;
        sliceKeys = s.sliceKeys;
        songLength = s.songLength;
        patternCount = s.patternCount;
        orders = s.orders;
        // assign and resize reuse the vectors' storage, so only the first capture of each digest
        // allocates and later captures just overwrite.
        cells.assign(s.cells.begin(), s.cells.end());
        high.resize(kSlotCount * kHeadBytes);
        low.resize(kSlotCount * kHeadBytes);
        for (int k = 0; k < kSlotCount; ++k)
        {
            const std::size_t base = static_cast<std::size_t>(k) * kSlotBytes;
            // Copies only the first kHeadBytes of each slot, starting at that slot's base in the
            // song's plane.
            std::copy_n(s.highPlane.begin() + base, kHeadBytes, high.begin() + k * kHeadBytes);
            std::copy_n(s.lowPlane.begin() + base, kHeadBytes, low.begin() + k * kHeadBytes);
        }
    }
    // Needs == on SampleHeader, SynthIns, SliceSet and Cell; the song's fields are compared value
    // by value, not by address.
    bool operator==(const Digest&) const = default;
};

// Random op texts: mostly well formed with values around the edges of their ranges, sometimes
// keys of the wrong kind, missing keys, unknown ops or broken text.
struct OpGenerator
{
    // One engine seeded from the run seed; every helper draws from it, so a seed always yields the
    // same op sequence, and adding or reordering a single draw shifts every later op of that seed.
    std::mt19937 rng;
    explicit OpGenerator(uint32_t seed) : rng(seed) {}

    // Both ends inclusive: range(0, 3) gives 0, 1, 2 or 3.
    int range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    // Percent 0 is never true and 100 is always true; chance(30) is true when the draw in 0..99 is
    // 0..29.
    bool chance(int percent) { return range(0, 99) < percent; }

    // A number near [low, high], sometimes past it, sometimes not a number at all.
    std::string value(int low, int high)
    {
        // 80% a number inside the range, 8% a number up to 3 past either end, the other 12% one of
        // the odd texts: fractions, numbers far outside int, a quoted number, booleans, null or an
        // empty container.
        const int pick = range(0, 99);
        if (pick < 80)
            return std::to_string(range(low, high));
        if (pick < 88)
            return std::to_string(range(low - 3, high + 3));
        static const char* const odd[] = {"1e10", "-1e10", "2.5", "-0.5", "\"3\"", "true", "null",
                                          "[]",   "{}",    "0",   "-2147483649", "1.5e1"};
        return odd[range(0, static_cast<int>(std::size(odd)) - 1)];
    }

    // Gives "name":value followed by a comma, or nothing when the key is left out; callers drop
    // the last comma through withKeys or pop_back.
    std::string key(const char* name, int low, int high, int percentPresent = 90)
    {
        if (!chance(percentPresent))
            return {};
        return std::string("\"") + name + "\":" + value(low, high) + ",";
    }

    std::string noteText()
    {
        // Well-formed names, the blank note, an empty text and misspelt or out-of-range names, so
        // note parsing sees both good and bad input.
        static const char* const names[] = {"C-1", "C#1", "D-2", "G#2", "B-3", "A-3", "E-1", "F#3",
                                            "---", "",    "C-4", "c-1", "H-2", "C-",  "X"};
        // Of the 20 picks, 15 take a listed name, 3 give "C-2" and 2 give a bare number, which is
        // a note of the wrong JSON kind.
        const int pick = range(0, 19);
        if (pick < 15)
            return std::string("\"") + names[pick] + "\"";
        return pick < 18 ? std::string("\"C-2\"") : value(0, 3);
    }

    // Each key is drawn on its own, so the result may be empty and the op then carries only its
    // address.
    std::string cellKeys()
    {
        std::string s;
        if (chance(70)) s += "\"note\":" + noteText() + ",";
        if (chance(15)) s += key("period", 0, 900);
        if (chance(60)) s += key("sample", 0, 31);
        if (chance(40)) s += key("cmd", 0, 15);
        if (chance(40)) s += key("param", 0, 255);
        return s;
    }

    // Each key is present 97% of the time, so about 9% of addresses (1 - 0.97^3) miss at least one
    // of the three.
    std::string address() { return key("pattern", 0, 3, 97) + key("row", 0, 63, 97) + key("track", 0, 3, 97); }

    // 12 in 20 give the array form with four items (a fifth, the period, one time in five), 6 in
    // 20 the object form, one a four-number array with no note text and one a bare string.
    std::string blockElement()
    {
        const int pick = range(0, 19);
        if (pick < 12)
        {
            std::string e = "[" + noteText() + "," + value(0, 31) + "," + value(0, 15) + "," + value(0, 255);
            if (chance(20)) e += "," + value(0, 900);
            return e + "]";
        }
        if (pick < 18)
        {
            std::string keys = cellKeys();
            // Drops the trailing comma; with no keys drawn the element is the empty object {}.
            if (!keys.empty()) keys.pop_back();
            return "{" + keys + "}";
        }
        return pick == 18 ? "[1,2,3,4]" : "\"C-1\"";
    }

    // Up to six rows of up to five elements each; 3% of rows are the bare number 7 instead of an
    // array, which the dispatcher refuses as a row.
    std::string block()
    {
        std::string cells = "[";
        const int rows = range(0, 6);
        for (int j = 0; j < rows; ++j)
        {
            if (j) cells += ",";
            if (chance(3)) { cells += "7"; continue; }
            cells += "[";
            const int n = range(0, 5);
            for (int k = 0; k < n; ++k)
            {
                if (k) cells += ",";
                cells += blockElement();
            }
            cells += "]";
        }
        cells += "]";
        std::string keys = address() + (chance(30) ? "\"mix\":true," : "");
        if (chance(95)) keys += "\"cells\":" + cells + ",";
        keys.pop_back();
        return opType("block", keys);
    }

    // The pattern is nearly always given, while each corner is present only 60% of the time, so
    // many rects name one or two corners and leave the rest to defaults.
    std::string rect()
    {
        return key("pattern", 0, 3, 97) + key("row0", 0, 63, 60) + key("row1", 0, 63, 60)
            + key("track0", 0, 3, 60) + key("track1", 0, 3, 60);
    }

    // Strips the trailing comma the key helpers leave; with no keys at all the op is just its
    // type.
    std::string withKeys(const char* type, std::string keys)
    {
        if (!keys.empty()) keys.pop_back();
        return opType(type, keys);
    }

    // A draw in 0..999 picks the op: 20% cell, 7% block, 5% each clear and transpose, 4% each row
    // op and order, 2% songLength, 3% each order insert and delete, 6% sampleHeader, 2%
    // clearSample, 3% songName, 11% undo, 7% redo, 2% cursor, 1.5% transport, 1% launch, 2.5% jam,
    // 3% other names, 4% broken text.
    std::string next()
    {
        const int pick = range(0, 999);
        if (pick < 200) return withKeys("cell", address() + cellKeys());
        if (pick < 270) return block();
        if (pick < 320)
        {
            static const char* const whats[] = {"all", "note", "sample", "fx", "none"};
            std::string keys = rect();
            if (chance(70)) keys += std::string("\"what\":\"") + whats[range(0, 4)] + "\",";
            return withKeys("clear", keys);
        }
        if (pick < 370) return withKeys("transpose", rect() + key("semitones", -40, 40));
        if (pick < 410) return withKeys("insertRow", key("pattern", 0, 3, 97) + key("row", 0, 63, 97) + key("track", -1, 4, 60));
        if (pick < 450) return withKeys("deleteRow", key("pattern", 0, 3, 97) + key("row", 0, 63, 97) + key("track", -1, 4, 60));
        // One time in five the position range widens to 127 and the pattern range to 99, reaching
        // past the song length and the patterns in use.
        if (pick < 490) return withKeys("order", key("pos", 0, chance(20) ? 127 : 20) + key("pattern", 0, chance(20) ? 99 : 6));
        if (pick < 510) return withKeys("songLength", key("length", 1, 12));
        if (pick < 540) return withKeys("insertOrder", key("pos", 0, 12) + key("pattern", 0, 6, 50));
        if (pick < 570) return withKeys("deleteOrder", key("pos", 0, 12));
        if (pick < 630)
        {
            std::string keys = key("slot", 1, 5, 97);
            // 80% a name with an escaped non-ASCII character, 20% a number where a string is
            // expected.
            if (chance(30)) keys += chance(80) ? "\"name\":\"N\\u00e9w " + std::to_string(range(0, 99)) + "\"," : "\"name\":5,";
            if (chance(40)) keys += key("volume", 0, 64);
            if (chance(20)) keys += key("finetune", -8, 15);
            if (chance(40)) keys += key("loopStart", 0, 1000);
            if (chance(40)) keys += key("loopLength", 0, 1000);
            return withKeys("sampleHeader", keys);
        }
        if (pick < 650) return withKeys("clearSample", key("slot", 1, 6, 97));
        if (pick < 680)
            return withKeys("songName", chance(85) ? "\"name\":\"Song \\u00fc" + std::to_string(range(0, 9)) + "\"," : "");
        // Undo and redo together take 18% of ops, so histories are walked both ways and redo
        // branches are often cut off by a later commit.
        if (pick < 790) return opType("undo");
        if (pick < 860) return opType("redo");
        if (pick < 880) return withKeys("cursor", key("pos", 0, 127, 40) + key("pattern", 0, 99, 40) + key("sample", 1, 31, 40)
                                                      + (chance(30) ? "\"edit\":true," : "") + key("step", 0, 16, 30));
        if (pick < 895) return withKeys("transport", (chance(50) ? "\"mode\":\"song\"," : "") + key("pos", 0, 127, 50));
        if (pick < 905) return withKeys("launch", key("pattern", 0, 99));
        if (pick < 930)
        {
            if (chance(40)) return withKeys("jam", key("slice", 0, 3) + key("sample", 1, 4));
            return withKeys("jam", (chance(60) ? "\"note\":" + noteText() + "," : key("period", 0, 900)) + key("sample", 0, 31)
                                       + (chance(10) ? "\"off\":true," : ""));
        }
        if (pick < 960)
        {
            // Op names given only a pattern and a slot, the name "Undo" in a different case, and a
            // name that is no op.
            static const char* const later[] = {"copy", "cut", "paste", "synth", "sampleEdit",
                                                "reimport", "slice", "sliceWrite", "sliceToSamples", "Undo", "nope"};
            return withKeys(later[range(0, 10)], key("pattern", 0, 3, 50) + key("slot", 1, 4, 50));
        }
        // Broken text: a valid op cut short, stray bytes, or not an object.
        const int broken = range(0, 3);
        // A prefix of a cell op of 0 up to size - 1 characters, so it is never the whole text and
        // may be empty.
        if (broken == 0)
        {
            const std::string whole = withKeys("cell", address() + cellKeys());
            return whole.substr(0, static_cast<std::size_t>(range(0, static_cast<int>(whole.size()) - 1)));
        }
        if (broken == 1)
        {
            // 0 to 12 random bytes, possibly none at all.
            std::string junk;
            for (int i = range(0, 12); i > 0; --i)
                junk += static_cast<char>(range(0, 255));
            return junk;
        }
        // Well-formed JSON the dispatcher must still refuse: an array at top level, or a type that
        // is an array.
        return broken == 2 ? "[{\"type\":\"undo\"}]" : "{\"type\":[\"cell\"]}";
    }
};

void runSeed(uint32_t seed, int opCount)
{
    SCOPED_TRACE(seed);
    // The document posts into these rings and the mirror reads the same rings, so the mirror sees
    // exactly what the engine would.
    auto rings = std::make_unique<EngineRings>();
    auto doc = std::make_unique<Document>();
    doc->messageRing = &rings->messages;
    doc->returnRing = &rings->returns;
    doc->eventRing = &rings->events;
    vx27test::buildRichSong(doc->song);
    auto mirror = std::make_unique<vx27test::EngineMirror>(*rings);
    // The mirror starts from the same song; from here on only drained messages may change it.
    mirror->song = doc->song;
    // Kept to compare with the song after every step has been undone.
    const auto original = std::make_unique<Song>(doc->song);

    OpGenerator gen(seed);
    // Both digests live for the whole run so each capture reuses their buffers.
    auto digests = std::make_unique<std::array<Digest, 2>>();
    Digest& before = (*digests)[0];
    Digest& after = (*digests)[1];
    int commits = 0, failures = 0, quiet = 0;
    for (int i = 0; i < opCount; ++i)
    {
        const std::string op = gen.next();
        before.capture(doc->song);
        const uint64_t revision = doc->revision;
        // Sentinel: an op that commits nothing must clear the delta, or the non-empty "stale" is
        // taken as a delta and fails the revision and parse checks.
        std::string delta = "stale";
        const std::string result = doc->applySongEdit(op, &delta);
        after.capture(doc->song);

        // The revision rises by one exactly when a delta was written, never otherwise.
        ASSERT_EQ(doc->revision, revision + (delta.empty() ? 0 : 1)) << i << ": " << op;
        if (!delta.empty())
        {
            vx27test::expectDeltaValid(*doc, delta, op.c_str());
            // A delta must come with a change visible in the digest.
            ASSERT_FALSE(after == before) << i << ": a delta without a change: " << op;
            ++commits;
        }
        else
        {
            // No delta means no song change, even for ops such as cursor or jam that only post
            // messages.
            ASSERT_TRUE(after == before) << i << ": a change without a delta: " << op << " -> " << result;
        }
        // A non-empty result is an error message and must come with no delta.
        if (!result.empty())
        {
            ASSERT_TRUE(delta.empty()) << op;
            ++failures;
        }
        else if (delta.empty())
        {
            // Succeeded with nothing to commit: an edit to the current value, undo or redo with an
            // empty history, or an op that only posts.
            ++quiet;
        }
        // With rings attached, anything in overflow is a message that did not fit; draining after
        // every op keeps the rings from filling.
        ASSERT_TRUE(doc->overflow.empty()); // the ring never filled
        // Applies what this op posted to the mirror before the next op posts more.
        mirror->drain();
        // Full engine-copy check at ops 499, 999, 1499 and so on.
        if (i % 500 == 499)
            vx27test::expectEngineCopyMatches(doc->song, mirror->song, {}, true, "periodic");
    }
    // Every kind of outcome happened often.
    EXPECT_GT(commits, opCount / 5);
    EXPECT_GT(failures, opCount / 10);
    EXPECT_GT(quiet, opCount / 20);
    vx27test::expectEngineCopyMatches(doc->song, mirror->song, {}, true, "after the run");

    // The history was never trimmed in these runs, so it reaches back to the original.
    const auto finalSong = std::make_unique<Song>(doc->song);
    int undone = 0;
    // Every step back must succeed and write a valid delta until the undo history is empty.
    while (!doc->undoHistory.empty())
    {
        std::string delta;
        ASSERT_EQ(doc->applySongEdit(opType("undo"), &delta), "");
        vx27test::expectDeltaValid(*doc, delta, "undo all");
        ++undone;
        mirror->drain();
    }
    ASSERT_TRUE(doc->song == *original) << "undoing everything did not restore the original";
    vx27test::expectEngineCopyMatches(doc->song, mirror->song, {}, true, "after undo");
    // Exactly as many redos as undos; no delta is asked for here.
    for (int i = 0; i < undone; ++i)
        ASSERT_EQ(doc->applySongEdit(opType("redo")), "");
    // Compared with the whole song, not the digest, so bytes past kHeadBytes are checked too.
    ASSERT_TRUE(doc->song == *finalSong) << "redoing everything did not give the final song";
    mirror->drain();
    vx27test::expectEngineCopyMatches(doc->song, mirror->song, {}, true, "after redo");
}

// Three fixed seeds, 3000 ops each.
TEST(DispatcherRandom, SeededRuns)
{
    for (const uint32_t seed : {1u, 27u, 4242u})
    {
        runSeed(seed, 3000);
        // A failed ASSERT only leaves runSeed, so this stops the later seeds from running on after
        // a fatal failure.
        if (HasFatalFailure())
            return;
    }
}

} // namespace
