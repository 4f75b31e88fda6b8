// The timer's poll: pending reports, live-recorded notes and cuts, started patterns, and events
// that point outside the song.

#include "edit/Json.h"
#include "document/Document.h"
#include "song/PeriodTables.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace vx27;

struct Recording
{
    Document doc;
    EngineRings rings{1024, 64, 64};
    std::vector<std::string> lines;

    Recording()
    {
        doc.messageRing = &rings.messages;
        doc.returnRing = &rings.returns;
        doc.eventRing = &rings.events;
    }

    void report(const EngineEvent& e) { ASSERT_TRUE(rings.events.push(e)); }
    void poll() { doc.poll(&lines); }
    const Cell& cell(int pattern, int row, int track) const { return *doc.song.cellAt(pattern, row, track); }
};

EngineEvent noteEvent(int track, int pattern, int row, uint16_t period = 428, uint8_t sample = 1)
{
    EngineEvent e;
    e.track = static_cast<int16_t>(track);
    e.pattern = static_cast<int16_t>(pattern);
    e.row = static_cast<int16_t>(row);
    e.period = period;
    e.sample = sample;
    e.volume = 64;
    return e;
}

Cell cellOf(uint16_t period, uint8_t sample, uint8_t effect, uint8_t param)
{
    Cell c;
    c.period = period;
    c.sample = sample;
    c.effect = effect;
    c.param = param;
    return c;
}

TEST(DocumentPoll, EveryRecordedNoteIsOneUndoStepAndOneDelta)
{
    Recording r;
    r.doc.song.headers[0].volume = 64;
    r.doc.pendingEvent = "{\"report\":\"imported\"}";
    for (int k = 0; k < 4; ++k)
        r.report(noteEvent(k, 1, 10 + k));
    r.poll();
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[0].rfind("{\"rev\":1,\"info\":{\"report\":\"imported\"},\"undo\":false", 0), 0u) << r.lines[0];
    for (std::size_t k = 1; k < r.lines.size(); ++k)
    {
        JsonValue v;
        ASSERT_TRUE(parseJson(r.lines[k], v));
        EXPECT_EQ(v.getInt("rev", 0), static_cast<int>(k + 1));
        ASSERT_NE(v.find("cells"), nullptr);
    }
    EXPECT_EQ(r.doc.revision, 5u);
    EXPECT_EQ(r.doc.undoHistory.size(), 4u);
    EXPECT_TRUE(r.doc.pendingEvent.empty());
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(r.cell(1, 10 + k, k), cellOf(428, 1, 0, 0));
    r.doc.undo(nullptr);
    EXPECT_EQ(r.cell(1, 13, 3), Cell{});
    EXPECT_EQ(r.cell(1, 12, 2), cellOf(428, 1, 0, 0));

    // The same note again changes nothing: no step, no delta.
    r.lines.clear();
    r.report(noteEvent(0, 1, 10));
    r.poll();
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.doc.revision, 6u);
}

TEST(DocumentPoll, StoppedTransportWritesAtTheCursorAndMovesIt)
{
    Recording r;
    r.doc.cursor.pattern = 3;
    r.doc.cursor.row = 62;
    r.doc.cursor.step = 4;
    r.doc.cursor.track = 0;
    EngineEvent e = noteEvent(2, 50, 50);
    e.atCursor = 1;
    r.report(e);
    r.poll();
    EXPECT_EQ(r.cell(3, 62, 2), cellOf(428, 1, 0, 0));
    EXPECT_EQ(r.cell(50, 50, 2), Cell{});
    EXPECT_EQ(r.doc.cursor.row, 2);
    EXPECT_EQ(r.doc.cursor.track, 2);
    // The engine hears about the new track before the note's own messages.
    EngineMsg m;
    ASSERT_TRUE(r.rings.messages.pop(m));
    EXPECT_EQ(m.type, kMsgRecordTarget);
    EXPECT_EQ(m.a, 2);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find("\"row\":2,\"track\":2"), std::string::npos);
}

