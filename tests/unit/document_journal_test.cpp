// The document's setters, commit, undo, redo, the undo budget, slices stored as samples and the
// range guards on data that comes from outside.

#include "document/Document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vx27;

Cell note(uint16_t period, uint8_t sample, uint8_t effect = 0, uint8_t param = 0)
{
    Cell c;
    c.period = period;
    c.sample = sample;
    c.effect = effect;
    c.param = param;
    return c;
}

TEST(DocumentJournal, UnchangedValuesRecordNothingAndLeaveTheRevision)
{
    Document doc;
    *doc.song.cellAt(3, 4, 1) = note(428, 2);
    Transaction tx;
    Cell same = note(428, 2);
    same.spare = 9; // the spare byte is not compared
    doc.setCell(tx, 3, 4, 1, same);
    doc.setOrder(tx, 0, 0);
    doc.setSongLength(tx, 1);
    doc.setSongName(tx, "");
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(tx.cost, 0u);
    std::string delta = "untouched";
    doc.commit(std::move(tx), &delta);
    EXPECT_EQ(delta, "untouched");
    EXPECT_EQ(doc.revision, 0u);
    EXPECT_TRUE(doc.undoHistory.empty());

    // Slice sets, slice keys, headers and instruments record even when equal.
    Transaction always;
    doc.setSlices(always, 0, doc.song.slices[0]);
    doc.setSliceKeys(always, -1);
    doc.recordSampleHeaderUndo(always, 0, doc.song.headers[0]);
    doc.recordSynthInsUndo(always, 0, doc.song.synths[0]);
    EXPECT_EQ(always.records.size(), 4u);
    EXPECT_EQ(always.cost, 1384u + 328u + 328u + 3976u);
}

TEST(DocumentJournal, SecondChangeOfACellChainsAndUndoRedoRestore)
{
    Document doc;
    *doc.song.cellAt(0, 0, 0) = note(856, 1);
    const Song before = doc.song;
    Transaction tx;
    doc.setCell(tx, 0, 0, 0, note(428, 2));
    doc.setCell(tx, 0, 0, 0, note(214, 3));
    ASSERT_EQ(tx.records.size(), 2u);
    EXPECT_EQ(tx.records[1].oldCell, note(428, 2));
    EXPECT_EQ(tx.cost, 2 * 328u);
    EXPECT_EQ(doc.pendingCell(tx, 0, 0, 0), note(214, 3));
    EXPECT_EQ(*doc.song.cellAt(0, 0, 0), note(856, 1)) << "nothing changes before the commit";
    doc.commit(std::move(tx), nullptr);
    EXPECT_EQ(doc.revision, 1u);
    const Song after = doc.song;

    std::string delta;
    EXPECT_TRUE(doc.undo(&delta));
    EXPECT_TRUE(doc.song == before);
    EXPECT_EQ(doc.revision, 2u);
    EXPECT_NE(delta.find("\"undo\":false,\"redo\":true"), std::string::npos);
    EXPECT_TRUE(doc.redo(&delta));
    EXPECT_TRUE(doc.song == after);
    EXPECT_EQ(doc.revision, 3u);
    EXPECT_FALSE(doc.redo(&delta)) << "nothing left to redo";
    EXPECT_EQ(doc.revision, 3u);

    // A new commit after an undo empties the redo history.
    EXPECT_TRUE(doc.undo(nullptr));
    Transaction other;
    doc.setCell(other, 1, 1, 1, note(300, 4));
    doc.commit(std::move(other), nullptr);
    EXPECT_TRUE(doc.redoHistory.empty());
    EXPECT_FALSE(doc.redo(nullptr));

    Document fresh;
    EXPECT_FALSE(fresh.undo(&delta));
    EXPECT_EQ(fresh.revision, 0u);
}

// One step of 80 sample-data records of 131,070 bytes on a slot whose header stays empty:
// 80 x (328 + 131,070) = 10,511,840 bytes, a little over 10 MiB.
Transaction tenMegabyteStep(Document& doc)
{
    Transaction tx;
    for (int k = 0; k < 80; ++k)
    {
        std::vector<int8_t> high(kMaxSampleBytes, 1);
        std::vector<uint8_t> low;
        doc.recordSampleData(tx, 3, high, SampleHeader{}, low);
    }
    return tx;
}

