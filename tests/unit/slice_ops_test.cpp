// The slicer's song-edit ops through the dispatcher: every "slice" action with its key rules
// and messages, the alignment, "sliceWrite" and "sliceToSamples". A failing op leaves the song,
// the revision and the delta as they were; a changing op is one undo step that undo takes back
// whole; an op that changes nothing files no step.

#include "document/Document.h"
#include "edit/Json.h"
#include "edit/OnsetAnalysis.h"
#include "song/JsonText.h"
#include "song/Slices.h"
#include "song/Song.h"
#include "support/SlicerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vx27;

int8_t* highOf(Document& d, int slot) { return d.song.highPlane.data() + slot * kSlotBytes; }
uint8_t* lowOf(Document& d, int slot) { return d.song.lowPlane.data() + slot * kSlotBytes; }

void setSample(Document& d, int slot, const std::vector<int8_t>& bytes, std::string name = "BEAT")
{
    std::copy(bytes.begin(), bytes.end(), highOf(d, slot));
    d.song.headers[slot].length = static_cast<int32_t>(bytes.size());
    d.song.headers[slot].name = std::move(name);
    d.song.headers[slot].volume = 50;
}

// Markers as given, grid and zero as given, starts resolved.
void setMarkers(Document& d, int slot, const std::vector<int32_t>& markers, bool grid = false, bool zero = false)
{
    SliceSet& s = d.song.slices[slot];
    s.grid = grid ? 1 : 0;
    s.zero = zero ? 1 : 0;
    s.markerCount = static_cast<int16_t>(markers.size());
    s.markers.fill(0);
    std::copy(markers.begin(), markers.end(), s.markers.begin());
    s.resolve(highOf(d, slot), d.song.headers[slot].length);
}

std::vector<int32_t> markersOf(const Document& d, int slot)
{
    const SliceSet& s = d.song.slices[slot];
    return {s.markers.begin(), s.markers.begin() + s.markerCount};
}

std::vector<int32_t> startsOf(const Document& d, int slot)
{
    const SliceSet& s = d.song.slices[slot];
    return {s.starts.begin(), s.starts.begin() + s.startCount};
}

std::string op(std::string_view type, std::string_view rest)
{
    return "{\"type\":\"" + std::string(type) + "\"," + std::string(rest) + "}";
}

std::string sliceOp(std::string_view rest) { return op("slice", rest); }

// The "info" member of a delta, as JSON text re-written compactly by the test: the reply itself.
std::string infoOf(const std::string& delta)
{
    const std::size_t at = delta.find("\"info\":");
    if (at == std::string::npos)
        return {};
    int depth = 0;
    for (std::size_t i = at + 7; i < delta.size(); ++i)
    {
        if (delta[i] == '{' || delta[i] == '[')
            ++depth;
        if (delta[i] == '}' || delta[i] == ']')
            if (--depth == 0)
                return delta.substr(at + 7, i - at - 6);
    }
    return {};
}

enum class Outcome
{
    error,  // answers the message; nothing changes
    commit, // one undo step that undo takes back
    quiet,  // answers ""; no step, no revision, no delta
    reply,  // answers ""; no step, but a delta carrying the reply
};

struct Case
{
    const char* label;
    std::string op;
    Outcome outcome;
    std::string error = {};
    std::function<void(Document&)> setup = {};
    std::function<void(const Document&, const std::string& delta)> check = {};
};

void runCase(const Case& c)
{
    SCOPED_TRACE(c.label);
    auto doc = std::make_unique<Document>();
    setSample(*doc, 0, vx27test::noiseBytes(1, 1000));
    setMarkers(*doc, 0, {0, 400, 700});
    if (c.setup)
        c.setup(*doc);
    const Song before = doc->song;
    const uint64_t revision = doc->revision;
    const std::size_t steps = doc->undoHistory.size();
    std::string delta = "stale";
    const std::string result = doc->applySongEdit(c.op, &delta);
    EXPECT_EQ(result, c.outcome == Outcome::error ? c.error : std::string());
    switch (c.outcome)
    {
    case Outcome::error:
    case Outcome::quiet:
        EXPECT_TRUE(doc->song == before);
        EXPECT_EQ(doc->revision, revision);
        EXPECT_EQ(doc->undoHistory.size(), steps);
        EXPECT_EQ(delta, "");
        break;
    case Outcome::reply:
        EXPECT_TRUE(doc->song == before);
        EXPECT_EQ(doc->revision, revision + 1);
        EXPECT_EQ(doc->undoHistory.size(), steps);
        EXPECT_NE(infoOf(delta), "");
        break;
    case Outcome::commit:
        EXPECT_EQ(doc->revision, revision + 1);
        EXPECT_EQ(doc->undoHistory.size(), steps + 1);
        EXPECT_FALSE(doc->song == before);
        JsonValue parsed;
        EXPECT_TRUE(parseJson(delta, parsed)) << delta;
        break;
    }
    if (c.check)
        c.check(*doc, delta);
    if (c.outcome == Outcome::commit)
    {
        EXPECT_TRUE(doc->undo(nullptr));
        EXPECT_TRUE(doc->song == before) << "undo did not restore the song";
    }
}

