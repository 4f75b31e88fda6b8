// Seeded runs of well-formed song-edit ops of every kind that writes the song (cells, blocks
// through the clipboard, orders, sample headers and edits, slices, slice triggers, slices to
// samples, synth instruments, undo and redo) under an undo budget so small that the oldest steps
// are dropped all the time. After every undo and redo the song must be exactly the one that
// step left; the engine's copy fed from the posted messages must match the document; and the
// song must come back unchanged from its song image.

#include "dispatcher_fixture.h"
#include "document_mirror.h"

#include "document/Document.h"
#include "formats/Resampler.h"
#include "formats/SongImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vx27;
using vx27test::opType;

// An FNV-style hash over everything a song keeps. Sample planes are hashed over each slot's length and
// a stretch after it (which must stay silent), not the whole 8 MiB.
struct SongHash
{
    uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, std::size_t n)
    {
        // Eight bytes a step, so hashing every op's song stays cheap.
        const auto* b = static_cast<const uint8_t*>(p);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
        {
            uint64_t w;
            std::memcpy(&w, b + i, 8);
            h = (h ^ w) * 1099511628211ull;
            h ^= h >> 29;
        }
        for (; i < n; ++i)
            h = (h ^ b[i]) * 1099511628211ull;
    }
    template <typename T>
    void value(const T& v) { bytes(&v, sizeof v); }
    void text(const std::string& s) { value(s.size()); bytes(s.data(), s.size()); }
};

uint64_t hashSong(const Song& s)
{
    SongHash x;
    x.text(s.name);
    for (const SampleHeader& h : s.headers)
    {
        x.text(h.name);
        x.value(h.length);
        x.value(h.loopStart);
        x.value(h.loopLength);
        x.value(h.finetune);
        x.value(h.volume);
    }
    for (const SynthIns& in : s.synths)
        x.value(in);
    for (const SliceSet& set : s.slices)
    {
        x.value(set.markerCount);
        x.value(set.markers);
        x.value(set.startCount);
        x.value(set.starts);
        x.value(set.grid);
        x.value(set.zero);
        x.value(set.period);
        x.value(set.gate);
    }
    x.value(s.sliceKeys);
    x.value(s.songLength);
    x.value(s.orders);
    x.value(s.patternCount);
    x.bytes(s.cells.data(), s.cells.size() * sizeof(Cell));
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        const std::size_t base = static_cast<std::size_t>(slot) * kSlotBytes;
        const std::size_t n = std::min<std::size_t>(std::clamp(s.headers[slot].length, 0, kSlotBytes) + 64, kSlotBytes);
        x.bytes(s.highPlane.data() + base, n);
        x.bytes(s.lowPlane.data() + base, n);
    }
    return x.h;
}

struct Ops
{
    std::mt19937 rng;
    explicit Ops(uint32_t seed) : rng(seed) {}
    int range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    bool chance(int percent) { return range(0, 99) < percent; }
    std::string n(int low, int high) { return std::to_string(range(low, high)); }
    std::string slot() { return "\"slot\":" + n(1, 7); }