TEST(DocumentPoll, TickPlacementYieldsToEffectsButClearsALoneCut)
{
    Recording r;
    r.doc.cursor.recTick = true;
    *r.doc.song.cellAt(0, 4, 1) = cellOf(0, 0, 4, 0x37);  // vibrato
    *r.doc.song.cellAt(0, 8, 1) = cellOf(0, 0, 14, 0xC2); // a lone note cut

    EngineEvent onVibrato = noteEvent(1, 0, 5);
    onVibrato.quantPattern = 0;
    onVibrato.quantRow = 4;
    onVibrato.quantDelay = 3;
    onVibrato.quantEffect = 14;
    onVibrato.quantParam = 0xD3;
    r.report(onVibrato);
    r.poll();
    EXPECT_EQ(r.cell(0, 5, 1), cellOf(428, 1, 0, 0)) << "row-placed, no delay";
    EXPECT_EQ(r.cell(0, 4, 1), cellOf(0, 0, 4, 0x37));
    EXPECT_EQ(r.doc.heldTracks[1], 0);

    EngineEvent onCut = onVibrato;
    onCut.row = 9;
    onCut.quantRow = 8;
    r.report(onCut);
    r.poll();
    EXPECT_EQ(r.cell(0, 8, 1), cellOf(428, 1, 14, 0xD3)) << "the cut is cleared, the delay written";
    EXPECT_EQ(r.cell(0, 9, 1), Cell{});
    EXPECT_EQ(r.doc.heldTracks[1], 1);

    // Gated-slice cuts: the one matching the note's placement is kept.
    EngineEvent rowCut;
    rowCut.track = 1;
    rowCut.cut = 1;
    rowCut.gateKind = 1; // belongs to a row-placed note: dropped while held
    rowCut.pattern = 0;
    rowCut.row = 20;
    rowCut.effect = 14;
    rowCut.param = 0xC1;
    r.report(rowCut);
    EngineEvent tickCut = rowCut;
    tickCut.gateKind = 2;
    tickCut.row = 21;
    r.report(tickCut);
    EngineEvent onNote = tickCut;
    onNote.gateKind = 0;
    onNote.row = 8; // occupied: a cut only goes into an empty cell
    r.report(onNote);
    r.poll();
    EXPECT_EQ(r.cell(0, 20, 1), Cell{});
    EXPECT_EQ(r.cell(0, 21, 1), cellOf(0, 0, 14, 0xC1));
    EXPECT_EQ(r.cell(0, 8, 1), cellOf(428, 1, 14, 0xD3));
}

TEST(DocumentPoll, VelocityBecomesAVolumeCommandWhenItDiffers)
{
    Recording r;
    r.doc.cursor.recVel = true;
    r.doc.song.headers[0].volume = 64;
    EngineEvent soft = noteEvent(0, 0, 0);
    soft.volume = 40;
    r.report(soft);
    EngineEvent full = noteEvent(0, 0, 1);
    full.volume = 64;
    r.report(full);
    r.poll();
    EXPECT_EQ(r.cell(0, 0, 0), cellOf(428, 1, 12, 40));
    EXPECT_EQ(r.cell(0, 1, 0), cellOf(428, 1, 0, 0));
}

TEST(DocumentPoll, StartedPatternsExtendTheOrderListInOneStep)
{
    Recording r;
    r.doc.song.songLength = 10;
    EngineEvent started;
    started.track = kEventPatternStart;
    started.pattern = 7;
    r.report(started);
    r.poll();
    EXPECT_EQ(r.doc.song.orders[10], 7);
    EXPECT_EQ(r.doc.song.songLength, 11);
    EXPECT_EQ(r.doc.song.patternCount, 8);
    EXPECT_EQ(r.doc.undoHistory.size(), 1u);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_NE(r.lines[0].find("\"numPatterns\":8,\"songLength\":11"), std::string::npos);
    r.doc.undo(nullptr);
    EXPECT_EQ(r.doc.song.songLength, 10);
    EXPECT_EQ(r.doc.song.orders[10], 0);

    r.doc.song.songLength = 128;
    r.report(started);
    r.poll();
    EXPECT_EQ(r.doc.song.songLength, 128);
    EXPECT_EQ(r.doc.undoHistory.size(), 0u);
}

