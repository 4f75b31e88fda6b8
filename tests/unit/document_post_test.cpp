// What the document posts to the engine: message order, the overflow queue, fresh buffers for
// sample data, the record target, slice sets, and song replacement.

#include "document_mirror.h"

#include "document/Document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vx27;

void connect(Document& doc, EngineRings& rings)
{
    doc.messageRing = &rings.messages;
    doc.returnRing = &rings.returns;
    doc.eventRing = &rings.events;
}

std::vector<EngineMsg> popAll(EngineRings& rings)
{
    std::vector<EngineMsg> out;
    EngineMsg m;
    while (rings.messages.pop(m))
        out.push_back(m);
    return out;
}

TEST(DocumentPost, OneMessagePerRecordThenPatternCountThenCommitAndUndoReverses)
{
    Document doc;
    EngineRings rings(64, 64, 16);
    connect(doc, rings);
    Transaction tx;
    Cell a;
    a.period = 428;
    doc.setCell(tx, 1, 2, 3, a);
    doc.setOrder(tx, 4, 7);
    doc.setSongLength(tx, 9);
    doc.setSongName(tx, "no message for names");
    doc.setSliceKeys(tx, 6);
    doc.commit(std::move(tx), nullptr);
    std::vector<EngineMsg> got = popAll(rings);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].type, kMsgCell);
    EXPECT_EQ(got[0].a, 1);
    EXPECT_EQ(got[0].b, 2);
    EXPECT_EQ(got[0].c, 3);
    EXPECT_EQ(got[0].cell.period, 428);
    EXPECT_EQ(got[1].type, kMsgOrder);
    EXPECT_EQ(got[1].a, 4);
    EXPECT_EQ(got[1].b, 7);
    EXPECT_EQ(got[2].type, kMsgSongLength);
    EXPECT_EQ(got[2].a, 9);
    EXPECT_EQ(got[3].type, kMsgSliceKeys);
    EXPECT_EQ(got[3].a, 6);
    EXPECT_EQ(got[4].type, kMsgPatternCount);
    EXPECT_EQ(got[4].a, 8);
    EXPECT_EQ(got[5].type, kMsgCommit);
    for (const EngineMsg& m : got)
        EXPECT_EQ(m.g, 2);

    doc.undo(nullptr);
    got = popAll(rings);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].type, kMsgSliceKeys);
    EXPECT_EQ(got[0].a, -1);
    EXPECT_EQ(got[1].type, kMsgSongLength);
    EXPECT_EQ(got[1].a, 1);
    EXPECT_EQ(got[2].type, kMsgOrder);
    EXPECT_EQ(got[2].b, 0);
    EXPECT_EQ(got[3].type, kMsgCell);
    EXPECT_EQ(got[3].cell.period, 0);
    EXPECT_EQ(got[4].type, kMsgPatternCount);
    EXPECT_EQ(got[4].a, 1);
    EXPECT_EQ(got[5].type, kMsgCommit);
}

TEST(DocumentPost, SampleDataMessagesOwnFreshCopies)
{
    Document doc;
    EngineRings rings(64, 64, 16);
    connect(doc, rings);
    vx27test::EngineMirror engine(rings);
    Transaction tx;
    std::vector<int8_t> high = {5, 6, 7, 8};
    std::vector<uint8_t> low = {1, 2, 3, 4};
    SampleHeader h;
    h.length = 4;
    h.loopStart = 2;
    h.loopLength = 2;
    h.finetune = 3;
    h.volume = 40;
    doc.recordSampleData(tx, 2, high, h, low);
    SynthIns ins;
    ins.on = 1;
    doc.recordSynthInsUndo(tx, 3, ins);
    doc.commit(std::move(tx), nullptr);

    const UndoRecord& stored = doc.undoHistory.back().records[0];
    EngineMsg m;
    ASSERT_TRUE(rings.messages.pop(m));
    ASSERT_EQ(m.type, kMsgSampleData);
    EXPECT_EQ(m.a, 2);
    EXPECT_EQ(m.e, 4);
    EXPECT_EQ(m.f, 2);
    EXPECT_EQ(m.g, 2);
    EXPECT_EQ(m.h, 3);
    EXPECT_EQ(m.i, 40);
    ASSERT_NE(m.high, nullptr);
    ASSERT_NE(m.low, nullptr);
    EXPECT_EQ(*m.high, *stored.newHigh);
    EXPECT_EQ(*m.low, *stored.newLow);
    EXPECT_NE(m.high->data(), stored.newHigh->data()) << "never a pointer into undo data";
    EXPECT_NE(static_cast<const void*>(m.low->data()), static_cast<const void*>(stored.newLow->data()));
    engine.apply(m); // hands the buffers back
    ASSERT_TRUE(rings.messages.pop(m));
    ASSERT_EQ(m.type, kMsgSynth);
    ASSERT_NE(m.high, nullptr);
    EXPECT_EQ(m.high->size(), encodeSynthIns(ins).size());
    engine.apply(m);
    EXPECT_EQ(rings.returns.unread(), 2u);
    doc.poll(nullptr);
    EXPECT_EQ(rings.returns.unread(), 0u);

    // Undo back to an empty 8-bit slot: data message with an empty high vector and no low.
    ASSERT_TRUE(rings.messages.pop(m));
    ASSERT_EQ(m.type, kMsgCommit);
    doc.undo(nullptr);
    ASSERT_TRUE(rings.messages.pop(m));
    ASSERT_EQ(m.type, kMsgSynth);
    EXPECT_EQ(m.high, nullptr) << "an instrument that is off travels without bytes";
    ASSERT_TRUE(rings.messages.pop(m));
    ASSERT_EQ(m.type, kMsgSampleData);
    ASSERT_NE(m.high, nullptr);
    EXPECT_TRUE(m.high->empty());
    EXPECT_EQ(m.low, nullptr);
    freeMessageBuffers(m);
}

