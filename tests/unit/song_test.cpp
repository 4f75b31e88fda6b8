#include "song/PeriodTables.h"
#include "song/Song.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

using namespace vx27;

TEST(Song, NewSongHasTheDefaults)
{
    auto song = std::make_unique<Song>();
    EXPECT_EQ(song->songLength, 1);
    EXPECT_EQ(song->patternCount, 1);
    EXPECT_EQ(song->orders[0], 0);
    EXPECT_EQ(song->sliceKeys, -1);
    EXPECT_EQ(song->moduleId, "M.K.");
    EXPECT_EQ(song->cells.size(), 25600u);
    EXPECT_EQ(song->highPlane.size(), 4194304u);
    EXPECT_EQ(song->lowPlane.size(), 4194304u);
    for (int s = 0; s < kSlotCount; ++s)
    {
        EXPECT_EQ(song->headers[s].loopLength, 2);
        EXPECT_EQ(song->headers[s].volume, 0);
        EXPECT_EQ(song->slices[s].period, 214);
        EXPECT_EQ(song->slices[s].grid, 1);
        EXPECT_EQ(song->slices[s].zero, 1);
        EXPECT_EQ(song->slices[s].gate, 1);
        EXPECT_EQ(song->synths[s].on, 0);
        EXPECT_EQ(song->synths[s].volume, 64);
        EXPECT_EQ(song->synths[s].ext.waveCycles, 1);
    }
    for (const Cell& c : song->cells)
        ASSERT_EQ(c, Cell{});
}

TEST(Song, CellAddressingFollowsPatternRowTrack)
{
    auto song = std::make_unique<Song>();
    EXPECT_EQ(song->cellAt(0, 0, 0), &song->cells[0]);
    EXPECT_EQ(song->cellAt(1, 2, 3), &song->cells[256 + 8 + 3]);
    EXPECT_EQ(song->cellAt(99, 63, 3), &song->cells.back());
}

TEST(Song, CopyIsDeepAndMoveTakesTheStorage)
{
    auto a = std::make_unique<Song>();
    a->name = "copy me";
    a->headers[4].length = 100;
    a->highPlane[4 * kSlotBytes + 3] = -7;
    a->lowPlane[4 * kSlotBytes + 3] = 9;
    a->cellAt(7, 8, 1)->period = 428;
    a->synths[2].on = 1;
    a->slices[3].markerCount = 2;
    a->moduleId = "FLT4";

    auto b = std::make_unique<Song>();
    *b = *a;
    EXPECT_EQ(*a, *b);
    b->highPlane[4 * kSlotBytes + 3] = 1;
    EXPECT_EQ(a->highPlane[4 * kSlotBytes + 3], -7) << "copy must not share planes";

    *a = *a; // self-assignment leaves the song unchanged
    EXPECT_EQ(a->name, "copy me");
    EXPECT_EQ(a->highPlane[4 * kSlotBytes + 3], -7);

    auto c = std::make_unique<Song>();
    const int8_t* planeBefore = a->highPlane.data();
    *c = std::move(*a);
    EXPECT_EQ(c->highPlane.data(), planeBefore);
    EXPECT_TRUE(a->cells.empty());
    EXPECT_TRUE(a->highPlane.empty());
    EXPECT_TRUE(a->lowPlane.empty());
    EXPECT_EQ(c->name, "copy me");
    EXPECT_EQ(c->moduleId, "FLT4");
    EXPECT_EQ(c->cellAt(7, 8, 1)->period, 428);
}

TEST(Song, Is14BitLooksOnlyWithinTheLength)
{
    auto song = std::make_unique<Song>();
    song->lowPlane[2 * kSlotBytes + 10] = 5;
    EXPECT_FALSE(song->is14Bit(2)) << "length 0 is never 14-bit";
    song->headers[2].length = 10;
    EXPECT_FALSE(song->is14Bit(2)) << "byte 10 lies past a 10-byte sample";
    song->headers[2].length = 11;
    EXPECT_TRUE(song->is14Bit(2));
    EXPECT_FALSE(song->is14Bit(3));
}