TEST(DocumentPoll, FarSliceBecomesASampleOfItsOwn)
{
    Recording r;
    Song& s = r.doc.song;
    s.headers[2].length = 80000;
    s.headers[2].volume = 50;
    for (int k = 0; k < 80000; ++k)
        s.highPlane[2 * kSlotBytes + k] = static_cast<int8_t>(k * 7);
    s.slices[2].startCount = 2;
    s.slices[2].starts[0] = 0;
    s.slices[2].starts[1] = 70000;
    s.headers[0].length = 10; // slot 0 is taken, slot 1 is free

    EngineEvent e = noteEvent(3, 2, 2, 214, 3);
    e.slice = 1;
    e.slot = 2;
    e.sliceOffset = 70000;
    e.effect = 9;
    e.param = 0xFF;
    r.report(e);
    r.poll();
    EXPECT_EQ(r.cell(2, 2, 3), cellOf(214, 2, 0, 0));
    EXPECT_EQ(s.headers[1].length, 10000);
    EXPECT_EQ(s.headers[1].name, "slice.02");
    EXPECT_EQ(s.highPlane[1 * kSlotBytes + 5], static_cast<int8_t>((70005) * 7));
    EXPECT_EQ(r.doc.undoHistory.size(), 1u) << "the new sample and the note are one step";

    // Played again: the identical sample is found, nothing new stored.
    EngineEvent again = e;
    again.row = 3;
    r.report(again);
    // No matching start: dropped.
    EngineEvent stray = e;
    stray.row = 4;
    stray.sliceOffset = 69999;
    r.report(stray);
    // A near slice keeps its 9xx offset.
    EngineEvent near = e;
    near.row = 5;
    near.sliceOffset = 256;
    near.param = 1;
    r.report(near);
    r.poll();
    EXPECT_EQ(r.cell(2, 3, 3), cellOf(214, 2, 0, 0));
    EXPECT_EQ(r.cell(2, 4, 3), Cell{});
    EXPECT_EQ(r.cell(2, 5, 3), cellOf(214, 3, 9, 1));
    EXPECT_EQ(r.doc.undoHistory.size(), 3u);
}

TEST(DocumentPoll, EventsOutsideTheSongAreDropped)
{
    Recording r;
    const Song before = r.doc.song;
    r.report(noteEvent(4, 0, 0));
    r.report(noteEvent(-2, 0, 0));
    r.report(noteEvent(0, 100, 0));
    r.report(noteEvent(0, -1, 0));
    r.report(noteEvent(0, 0, 64));
    r.report(noteEvent(0, 0, 0, 428, 40)); // no such sample number
    EngineEvent started;
    started.track = kEventPatternStart;
    started.pattern = 100;
    r.report(started);
    EngineEvent badSlot = noteEvent(0, 0, 0);
    badSlot.slice = 1;
    badSlot.slot = 31; // not a slot: an ordinary slice note
    badSlot.sliceOffset = 90000;
    badSlot.effect = 9;
    r.report(badSlot);
    r.doc.cursor.pattern = 0;
    r.doc.cursor.row = 0;
    r.doc.cursor.step = 500; // a bad step from outside still keeps the row in range
    EngineEvent atCursor = noteEvent(1, 0, 0);
    atCursor.atCursor = 1;
    r.report(atCursor);
    r.poll();
    EXPECT_EQ(r.doc.undoHistory.size(), 2u);
    EXPECT_EQ(r.cell(0, 0, 0), cellOf(428, 1, 9, 0));
    EXPECT_GE(r.doc.cursor.row, 0);
    EXPECT_LT(r.doc.cursor.row, 64);
    EXPECT_EQ(r.doc.song.songLength, before.songLength);
}

