// Seeded random edits, undos and redos through the document's setters, checked step by step
// against a plain reference model, against an engine-side copy fed only from the posted
// messages, and through the JSON of every delta.

#include "document_mirror.h"

#include "edit/Json.h"
#include "document/Document.h"
#include "song/PeriodTables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vx27;

using PatternCells = std::array<Cell, 256>;

// The reference: what the song must hold, kept as shared pieces so that a snapshot per undo
// step is cheap.
struct Model
{
    std::string name;
    std::array<SampleHeader, kSlotCount> headers;
    std::array<std::shared_ptr<const PatternCells>, kPatternCapacity> patterns;
    std::array<uint8_t, kOrderCount> orders{};
    int songLength = 1;
    int patternCount = 1;
    int sliceKeys = -1;
    std::array<std::shared_ptr<const std::vector<int8_t>>, kSlotCount> high;
    std::array<std::shared_ptr<const std::vector<uint8_t>>, kSlotCount> low;
    std::array<std::shared_ptr<const SliceSet>, kSlotCount> slices;
    std::array<std::shared_ptr<const SynthIns>, kSlotCount> synths;

    static Model of(const Song& s)
    {
        Model m;
        m.name = s.name;
        m.headers = s.headers;
        for (int p = 0; p < kPatternCapacity; ++p)
        {
            auto cells = std::make_shared<PatternCells>();
            std::memcpy(cells->data(), s.cellAt(p, 0, 0), sizeof(PatternCells));
            m.patterns[p] = cells;
        }
        m.orders = s.orders;
        m.songLength = s.songLength;
        m.patternCount = s.patternCount;
        m.sliceKeys = s.sliceKeys;
        for (int k = 0; k < kSlotCount; ++k)
        {
            const std::size_t base = static_cast<std::size_t>(k) * kSlotBytes;
            m.high[k] = std::make_shared<std::vector<int8_t>>(s.highPlane.begin() + base,
                                                              s.highPlane.begin() + base + kSlotBytes);
            m.low[k] = std::make_shared<std::vector<uint8_t>>(s.lowPlane.begin() + base,
                                                              s.lowPlane.begin() + base + kSlotBytes);
            m.slices[k] = std::make_shared<SliceSet>(s.slices[k]);
            m.synths[k] = std::make_shared<SynthIns>(s.synths[k]);
        }
        return m;
    }

    void setCell(int p, int r, int t, const Cell& c)
    {
        auto copy = std::make_shared<PatternCells>(*patterns[p]);
        (*copy)[r * 4 + t] = c;
        patterns[p] = copy;
    }
};

void expectSongMatchesModel(const Song& s, const Model& m, const std::vector<int>& patterns,
                            const std::vector<int>& slots, bool everything, int step)
{
    ASSERT_EQ(s.name, m.name) << "step " << step;
    ASSERT_EQ(s.headers, m.headers) << "step " << step;
    ASSERT_EQ(s.orders, m.orders) << "step " << step;
    ASSERT_EQ(s.songLength, m.songLength) << "step " << step;
    ASSERT_EQ(s.patternCount, m.patternCount) << "step " << step;
    ASSERT_EQ(s.sliceKeys, m.sliceKeys) << "step " << step;
    for (int k = 0; k < kSlotCount; ++k)
    {
        ASSERT_EQ(s.slices[k], *m.slices[k]) << "step " << step << " slot " << k;
        ASSERT_EQ(s.synths[k], *m.synths[k]) << "step " << step << " slot " << k;
    }
    std::vector<int> ps = patterns;
    std::vector<int> ks = slots;
    if (everything)
    {
        ps.clear();
        ks.clear();
        for (int p = 0; p < kPatternCapacity; ++p) ps.push_back(p);
        for (int k = 0; k < kSlotCount; ++k) ks.push_back(k);
    }
    for (const int p : ps)
        ASSERT_EQ(0, std::memcmp(s.cellAt(p, 0, 0), m.patterns[p]->data(), sizeof(PatternCells)))
            << "step " << step << " pattern " << p;
    for (const int k : ks)
    {
        const std::size_t base = static_cast<std::size_t>(k) * kSlotBytes;
        ASSERT_EQ(0, std::memcmp(s.highPlane.data() + base, m.high[k]->data(), kSlotBytes))
            << "step " << step << " slot " << k;
        ASSERT_EQ(0, std::memcmp(s.lowPlane.data() + base, m.low[k]->data(), kSlotBytes))
            << "step " << step << " slot " << k;
    }
}