TEST(SliceOps, IntListJson)
{
    EXPECT_EQ(intListJson({3, -12, 0}), "[3,-12,0]");
    EXPECT_EQ(intListJson({}), "[]");
    EXPECT_EQ(intListJson({-2147483647 - 1}), "[-2147483648]");
}

TEST(SliceOps, SliceActions)
{
    std::vector<Case> v;
    const auto err = [&](const char* label, std::string text, std::string message,
                         std::function<void(Document&)> setup = {}) {
        v.push_back({label, std::move(text), Outcome::error, std::move(message), std::move(setup)});
    };
    const auto expectMarkers = [](std::vector<int32_t> markers) {
        return [markers](const Document& d, const std::string&) { EXPECT_EQ(markersOf(d, 0), markers); };
    };

    // --- entry ---
    err("slot 0", sliceOp("\"slot\":0,\"action\":\"clear\""), "bad slot");
    err("slot 32", sliceOp("\"slot\":32,\"action\":\"clear\""), "bad slot");
    err("no action", sliceOp("\"slot\":1"), "unknown slice action ''");
    err("action not a string", sliceOp("\"slot\":1,\"action\":7"), "unknown slice action ''");
    err("unknown action", sliceOp("\"slot\":1,\"action\":\"fly\""), "unknown slice action 'fly'");
    v.push_back({"slot as text means the cursor's sample", sliceOp("\"slot\":\"1\",\"action\":\"clear\""),
                 Outcome::commit, {}, [](Document& d) { d.cursor.sample = 1; },
                 [](const Document& d, const std::string&) { EXPECT_EQ(d.song.slices[0].startCount, 0); }});

    // --- equal ---
    v.push_back({"equal 3", sliceOp("\"slot\":1,\"action\":\"equal\",\"count\":3"), Outcome::commit, {}, {},
                 expectMarkers({0, 333, 666})});
    v.push_back({"equal 0 acts as 1", sliceOp("\"slot\":1,\"action\":\"equal\",\"count\":0"), Outcome::commit, {}, {},
                 expectMarkers({0})});
    v.push_back({"equal 100 gives 64", sliceOp("\"slot\":1,\"action\":\"equal\",\"count\":100"), Outcome::commit, {},
                 {}, [](const Document& d, const std::string&) {
                     const std::vector<int32_t> m = markersOf(d, 0);
                     ASSERT_EQ(m.size(), 64u);
                     for (int k = 0; k < 64; ++k)
                         EXPECT_EQ(m[k], k * 1000 / 64);
                     EXPECT_EQ(d.song.slices[0].startCount, 64);
                 }});
    v.push_back({"equal default 8 on the longest sample", sliceOp("\"slot\":1,\"action\":\"equal\""), Outcome::commit,
                 {}, [](Document& d) { setSample(d, 0, vx27test::noiseBytes(2, kMaxSampleBytes)); },
                 expectMarkers({0, 16383, 32767, 49151, 65535, 81918, 98302, 114686})});
    err("equal on 3 bytes", sliceOp("\"slot\":1,\"action\":\"equal\""), "sample too short to slice",
        [](Document& d) { d.song.headers[0].length = 3; });

    // --- add ---
    v.push_back({"add at L - 2", sliceOp("\"slot\":1,\"action\":\"add\",\"at\":998"), Outcome::commit, {}, {},
                 expectMarkers({0, 400, 700, 998})});
    err("add at L - 1", sliceOp("\"slot\":1,\"action\":\"add\",\"at\":999"), "marker outside the sample");
    err("add without at", sliceOp("\"slot\":1,\"action\":\"add\""), "marker outside the sample");
    err("add a 65th marker", sliceOp("\"slot\":1,\"action\":\"add\",\"at\":5"), "64 slices at most",
        [](Document& d) {
            std::vector<int32_t> m;
            for (int k = 0; k < 64; ++k)
                m.push_back(k * 15);
            setMarkers(d, 0, m);
        });
    v.push_back({"add an existing marker changes nothing", sliceOp("\"slot\":1,\"action\":\"add\",\"at\":400"),
                 Outcome::quiet});

    // --- delete, move, nudge: every marker behind the start ---
    const auto twoBehind256 = [](Document& d) { setMarkers(d, 0, {0, 300, 400, 700}, true); };
    v.push_back({"delete both markers of a start", sliceOp("\"slot\":1,\"action\":\"delete\",\"index\":1"),
                 Outcome::commit, {}, twoBehind256, [](const Document& d, const std::string&) {
                     EXPECT_EQ(markersOf(d, 0), (std::vector<int32_t>{0, 700}));
                     EXPECT_EQ(startsOf(d, 0), (std::vector<int32_t>{0, 512}));
                 }});
    v.push_back({"move both markers of a start", sliceOp("\"slot\":1,\"action\":\"move\",\"index\":1,\"to\":900"),
                 Outcome::commit, {}, twoBehind256, expectMarkers({0, 700, 900})});
    v.push_back({"nudge by a large negative amount", sliceOp("\"slot\":1,\"action\":\"nudge\",\"index\":1,\"by\":-1000000"),
                 Outcome::commit, {}, twoBehind256, expectMarkers({0, 700})});
    v.push_back({"nudge past the end", sliceOp("\"slot\":1,\"action\":\"nudge\",\"index\":2,\"by\":2147483647"),
                 Outcome::commit, {}, {}, expectMarkers({0, 400, 998})});
    err("delete without index", sliceOp("\"slot\":1,\"action\":\"delete\""), "no such slice");
    err("delete past the starts", sliceOp("\"slot\":1,\"action\":\"delete\",\"index\":3"), "no such slice");
    err("move of no slice", sliceOp("\"slot\":1,\"action\":\"move\",\"index\":-1,\"to\":-1"), "no such slice");
    err("move to L - 1", sliceOp("\"slot\":1,\"action\":\"move\",\"index\":1,\"to\":999"), "marker outside the sample");
    err("nudge of no slice", sliceOp("\"slot\":1,\"action\":\"nudge\",\"index\":9,\"by\":1"), "no such slice");

    // --- clear, gate, keys ---
    v.push_back({"clear releases the keys", sliceOp("\"slot\":1,\"action\":\"clear\""), Outcome::commit, {},
                 [](Document& d) { d.song.sliceKeys = 0; }, [](const Document& d, const std::string&) {
                     EXPECT_EQ(d.song.slices[0].markerCount, 0);
                     EXPECT_EQ(d.song.sliceKeys, -1);
                 }});
    v.push_back({"clear keeps another slot's keys", sliceOp("\"slot\":1,\"action\":\"clear\""), Outcome::commit, {},
                 [](Document& d) { d.song.sliceKeys = 4; },
                 [](const Document& d, const std::string&) { EXPECT_EQ(d.song.sliceKeys, 4); }});
    v.push_back({"gate off", sliceOp("\"slot\":1,\"action\":\"gate\",\"on\":false"), Outcome::commit, {}, {},
                 [](const Document& d, const std::string&) { EXPECT_EQ(d.song.slices[0].gate, 0); }});
    v.push_back({"gate repeated", sliceOp("\"slot\":1,\"action\":\"gate\",\"on\":true"), Outcome::quiet});
    v.push_back({"gate with a number means on", sliceOp("\"slot\":1,\"action\":\"gate\",\"on\":0"), Outcome::quiet});
    v.push_back({"keys on", sliceOp("\"slot\":1,\"action\":\"keys\""), Outcome::commit, {}, {},
                 [](const Document& d, const std::string&) { EXPECT_EQ(d.song.sliceKeys, 0); }});
    v.push_back({"keys off", sliceOp("\"slot\":1,\"action\":\"keys\",\"on\":false"), Outcome::commit, {},
                 [](Document& d) { d.song.sliceKeys = 0; },
                 [](const Document& d, const std::string&) { EXPECT_EQ(d.song.sliceKeys, -1); }});
    v.push_back({"keys off elsewhere", sliceOp("\"slot\":1,\"action\":\"keys\",\"on\":false"), Outcome::quiet, {},
                 [](Document& d) { d.song.sliceKeys = 6; }});
    v.push_back({"keys on again", sliceOp("\"slot\":1,\"action\":\"keys\",\"on\":true"), Outcome::quiet, {},
                 [](Document& d) { d.song.sliceKeys = 0; }});
    err("keys without starts", sliceOp("\"slot\":2,\"action\":\"keys\""), "no slices to map");

    // --- snap ---
    v.push_back({"snap to the grid", sliceOp("\"slot\":1,\"action\":\"snap\",\"grid\":true"), Outcome::commit, {}, {},
                 [](const Document& d, const std::string&) {
                     EXPECT_EQ(d.song.slices[0].grid, 1);
                     EXPECT_EQ(d.song.slices[0].zero, 0);
                     EXPECT_EQ(startsOf(d, 0), (std::vector<int32_t>{0, 256, 512}));
                     EXPECT_EQ(markersOf(d, 0), (std::vector<int32_t>{0, 400, 700}));
                 }});
    v.push_back({"snap keys of the wrong kind switch off", sliceOp("\"slot\":1,\"action\":\"snap\",\"grid\":1,\"zero\":\"yes\""),
                 Outcome::commit, {}, [](Document& d) { setMarkers(d, 0, {0, 400, 700}, true, true); },
                 [](const Document& d, const std::string&) {
                     EXPECT_EQ(d.song.slices[0].grid, 0);
                     EXPECT_EQ(d.song.slices[0].zero, 0);
                 }});
    v.push_back({"snap without keys", sliceOp("\"slot\":1,\"action\":\"snap\""), Outcome::quiet});

    // --- note ---
    v.push_back({"note C-2", sliceOp("\"slot\":1,\"action\":\"note\",\"note\":\"C-2\""), Outcome::commit, {}, {},
                 [](const Document& d, const std::string&) { EXPECT_EQ(d.song.slices[0].period, 428); }});
    v.push_back({"period 300", sliceOp("\"slot\":1,\"action\":\"note\",\"period\":300"), Outcome::commit, {}, {},
                 [](const Document& d, const std::string&) { EXPECT_EQ(d.song.slices[0].period, 300); }});
    err("note ---", sliceOp("\"slot\":1,\"action\":\"note\",\"note\":\"---\""), "bad note");
    err("note that is not a string", sliceOp("\"slot\":1,\"action\":\"note\",\"note\":5,\"period\":300"), "bad note");
    err("note C-4", sliceOp("\"slot\":1,\"action\":\"note\",\"note\":\"C-4\""), "bad note");
    err("period 112", sliceOp("\"slot\":1,\"action\":\"note\",\"period\":112"), "bad note");
    err("period 857", sliceOp("\"slot\":1,\"action\":\"note\",\"period\":857"), "bad note");
    err("no note, no period", sliceOp("\"slot\":1,\"action\":\"note\""), "bad note");

    // --- auto ---
    err("auto on 63 bytes", sliceOp("\"slot\":1,\"action\":\"auto\""), "sample too short to slice",
        [](Document& d) { d.song.headers[0].length = 63; });
    v.push_back({"auto on the hit train", sliceOp("\"slot\":1,\"action\":\"auto\",\"sens\":3"), Outcome::commit, {},
                 [](Document& d) {
                     setSample(d, 0, vx27test::eightHitTrain());
                     d.song.slices[0] = SliceSet{};
                 },
                 [](const Document& d, const std::string&) {
                     EXPECT_EQ(startsOf(d, 0), (std::vector<int32_t>{0, 1536, 5632, 9728, 13824, 18176}));
                     EXPECT_EQ(markersOf(d, 0), (std::vector<int32_t>{0, 1644, 5788, 9932, 14075, 18219}));
                 }});
    v.push_back({"auto on silence leaves one marker", sliceOp("\"slot\":1,\"action\":\"auto\""), Outcome::commit, {},
                 [](Document& d) { setSample(d, 0, std::vector<int8_t>(5000, 0)); }, expectMarkers({0})});

    for (const Case& c : v)
        runCase(c);
}