TEST(DocumentPoll, RandomEventsStayInsideTheSongAndUndoCompletely)
{
    Recording r;
    Song& s = r.doc.song;
    for (int slot = 0; slot < 6; ++slot)
    {
        s.headers[slot].length = 100000;
        for (int k = 0; k < 100000; k += 97)
            s.highPlane[static_cast<std::size_t>(slot) * kSlotBytes + k] = static_cast<int8_t>(k + slot);
        s.slices[slot].startCount = static_cast<int16_t>(slot * 12);
        for (int i = 0; i < 64; ++i)
            s.slices[slot].starts[i] = (i * 70001 + slot * 13) % 140000 - 5;
    }
    const Song before = s;
    std::mt19937 rng(5);
    const auto any = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; ++round)
    {
        r.doc.cursor.recTick = any(0, 1) != 0;
        r.doc.cursor.recVel = any(0, 1) != 0;
        r.doc.cursor.pattern = any(0, 99);
        r.doc.cursor.row = any(0, 63);
        for (int k = 0; k < 40; ++k)
        {
            EngineEvent e;
            e.track = static_cast<int16_t>(any(-2, 5));
            e.period = static_cast<uint16_t>(any(0, 5000));
            e.sample = static_cast<uint8_t>(any(0, 255));
            e.volume = static_cast<uint8_t>(any(0, 255));
            e.pattern = static_cast<int16_t>(any(-5, 130));
            e.row = static_cast<int16_t>(any(-5, 70));
            e.atCursor = static_cast<uint8_t>(any(0, 3) == 0);
            e.slice = static_cast<uint8_t>(any(0, 1));
            e.effect = static_cast<uint8_t>(any(0, 15));
            e.param = static_cast<uint8_t>(any(0, 255));
            e.cut = static_cast<uint8_t>(any(0, 4) == 0);
            e.sliceOffset = any(-2, 1) < 0 ? any(-100000, 200000) : s.slices[any(0, 5)].starts[any(0, 63)];
            e.slot = static_cast<uint8_t>(any(0, 7) == 0 ? 255 : any(0, 40));
            e.quantPattern = static_cast<int16_t>(any(-5, 130));
            e.quantRow = static_cast<int16_t>(any(-5, 70));
            e.quantEffect = static_cast<uint8_t>(any(0, 1) * 14);
            e.quantParam = static_cast<uint8_t>(0xD0 + any(0, 15));
            e.quantDelay = static_cast<uint8_t>(any(0, 1) ? 255 : any(0, 20));
            e.gateKind = static_cast<uint8_t>(any(0, 2));
            r.rings.events.push(e);
        }
        r.lines.clear();
        r.poll();
        EngineMsg m;
        while (r.rings.messages.pop(m))
            freeMessageBuffers(m);
        for (const std::string& line : r.lines)
        {
            JsonValue v;
            ASSERT_TRUE(parseJson(line, v)) << line;
        }
        ASSERT_LE(s.songLength, 128);
        ASSERT_LE(s.patternCount, 100);
        for (const uint8_t o : s.orders)
            ASSERT_LE(o, 99);
        ASSERT_GE(r.doc.cursor.row, 0);
        ASSERT_LT(r.doc.cursor.row, 64);
    }
    EXPECT_GT(r.doc.undoHistory.size(), 100u);
    while (r.doc.undo(nullptr))
    {
        EngineMsg m;
        while (r.rings.messages.pop(m))
            freeMessageBuffers(m);
    }
    EXPECT_TRUE(r.doc.song == before);
}

} // namespace