// Keys of a delta, in the only order they may appear.
const std::vector<std::string> kDeltaKeys = {"rev", "cells", "orders", "numPatterns", "songLength",
                                            "name", "sliceKeys", "info", "samples", "chipBytes",
                                            "undo", "redo", "cursor"};

void checkDelta(const std::string& text, const Document& doc, int step)
{
    JsonValue root;
    std::string error;
    ASSERT_TRUE(parseJson(text, root, &error)) << "step " << step << ": " << error << "\n" << text;
    ASSERT_EQ(root.kind, JsonValue::kObject);
    std::size_t at = 0;
    for (const JsonMember& member : root.members)
    {
        while (at < kDeltaKeys.size() && kDeltaKeys[at] != member.key)
            ++at;
        ASSERT_LT(at, kDeltaKeys.size()) << "key out of order or unknown: " << member.key << "\n" << text;
        ++at;
    }
    ASSERT_EQ(root.find("rev")->number, static_cast<double>(doc.revision));
    ASSERT_EQ(root.find("undo")->boolValue, !doc.undoHistory.empty());
    ASSERT_EQ(root.find("redo")->boolValue, !doc.redoHistory.empty());
    ASSERT_NE(root.find("cursor"), nullptr);
    if (const JsonValue* cells = root.find("cells"))
    {
        std::array<int, 3> previous = {-1, -1, -1};
        for (const JsonValue& entry : cells->items)
        {
            ASSERT_GE(entry.items.size(), 7u);
            const std::array<int, 3> address = {jsonToInt(entry.items[0].number),
                                                jsonToInt(entry.items[1].number),
                                                jsonToInt(entry.items[2].number)};
            ASSERT_LT(previous, address) << "cells sorted and unique";
            previous = address;
            const Cell& c = *doc.song.cellAt(address[0], address[1], address[2]);
            ASSERT_EQ(entry.items[3].text, noteName(c.period));
            ASSERT_EQ(jsonToInt(entry.items[4].number), c.sample);
            ASSERT_EQ(jsonToInt(entry.items[5].number), c.effect);
            ASSERT_EQ(jsonToInt(entry.items[6].number), c.param);
            const int period = entry.items.size() == 8 ? jsonToInt(entry.items[7].number)
                : (c.period == 0 ? 0 : kPeriodTable[periodToNoteIndex(c.period)]);
            ASSERT_EQ(period, c.period);
        }
    }
    if (const JsonValue* name = root.find("name"))
    {
        ASSERT_EQ(name->text, doc.song.name) << "names are valid UTF-8 here, so they come back whole";
    }
    if (const JsonValue* orders = root.find("orders"))
    {
        ASSERT_EQ(orders->items.size(), 128u);
        ASSERT_EQ(jsonToInt(root.find("numPatterns")->number), doc.song.patternCount);
    }
    if (const JsonValue* samples = root.find("samples"))
    {
        ASSERT_NE(root.find("chipBytes"), nullptr);
        for (const JsonValue& s : samples->items)
        {
            const int slot = s.getInt("slot", 0) - 1;
            ASSERT_TRUE(slot >= 0 && slot < kSlotCount);
            ASSERT_EQ(s.getInt("length", -1), doc.song.headers[slot].length);
            ASSERT_EQ(s.getString("name", "?"), doc.song.headers[slot].name);
            ASSERT_EQ(s.getInt("bits", 0), doc.song.is14Bit(slot) ? 14 : 8);
            ASSERT_EQ(s.has("synth"), doc.song.synths[slot].on != 0);
        }
    }
}