TEST(SliceOps, AutoReusesTheCachedAnalysis)
{
    auto doc = std::make_unique<Document>();
    setSample(*doc, 0, vx27test::eightHitTrain());
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"auto\",\"sens\":1")), "");
    const OnsetAnalysis* first = doc->onsetAnalysis.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(doc->song.slices[0].startCount, 5);
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"auto\",\"sens\":5")), "");
    EXPECT_EQ(doc->onsetAnalysis.get(), first);
    EXPECT_EQ(doc->song.slices[0].markerCount, 9);
    // A new period is a new analysis rate.
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"note\",\"note\":\"C-2\"")), "");
    const std::shared_ptr<OnsetAnalysis> held = doc->onsetAnalysis;
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"auto\",\"sens\":5")), "");
    EXPECT_NE(doc->onsetAnalysis.get(), held.get());
    EXPECT_EQ(doc->onsetRate, 3546895.0 / 428);
}

// --- alignment ---

struct AlignCase
{
    const char* label;
    std::vector<int8_t> bytes;
    std::vector<int32_t> markers;
    int32_t loopStart;
    int32_t loopLength;
    std::string reply;
    int32_t newLoopStart;
    int32_t newLoopLength;
    std::vector<int32_t> newStarts;
};

TEST(SliceOps, AlignInsertsSilenceBeforeSlices)
{
    const std::vector<int8_t> noise1000 = vx27test::noiseBytes(5, 1000);
    const std::vector<int8_t> noise70000 = vx27test::noiseBytes(6, 70000);
    const AlignCase cases[] = {
        {"0 and 300", noise1000, {0, 300}, 400, 600, "{\"op\":\"align\",\"added\":212,\"length\":1212,\"beyond\":[]}",
         612, 600, {0, 512}},
        {"100 and 300", noise1000, {100, 300}, 50, 100,
         "{\"op\":\"align\",\"added\":212,\"length\":1212,\"beyond\":[]}", 50, 256, {256, 512}},
        {"0 and 66,000", noise70000, {0, 66000}, 0, 2,
         "{\"op\":\"align\",\"added\":48,\"length\":70048,\"beyond\":[1]}", 0, 2, {0, 66048}},
        {"odd marker", noise1000, {0, 301}, 0, 1000,
         "{\"op\":\"align\",\"added\":212,\"length\":1212,\"beyond\":[]}", 0, 1212, {0, 512}},
    };
    for (const AlignCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto doc = std::make_unique<Document>();
        setSample(*doc, 0, c.bytes);
        doc->song.headers[0].loopStart = c.loopStart;
        doc->song.headers[0].loopLength = c.loopLength;
        setMarkers(*doc, 0, c.markers);
        doc->song.slices[0].period = 300;
        doc->song.slices[0].gate = 0;
        const Song before = doc->song;
        std::string delta;
        ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"align\""), &delta), "");
        EXPECT_EQ(infoOf(delta), c.reply);
        const SampleHeader& h = doc->song.headers[0];
        EXPECT_EQ(h.loopStart, c.newLoopStart);
        EXPECT_EQ(h.loopLength, c.newLoopLength);
        EXPECT_EQ(h.name, "BEAT");
        const SliceSet& s = doc->song.slices[0];
        EXPECT_EQ(s.grid, 1);
        EXPECT_EQ(s.period, 300);
        EXPECT_EQ(s.gate, 0);
        EXPECT_EQ(startsOf(*doc, 0), c.newStarts);
        EXPECT_EQ(markersOf(*doc, 0), c.newStarts);
        // Each slice's bytes follow its new start unchanged, except the faded tail before a gap.
        const int8_t* out = highOf(*doc, 0);
        const int32_t lastFrom = c.markers.back() & ~1;
        const int32_t lastTo = c.newStarts.back();
        for (int32_t n = lastFrom; n < static_cast<int32_t>(c.bytes.size()); ++n)
            ASSERT_EQ(out[lastTo + n - lastFrom], c.bytes[n]) << n;
        EXPECT_EQ(out[lastTo - 1], 0);
        // One undo step restores the sample, the header and the slices together.
        EXPECT_EQ(doc->undoHistory.size(), 1u);
        doc->undo(nullptr);
        EXPECT_TRUE(doc->song == before);
    }
}