TEST(DocumentJournal, HistoryDropsOldestStepsOverTheBudgetButKeepsTheNewest)
{
    Document doc;
    for (int step = 1; step <= 6; ++step)
    {
        Transaction tx = tenMegabyteStep(doc);
        EXPECT_EQ(tx.cost, 10511840u);
        doc.commit(std::move(tx), nullptr);
        EXPECT_EQ(doc.undoHistory.size(), static_cast<std::size_t>(step));
    }
    EXPECT_EQ(doc.undoCost, 6 * 10511840u);
    doc.commit(tenMegabyteStep(doc), nullptr);
    EXPECT_EQ(doc.undoHistory.size(), 6u);
    EXPECT_EQ(doc.undoCost, 6 * 10511840u);

    // Undo and redo move the cost; redo does not trim.
    doc.undo(nullptr);
    EXPECT_EQ(doc.undoCost, 5 * 10511840u);
    doc.redo(nullptr);
    EXPECT_EQ(doc.undoCost, 6 * 10511840u);

    // A single step above the whole budget stays as the only one.
    Transaction huge;
    for (int k = 0; k < 520; ++k)
    {
        std::vector<int8_t> high(kMaxSampleBytes, 2);
        std::vector<uint8_t> low;
        doc.recordSampleData(huge, 4, high, SampleHeader{}, low);
    }
    ASSERT_GT(huge.cost, doc.undoBudget);
    doc.commit(std::move(huge), nullptr);
    EXPECT_EQ(doc.undoHistory.size(), 1u);
    EXPECT_TRUE(doc.undo(nullptr));
}

TEST(DocumentJournal, NewSampleDataResetsSlicesAndSliceKeysInTheSameStep)
{
    Document doc;
    doc.song.slices[5].markerCount = 3;
    doc.song.slices[5].markers = {0, 100, 200};
    doc.song.sliceKeys = 5;
    doc.song.headers[5].length = 4;
    doc.song.highPlane[5 * kSlotBytes] = 9;
    const Song before = doc.song;

    Transaction tx;
    std::vector<int8_t> high = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> low = {7, 8}; // padded to six bytes
    SampleHeader h;
    h.length = 6;
    doc.replaceSampleData(tx, 5, high, h, low);
    ASSERT_EQ(tx.records.size(), 3u);
    EXPECT_EQ(tx.records[0].type, kUndoSlices);
    EXPECT_EQ(tx.records[1].type, kUndoSliceKeys);
    EXPECT_EQ(tx.records[2].type, kUndoSampleData);
    EXPECT_EQ(tx.records[2].newLow->size(), 6u);
    EXPECT_EQ(tx.records[2].oldHigh->size(), 4u);
    EXPECT_TRUE(tx.records[2].oldLow->empty()) << "an all-zero low plane is kept as nothing";
    EXPECT_EQ(tx.cost, 1384u + 328u + 328u + 4u + 0u + 6u + 6u);
    doc.commit(std::move(tx), nullptr);
    EXPECT_EQ(doc.song.slices[5], SliceSet{});
    EXPECT_EQ(doc.song.sliceKeys, -1);
    EXPECT_EQ(doc.song.lowPlane[5 * kSlotBytes + 1], 8);
    EXPECT_EQ(doc.song.lowPlane[5 * kSlotBytes + 2], 0);
    EXPECT_TRUE(doc.song.is14Bit(5));
    doc.undo(nullptr);
    EXPECT_TRUE(doc.song == before);

    // A default set with a stale start count is left alone.
    Transaction quiet;
    doc.song.slices[6].startCount = 4;
    std::vector<int8_t> h2 = {0, 0};
    std::vector<uint8_t> l2;
    doc.replaceSampleData(quiet, 6, h2, SampleHeader{}, l2);
    EXPECT_EQ(quiet.records.size(), 1u);
}