TEST(DocumentPost, OverflowKeepsOrderUntilThePollSendsEverything)
{
    Document doc;
    EngineRings rings(8, 64, 16);
    connect(doc, rings);
    Transaction tx;
    for (int row = 0; row < 12; ++row)
    {
        Cell c;
        c.period = static_cast<uint16_t>(100 + row);
        doc.setCell(tx, 0, row, 0, c);
    }
    doc.commit(std::move(tx), nullptr); // 13 messages, 8 fit
    EXPECT_EQ(rings.messages.unread(), 8u);
    EXPECT_EQ(doc.overflow.size(), 5u);

    // The ring drains; a message posted now still goes behind the waiting ones.
    std::vector<EngineMsg> got = popAll(rings);
    doc.postRecordTarget();
    EXPECT_EQ(rings.messages.unread(), 0u);
    EXPECT_EQ(doc.overflow.size(), 7u);
    doc.poll(nullptr);
    EXPECT_TRUE(doc.overflow.empty());
    for (const EngineMsg& m : popAll(rings))
        got.push_back(m);
    ASSERT_EQ(got.size(), 15u);
    for (int row = 0; row < 12; ++row)
        EXPECT_EQ(got[row].b, row);
    EXPECT_EQ(got[12].type, kMsgCommit);
    EXPECT_EQ(got[13].type, kMsgRecordTarget);
    EXPECT_EQ(got[14].type, kMsgCommit);

    // Without rings everything waits, and goes out with the first poll after connecting.
    Document unconnected;
    unconnected.postRecordTarget();
    EXPECT_EQ(unconnected.overflow.size(), 2u);
    connect(unconnected, rings);
    unconnected.poll(nullptr);
    EXPECT_EQ(rings.messages.unread(), 2u);
}

TEST(DocumentPost, RecordTargetAndSliceSetMessages)
{
    Document doc;
    EngineRings rings(128, 64, 16);
    connect(doc, rings);
    doc.cursor.track = 2;
    doc.cursor.sample = 5;
    doc.cursor.edit = true;
    doc.postRecordTarget();
    std::vector<EngineMsg> got = popAll(rings);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, kMsgRecordTarget);
    EXPECT_EQ(got[0].a, 2);
    EXPECT_EQ(got[0].b, 5);
    EXPECT_EQ(got[0].c, 1);
    EXPECT_EQ(got[1].type, kMsgCommit);

    SliceSet s;
    s.markerCount = 3;
    s.markers = {10, 300, 900};
    s.startCount = 3;
    s.starts = {0, 256, 768};
    s.period = 300;
    s.zero = 0;
    Transaction tx;
    doc.setSlices(tx, 7, s);
    doc.commit(std::move(tx), nullptr);
    got = popAll(rings);
    ASSERT_EQ(got.size(), 66u); // header, 64 entries, commit
    EXPECT_EQ(got[0].type, kMsgSlices);
    EXPECT_EQ(got[0].a, 7);
    EXPECT_EQ(got[0].b, -1);
    EXPECT_EQ(got[0].c, 3);
    EXPECT_EQ(got[0].d, 3);
    EXPECT_EQ(got[0].e, 300);
    EXPECT_EQ(got[0].h, 1 | 4);
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_EQ(got[1 + i].type, kMsgSlices);
        EXPECT_EQ(got[1 + i].b, i);
        EXPECT_EQ(got[1 + i].e, s.markers[i]);
        EXPECT_EQ(got[1 + i].f, s.starts[i]);
        EXPECT_EQ(got[1 + i].g, 2);
    }
    EXPECT_EQ(got[65].type, kMsgCommit);
}