TEST(SliceOps, AlignFadeAndTheFourteenBitPlane)
{
    auto doc = std::make_unique<Document>();
    std::vector<int8_t> high(1000, 10);
    setSample(*doc, 0, high);
    for (int n = 0; n < 1000; ++n)
        lowOf(*doc, 0)[n] = static_cast<uint8_t>(int8_t{-20}); // value 10 x 64 - 20 = 620
    setMarkers(*doc, 0, {0, 300});
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"align\"")), "");
    const int8_t* h = highOf(*doc, 0);
    const uint8_t* l = lowOf(*doc, 0);
    EXPECT_EQ(h[267], 10);
    EXPECT_EQ(static_cast<int8_t>(l[267]), -20);
    for (int j = 0; j < 32; ++j)
    {
        const double g = (32.0 - j - 1) / 32.0;
        const long expectedHigh = std::lround(10 * g);
        const long expectedLow = std::clamp<long>(std::lround(620 * g) - expectedHigh * 64, -128, 127);
        EXPECT_EQ(h[268 + j], expectedHigh) << j;
        EXPECT_EQ(static_cast<int8_t>(l[268 + j]), expectedLow) << j;
        // The faded value never grows: a low byte read unsigned would add up to 255 / 64.
        EXPECT_LE(h[268 + j] * 64 + static_cast<int8_t>(l[268 + j]), 620);
    }
    for (int n = 300; n < 512; ++n)
    {
        ASSERT_EQ(h[n], 0) << n;
        ASSERT_EQ(l[n], 0) << n;
    }
    EXPECT_EQ(h[512], 10);
    EXPECT_EQ(static_cast<int8_t>(l[512]), -20);
    EXPECT_TRUE(doc->song.is14Bit(0));
}