void fillSlot(Song& song, int slot, const std::vector<int8_t>& high, const std::vector<uint8_t>& low,
              const char* name)
{
    song.headers[slot].name = name;
    song.headers[slot].length = static_cast<int32_t>(high.size());
    song.headers[slot].volume = 33;
    song.headers[slot].finetune = 5;
    std::copy(high.begin(), high.end(), song.highPlane.begin() + slot * kSlotBytes);
    std::copy(low.begin(), low.end(), song.lowPlane.begin() + slot * kSlotBytes);
}

TEST(DocumentJournal, ExtractAndStoreSlices)
{
    Document doc;
    std::vector<int8_t> high(20);
    std::vector<uint8_t> low(20);
    for (int k = 0; k < 20; ++k)
    {
        high[k] = static_cast<int8_t>(k + 1);
        low[k] = static_cast<uint8_t>(k < 10 ? 0 : 4 * k);
    }
    fillSlot(doc.song, 0, high, low, "BEAT");
    SliceSet& s = doc.song.slices[0];
    s.startCount = 10;
    s.starts = {0, 3, 10, 12, 14, 16, 17, 18, 19, 19};

    std::vector<int8_t> outHigh;
    std::vector<uint8_t> outLow;
    SampleHeader h;
    // Bytes 3..9: 7 bytes, zero low; no loop, so the first two are silent.
    ASSERT_TRUE(doc.extractSlice(0, 1, outHigh, outLow, h));
    EXPECT_EQ(outHigh, (std::vector<int8_t>{0, 0, 6, 7, 8, 9, 10, 0}));
    EXPECT_TRUE(outLow.empty());
    EXPECT_EQ(h.name, "BEAT.02");
    EXPECT_EQ(h.length, 8);
    EXPECT_EQ(h.loopLength, 2);
    EXPECT_EQ(h.volume, 33);
    EXPECT_EQ(h.finetune, 5);
    // Byte 16 only, 14-bit: both planes' first two bytes are silent, so no low plane is left.
    ASSERT_TRUE(doc.extractSlice(0, 5, outHigh, outLow, h));
    EXPECT_EQ(outHigh, (std::vector<int8_t>{0, 0}));
    EXPECT_TRUE(outLow.empty());
    EXPECT_EQ(h.name, "BEAT.06");
    // Bytes 10..19 (the next start moved for a moment), 14-bit.
    doc.song.slices[0].starts[3] = 20;
    ASSERT_TRUE(doc.extractSlice(0, 2, outHigh, outLow, h));
    EXPECT_EQ(outHigh, (std::vector<int8_t>{0, 0, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(outLow, (std::vector<uint8_t>{0, 0, 48, 52, 56, 60, 64, 68, 72, 76}));
    doc.song.slices[0].starts[3] = 12;
    EXPECT_FALSE(doc.extractSlice(0, 10, outHigh, outLow, h)) << "index past the start count";
    EXPECT_FALSE(doc.extractSlice(31, 0, outHigh, outLow, h));

    doc.song.headers[0].name = "";
    ASSERT_TRUE(doc.extractSlice(0, 9, outHigh, outLow, h));
    EXPECT_EQ(h.name, "slice.0A");
    doc.song.headers[0].name = "a name of twenty-two ";
    ASSERT_TRUE(doc.extractSlice(0, 0, outHigh, outLow, h));
    EXPECT_EQ(h.name, "a name of twenty-tw.01");

    // Slot 5 already holds slice 1 as stored: found, nothing recorded.
    fillSlot(doc.song, 5, {0, 0, 6, 7, 8, 9, 10, 0}, {}, "copy");
    Transaction tx;
    uint32_t taken = 0;
    EXPECT_EQ(doc.storeSliceAsSample(tx, 0, 1, taken), 5);
    EXPECT_TRUE(tx.empty());
    // Two different slices with one `taken` set go to two different empty slots.
    EXPECT_EQ(doc.storeSliceAsSample(tx, 0, 2, taken), 1);
    EXPECT_EQ(doc.storeSliceAsSample(tx, 0, 3, taken), 2);
    EXPECT_EQ(taken, 0b110u);
    doc.commit(std::move(tx), nullptr);
    EXPECT_EQ(doc.song.headers[1].length, 2);
    EXPECT_EQ(doc.song.highPlane[1 * kSlotBytes], 0); // bytes 10 and 11, silent: no loop
    EXPECT_EQ(doc.song.lowPlane[1 * kSlotBytes + 1], 0);
    EXPECT_FALSE(doc.song.is14Bit(1));
    EXPECT_EQ(doc.song.headers[2].name, "a name of twenty-tw.04");

    // No empty slot left: -1 and nothing recorded; slice 4 (bytes 14 and 15, silent once stored)
    // is the sample slot 1 already holds.
    for (int k = 0; k < kSlotCount; ++k)
        if (doc.song.headers[k].length == 0)
            doc.song.headers[k].length = 2000;
    Transaction none;
    taken = 0;
    EXPECT_EQ(doc.storeSliceAsSample(none, 0, 0, taken), -1);
    EXPECT_EQ(doc.storeSliceAsSample(none, 0, 4, taken), 1);
    EXPECT_TRUE(none.empty());
}

TEST(DocumentJournal, OutsideValuesNeverIndexPastTheSong)
{
    Document doc;
    Transaction tx;
    doc.setCell(tx, 100, 0, 0, note(428, 1));
    doc.setCell(tx, 0, 64, 0, note(428, 1));
    doc.setCell(tx, 0, 0, 4, note(428, 1));
    doc.setCell(tx, -1, 0, 0, note(428, 1));
    doc.setOrder(tx, 128, 1);
    doc.setOrder(tx, -1, 1);
    doc.setSlices(tx, 31, SliceSet{});
    doc.recordSynthInsUndo(tx, -1, SynthIns{});
    doc.recordSampleHeaderUndo(tx, 31, SampleHeader{});
    std::vector<int8_t> high(10);
    std::vector<uint8_t> low;
    doc.recordSampleData(tx, 40, high, SampleHeader{}, low);
    EXPECT_TRUE(tx.empty());

    doc.setOrder(tx, 5, 250);    // clamped to the last pattern
    doc.setSongLength(tx, 0);    // nothing: the length is already 1
    doc.setSongLength(tx, 999);  // clamped to 128
    doc.setSliceKeys(tx, 77);    // none
    doc.commit(std::move(tx), nullptr);
    EXPECT_EQ(doc.song.orders[5], 99);
    EXPECT_EQ(doc.song.patternCount, 100);
    EXPECT_EQ(doc.song.songLength, 128);
    EXPECT_EQ(doc.song.sliceKeys, -1);

    // Slice starts from a stored song that lie past the sample are clamped into it.
    doc.song.headers[0].length = 8;
    doc.song.slices[0].startCount = 90;
    doc.song.slices[0].starts[0] = -50;
    doc.song.slices[0].starts[1] = 1 << 30;
    SampleHeader h;
    ASSERT_TRUE(doc.extractSlice(0, 0, high, low, h));
    EXPECT_EQ(h.length, 8);
    ASSERT_TRUE(doc.extractSlice(0, 1, high, low, h));
    EXPECT_EQ(h.length, 0);
    ASSERT_TRUE(doc.extractSlice(0, 63, high, low, h));
    EXPECT_EQ(h.length, 8);
    EXPECT_FALSE(doc.extractSlice(0, 64, high, low, h));

    // A replaced song with values out of range is brought into range.
    Song odd;
    odd.patternCount = 250;
    odd.songLength = 0;
    odd.orders[3] = 200;
    odd.sliceKeys = 50;
    doc.replaceSong(std::move(odd));
    EXPECT_EQ(doc.song.patternCount, 100);
    EXPECT_EQ(doc.song.songLength, 1);
    EXPECT_EQ(doc.song.orders[3], 99);
    EXPECT_EQ(doc.song.sliceKeys, -1);
    Song moved;
    Song taker = std::move(moved);
    doc.replaceSong(std::move(moved)); // a moved-from song still gives full storage
    EXPECT_EQ(doc.song.cells.size(), static_cast<std::size_t>(kCellCount));
    EXPECT_EQ(doc.song.highPlane.size(), static_cast<std::size_t>(kPlaneBytes));
}

} // namespace
