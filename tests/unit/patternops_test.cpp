// Note names, cell keys, block elements and the finer rules of the pattern ops: mixing,
// transposing off-table periods, row shifts at the pattern's edges, and the clearing half of a
// cut.

#include "dispatcher_fixture.h"

#include "edit/Json.h"
#include "edit/PatternOps.h"
#include "document/Document.h"
#include "song/PeriodTables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace vx27;
using vx27test::opType;

JsonValue parsed(const std::string& text)
{
    JsonValue v;
    std::string error;
    EXPECT_TRUE(parseJson(text, v, &error)) << error << ": " << text;
    return v;
}

TEST(NoteNames, Table)
{
    // The finetune-0 periods as ProTracker publishes them: C-1 856, C-2 428, C-3 214, B-3 113.
    const struct
    {
        const char* name;
        int period;
    } cases[] = {
        {"", 0},     {"---", 0},   {"C-1", 856}, {"C#1", 808}, {"A-1", 508}, {"B-1", 453},
        {"C-2", 428}, {"G#2", 269}, {"C-3", 214}, {"A#3", 120}, {"B-3", 113},
        {"c-1", -1},  {"C-0", -1},  {"C-4", -1},  {"C-", -1},   {"C-11", -1}, {"E#1", -1},
        {"--", -1},   {"----", -1}, {"H-1", -1},  {" C-1", -1}, {"C 1", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(noteNameToPeriod(c.name), c.period) << '"' << c.name << '"';
    // Every name of the table reads back to its own period.
    for (int i = 0; i < kNoteCount; ++i)
        EXPECT_EQ(noteNameToPeriod(noteName(kPeriodTable[i])), kPeriodTable[i]) << i;
}

TEST(CellKeys, FieldsAppliedOntoTheCell)
{
    const Cell start{428, 5, 10, 0x33, 0};
    const struct
    {
        const char* fields;
        Cell expect;
        const char* error;
    } cases[] = {
        {R"({"note":7})", {0, 5, 10, 0x33}, ""},                  // wrong kind: no note
        {R"({"note":"C-1","period":300})", {300, 5, 10, 0x33}, ""}, // period wins
        {R"({"period":300,"note":"C-1"})", {300, 5, 10, 0x33}, ""}, // whatever the order
        {R"({"sample":40})", {428, 31, 10, 0x33}, ""},
        {R"({"param":7})", {428, 5, 10, 7}, ""},
        {R"({"period":-5,"cmd":99,"param":300})", {0, 5, 15, 255}, ""},
        {R"({"period":5000,"sample":-1})", {4095, 0, 10, 0x33}, ""},
        {R"({"period":"300","sample":true,"cmd":null})", {0, 0, 0, 0x33}, ""},
        {R"({"sample":2.5})", {428, 3, 10, 0x33}, ""},
        {R"({"note":"X-1"})", {}, "bad note"},
        {R"({})", {428, 5, 10, 0x33}, ""},
    };
    for (const auto& c : cases)
    {
        Cell cell = start;
        std::string error;
        const bool ok = readCellFields(parsed(c.fields), cell, error);
        EXPECT_EQ(ok, *c.error == 0) << c.fields;
        EXPECT_EQ(error, c.error) << c.fields;
        if (ok)
        {
            EXPECT_EQ(cell, c.expect) << c.fields;
        }
    }
}

TEST(CellKeys, BlockElements)
{
    const struct
    {
        const char* element;
        Cell expect;
        const char* error;
    } cases[] = {
        {R"(["C-2",1,12,64])", {428, 1, 12, 64}, ""},
        {R"(["C-2",1,12,64,0])", {0, 1, 12, 64}, ""},       // a fifth item of 0: no note
        {R"(["---",3,0,0,850])", {850, 3, 0, 0}, ""},       // a finetuned period
        {R"(["",40,20,999,9999])", {4095, 31, 15, 255}, ""}, // clamped
        {R"(["C-2",-1,-1,-1])", {428, 0, 0, 0}, ""},
        {R"({"note":"D-1","sample":2})", {762, 2, 0, 0}, ""}, // an object starts empty
        {R"({})", {}, ""},
        {R"([1,1,0,0])", {}, "cell must be [note,sample,cmd,param(,period)]"},
        {R"(["C-2",1,0])", {}, "cell must be [note,sample,cmd,param(,period)]"},
        {R"(["C-2",1,0,0,0,0])", {}, "cell must be [note,sample,cmd,param(,period)]"},
        {R"("C-2")", {}, "cell must be [note,sample,cmd,param(,period)]"},
        {R"(null)", {}, "cell must be [note,sample,cmd,param(,period)]"},
        {R"(["C-2","1",0,0])", {}, "cell fields must be numbers"},
        {R"(["C-2",1,0,0,null])", {}, "cell fields must be numbers"},
        {R"(["Z-2",1,0,"x"])", {}, "cell fields must be numbers"}, // the kinds are checked first
        {R"(["Z-2",1,0,0])", {}, "bad note"},
        {R"({"note":"C-9"})", {}, "bad note"},
    };
    for (const auto& c : cases)
    {
        Cell cell{1, 1, 1, 1, 0};
        std::string error;
        const bool ok = parseCellArray(parsed(c.element), cell, error);
        EXPECT_EQ(ok, *c.error == 0) << c.element;
        EXPECT_EQ(error, c.error) << c.element;
        if (ok)
        {
            EXPECT_EQ(cell, c.expect) << c.element;
        }
    }
}

TEST(CellKeys, Address)
{
    int p = -7, r = -7, t = -7;
    std::string error;
    EXPECT_TRUE(readCellAddress(parsed(R"({"pattern":99,"row":63,"track":3})"), p, r, t, error));
    EXPECT_EQ(p, 99);
    EXPECT_EQ(r, 63);
    EXPECT_EQ(t, 3);
    for (const char* bad : {R"({"pattern":100,"row":0,"track":0})", R"({"pattern":0,"row":-1,"track":0})",
                            R"({"pattern":0,"row":0,"track":4})", R"({"pattern":0,"row":0})",
                            R"({"pattern":1e10,"row":0,"track":0})", R"([0,0,0])"})
    {
        error.clear();
        EXPECT_FALSE(readCellAddress(parsed(bad), p, r, t, error)) << bad;
        EXPECT_EQ(error, "bad cell address") << bad;
    }
}

struct PatternOpsTest : ::testing::Test
{
    std::unique_ptr<Document> doc = std::make_unique<Document>();

    Cell& at(int p, int r, int t) { return *doc->song.cellAt(p, r, t); }

    std::string run(const std::string& text)
    {
        std::string delta;
        const uint64_t rev = doc->revision;
        const std::string result = doc->applySongEdit(text, &delta);
        EXPECT_EQ(doc->revision, rev + (delta.empty() ? 0 : 1)) << text;
        return result;
    }
};

TEST_F(PatternOpsTest, BlockMixKeepsWhatTheNewCellLeavesEmpty)
{
    at(0, 0, 0) = Cell{428, 3, 4, 0x22, 0};
    at(0, 0, 1) = Cell{428, 3, 4, 0x22, 0};
    at(0, 0, 2) = Cell{428, 3, 4, 0x22, 0};
    ASSERT_EQ(run(opType("block", R"("pattern":0,"row":0,"track":0,"mix":true,"cells":)"
                                  R"([[["---",0,12,0],["---",0,0,0],["E-1",0,0,5]]])")),
              "");
    EXPECT_EQ(at(0, 0, 0), (Cell{428, 3, 12, 0}));    // effect 12 with param 0 replaces the pair
    EXPECT_EQ(at(0, 0, 1), (Cell{428, 3, 4, 0x22})); // nothing new: all kept
    EXPECT_EQ(at(0, 0, 2), (Cell{678, 3, 0, 5}));    // new note, old sample, new pair
    // Without mix the same block overwrites.
    ASSERT_EQ(run(opType("block", R"("pattern":0,"row":0,"track":0,"cells":[[["---",0,0,0]]])")), "");
    EXPECT_EQ(at(0, 0, 0), Cell{});
}

TEST_F(PatternOpsTest, BlockFailureWritesNothing)
{
    const uint64_t rev = doc->revision;
    EXPECT_EQ(run(opType("block", R"("pattern":0,"row":0,"track":0,"cells":[[["C-1",1,0,0]],[["C-1",1,0,0]],7])")),
              "block rows must be arrays");
    EXPECT_EQ(at(0, 0, 0), Cell{});
    EXPECT_EQ(at(0, 1, 0), Cell{});
    EXPECT_EQ(doc->revision, rev);
    EXPECT_TRUE(doc->undoHistory.empty());
}

TEST_F(PatternOpsTest, TransposeSnapsAndStopsAtTheEnds)
{
    at(0, 0, 0).period = 113;  // B-3
    at(0, 1, 0).period = 1000; // off the table: nearest is C-1
    at(0, 2, 0).period = 850;  // finetuned C-1
    at(0, 3, 0) = Cell{0, 4, 1, 2, 0};
    at(0, 4, 1).period = 428;  // outside the rectangle
    ASSERT_EQ(run(opType("transpose", R"("pattern":0,"track0":0,"track1":0,"semitones":12)")), "");
    EXPECT_EQ(at(0, 0, 0).period, 113);
    EXPECT_EQ(at(0, 1, 0).period, 428);
    EXPECT_EQ(at(0, 2, 0).period, 428);
    EXPECT_EQ(at(0, 3, 0), (Cell{0, 4, 1, 2, 0}));
    EXPECT_EQ(at(0, 4, 1).period, 428);
    ASSERT_EQ(run(opType("transpose", R"("pattern":0,"track1":0,"semitones":-2.5)")), "");
    EXPECT_EQ(at(0, 0, 0).period, 135); // B-3 down 3 semitones: G#3
    // One step for the whole op.
    EXPECT_EQ(doc->undoHistory.size(), 2u);
}

TEST_F(PatternOpsTest, ClearKinds)
{
    const Cell full{428, 7, 12, 40, 0};
    for (const auto& [what, expect] : {std::pair{"all", Cell{}}, std::pair{"note", Cell{0, 0, 12, 40}},
                                       std::pair{"sample", Cell{428, 0, 12, 40}},
                                       std::pair{"fx", Cell{428, 7, 0, 0}}})
    {
        at(9, 10, 1) = full;
        at(9, 9, 1) = full;
        ASSERT_EQ(run(opType("clear", std::string(R"("pattern":9,"row0":10,"row1":10,"track0":1,"track1":1,"what":")")
                                         + what + "\"")),
                  "");
        EXPECT_EQ(at(9, 10, 1), expect) << what;
        EXPECT_EQ(at(9, 9, 1), full) << what;
    }
}

TEST_F(PatternOpsTest, RowShiftsAtTheEdges)
{
    for (int r = 0; r < 64; ++r)
        for (int t = 0; t < 4; ++t)
            at(3, r, t) = Cell{static_cast<uint16_t>(200 + r), static_cast<uint8_t>(t + 1), 0, 0, 0};
    // Insert at row 63 only empties row 63.
    ASSERT_EQ(run(opType("insertRow", R"("pattern":3,"row":63)")), "");
    for (int t = 0; t < 4; ++t)
    {
        EXPECT_EQ(at(3, 63, t), Cell{});
        EXPECT_EQ(at(3, 62, t).period, 262);
    }
    // Insert at row 10 of track 1 pushes the rest down; the old row 63 (now empty) is lost.
    ASSERT_EQ(run(opType("insertRow", R"("pattern":3,"row":10,"track":1)")), "");
    EXPECT_EQ(at(3, 10, 1), Cell{});
    EXPECT_EQ(at(3, 11, 1).period, 210);
    EXPECT_EQ(at(3, 63, 1).period, 262);
    EXPECT_EQ(at(3, 11, 0).period, 211);
    // Delete undoes the shift of track 1 apart from the lost row.
    ASSERT_EQ(run(opType("deleteRow", R"("pattern":3,"row":10,"track":1)")), "");
    EXPECT_EQ(at(3, 10, 1).period, 210);
    EXPECT_EQ(at(3, 62, 1).period, 262);
    EXPECT_EQ(at(3, 63, 1), Cell{});
    // A track above 3 selects none.
    EXPECT_EQ(run(opType("insertRow", R"("pattern":3,"row":0,"track":4)")), "");
    EXPECT_EQ(doc->undoHistory.size(), 3u);
    EXPECT_EQ(run(opType("insertRow", R"("pattern":3,"row":-1)")), "bad row");
    EXPECT_EQ(run(opType("deleteRow", R"("pattern":100,"row":0)")), "bad row");
}

TEST_F(PatternOpsTest, CutClearing)
{
    for (int r = 0; r < 64; ++r)
        for (int t = 0; t < 4; ++t)
            at(2, r, t) = Cell{428, 1, 1, 1, 0};
    Transaction tx;
    recordBlockClear(*doc, tx, 2, 70, 60, -3, 1); // rows 60..63, tracks 0..1
    recordBlockClear(*doc, tx, 100, 0, 63, 0, 3); // no such pattern: nothing
    EXPECT_EQ(tx.records.size(), 8u);
    doc->commit(std::move(tx), nullptr);
    for (int r = 0; r < 64; ++r)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(at(2, r, t).period, r >= 60 && t <= 1 ? 0 : 428) << r << "," << t;
}

} // namespace