TEST(SliceOps, AlignRefusalsAndRepeats)
{
    auto doc = std::make_unique<Document>();
    setSample(*doc, 0, vx27test::noiseBytes(8, 131000));
    setMarkers(*doc, 0, {});
    const auto expectUnchanged = [&](const std::string& text, const std::string& message) {
        const Song before = doc->song;
        const uint64_t revision = doc->revision;
        const std::size_t steps = doc->undoHistory.size();
        std::string delta = "stale";
        EXPECT_EQ(doc->applySongEdit(text, &delta), message);
        EXPECT_TRUE(doc->song == before);
        EXPECT_EQ(doc->revision, revision);
        EXPECT_EQ(doc->undoHistory.size(), steps);
        EXPECT_EQ(delta, "");
    };
    expectUnchanged(sliceOp("\"slot\":1,\"action\":\"align\""), "no slices");
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"equal\",\"count\":64")), "");
    expectUnchanged(sliceOp("\"slot\":1,\"action\":\"align\""),
                    "no room to align: the sample would be 131072 bytes (131070 at most)");

    // A second alignment in a row changes nothing: the reply alone, no undo step.
    doc->song.headers[0].loopStart = 1000;
    doc->song.headers[0].loopLength = 30000;
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"equal\",\"count\":16")), "");
    std::string delta;
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"align\""), &delta), "");
    const std::string first = infoOf(delta);
    EXPECT_NE(first.find("\"op\":\"align\""), std::string::npos);
    const Song aligned = doc->song;
    const std::size_t steps = doc->undoHistory.size();
    const uint64_t revision = doc->revision;
    ASSERT_EQ(doc->applySongEdit(sliceOp("\"slot\":1,\"action\":\"align\""), &delta), "");
    EXPECT_TRUE(doc->song == aligned);
    EXPECT_EQ(doc->undoHistory.size(), steps);
    EXPECT_EQ(doc->revision, revision + 1);
    EXPECT_NE(infoOf(delta).find("\"added\":0,"), std::string::npos) << delta;
}