    std::string next()
    {
        static const char* const notes[] = {"C-1", "D#2", "G-2", "B-3", "---"};
        static const char* const edits[] = {"crop", "cut", "reverse", "fadeIn", "fadeOut", "silence"};
        const int pick = range(0, 99);
        if (pick < 14)
            return opType("cell", "\"pattern\":" + n(0, chance(10) ? 99 : 3) + ",\"row\":" + n(0, 63) + ",\"track\":"
                                      + n(0, 3) + ",\"note\":\"" + notes[range(0, 4)] + "\",\"sample\":" + n(0, 31)
                                      + ",\"cmd\":" + n(0, 15) + ",\"param\":" + n(0, 255));
        if (pick < 18)
            return opType(chance(50) ? "copy" : "cut", "\"pattern\":" + n(0, 3) + ",\"row0\":" + n(0, 63) + ",\"row1\":"
                                                           + n(0, 63) + ",\"track0\":" + n(0, 3) + ",\"track1\":" + n(0, 3));
        if (pick < 21)
            return opType("paste", "\"pattern\":" + n(0, 3) + ",\"row\":" + n(0, 63) + ",\"track\":" + n(0, 3)
                                       + (chance(30) ? ",\"mix\":true" : ""));
        if (pick < 25)
            return opType("order", "\"pos\":" + n(0, 127) + ",\"pattern\":" + n(0, chance(20) ? 99 : 5));
        if (pick < 27)
            return opType("songLength", "\"length\":" + n(1, 128));
        if (pick < 29)
            return opType(chance(50) ? "insertOrder" : "deleteOrder", "\"pos\":" + n(0, 10));
        if (pick < 33)
            return opType("sampleHeader", slot() + ",\"volume\":" + n(0, 64) + ",\"finetune\":" + n(0, 15)
                                              + (chance(50) ? ",\"loopStart\":" + n(0, 200) + ",\"loopLength\":" + n(0, 400)
                                                            : std::string()));
        if (pick < 35)
            return opType("clearSample", slot());
        if (pick < 37)
            return opType("songName", "\"name\":\"take " + n(0, 99) + "\"");
        if (pick < 45)
            return opType("sampleEdit", slot() + ",\"action\":\"" + edits[range(0, 5)] + "\",\"from\":" + n(0, 700)
                                            + ",\"to\":" + n(0, 1200));
        if (pick < 57)
        {
            static const char* const actions[] = {"equal", "add", "delete", "move", "nudge", "clear",
                                                  "snap",  "note", "keys",  "gate", "align"};
            const std::string action = actions[range(0, 10)];
            std::string keys = slot() + ",\"action\":\"" + action + "\"";
            if (action == "equal") keys += ",\"count\":" + n(1, 64);
            if (action == "add") keys += ",\"at\":" + n(0, 900);
            if (action == "delete" || action == "move" || action == "nudge") keys += ",\"index\":" + n(0, 5);
            if (action == "move") keys += ",\"to\":" + n(0, 900);
            if (action == "nudge") keys += ",\"by\":" + n(-300, 300);
            if (action == "snap") keys += std::string(",\"grid\":") + (chance(50) ? "true" : "false") + ",\"zero\":" + (chance(50) ? "true" : "false");
            if (action == "note") keys += ",\"period\":" + n(113, 856);
            if (action == "keys" || action == "gate") keys += std::string(",\"on\":") + (chance(70) ? "true" : "false");
            return opType("slice", keys);
        }
        if (pick < 61)
            return opType("sliceWrite", slot() + ",\"pattern\":" + n(0, 3) + ",\"row\":" + n(0, 63) + ",\"track\":" + n(0, 3)
                                            + ",\"rows\":" + n(1, 64));
        if (pick < 63)
            return opType("sliceToSamples", slot());
        if (pick < 66)
        {
            // Rarely new: a synth slot refuses the sample and slice ops.
            const int which = range(0, 4);
            if (which == 0) return opType("synth", slot() + ",\"action\":\"new\"");
            if (which == 1) return opType("synth", slot() + ",\"action\":\"preset\",\"preset\":" + n(0, 39));
            return opType("synth", slot() + ",\"action\":\"render\"");
        }
        if (pick < 70)
            return "import";
        if (pick < 85)
            return opType("undo");
        return opType("redo");
    }
};

void expectImageKeepsTheSong(const Song& song, const char* where)
{
    const std::vector<uint8_t> image = song.writeImage();
    auto back = std::make_unique<Song>();
    ASSERT_EQ(loadSongImage(image.data(), image.size(), *back), "") << where;
    back->moduleId = song.moduleId; // the image carries the ID ProTracker would write
    ASSERT_TRUE(*back == song) << where;
}

