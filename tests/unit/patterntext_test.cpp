// The pattern clipboard text: what the writer puts out, what the reader makes of other trackers'
// text (the fixtures under tests/data/clip are blocks as other trackers write them), the paste
// with its reply, and copy, cut and paste through the dispatcher with a clipboard held in a
// string.

#include "dispatcher_fixture.h"

#include "edit/PatternText.h"
#include "document/Document.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vx27;
using vx27test::opType;

// Tests the pattern clipboard text both ways. writePatternText turns a rectangle of one pattern
// into a "ModPlug Tracker MOD" header line followed by one CRLF-ended line per row, made of
// 12-byte cells that each start with a bar. parsePatternText reads blocks in several trackers'
// formats into a ClipBlock, counting folded, converted and dropped fields. ClipDoc routes a
// Document's clipboard through a string, so the paste, copy and cut ops of applySongEdit can be
// run and their replies, revisions and undo steps checked. The round-trip tests copy whole
// patterns out of one document and paste them into another, expecting identical cells.
std::string fixture(const char* name)
{
    // Two parents up from this source file is tests/, so the fixtures are found next to the
    // sources whatever the working directory is.
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "clip" / name;
    std::ifstream in(path, std::ios::binary);
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot return a value; a missing file
    // fails the test here and yields an empty string, which the paste then rejects as holding no
    // pattern data.
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each field is narrowed to the Cell's width; every caller keeps its values in range, e.g. period
// 856 fits in 16 bits and param 0xFF in 8.
Cell makeCell(int period, int sample, int effect, int param)
{
    Cell c;
    c.period = static_cast<uint16_t>(period);
    c.sample = static_cast<uint8_t>(sample);
    c.effect = static_cast<uint8_t>(effect);
    c.param = static_cast<uint8_t>(param);
    return c;
}

// The text of one cell at pattern 0, row 0, track 0.
std::string cellText(const Cell& cell)
{
    // Only pattern 0, row 0, track 0 is written, so the block is the 21-byte header ("ModPlug
    // Tracker MOD" plus CRLF), one 12-byte cell and a CRLF: 21 + 12 + 2 = 35 bytes.
    auto song = std::make_unique<Song>();
    *song->cellAt(0, 0, 0) = cell;
    // Arguments after the song are pattern, first row, last row, first track, last track.
    const std::string text = writePatternText(*song, 0, 0, 0, 0, 0);
    EXPECT_EQ(text.substr(0, 21), "ModPlug Tracker MOD\r\n");
    EXPECT_EQ(text.size(), 35u);
    EXPECT_EQ(text.substr(33), "\r\n");
    return text.substr(21, 12);
}

// A document whose clipboard is a string.
struct ClipDoc
{
    std::unique_ptr<Document> doc = std::make_unique<Document>();
    std::string clipboard;
    int writes = 0;

    // Both hooks capture this, so a ClipDoc has to stay where it was built; every test declares it
    // as a local and never moves it.
    ClipDoc()
    {
        doc->readClipboard = [this] { return clipboard; };
        doc->writeClipboard = [this](const std::string& text) { clipboard = text; ++writes; };
    }

    // Pastes `text` and answers the op's message, or the reply the delta carries.
    std::string paste(const std::string& text, int pattern, int row, int track, bool mix = false)
    {
        // The paste op reads its text from the clipboard hook, so the text has to be in place
        // before the op runs.
        clipboard = text;
        std::string op = "\"pattern\":" + std::to_string(pattern) + ",\"row\":" + std::to_string(row)
            + ",\"track\":" + std::to_string(track);
        if (mix)
            op += ",\"mix\":true";
        // A failed paste must leave the revision and the delta untouched, and a successful one
        // must raise the revision by exactly one.
        const uint64_t revision = doc->revision;
        std::string delta;
        const std::string error = doc->applySongEdit(opType("paste", op), &delta);
        if (!error.empty())
        {
            EXPECT_EQ(doc->revision, revision);
            EXPECT_EQ(delta, "");
            return error;
        }
        EXPECT_EQ(doc->revision, revision + 1);
        vx27test::expectDeltaValid(*doc, delta, "paste");
        // The 7 skips the length of "info": itself. For example, ..."info":{"op":"paste",...}
        // yields the object from its { through the first }.
        const std::size_t at = delta.find("\"info\":");
        EXPECT_NE(at, std::string::npos) << delta;
        const std::size_t end = delta.find('}', at); // the reply holds no object
        if (at == std::string::npos || end == std::string::npos)
            return "no info";
        return delta.substr(at + 7, end + 1 - (at + 7));
    }

    const Cell& cell(int pattern, int row, int track) const { return *doc->song.cellAt(pattern, row, track); }
};

// Builds the expected reply in the exact field order. Replies are compared byte for byte, so
// reply("MOD", 1, 2, 0, 0, 0, 0) must equal
// {"op":"paste","format":"MOD","rows":1,"tracks":2,"folded":0,"converted":0,"dropped":0,"outside":0}.
std::string reply(const char* format, int rows, int tracks, int folded, int converted, int dropped,
                  int outside)
{
    return std::string("{\"op\":\"paste\",\"format\":\"") + format + "\",\"rows\":" + std::to_string(rows)
        + ",\"tracks\":" + std::to_string(tracks) + ",\"folded\":" + std::to_string(folded)
        + ",\"converted\":" + std::to_string(converted) + ",\"dropped\":" + std::to_string(dropped)
        + ",\"outside\":" + std::to_string(outside) + "}";
}

// --- the writer ------------------------------------------------------------------------------

TEST(PatternTextWriter, Cells)
{
    // Each cell reads as a bar, a three-character note, two decimal sample digits, three
    // volume-column dots, an effect letter and two parameter digits. A zero parameter shows as
    // dots, except with effect 0, where a nonzero parameter forces "0" as the letter (0x37 gives
    // "037"). D writes its decimal-digit row in hex (0x21 gives "15", 0x99 gives "63"). A period
    // becomes its nearest table note, so 1000 lands on C-4 and 1 on B-6.
    const struct
    {
        Cell cell;
        const char* text;
    } cases[] = {
        {makeCell(428, 1, 12, 0x40), "|C-501...C40"},
        {makeCell(0, 0, 1, 0), "|........1.."},
        {makeCell(0, 0, 0, 0), "|..........."},
        {makeCell(832, 0, 0, 0), "|C-4........"}, // as near 856 as 808: the lower note
        {makeCell(1000, 0, 0, 0), "|C-4........"},
        {makeCell(1, 0, 0, 0), "|B-6........"},
        {makeCell(113, 31, 15, 0xFF), "|B-631...FFF"},
        {makeCell(0, 0, 13, 0x21), "|........D15"},
        {makeCell(0, 0, 13, 0), "|........D.."},
        {makeCell(0, 0, 13, 0x99), "|........D63"},
        {makeCell(0, 0, 0, 0x37), "|........037"},
        {makeCell(254, 10, 14, 0xC0), "|A-510...EC0"},
        {makeCell(0, 0, 0, 0x01), "|........001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cellText(c.cell), c.text) << c.cell.period << " " << int(c.cell.effect);
}

TEST(PatternTextWriter, Rectangles)
{
    // Every cell differs: the period index is (row + track) mod kNoteCount, the sample is track +
    // 1 and the parameter is the row number.
    auto song = std::make_unique<Song>();
    for (int r = 0; r < kRowsPerPattern; ++r)
        for (int t = 0; t < kTrackCount; ++t)
            *song->cellAt(3, r, t) = makeCell(kPeriodTable[(r + t) % kNoteCount], 1 + t, 0, r);

    // Rows 5 to 2 write rows 2..5, a track pair given backwards too.
    const std::string text = writePatternText(*song, 3, 5, 2, 2, 1);
    // The expected text is stitched from single-cell writes: rows 2 to 5 in ascending order,
    // tracks 1 then 2, CRLF after each row. This shows that reversed row and track bounds are put
    // in order rather than rejected.
    std::string expected = "ModPlug Tracker MOD\r\n";
    for (int r = 2; r <= 5; ++r)
        expected += writePatternText(*song, 3, r, r, 1, 1).substr(21, 12)
            + writePatternText(*song, 3, r, r, 2, 2).substr(21, 12) + "\r\n";
    EXPECT_EQ(text, expected);
    // Row 2, track 1: index 3 gives D#4, sample 2, effect 0 with parameter 2, written as "002".
    EXPECT_EQ(text.substr(21, 12), "|D#402...002");

    // A pattern index outside the song gives the header alone, for indices above and below the
    // range.
    EXPECT_EQ(writePatternText(*song, 100, 0, 63, 0, 3), "ModPlug Tracker MOD\r\n");
    EXPECT_EQ(writePatternText(*song, -1, 0, 63, 0, 3), "ModPlug Tracker MOD\r\n");
    // Out-of-range rows and tracks are clamped to the pattern.
    EXPECT_EQ(writePatternText(*song, 3, -50, 900, -3, 40), writePatternText(*song, 3, 0, 63, 0, 3));
    // A full pattern is 21 + 64 rows × (4 cells × 12 + CRLF) = 21 + 64 × 50 = 3221 bytes.
    EXPECT_EQ(writePatternText(*song, 3, 0, 63, 0, 3).size(), 3221u);
}

// --- the reader ------------------------------------------------------------------------------

struct ParseCase
{
    const char* label;
    std::string text;
    std::string format; // "" = the parse fails
    ClipCell first;     // the first row's first cell
    // Counts the reader keeps of notes moved into range, fields rewritten into MOD equivalents,
    // and fields thrown away.
    int folded, converted, dropped;
};

// The three flags say whether the note, sample and effect columns were present in the text; the
// values follow in ClipCell field order.
ClipCell clip(bool note, bool sample, bool effect, int period, int smp, int fx, int param)
{
    return {note, sample, effect, static_cast<uint16_t>(period), static_cast<uint8_t>(smp),
            static_cast<uint8_t>(fx), static_cast<uint8_t>(param)};
}

TEST(PatternTextReader, Cases)
{
    const std::string mod = "ModPlug Tracker MOD\r\n";
    const std::string it = "ModPlug Tracker IT\r\n";
    // The header may carry extra spaces, end in LF only, or name the format in lower case. With no
    // header, a first line that ends in a format name still counts, but a two-character one does
    // not. Octaves outside the table fold in and count as folded. Other formats' effects and
    // volume commands become MOD effects when the effect column is empty (converted). They are
    // dropped when an effect is already present or no MOD form exists, e.g. IT S81.
    const ParseCase cases[] = {
        {"plain", mod + "|C-501...C40", "MOD", clip(true, true, true, 428, 1, 12, 64), 0, 0, 0},
        {"header then a space and XM", "ModPlug Tracker  XM\r\n|........F1F", "XM",
         clip(true, true, true, 0, 0, 15, 31), 0, 0, 0},
        {"header then a space and IT letters", "ModPlug Tracker  IT\r\n|........A06", "IT",
         clip(true, true, true, 0, 0, 15, 6), 0, 1, 0},
        {"XM right before the line end", "ModPlug Tracker XM\r\n|C-5", "XM",
         clip(true, false, false, 428, 0, 0, 0), 0, 0, 0},
        {"XM then LF and no CR", "ModPlug Tracker XM\n|C-5", "XM", clip(true, false, false, 428, 0, 0, 0), 0, 0, 0},
        {"lower-case format", "ModPlug Tracker mpt\n|...........", "MPT", clip(true, true, true, 0, 0, 0, 0), 0, 0, 0},
        {"unknown format", "ModPlug Tracker 669\r\n|C-501...C40", "", {}, 0, 0, 0},
        {"header only", mod, "", {}, 0, 0, 0},
        {"no line after the header", "ModPlug Tracker MOD|C-501...C40", "", {}, 0, 0, 0},
        {"no header, first line ends in MOD", "my block MOD  \r\n|C-501", "MOD",
         clip(true, true, false, 428, 1, 0, 0), 0, 0, 0},
        {"no header, a first line of two characters", "XM\r\n|C-501", "", {}, 0, 0, 0},
        {"starts with a row", "|C-501...C40\r\n|C-501...C40", "", {}, 0, 0, 0},
        {"empty", "", "", {}, 0, 0, 0},
        {"rows need a bar first", mod + " |C-501...C40", "", {}, 0, 0, 0},
        {"octave 7 folds into the third", mod + "|C-7", "MOD", clip(true, false, false, 214, 0, 0, 0), 1, 0, 0},
        {"octave 3 folds into the first", mod + "|B-3", "MOD", clip(true, false, false, 453, 0, 0, 0), 1, 0, 0},
        {"octave 0", mod + "|G#0", "MOD", clip(true, false, false, 538, 0, 0, 0), 1, 0, 0},
        {"octave not a digit", mod + "|C-x", "MOD", clip(true, false, false, 0, 0, 0, 0), 0, 0, 1},
        {"lower-case note name", mod + "|c-5", "MOD", clip(true, false, false, 0, 0, 0, 0), 0, 0, 1},
        {"note-off over dots", mod + "|===........", "MOD", clip(true, true, true, 0, 0, 14, 0xC0), 0, 1, 0},
        {"note-off without effect column", mod + "|^^^", "MOD", clip(true, false, false, 0, 0, 0, 0), 0, 0, 1},
        {"note-off over an effect", mod + "|^^^.....F06", "MOD", clip(true, true, true, 0, 0, 15, 6), 0, 0, 1},
        {"note fade", mod + "|~~~01", "MOD", clip(true, true, false, 0, 1, 0, 0), 0, 0, 1},
        {"P cell ignores the rest", mod + "|P-501v64A06", "MOD", clip(false, false, false, 0, 0, 0, 0), 0, 0, 1},
        {"empty columns absent", mod + "|", "MOD", clip(false, false, false, 0, 0, 0, 0), 0, 0, 0},
        {"sample 40", mod + "|...40", "MOD", clip(true, true, false, 0, 0, 0, 0), 0, 0, 1},
        {"sample 31", mod + "|...31", "MOD", clip(true, true, false, 0, 31, 0, 0), 0, 0, 0},
        {"sample junk", mod + "|...x1", "MOD", clip(true, true, false, 0, 0, 0, 0), 0, 0, 1},
        {"v64 over dots", mod + "|.....v64...", "MOD", clip(true, true, true, 0, 0, 12, 64), 0, 1, 0},
        {"v80 over dots", mod + "|.....v80...", "MOD", clip(true, true, true, 0, 0, 12, 64), 0, 1, 0},
        {"a05", mod + "|.....a05...", "MOD", clip(true, true, true, 0, 0, 14, 0xA5), 0, 1, 0},
        {"b99", mod + "|.....b99...", "MOD", clip(true, true, true, 0, 0, 14, 0xBF), 0, 1, 0},
        {"c03", mod + "|.....c03...", "MOD", clip(true, true, true, 0, 0, 10, 0x30), 0, 1, 0},
        {"d1x", mod + "|.....d1x...", "MOD", clip(true, true, true, 0, 0, 10, 10), 0, 1, 0},
        {"volume over an effect", mod + "|.....v32C20", "MOD", clip(true, true, true, 0, 0, 12, 0x20), 0, 0, 1},
        {"volume without effect column", mod + "|.....v32", "MOD", clip(true, true, false, 0, 0, 0, 0), 0, 0, 1},
        {"unknown volume command", mod + "|.....p32...", "MOD", clip(true, true, true, 0, 0, 0, 0), 0, 0, 1},
        {"lower-case hex parameter", mod + "|........Fa0", "MOD", clip(true, true, true, 0, 0, 15, 0xA0), 0, 0, 0},
        {"MOD break row", mod + "|........D15", "MOD", clip(true, true, true, 0, 0, 13, 0x21), 0, 0, 0},
        {"MOD break past 99", mod + "|........D64", "MOD", clip(true, true, true, 0, 0, 13, 0), 0, 0, 0},
        {"MOD unknown command", mod + "|........G10", "MOD", clip(true, true, true, 0, 0, 0, 0), 0, 0, 1},
        {"IT break row", it + "|........C20", "IT", clip(true, true, true, 0, 0, 13, 0x32), 0, 1, 0},
        {"S3M break row in decimal digits", "ModPlug Tracker S3M\n|........C20", "S3M",
         clip(true, true, true, 0, 0, 13, 0x20), 0, 1, 0},
        {"IT dropped effect", it + "|........S81", "IT", clip(true, true, true, 0, 0, 0, 0), 0, 0, 1},
    };
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        ClipBlock block;
        // Seeding a nonzero count checks that the reader resets the counts instead of adding to
        // what the block held.
        block.dropped = 99; // reset by the reader
        std::string error;
        const bool ok = parsePatternText(c.text, block, error);
        if (c.format.empty())
        {
            EXPECT_FALSE(ok);
            // Every rejected text gets the same message, whatever made it fail.
            EXPECT_EQ(error, "the clipboard holds no pattern data");
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(block.format, c.format);
        ASSERT_FALSE(block.rows.empty());
        ASSERT_FALSE(block.rows[0].empty());
        const ClipCell& got = block.rows[0][0];
        EXPECT_EQ(got, c.first) << got.hasNote << got.hasSample << got.hasEffect << " " << got.period << " "
                                << int(got.sample) << " " << int(got.effect) << " " << int(got.param);
        EXPECT_EQ(block.folded, c.folded);
        EXPECT_EQ(block.converted, c.converted);
        EXPECT_EQ(block.dropped, c.dropped);
    }
}

TEST(PatternTextReader, RowsAndCells)
{
    ClipBlock block;
    std::string error;
    // Cells 12 bytes on, then forward to the next bar; text between cells and after the last is
    // skipped; lines that do not start with a bar are not rows; blank lines are skipped.
    ASSERT_TRUE(parsePatternText("ModPlug Tracker MOD\r\n"
                                 "|C-5 junk   xx|D-5 skipped |E-5........ more\r\n\r\n"
                                 "not a row |C-5\r\n"
                                 "|\n"
                                 "|||||||||||||||||||||||||",
                                 block, error));
    // Only three rows: the line starting "not a row" and the blank line are skipped, while the
    // lone "|" line and the line of bars count.
    ASSERT_EQ(block.rows.size(), 3u);
    // Cells sit at 0, then 12 bytes on; the trailing "xx" is skipped to the next bar. "skipped "
    // is passed the same way, giving C-5, D-5 and E-5 (428, 381, 339).
    ASSERT_EQ(block.rows[0].size(), 3u);
    EXPECT_EQ(block.rows[0][0].period, 428);
    EXPECT_EQ(block.rows[0][1].period, 381);
    EXPECT_EQ(block.rows[0][2].period, 339);
    // A bar with nothing after it is one cell with every column absent.
    EXPECT_EQ(block.rows[1].size(), 1u);
    // 25 bars: a cell at 0, then the bar 12 on, then 24.
    EXPECT_EQ(block.rows[2].size(), 3u);
}

// --- paste -------------------------------------------------------------------------------------

struct FixtureCase
{
    const char* file;
    std::string reply;
    std::vector<Cell> cells; // rows 62 and 63, tracks 2 and 3
};

// Each block lands at row 62, track 2, so only a 2×2 corner fits; the reply's outside count covers
// the flagged cells beyond row 63 or track 3.
TEST(PatternTextPaste, Fixtures)
{
    const FixtureCase cases[] = {
        {"it.txt", reply("IT", 3, 2, 1, 4, 6, 1),
         {makeCell(428, 1, 15, 6), makeCell(180, 0, 10, 3), makeCell(0, 0, 15, 125), makeCell(0, 0, 14, 192)}},
        {"xm.txt", reply("XM", 3, 3, 2, 2, 0, 3),
         {makeCell(856, 0, 12, 64), makeCell(113, 1, 15, 31), makeCell(202, 0, 10, 192), makeCell(339, 0, 13, 33)}},
        {"s3m.txt", reply("S3M", 2, 2, 0, 4, 3, 0),
         {makeCell(428, 0, 13, 32), makeCell(381, 0, 10, 80), makeCell(320, 0, 14, 36), makeCell(285, 0, 1, 16)}},
        {"mpt.txt", reply("MPT", 2, 2, 0, 3, 2, 0),
         {makeCell(428, 1, 4, 68), makeCell(381, 2, 0, 0), makeCell(339, 3, 0, 55), makeCell(320, 4, 6, 48)}},
    };
    for (const FixtureCase& c : cases)
    {
        SCOPED_TRACE(c.file);
        ClipDoc d;
        EXPECT_EQ(d.paste(fixture(c.file), 0, 62, 2), c.reply);
        EXPECT_EQ(d.cell(0, 62, 2), c.cells[0]);
        EXPECT_EQ(d.cell(0, 62, 3), c.cells[1]);
        EXPECT_EQ(d.cell(0, 63, 2), c.cells[2]);
        EXPECT_EQ(d.cell(0, 63, 3), c.cells[3]);
        // Nothing else was written.
        int changed = 0;
        // Scans every cell of every pattern. At most 4 may differ from empty, because a pasted
        // cell can itself be empty.
        for (int p = 0; p < kPatternCapacity; ++p)
            for (int r = 0; r < kRowsPerPattern; ++r)
                for (int t = 0; t < kTrackCount; ++t)
                    changed += !(*d.doc->song.cellAt(p, r, t) == Cell{});
        EXPECT_LE(changed, 4);
        // The whole paste is one undo step, whatever the number of cells it writes.
        EXPECT_EQ(d.doc->undoHistory.size(), 1u);
    }
}

// Other ways the same block arrives: line ends, no header, junk first, the format right before
// the line end. Then texts that hold no pattern.
TEST(PatternTextPaste, LineEndsAndHeaders)
{
    const struct
    {
        const char* file;
        const char* format;
    } good[] = {{"mod-lf.txt", "MOD"}, {"mod-cr.txt", "MOD"}, {"no-header.txt", "XM"},
                {"junk-before.txt", "MOD"}, {"xm-one-space.txt", "XM"}};
    for (const auto& g : good)
    {
        SCOPED_TRACE(g.file);
        ClipDoc d;
        // All five texts carry the same 2×2 block, pasted at pattern 5, row 10, track 1.
        EXPECT_EQ(d.paste(fixture(g.file), 5, 10, 1), reply(g.format, 2, 2, 0, 0, 0, 0));
        EXPECT_EQ(d.cell(5, 10, 1), makeCell(428, 1, 12, 0x40));
        EXPECT_EQ(d.cell(5, 10, 2), makeCell(381, 2, 15, 6));
        EXPECT_EQ(d.cell(5, 11, 1), Cell{});
        EXPECT_EQ(d.cell(5, 11, 2), makeCell(339, 3, 13, 0x21));
        // The rows just above and below the block stay empty, so nothing spills past it.
        EXPECT_EQ(d.cell(5, 9, 1), Cell{});
        EXPECT_EQ(d.cell(5, 12, 1), Cell{});
    }
    for (const char* bad : {"first-line-xm.txt", "bar-first.txt"})
    {
        SCOPED_TRACE(bad);
        ClipDoc d;
        EXPECT_EQ(d.paste(fixture(bad), 0, 0, 0), "the clipboard holds no pattern data");
        // A rejected paste files no undo step.
        EXPECT_TRUE(d.doc->undoHistory.empty());
    }
    ClipDoc d;
    EXPECT_EQ(d.paste("", 0, 0, 0), "the clipboard holds no pattern data");
}

TEST(PatternTextPaste, AddressesMixAndOutside)
{
    ClipDoc d;
    // The address is checked before the text is read: even bad text answers with the address.
    for (const auto& [p, r, t] : {std::tuple{-1, 0, 0}, {100, 0, 0}, {0, -1, 0}, {0, 64, 0}, {0, 0, -1}, {0, 0, 4}})
        EXPECT_EQ(d.paste("junk", p, r, t), "bad cell address");
    EXPECT_EQ(d.doc->applySongEdit(opType("paste")), "bad cell address"); // -1 by default, not the cursor
    // None of the rejected pastes raised the revision.
    EXPECT_EQ(d.doc->revision, 0u);

    // A 3-row block at row 62: two rows written, the third's cells with a flag counted outside.
    const std::string block = "ModPlug Tracker MOD\r\n|C-501...C40|D-5\r\n|E-5\r\n|F-5        |G-5        |A-5\r\n";
    EXPECT_EQ(d.paste(block, 1, 62, 2), reply("MOD", 3, 3, 0, 0, 0, 3));
    EXPECT_EQ(d.cell(1, 62, 2), makeCell(428, 1, 12, 0x40));
    EXPECT_EQ(d.cell(1, 62, 3), makeCell(381, 0, 0, 0));
    EXPECT_EQ(d.cell(1, 63, 2), makeCell(339, 0, 0, 0));
    // At track 3 the cells right of the pattern fall outside.
    EXPECT_EQ(d.paste(block, 2, 0, 3), reply("MOD", 3, 3, 0, 0, 0, 3));
    EXPECT_EQ(d.cell(2, 2, 3), makeCell(320, 0, 0, 0));

    // Mix over a note: the note stays, empty sample and effect fields are filled.
    Transaction tx;
    d.doc->setCell(tx, 3, 0, 0, makeCell(214, 0, 0, 0));
    d.doc->setCell(tx, 3, 0, 1, makeCell(0, 5, 0, 0x10));
    d.doc->commit(std::move(tx), nullptr);
    const std::string over = "ModPlug Tracker MOD\r\n|C-501...C40|C-502...C20\r\n";
    // Track 0 already holds period 214 with no sample or effect, so mix keeps 214 and takes sample
    // 1 and C40. Track 1 has no note, so it takes C-5 (428). Its sample 5 and its effect field
    // (effect 0, parameter 0x10) count as filled and stay.
    EXPECT_EQ(d.paste(over, 3, 0, 0, true), reply("MOD", 1, 2, 0, 0, 0, 0));
    EXPECT_EQ(d.cell(3, 0, 0), makeCell(214, 1, 12, 0x40));
    EXPECT_EQ(d.cell(3, 0, 1), makeCell(428, 5, 0, 0x10));
    // Without mix, present-but-empty columns clear; absent ones keep.
    EXPECT_EQ(d.paste("ModPlug Tracker MOD\r\n|...40......|\r\n", 3, 0, 0), reply("MOD", 1, 2, 0, 0, 1, 0));
    EXPECT_EQ(d.cell(3, 0, 0), Cell{});
    EXPECT_EQ(d.cell(3, 0, 1), makeCell(428, 5, 0, 0x10));

    // A paste that changes nothing still raises the revision and carries its reply, but files no step.
    const std::size_t steps = d.doc->undoHistory.size();
    // A P cell ignores the rest of the cell and counts as one dropped field, with no column
    // present, so no cell changes.
    EXPECT_EQ(d.paste("ModPlug Tracker MOD\r\n|P\r\n", 3, 0, 0), reply("MOD", 1, 1, 0, 0, 1, 0));
    EXPECT_EQ(d.doc->undoHistory.size(), steps);
}

// --- copy, paste, cut: round trips --------------------------------------------------------------

// Every effect and parameter (D's as two decimal digits), every table period with every sample:
// copied out of one song and pasted into an empty one, cell for cell.
TEST(PatternTextRoundTrip, EveryEffectPeriodAndSample)
{
    std::vector<Cell> cells;
    // D keeps only parameters whose two nibbles are decimal digits, since the text carries only
    // those exactly. That gives 15 × 256 + 10 × 10 = 3940 cells.
    for (int fx = 0; fx < 16; ++fx)
        for (int param = 0; param < 256; ++param)
            if (fx != 13 || ((param >> 4) < 10 && (param & 15) < 10))
                cells.push_back(makeCell(0, 0, fx, param));
    ASSERT_EQ(cells.size(), 3940u);
    for (int n = 0; n < kNoteCount; ++n)
        for (int s = 0; s <= kSlotCount; ++s)
            cells.push_back(makeCell(kPeriodTable[n], s, 0, 0));

    ClipDoc from;
    Transaction tx;
    // 256 cells fill one pattern: i = 300 goes to pattern 1, row 75 mod 64 = 11, track 0.
    for (std::size_t i = 0; i < cells.size(); ++i)
        from.doc->setCell(tx, static_cast<int>(i / 256), static_cast<int>(i / 4 % 64), static_cast<int>(i % 4), cells[i]);
    from.doc->commit(std::move(tx), nullptr);

    ClipDoc to;
    // Rounds up so a last, partly filled pattern is still copied.
    const int patterns = static_cast<int>((cells.size() + 255) / 256);
    for (int p = 0; p < patterns; ++p)
    {
        // A copy naming only a pattern covers the whole pattern, hence the 64-row, 4-track reply
        // with nothing folded, converted or dropped.
        EXPECT_EQ(from.doc->applySongEdit(opType("copy", "\"pattern\":" + std::to_string(p))), "");
        EXPECT_EQ(to.paste(from.clipboard, p, 0, 0), reply("MOD", 64, 4, 0, 0, 0, 0));
    }
    for (std::size_t i = 0; i < cells.size(); ++i)
        ASSERT_EQ(to.cell(static_cast<int>(i / 256), static_cast<int>(i / 4 % 64), static_cast<int>(i % 4)), cells[i])
            << i;
}

TEST(PatternTextRoundTrip, RandomPatterns)
{
    // A fixed seed makes a failing pattern reproducible.
    std::mt19937 rng(2027);
    ClipDoc from, to;
    for (int n = 0; n < 200; ++n)
    {
        SCOPED_TRACE(n);
        const int pattern = n % kPatternCapacity;
        Transaction tx;
        for (int r = 0; r < kRowsPerPattern; ++r)
            for (int t = 0; t < kTrackCount; ++t)
            {
                // About a third of the cells get no note, so empty notes are exercised alongside
                // table periods.
                const int period = rng() % 3 == 0 ? 0 : kPeriodTable[rng() % kNoteCount];
                const int fx = static_cast<int>(rng() % 16);
                // D parameters are built from two decimal digits, e.g. 3 × 16 + 7 = 0x37, because
                // only those survive the text.
                const int param = fx == 13 ? static_cast<int>(rng() % 10 * 16 + rng() % 10) : static_cast<int>(rng() % 256);
                from.doc->setCell(tx, pattern, r, t, makeCell(period, static_cast<int>(rng() % 32), fx, param));
            }
        from.doc->commit(std::move(tx), nullptr);

        const uint64_t revision = from.doc->revision;
        const std::size_t steps = from.doc->undoHistory.size();
        // A non-empty starting value shows that copy clears the delta rather than leaving it
        // unset.
        std::string delta = "stale";
        EXPECT_EQ(from.doc->applySongEdit(opType("copy", "\"pattern\":" + std::to_string(pattern)), &delta), "");
        EXPECT_EQ(delta, "");
        EXPECT_EQ(from.doc->revision, revision); // copy: no step, no revision
        EXPECT_EQ(from.doc->undoHistory.size(), steps);
        // Every cell is fixed width, so a whole pattern always copies to 3221 bytes, whatever it
        // holds.
        EXPECT_EQ(from.clipboard.size(), 3221u);

        EXPECT_EQ(to.paste(from.clipboard, pattern, 0, 0), reply("MOD", 64, 4, 0, 0, 0, 0));
        for (int r = 0; r < kRowsPerPattern; ++r)
            for (int t = 0; t < kTrackCount; ++t)
                ASSERT_EQ(to.cell(pattern, r, t), from.cell(pattern, r, t)) << r << " " << t;
    }
}

TEST(PatternTextRoundTrip, CutIsOneStep)
{
    ClipDoc d;
    vx27test::buildRichSong(d.doc->song);
    // Breaks with rows as two decimal digits, which the text carries exactly.
    for (int r = 0; r < kRowsPerPattern; ++r)
        for (int t = 0; t < kTrackCount; ++t)
            if (Cell& c = *d.doc->song.cellAt(0, r, t); c.effect == 13)
                c.param = static_cast<uint8_t>(c.param % 10 * 16 + c.param / 10 % 10);
    auto before = std::make_unique<Song>();
    *before = d.doc->song;
    const std::string expectedText = writePatternText(d.doc->song, 0, 0, 63, 1, 3);

    std::string delta;
    // Rows 90 and -4 and tracks 9 and 1 are clamped and put in order as rows 0 to 63 and tracks 1
    // to 3, which matches the text written for that rectangle.
    EXPECT_EQ(d.doc->applySongEdit(opType("cut", "\"pattern\":0,\"row0\":90,\"row1\":-4,\"track0\":9,\"track1\":1"), &delta), "");
    EXPECT_EQ(d.clipboard, expectedText);
    EXPECT_EQ(d.doc->revision, 1u);
    EXPECT_EQ(d.doc->undoHistory.size(), 1u);
    vx27test::expectDeltaValid(*d.doc, delta, "cut");
    for (int r = 0; r < kRowsPerPattern; ++r)
    {
        // Track 0 lies outside the cut and keeps its cells; tracks 1 to 3 are cleared.
        EXPECT_EQ(d.cell(0, r, 0), *before->cellAt(0, r, 0));
        for (int t = 1; t < kTrackCount; ++t)
            EXPECT_EQ(d.cell(0, r, t), Cell{});
    }
    EXPECT_EQ(d.doc->applySongEdit(opType("undo")), "");
    EXPECT_TRUE(d.doc->song == *before);

    // Pasting the cut block back restores the pattern; cut of an empty block files no step.
    EXPECT_EQ(d.doc->applySongEdit(opType("cut", "\"pattern\":0,\"track0\":1")), "");
    // The cut named only track0 1 and still came back as 64 rows by 3 tracks. Pasting it at track
    // 1 restores every cell of the pattern.
    EXPECT_EQ(d.paste(d.clipboard, 0, 0, 1), reply("MOD", 64, 3, 0, 0, 0, 0));
    for (int r = 0; r < kRowsPerPattern; ++r)
        for (int t = 0; t < kTrackCount; ++t)
            EXPECT_EQ(d.cell(0, r, t), *before->cellAt(0, r, t)) << r << " " << t;
    const std::size_t steps = d.doc->undoHistory.size();
    EXPECT_EQ(d.doc->applySongEdit(opType("cut", "\"pattern\":50")), "");
    EXPECT_EQ(d.doc->undoHistory.size(), steps);
}

} // namespace