// --- slice triggers ---

struct WriteCase
{
    const char* label;
    std::function<void(Document&)> setup;
    std::string op;
    std::string reply;
    std::function<void(const Document&)> check = {};
};

TEST(SliceOps, SliceWrite)
{
    const auto cellAt = [](const Document& d, int pattern, int row) { return *d.song.cellAt(pattern, row, 1); };
    const auto bigSample = [](Document& d) {
        setSample(d, 0, vx27test::noiseBytes(11, kMaxSampleBytes), "LOOP");
        setMarkers(d, 0, {0, 65280, 70000});
    };
    const WriteCase cases[] = {
        {"early, exact and dropped slices",
         [](Document& d) {
             setSample(d, 0, vx27test::noiseBytes(10, 2048));
             setMarkers(d, 0, {0, 100, 300, 512, 1000, 1030});
             for (int r = 0; r < 64; ++r)
                 d.song.cellAt(2, r, 1)->period = 500; // cleared over the span
         },
         "\"slot\":1,\"pattern\":2,\"track\":1,\"row\":0,\"rows\":16",
         "{\"op\":\"sliceWrite\",\"rows\":16,\"written\":5,\"dropped\":[5],\"beyond\":[],\"early\":[1,2,4],"
         "\"split\":[],\"unreachable\":[]}",
         [&](const Document& d) {
             const int rows[] = {0, 1, 2, 4, 8};
             const int params[] = {0, 0, 1, 2, 3};
             for (int i = 0; i < 5; ++i)
             {
                 const Cell c = cellAt(d, 2, rows[i]);
                 EXPECT_EQ(c.period, 214) << rows[i];
                 EXPECT_EQ(c.sample, 1) << rows[i];
                 EXPECT_EQ(c.effect, params[i] != 0 ? 9 : 0) << rows[i];
                 EXPECT_EQ(c.param, params[i]) << rows[i];
             }
             EXPECT_EQ(cellAt(d, 2, 3), Cell{});
             EXPECT_EQ(cellAt(d, 2, 15).period, 0);
             EXPECT_EQ(cellAt(d, 2, 16).period, 500);
         }},
        {"a slice beyond 9FF goes to a free slot", bigSample, "\"slot\":1,\"pattern\":0,\"track\":1,\"row\":0,\"rows\":16",
         "{\"op\":\"sliceWrite\",\"rows\":16,\"written\":3,\"dropped\":[],\"beyond\":[],\"early\":[],"
         "\"split\":[[2,2]],\"unreachable\":[]}",
         [&](const Document& d) {
             EXPECT_EQ(cellAt(d, 0, 8).effect, 9);
             EXPECT_EQ(cellAt(d, 0, 8).param, 0xFF);
             EXPECT_EQ(cellAt(d, 0, 9).sample, 2);
             EXPECT_EQ(cellAt(d, 0, 9).effect, 0);
             EXPECT_EQ(d.song.headers[1].length, 61070);
             EXPECT_EQ(d.song.headers[1].name, "LOOP.03");
             // No loop: the first two bytes are silent, the rest is the slice.
             EXPECT_EQ(d.song.highPlane[kSlotBytes], 0);
             EXPECT_EQ(d.song.highPlane[kSlotBytes + 1], 0);
             EXPECT_TRUE(std::equal(d.song.highPlane.begin() + kSlotBytes + 2, d.song.highPlane.begin() + kSlotBytes + 61070,
                                    d.song.highPlane.begin() + 70002));
             EXPECT_EQ(d.song.slices[0].startCount, 3); // the source keeps its slices
         }},
        {"no free slot", [&](Document& d) {
             bigSample(d);
             for (int s = 1; s < kSlotCount; ++s)
                 d.song.headers[s].length = 2;
         },
         "\"slot\":1,\"pattern\":0,\"track\":1,\"row\":0,\"rows\":16",
         "{\"op\":\"sliceWrite\",\"rows\":16,\"written\":2,\"dropped\":[],\"beyond\":[],\"early\":[],"
         "\"split\":[],\"unreachable\":[2]}",
         [&](const Document& d) { EXPECT_EQ(cellAt(d, 0, 9), Cell{}); }},
        {"an identical sample already in the song is used", [&](Document& d) {
             bigSample(d);
             // As an earlier split stored it: the slice with its first two bytes silent.
             std::copy(d.song.highPlane.begin() + 70002, d.song.highPlane.begin() + kMaxSampleBytes,
                       d.song.highPlane.begin() + 9 * kSlotBytes + 2);
             d.song.headers[9].length = 61070;
         },
         "\"slot\":1,\"pattern\":0,\"track\":1,\"row\":0,\"rows\":16",
         "{\"op\":\"sliceWrite\",\"rows\":16,\"written\":3,\"dropped\":[],\"beyond\":[],\"early\":[],"
         "\"split\":[[2,10]],\"unreachable\":[]}",
         [&](const Document& d) { EXPECT_EQ(d.song.headers[1].length, 0); }},
        {"rows past the pattern's end", [](Document& d) {
             setSample(d, 0, vx27test::noiseBytes(12, 4000));
             setMarkers(d, 0, {0, 1000, 2000, 3000});
         },
         "\"slot\":1,\"pattern\":0,\"track\":1,\"row\":60,\"rows\":16",
         "{\"op\":\"sliceWrite\",\"rows\":16,\"written\":1,\"dropped\":[],\"beyond\":[1,2,3],\"early\":[],"
         "\"split\":[],\"unreachable\":[]}"},
    };
    for (const WriteCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto doc = std::make_unique<Document>();
        c.setup(*doc);
        const Song before = doc->song;
        std::string delta;
        ASSERT_EQ(doc->applySongEdit(op("sliceWrite", c.op), &delta), "");
        EXPECT_EQ(infoOf(delta), c.reply);
        if (c.check)
            c.check(*doc);
        EXPECT_EQ(doc->undoHistory.size(), 1u);
        doc->undo(nullptr);
        EXPECT_TRUE(doc->song == before);
    }
}