struct Generator
{
    std::mt19937_64 rng;
    explicit Generator(uint64_t seed) : rng(seed) {}

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return uniform(0, 99) < percent; }

    Cell cell()
    {
        Cell c;
        if (chance(70))
        {
            c.period = chance(80) ? kPeriodTable[uniform(0, 35)] : static_cast<uint16_t>(uniform(113, 900));
            c.sample = static_cast<uint8_t>(uniform(1, 31));
        }
        c.effect = static_cast<uint8_t>(uniform(0, 15));
        c.param = static_cast<uint8_t>(uniform(0, 255));
        return c;
    }

    std::string name()
    {
        static const char* kPieces[] = {"beat", "Bass", " ", "\xC3\xA9", "\"q\"", "\\", "\t", "\xE2\x82\xAC", "x", "\xF0\x9F\x8E\xB5"};
        std::string n;
        const int pieces = uniform(0, 6);
        for (int k = 0; k < pieces; ++k)
            n += kPieces[uniform(0, 9)];
        return n;
    }

    SliceSet slices()
    {
        SliceSet s;
        s.markerCount = static_cast<int16_t>(uniform(0, 64));
        s.startCount = static_cast<int16_t>(uniform(0, 64));
        for (int k = 0; k < 64; ++k)
        {
            s.markers[k] = uniform(0, 4) == 0 ? 256 * uniform(0, 500) : uniform(0, 131070);
            s.starts[k] = uniform(0, 131070);
        }
        s.grid = static_cast<uint8_t>(uniform(0, 1));
        s.zero = static_cast<uint8_t>(uniform(0, 1));
        s.gate = static_cast<uint8_t>(uniform(0, 1));
        s.period = static_cast<uint16_t>(uniform(113, 856));
        return s;
    }

    SynthIns synth()
    {
        SynthIns s;
        if (chance(20))
            return s; // off
        s.on = 1;
        s.volume = static_cast<uint8_t>(uniform(0, 64));
        s.waveLength = static_cast<uint8_t>(uniform(0, 5));
        for (uint8_t& b : s.filter) b = static_cast<uint8_t>(uniform(0, 63));
        for (uint8_t& b : s.square) b = static_cast<uint8_t>(uniform(0, 63));
        for (uint8_t& b : s.vibrato) b = static_cast<uint8_t>(uniform(0, 63));
        for (uint8_t& b : s.env) b = static_cast<uint8_t>(uniform(1, 64));
        s.plSpeed = static_cast<uint8_t>(uniform(1, 10));
        s.plistLength = static_cast<uint8_t>(uniform(0, 12));
        for (int r = 0; r < s.plistLength; ++r)
        {
            PlistEntry& p = s.plist[r];
            p.note = static_cast<uint8_t>(uniform(0, 60));
            p.fixed = static_cast<uint8_t>(uniform(0, 1));
            p.waveform = static_cast<uint8_t>(uniform(0, 5));
            p.fx1 = static_cast<uint8_t>(uniform(0, 15));
            p.fx2 = static_cast<uint8_t>(uniform(0, 15));
            p.param1 = static_cast<uint8_t>(uniform(0, 255));
            p.param2 = static_cast<uint8_t>(uniform(0, 255));
        }
        if (chance(50))
        {
            s.ext.reso = static_cast<uint8_t>(uniform(0, 63));
            s.ext.envFilter = static_cast<int8_t>(uniform(-63, 63));
            s.ext.waveCycles = static_cast<uint16_t>(uniform(1, 256));
        }
        s.sanitize();
        // The canonical form: what the byte form carries.
        const std::vector<uint8_t> bytes = encodeSynthIns(s);
        SynthIns canonical;
        EXPECT_TRUE(decodeSynthIns(bytes.data(), bytes.size(), canonical));
        return canonical;
    }

    // Even-length sample bytes with a matching header; sometimes 14-bit.
    void sample(std::vector<int8_t>& high, std::vector<uint8_t>& low, SampleHeader& h)
    {
        const int length = 2 * uniform(0, chance(10) ? 20000 : 600);
        high.resize(length);
        for (int8_t& b : high) b = static_cast<int8_t>(uniform(-128, 127));
        low.clear();
        if (chance(30) && length > 0)
        {
            low.resize(length - (chance(50) ? 0 : 2)); // cut or padded by the recorder
            for (uint8_t& b : low) b = static_cast<uint8_t>(uniform(0, 255));
        }
        h = SampleHeader{};
        h.name = name();
        h.length = length;
        h.volume = static_cast<uint8_t>(uniform(0, 64));
        h.finetune = static_cast<uint8_t>(uniform(0, 15));
        if (chance(30) && length >= 4)
        {
            h.loopStart = 2 * uniform(0, length / 4);
            h.loopLength = 2 * uniform(1, (length - h.loopStart) / 2);
        }
    }
};