void runSeed(uint32_t seed, int opCount)
{
    SCOPED_TRACE(seed);
    auto rings = std::make_unique<EngineRings>();
    auto doc = std::make_unique<Document>();
    doc->messageRing = &rings->messages;
    doc->returnRing = &rings->returns;
    doc->eventRing = &rings->events;
    auto clipboard = std::make_shared<std::string>();
    doc->writeClipboard = [clipboard](const std::string& text) { *clipboard = text; };
    doc->readClipboard = [clipboard] { return *clipboard; };
    // A few sample-data steps fill it: the oldest steps go all the time.
    doc->undoBudget = 24 * 1024;
    vx27test::buildRichSong(doc->song);
    auto mirror = std::make_unique<vx27test::EngineMirror>(*rings);
    mirror->song = doc->song;

    // What the song was before each undo step and before each redo step.
    std::deque<uint64_t> undoStates;
    std::vector<uint64_t> redoStates;
    Ops ops(seed);
    int undos = 0, redos = 0, trimmed = 0;
    for (int i = 0; i < opCount; ++i)
    {
        const std::string op = ops.next();
        const uint64_t before = hashSong(doc->song);
        const std::size_t undoCount = doc->undoHistory.size();
        const std::size_t redoCount = doc->redoHistory.size();
        const uint64_t changes = doc->songChanges;
        std::string delta;
        std::string result;
        if (op == "import")
        {
            // A sample import, as the file action makes it: a new sample with the slot's slices
            // back to their defaults.
            std::vector<float> audio(static_cast<std::size_t>(ops.range(200, 3000)));
            for (std::size_t k = 0; k < audio.size(); ++k)
                audio[k] = static_cast<float>(std::sin(0.05 * static_cast<double>(k * (1 + k % 7))) * 0.8);
            ResampleOptions options;
            options.period = ops.range(113, 856);
            result = doc->importSampleAudio(ops.range(1, 7), audio.data(), audio.size(), ops.chance(50) ? 8363.0 : 22050.0,
                                            options, "imported", &delta);
        }
        else
            result = doc->applySongEdit(op, &delta);
        const uint64_t after = hashSong(doc->song);
        const bool isUndo = op == opType("undo");
        const bool isRedo = op == opType("redo");
        if (isUndo && undoCount > 0)
        {
            ASSERT_EQ(after, undoStates.back()) << i << ": undo did not give back the song before its step";
            undoStates.pop_back();
            redoStates.push_back(before);
            ++undos;
        }
        else if (isRedo && redoCount > 0)
        {
            ASSERT_EQ(after, redoStates.back()) << i << ": redo did not give back the song after its step";
            redoStates.pop_back();
            undoStates.push_back(before);
            ++redos;
        }
        else if (doc->songChanges != changes)
        {
            // A committed step: the redo steps are gone and the oldest may have been dropped.
            ASSERT_TRUE(doc->redoHistory.empty()) << i << ": " << op;
            undoStates.push_back(before);
            redoStates.clear();
            while (undoStates.size() > doc->undoHistory.size())
            {
                undoStates.pop_front();
                ++trimmed;
            }
        }
        else
        {
            ASSERT_EQ(after, before) << i << ": a change without an undo step: " << op << " -> " << result;
        }
        ASSERT_EQ(undoStates.size(), doc->undoHistory.size()) << i << ": " << op;
        ASSERT_EQ(redoStates.size(), doc->redoHistory.size()) << i << ": " << op;
        uint64_t cost = 0;
        for (const Transaction& t : doc->undoHistory)
            cost += t.cost;
        ASSERT_EQ(cost, doc->undoCost) << i;
        doc->poll(nullptr); // reclaims buffers, sends what waits
        mirror->drain();
        if (i % 300 == 299)
        {
            vx27test::expectEngineCopyMatches(doc->song, mirror->song, {}, true, "periodic");
            expectImageKeepsTheSong(doc->song, "periodic image");
        }
        if (::testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_GT(undos, opCount / 20);
    EXPECT_GT(redos, opCount / 40);
    EXPECT_GT(trimmed, 10) << "the budget never dropped a step";

    // Undo all that is left, then redo it all: every state is still exact.
    while (!doc->undoHistory.empty())
    {
        const uint64_t before = hashSong(doc->song);
        ASSERT_TRUE(doc->undo(nullptr));
        ASSERT_EQ(hashSong(doc->song), undoStates.back());
        undoStates.pop_back();
        redoStates.push_back(before);
    }
    while (!doc->redoHistory.empty())
    {
        ASSERT_TRUE(doc->redo(nullptr));
        ASSERT_EQ(hashSong(doc->song), redoStates.back());
        redoStates.pop_back();
    }
    doc->poll(nullptr);
    mirror->drain();
    vx27test::expectEngineCopyMatches(doc->song, mirror->song, {}, true, "after the run");
    expectImageKeepsTheSong(doc->song, "after the run");
}

TEST(EditKeepingRandom, TightUndoBudgetStepsStayExactAndTheSongSurvivesItsImage)
{
    for (const uint32_t seed : {3u, 99u})
    {
        runSeed(seed, 1200);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