TEST(SliceOps, SliceWriteSpanFromTempo)
{
    struct Case
    {
        const char* keys;
        int rows;
    };
    const Case cases[] = {
        {"", 16},                       // 125 bpm, 4 lines a beat: 2.0 s is 4 beats
        {"\"bpm\":60", 8},
        {"\"lpb\":8", 32},
        {"\"bpm\":1000", 64},           // 999 bpm: 33 beats, held to 64 rows
        {"\"bpm\":\"90\"", 16},         // not a number: 125
        {"\"bpm\":1", 4},               // at least 20 bpm: 0.67 beats, at least one beat
        {"\"lpb\":0", 4},
        {"\"rows\":\"x\"", 1},          // present: int "rows" of a string is 0, held to 1
        {"\"rows\":200,\"bpm\":60", 64},
    };
    auto doc = std::make_unique<Document>();
    setSample(*doc, 0, vx27test::noiseBytes(13, 33149));
    setMarkers(*doc, 0, {0});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.keys);
        std::string keys = "\"slot\":1,\"pattern\":0,\"row\":0,\"track\":0";
        if (*c.keys != '\0')
            keys += std::string(",") + c.keys;
        std::string delta;
        ASSERT_EQ(doc->applySongEdit(op("sliceWrite", keys), &delta), "");
        EXPECT_NE(infoOf(delta).find("\"rows\":" + std::to_string(c.rows) + ","), std::string::npos) << delta;
    }
}