Song randomSong(Generator& g)
{
    Song s;
    s.name = "start";
    s.songLength = static_cast<int16_t>(g.uniform(1, 20));
    int highest = 0;
    for (int i = 0; i < kOrderCount; ++i)
    {
        s.orders[i] = static_cast<uint8_t>(i < 40 ? g.uniform(0, 30) : 0);
        highest = std::max<int>(highest, s.orders[i]);
    }
    s.patternCount = highest + 1; // as a loader leaves it
    for (int k = 0; k < 2000; ++k)
        *s.cellAt(g.uniform(0, 99), g.uniform(0, 63), g.uniform(0, 3)) = g.cell();
    for (int k = 0; k < kSlotCount; k += 2)
    {
        std::vector<int8_t> high;
        std::vector<uint8_t> low;
        g.sample(high, low, s.headers[k]);
        s.headers[k].length = static_cast<int32_t>(high.size());
        const std::size_t base = static_cast<std::size_t>(k) * kSlotBytes;
        std::copy(high.begin(), high.end(), s.highPlane.begin() + base);
        std::copy_n(low.begin(), std::min(low.size(), high.size()), s.lowPlane.begin() + base);
        if (g.chance(40))
            s.slices[k] = g.slices();
        if (g.chance(20))
            s.synths[k] = g.synth();
    }
    s.sliceKeys = 4;
    return s;
}