TEST(DocumentPost, ReplacingTheSongDropsWaitingMessagesAndResetsTheEditingState)
{
    Document doc; // no rings: every message waits, and its buffers are the document's
    Transaction tx;
    std::vector<int8_t> high(5000, 3);
    std::vector<uint8_t> low(5000, 1);
    SampleHeader h;
    h.length = 5000;
    doc.recordSampleData(tx, 0, high, h, low);
    doc.commit(std::move(tx), nullptr);
    ASSERT_EQ(doc.overflow.size(), 2u);
    doc.cursor.recTick = true;
    doc.cursor.recVel = true;
    doc.cursor.row = 9;
    doc.cursor.edit = true;
    doc.cursor.sample = 4;
    doc.heldTracks[2] = 1;
    doc.pendingEvent = "{\"x\":1}";
    doc.onsetSlot = 3;
    doc.onsetHash = 99;
    const uint64_t revision = doc.revision;

    Song next;
    next.name = "next";
    doc.replaceSong(std::move(next));
    EXPECT_TRUE(doc.overflow.empty()); // freed, never sent (the sanitizer build checks the leak)
    EXPECT_EQ(doc.song.name, "next");
    EXPECT_EQ(doc.revision, revision + 1);
    EXPECT_TRUE(doc.undoHistory.empty());
    EXPECT_TRUE(doc.redoHistory.empty());
    EXPECT_EQ(doc.undoCost, 0u);
    EXPECT_TRUE(doc.pendingEvent.empty());
    EXPECT_EQ(doc.onsetSlot, -1);
    EXPECT_EQ(doc.onsetHash, 0u);
    EXPECT_EQ(doc.heldTracks[2], 0);
    EXPECT_TRUE(doc.cursor.recTick);
    EXPECT_TRUE(doc.cursor.recVel);
    EXPECT_EQ(doc.cursor.row, 0);
    EXPECT_FALSE(doc.cursor.edit);
    EXPECT_EQ(doc.cursor.sample, 1);
    EXPECT_EQ(doc.cursor.octave, 2);

    // A document destroyed with waiting sample messages frees them too.
    Document other;
    Transaction t2;
    std::vector<int8_t> h2(100, 1);
    std::vector<uint8_t> l2;
    other.recordSampleData(t2, 1, h2, SampleHeader{}, l2);
    other.commit(std::move(t2), nullptr);
    EXPECT_EQ(other.overflow.size(), 2u);
}

TEST(DocumentPost, ReportsOfTheReplacedSongAreNotRecordedIntoTheNewOne)
{
    // The engine reported a live note and a started pattern of the old song; the song is replaced
    // before the timer's poll takes them in. Recorded, they would change the song just loaded.
    auto rings = std::make_unique<EngineRings>();
    auto doc = std::make_unique<Document>();
    connect(*doc, *rings);
    EngineEvent note;
    note.track = 1;
    note.period = 428;
    note.sample = 1;
    note.volume = 64;
    note.pattern = 3;
    note.row = 7;
    EngineEvent started;
    started.track = kEventPatternStart;
    started.pattern = 5;
    ASSERT_TRUE(rings->events.push(note));
    ASSERT_TRUE(rings->events.push(started));

    auto next = std::make_unique<Song>();
    next->name = "loaded";
    const auto loaded = std::make_unique<Song>(*next);
    doc->replaceSong(std::move(*next));
    const uint64_t revision = doc->revision;
    std::vector<std::string> lines;
    doc->poll(&lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(doc->revision, revision);
    EXPECT_TRUE(doc->undoHistory.empty());
    EXPECT_TRUE(doc->song == *loaded);

    // Reports that come after the replacement are recorded as ever.
    ASSERT_TRUE(rings->events.push(note));
    doc->poll(&lines);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(doc->song.cellAt(3, 7, 1)->period, 428);
    popAll(*rings);
}

} // namespace