// A slice stored as a sample of its own has no loop, so it starts with two zero bytes in both
// planes, as every sample without a loop does; the rest is the slice as it stands. The source
// keeps its bytes, and undo empties the new slots again.
TEST(SliceOps, SlicesBecomeSamplesThatStartSilent)
{
    struct Stored
    {
        int slot;    // index of the new sample
        int from;    // where its slice starts in the source
        int32_t length;
    };
    struct Row
    {
        const char* label;
        bool fourteenBit;
        int sampleBytes;
        std::vector<int32_t> markers;
        std::string op;
        std::vector<Stored> stored;
    };
    const Row rows[] = {
        {"sliceToSamples", false, 4000, {0, 1000, 2500}, op("sliceToSamples", "\"slot\":1"),
         {{1, 0, 1000}, {2, 1000, 1500}, {3, 2500, 1500}}},
        {"sliceToSamples, 14-bit", true, 4000, {0, 1000, 2500}, op("sliceToSamples", "\"slot\":1"),
         {{1, 0, 1000}, {2, 1000, 1500}, {3, 2500, 1500}}},
        {"sliceWrite's split slice, 14-bit", true, kMaxSampleBytes, {0, 65280, 70000},
         op("sliceWrite", "\"slot\":1,\"pattern\":0,\"track\":1,\"row\":0,\"rows\":16"), {{1, 70000, 61070}}},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.label);
        auto doc = std::make_unique<Document>();
        setSample(*doc, 0, vx27test::noiseBytes(21, r.sampleBytes));
        for (int n = 0; r.fourteenBit && n < r.sampleBytes; ++n)
            lowOf(*doc, 0)[n] = static_cast<uint8_t>(n % 63 + 1);
        for (int32_t m : r.markers)
        {
            highOf(*doc, 0)[m] = -2;
            highOf(*doc, 0)[m + 1] = -2;
        }
        setMarkers(*doc, 0, r.markers);
        const Song before = doc->song;

        ASSERT_EQ(doc->applySongEdit(r.op), "");
        for (const Stored& st : r.stored)
        {
            SCOPED_TRACE(st.slot);
            const SampleHeader& h = doc->song.headers[st.slot];
            ASSERT_EQ(h.length, st.length);
            EXPECT_EQ(h.loopStart, 0);
            EXPECT_EQ(h.loopLength, 2);
            EXPECT_EQ(highOf(*doc, st.slot)[0], 0);
            EXPECT_EQ(highOf(*doc, st.slot)[1], 0);
            EXPECT_EQ(lowOf(*doc, st.slot)[0], 0);
            EXPECT_EQ(lowOf(*doc, st.slot)[1], 0);
            EXPECT_TRUE(std::equal(highOf(*doc, st.slot) + 2, highOf(*doc, st.slot) + st.length,
                                   highOf(*doc, 0) + st.from + 2));
            EXPECT_TRUE(std::equal(lowOf(*doc, st.slot) + 2, lowOf(*doc, st.slot) + st.length,
                                   lowOf(*doc, 0) + st.from + 2));
            EXPECT_EQ(doc->song.is14Bit(st.slot), r.fourteenBit);
        }
        EXPECT_TRUE(std::equal(doc->song.highPlane.begin(), doc->song.highPlane.begin() + kSlotBytes,
                               before.highPlane.begin()));
        EXPECT_TRUE(std::equal(doc->song.lowPlane.begin(), doc->song.lowPlane.begin() + kSlotBytes,
                               before.lowPlane.begin()));
        ASSERT_EQ(doc->undoHistory.size(), 1u);
        doc->undo(nullptr);
        EXPECT_TRUE(doc->song == before);
    }
}

TEST(SliceOps, SliceWriteAndSliceToSamplesRefusals)
{
    std::vector<Case> v;
    const auto err = [&](const char* label, std::string text, std::string message,
                         std::function<void(Document&)> setup = {}) {
        v.push_back({label, std::move(text), Outcome::error, std::move(message), std::move(setup)});
    };
    err("sliceWrite slot 0", op("sliceWrite", "\"slot\":0"), "bad slot");
    err("sliceWrite without slices", op("sliceWrite", "\"slot\":2"), "no slices");
    err("sliceWrite pattern 100", op("sliceWrite", "\"slot\":1,\"pattern\":100"), "bad cell address");
    err("sliceWrite row 64", op("sliceWrite", "\"slot\":1,\"row\":64"), "bad cell address");
    err("sliceWrite row -1", op("sliceWrite", "\"slot\":1,\"row\":-1"), "bad cell address");
    err("sliceWrite track 4", op("sliceWrite", "\"slot\":1,\"track\":4"), "bad cell address");
    err("sliceWrite of a 1-byte sample", op("sliceWrite", "\"slot\":1"), "empty sample",
        [](Document& d) { d.song.headers[0].length = 1; });
    err("sliceToSamples slot 32", op("sliceToSamples", "\"slot\":32"), "bad slot");
    err("sliceToSamples of one slice", op("sliceToSamples", "\"slot\":1"), "needs at least two slices",
        [](Document& d) { setMarkers(d, 0, {0}); });
    err("sliceToSamples with too few free slots", op("sliceToSamples", "\"slot\":1"),
        "needs 5 free sample slots (4 free)", [](Document& d) {
            setMarkers(d, 0, {0, 100, 200, 300, 400});
            for (int s = 1; s < kSlotCount - 4; ++s)
                d.song.headers[s].length = 10;
        });
    v.push_back({"sliceToSamples", op("sliceToSamples", "\"slot\":3"), Outcome::commit, {},
                 [](Document& d) {
                     setSample(d, 2, vx27test::noiseBytes(14, 1001), "");
                     for (int n = 0; n < 1001; ++n)
                         d.song.lowPlane[2 * kSlotBytes + n] = static_cast<uint8_t>(n & 63);
                     setMarkers(d, 2, {0, 333, 777});
                     d.song.headers[1].length = 10;
                 },
                 [](const Document& d, const std::string& delta) {
                     EXPECT_EQ(infoOf(delta), "{\"op\":\"sliceToSamples\",\"slots\":[4,5,6]}");
                     EXPECT_EQ(d.song.headers[3].name, "slice.01");
                     EXPECT_EQ(d.song.headers[3].length, 334); // 333 bytes and one of padding
                     EXPECT_EQ(d.song.headers[5].name, "slice.03");
                     EXPECT_EQ(d.song.headers[5].length, 224);
                     EXPECT_TRUE(d.song.is14Bit(5));
                     EXPECT_EQ(d.song.slices[3], SliceSet{});
                     EXPECT_EQ(d.song.slices[2].startCount, 3);
                 }});
    for (const Case& c : v)
        runCase(c);
}

} // namespace