TEST(DocumentRandom, EditsUndosAndRedosMatchModelEngineCopyAndDeltas)
{
    for (const uint64_t seed : {1u, 20261212u})
    {
        Generator g(seed);
        const Song initial = randomSong(g);

        Document doc;
        {
            Song loaded = initial;
            doc.replaceSong(std::move(loaded));
        }
        ASSERT_TRUE(doc.song == initial);
        // A small message ring so that slice sets and long steps go through the overflow queue.
        EngineRings rings(256, 64, 16);
        doc.messageRing = &rings.messages;
        doc.returnRing = &rings.returns;
        doc.eventRing = &rings.events;
        vx27test::EngineMirror engine(rings);
        engine.song = initial;

        Model current = Model::of(initial);
        std::vector<Model> undoModels;
        std::vector<Model> redoModels;

        const auto deliver = [&] {
            for (int guard = 0; guard < 100000; ++guard)
            {
                engine.drain();
                doc.poll(nullptr); // reclaims buffers, flushes the overflow queue
                if (doc.overflow.empty() && rings.messages.unread() == 0)
                    break;
            }
            engine.drain();
            ASSERT_TRUE(doc.overflow.empty());
            ASSERT_TRUE(engine.batch.empty()) << "every step ends with a commit message";
        };

        constexpr int kSteps = 2500;
        int deltas = 0;
        int stepsThatOverflowed = 0;
        for (int step = 0; step < kSteps; ++step)
        {
            const uint64_t revisionBefore = doc.revision;
            std::string delta;
            std::vector<int> patterns, slots;
            const int action = g.uniform(0, 99);
            bool changed = false;

            if (action < 18 && !undoModels.empty())
            {
                ASSERT_TRUE(doc.undo(&delta));
                redoModels.push_back(std::move(current));
                current = std::move(undoModels.back());
                undoModels.pop_back();
                changed = true;
                for (int p = 0; p < kPatternCapacity; p += 1) patterns.push_back(p);
                for (int k = 0; k < kSlotCount; ++k) slots.push_back(k);
            }
            else if (action < 28 && !redoModels.empty())
            {
                ASSERT_TRUE(doc.redo(&delta));
                undoModels.push_back(std::move(current));
                current = std::move(redoModels.back());
                redoModels.pop_back();
                changed = true;
                for (int p = 0; p < kPatternCapacity; p += 1) patterns.push_back(p);
                for (int k = 0; k < kSlotCount; ++k) slots.push_back(k);
            }
            else
            {
                Transaction tx;
                Model work = current;
                bool ordersTouched = false;
                const int edits = g.uniform(1, g.chance(10) ? 40 : 5);
                for (int e = 0; e < edits; ++e)
                {
                    const int kind = g.uniform(0, 99);
                    if (kind < 45)
                    {
                        const int p = g.chance(50) ? g.uniform(0, 3) : g.uniform(0, 99);
                        const int r = g.uniform(0, 63), t = g.uniform(0, 3);
                        const Cell c = g.chance(10) ? (*work.patterns[p])[r * 4 + t] : g.cell();
                        doc.setCell(tx, p, r, t, c);
                        work.setCell(p, r, t, c);
                        patterns.push_back(p);
                    }
                    else if (kind < 55)
                    {
                        const int position = g.uniform(0, 127);
                        int pattern = g.chance(5) ? 150 : g.uniform(0, 40);
                        doc.setOrder(tx, position, pattern);
                        pattern = std::min(pattern, 99);
                        if (work.orders[position] != pattern)
                            ordersTouched = true;
                        work.orders[position] = static_cast<uint8_t>(pattern);
                    }
                    else if (kind < 60)
                    {
                        const int length = g.chance(5) ? 300 : g.uniform(1, 128);
                        doc.setSongLength(tx, length);
                        work.songLength = std::min(length, 128);
                    }
                    else if (kind < 66)
                    {
                        const int slot = g.uniform(0, 30);
                        SampleHeader h = work.headers[slot];
                        h.name = g.name();
                        h.volume = static_cast<uint8_t>(g.uniform(0, 64));
                        h.finetune = static_cast<uint8_t>(g.uniform(0, 15));
                        doc.recordSampleHeaderUndo(tx, slot, h);
                        work.headers[slot] = h;
                        slots.push_back(slot);
                    }
                    else if (kind < 74)
                    {
                        const int slot = g.uniform(0, 30);
                        std::vector<int8_t> high;
                        std::vector<uint8_t> low;
                        SampleHeader h;
                        g.sample(high, low, h);
                        auto newHigh = std::make_shared<std::vector<int8_t>>(kSlotBytes, 0);
                        auto newLow = std::make_shared<std::vector<uint8_t>>(kSlotBytes, 0);
                        std::copy(high.begin(), high.end(), newHigh->begin());
                        std::copy_n(low.begin(), std::min(low.size(), high.size()), newLow->begin());
                        const bool replace = g.chance(60);
                        if (replace)
                        {
                            const SliceSet& s = *work.slices[slot];
                            if (s.markerCount != 0 || s.grid == 0 || s.zero == 0 || s.gate == 0 || s.period != 214)
                                work.slices[slot] = std::make_shared<SliceSet>();
                            if (work.sliceKeys == slot)
                                work.sliceKeys = -1;
                            doc.replaceSampleData(tx, slot, high, h, low);
                        }
                        else
                            doc.recordSampleData(tx, slot, high, h, low);
                        EXPECT_TRUE(high.empty() && low.empty()) << "the recorder takes the bytes over";
                        work.headers[slot] = h;
                        work.high[slot] = newHigh;
                        work.low[slot] = newLow;
                        slots.push_back(slot);
                    }
                    else if (kind < 78)
                    {
                        const std::string n = g.name();
                        doc.setSongName(tx, n);
                        work.name = n;
                    }
                    else if (kind < 86)
                    {
                        const int slot = g.uniform(0, 30);
                        const SliceSet s = g.chance(20) ? *work.slices[slot] : g.slices();
                        doc.setSlices(tx, slot, s);
                        work.slices[slot] = std::make_shared<SliceSet>(s);
                        slots.push_back(slot);
                    }
                    else if (kind < 90)
                    {
                        const int slot = g.chance(10) ? 77 : g.uniform(-1, 30);
                        doc.setSliceKeys(tx, slot);
                        work.sliceKeys = (slot >= 0 && slot <= 30) ? slot : -1;
                    }
                    else
                    {
                        const int slot = g.uniform(0, 30);
                        const SynthIns s = g.synth();
                        doc.recordSynthInsUndo(tx, slot, s);
                        work.synths[slot] = std::make_shared<SynthIns>(s);
                        slots.push_back(slot);
                    }
                }
                if (ordersTouched)
                {
                    int highest = 0;
                    for (const uint8_t o : work.orders)
                        highest = std::max<int>(highest, o);
                    work.patternCount = highest + 1;
                }
                const bool withInfo = g.chance(10);
                const bool empty = tx.records.empty();
                doc.commit(std::move(tx), &delta, withInfo ? "{\"n\":1}" : "");
                if (!empty)
                {
                    undoModels.push_back(std::move(current));
                    current = std::move(work);
                    redoModels.clear();
                    changed = true;
                }
                else
                {
                    ASSERT_EQ(doc.revision, revisionBefore + (withInfo ? 1 : 0)) << "step " << step;
                    ASSERT_EQ(delta.empty(), !withInfo);
                    if (withInfo)
                    {
                        ASSERT_NE(delta.find(",\"info\":{\"n\":1},\"undo\""), std::string::npos) << delta;
                    }
                }
            }

            if (!doc.overflow.empty())
                ++stepsThatOverflowed;
            if (!delta.empty())
            {
                ++deltas;
                ASSERT_EQ(doc.revision, revisionBefore + 1) << "step " << step;
                checkDelta(delta, doc, step);
            }
            else
                ASSERT_EQ(doc.revision, revisionBefore) << "step " << step;
            if (HasFatalFailure())
                return;

            // The history never trims here: every step is small.
            ASSERT_EQ(doc.undoHistory.size(), undoModels.size()) << "step " << step;
            ASSERT_EQ(doc.redoHistory.size(), redoModels.size()) << "step " << step;
            ASSERT_LE(doc.undoCost, doc.undoBudget);

            const bool everything = step % 97 == 0 || step == kSteps - 1;
            expectSongMatchesModel(doc.song, current, patterns, slots, everything, step);
            if (changed || everything)
            {
                deliver();
                vx27test::expectEngineCopyMatches(doc.song, engine.song, slots, everything, "engine copy");
            }
            if (HasFatalFailure())
                return;
        }
        EXPECT_GT(deltas, kSteps / 2);
        EXPECT_GT(stepsThatOverflowed, 10) << "the overflow queue was exercised";

        // Undoing everything gives back the song it started from, byte for byte.
        std::string delta;
        while (doc.undo(&delta))
            checkDelta(delta, doc, -1);
        EXPECT_TRUE(doc.song == initial);
        deliver();
        vx27test::expectEngineCopyMatches(doc.song, engine.song, {}, true, "after undoing everything");
        doc.messageRing = nullptr; // the engine copy goes first
        engine.drain();
        doc.poll(nullptr);
    }
}

} // namespace