TEST(PeriodTables, NoteIndexOfPeriods)
{
    struct Case { int period; int index; };
    const Case cases[] = {
        {856, 0}, {113, 35}, {0, -1}, {-5, -1}, {2000, 0}, {50, 35},
        {832, 0},  // exactly between 856 and 808: the lower index wins
        {428, 12}, {214, 24}, {215, 24}, {1, 35},
    };
    for (const Case& c : cases)
        EXPECT_EQ(periodToNoteIndex(c.period), c.index) << "period " << c.period;
}

TEST(PeriodTables, NoteNames)
{
    EXPECT_EQ(noteName(428), "C-2");
    EXPECT_EQ(noteName(0), "---");
    EXPECT_EQ(noteName(215), "C-3");
    EXPECT_EQ(noteName(856), "C-1");
    EXPECT_EQ(noteName(113), "B-3");
    EXPECT_EQ(noteName(453), "B-1");
    EXPECT_EQ(noteName(404), "C#2");
}

TEST(PeriodTables, FinetuneRowsMatchThePublishedTable)
{
    // Row 0 is the plain period table; the negative rows start one note lower (row 8 = -8
    // starts at 907); each row is strictly falling and closed by a 0.
    for (int i = 0; i < kNoteCount; ++i)
        EXPECT_EQ(finetuneRow(0)[i], kPeriodTable[i]);
    const uint16_t firstOfRow[16] = {856, 850, 844, 838, 832, 826, 820, 814, 907, 900, 894, 887, 881, 875, 868, 862};
    const uint16_t lastOfRow[16] = {113, 113, 112, 111, 110, 109, 109, 108, 120, 119, 118, 118, 117, 116, 115, 114};
    for (int f = 0; f < 16; ++f)
    {
        const uint16_t* row = finetuneRow(f);
        EXPECT_EQ(row[0], firstOfRow[f]) << "row " << f;
        EXPECT_EQ(row[35], lastOfRow[f]) << "row " << f;
        EXPECT_EQ(row[36], 0) << "row " << f;
        for (int i = 1; i < kNoteCount; ++i)
            EXPECT_LT(row[i], row[i - 1]) << "row " << f << " entry " << i;
    }
    // A few entries that differ from their neighbours' pattern.
    EXPECT_EQ(finetuneRow(15)[25], 203);
    EXPECT_EQ(finetuneRow(12)[10], 494);
    EXPECT_EQ(finetuneRow(9)[23], 238);
    // Rows are contiguous in one array.
    EXPECT_EQ(finetuneRow(1), finetuneRow(0) + 37);
    EXPECT_EQ(finetuneRow(16 + 3), finetuneRow(3));
}

TEST(FixedText, ReadsUpToZeroAndBlanksNonPrintables)
{
    const uint8_t bytes[20] = {'A', 'B', 0x07, 'C', 0, 'D'};
    EXPECT_EQ(fixedText(bytes, 20), "AB C");
    const uint8_t full[4] = {'W', 'X', 0xFF, 'Z'};
    EXPECT_EQ(fixedText(full, 4), "WX Z");
    EXPECT_EQ(fixedText(full, 2), "WX");
}

TEST(FixedText, AppendCutsOrPads)
{
    std::vector<uint8_t> out;
    appendFixedText(out, "ABCDEFGHIJKLMNOPQRSTUVWXY", 22);
    ASSERT_EQ(out.size(), 22u);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ABCDEFGHIJKLMNOPQRSTUV");

    out.clear();
    appendFixedText(out, "abcd", 22);
    ASSERT_EQ(out.size(), 22u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "abcd");
    for (std::size_t i = 4; i < 22; ++i)
        EXPECT_EQ(out[i], 0);
}
