#include "formats/ImportedModule.h"
#include "formats/ModuleConvert.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace vx27;

namespace {

constexpr double kPal = 3546895.0;
const ChannelPick kFirstFour[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};

// A module record built in memory: patterns of the given row counts, all cells empty.
ImportedModule makeModule(const char* format, int channels, const std::vector<int>& rows, const std::vector<int>& orders)
{
    ImportedModule m;
    m.format = format;
    m.channels = channels;
    for (int r : rows)
    {
        ImportedPattern p;
        p.rows = r;
        p.cells.resize(std::size_t(r) * std::size_t(channels));
        m.patterns.push_back(std::move(p));
    }
    m.orders.assign(orders.begin(), orders.end());
    return m;
}

// Adds an 8-bit sample of `frames` frames (a soft ramp, never 0 in the middle) and rebuilds the
// one-instrument-per-sample map.
void addSample(ImportedModule& m, int frames, double rate, int64_t loopStart = 0, int64_t loopEnd = 0, int loopType = 0)
{
    ImportedSample s;
    s.name = std::to_string(m.samples.size() + 1);
    s.name.insert(s.name.begin(), 's');
    for (int i = 0; i < frames; ++i)
        s.data.push_back(int16_t(20 + (i * 7) % 80));
    s.rate = rate;
    s.loopStart = loopStart;
    s.loopEnd = loopEnd;
    s.loopType = loopType;
    m.samples.push_back(std::move(s));
    m.instrumentsFromSamples();
}

ImportedCell& at(ImportedModule& m, int pattern, int row, int channel)
{
    return m.patterns[std::size_t(pattern)].cells[std::size_t(row) * std::size_t(m.channels) + std::size_t(channel)];
}

void note(ImportedModule& m, int pattern, int row, int channel, int n, int instrument)
{
    at(m, pattern, row, channel).note = uint8_t(n);
    at(m, pattern, row, channel).instrument = uint8_t(instrument);
}

struct Converted
{
    std::unique_ptr<Song> song = std::make_unique<Song>();
    ImportStats stats;
    const Cell& cell(int pattern, int row, int track) const { return *song->cellAt(pattern, row, track); }
};

Converted convert(const ImportedModule& m, const ChannelPick picks[4] = kFirstFour)
{
    Converted c;
    convertToSong(m, picks, *c.song, c.stats);
    return c;
}

int periodOf(int index)
{
    return kPeriodTable[std::size_t(index)];
}

} // namespace

// The transposition puts the highest notes as high as the sample's rate allows: an 8,363 Hz
// sample on notes 61..68 keeps its rate at C-2 (period 428); a 22,050 Hz one is moved so that
// note 61 plays at period 170 and is resampled for it.
TEST(ModuleConvert, TranspositionFollowsRateAndNotes)
{
    struct Case { double rate; int expectedIndexOf61; int period; };
    const Case cases[] = {{8363.0, 12, 428}, {22050.0, 28, 170}};
    for (const Case& c : cases)
    {
        ImportedModule m = makeModule("IT", 1, {64}, {0});
        addSample(m, 2000, c.rate);
        for (int n = 61; n <= 68; ++n)
            note(m, 0, n - 61, 0, n, n == 61 ? 1 : 0);
        const Converted out = convert(m);
        EXPECT_EQ(out.cell(0, 0, 0).period, periodOf(c.expectedIndexOf61)) << c.rate;
        EXPECT_EQ(out.cell(0, 7, 0).period, periodOf(c.expectedIndexOf61 + 7));
        EXPECT_EQ(out.cell(0, 0, 0).sample, 1);
        EXPECT_EQ(out.cell(0, 1, 0).sample, 0); // same slot, no instrument: no number
        ASSERT_EQ(out.stats.slots, 1);
        // Length: the frames at the period's rate, made even.
        const double ratio = std::pow(2.0, (12.0 - (61 - (61 - c.expectedIndexOf61))) / 12.0);
        const double sourceRate = c.rate * 428.0 * ratio / c.period;
        const auto values = int64_t(std::floor(2000.0 / sourceRate * (kPal / c.period)));
        EXPECT_EQ(out.song->headers[0].length, values + (values & 1));
        EXPECT_EQ(out.song->headers[0].loopLength, 2);
        EXPECT_EQ(out.song->highPlane[0], 0);
        EXPECT_EQ(out.song->highPlane[1], 0);
    }
}

// Notes beyond the 36-note range fold by octaves; a wide spread takes the busiest window.
TEST(ModuleConvert, NotesFoldIntoTheRange)
{
    ImportedModule m = makeModule("IT", 1, {64}, {0});
    addSample(m, 2000, 8363.0);
    const int notes[] = {61, 60, 97, 68};
    for (int i = 0; i < 4; ++i)
        note(m, 0, i, 0, notes[i], 1);
    Converted out = convert(m);
    // 60..97 spans more than 36 notes: the busiest window is 60..95 (three notes; ties go to
    // the higher window), so 60 is index 0 and 97 (index 37) folds down an octave to 25.
    EXPECT_EQ(out.cell(0, 0, 0).period, 808);
    EXPECT_EQ(out.cell(0, 1, 0).period, 856);
    EXPECT_EQ(out.cell(0, 2, 0).period, periodOf(25));
    EXPECT_EQ(out.cell(0, 3, 0).period, periodOf(8));
    EXPECT_EQ(out.stats.folded, 1);

    // Five octaves: 20 notes around 80, one at 20: the window starts at the highest note that
    // still holds all 20 (80 - 35 + ... ties go to the higher window), so 20 folds up.
    m = makeModule("IT", 1, {64}, {0});
    addSample(m, 2000, 8363.0);
    note(m, 0, 0, 0, 20, 1);
    for (int i = 1; i <= 20; ++i)
        note(m, 0, i, 0, 80, 1);
    out = convert(m);
    EXPECT_EQ(out.cell(0, 1, 0).period, periodOf(0)); // window 80..115: 80 is index 0
    EXPECT_EQ(out.cell(0, 0, 0).period, periodOf((20 - 80 + 120) % 12));
    EXPECT_EQ(out.stats.folded, 1);
}

// Patterns longer than 64 rows take several song patterns; orders of unknown patterns add
// nothing; both limits are tested before a pattern gets its song patterns.
TEST(ModuleConvert, PlanOfPatternsAndOrders)
{
    ImportedModule m = makeModule("IT", 4, {64, 64}, {0, 1, 0});
    Converted out = convert(m);
    EXPECT_EQ(out.song->songLength, 3);
    EXPECT_EQ(out.song->patternCount, 2);
    EXPECT_EQ(out.song->orders[0], 0);
    EXPECT_EQ(out.song->orders[1], 1);
    EXPECT_EQ(out.song->orders[2], 0);

    m = makeModule("IT", 4, {128, 40}, {254, 1, 0, 255, 7});
    out = convert(m);
    EXPECT_EQ(out.song->songLength, 3);
    EXPECT_EQ(out.song->patternCount, 3);
    EXPECT_EQ(out.song->orders[0], 0); // pattern 1 (40 rows)
    EXPECT_EQ(out.song->orders[1], 1); // pattern 0, first half
    EXPECT_EQ(out.song->orders[2], 2); // pattern 0, second half
    EXPECT_FALSE(out.stats.songCut);

    // Pattern 0 at 127 positions, then a 128-row pattern: it does not fit the order list and
    // takes no pattern slots either.
    std::vector<int> orders(127, 0);
    orders.push_back(1);
    m = makeModule("IT", 4, {64, 128}, orders);
    out = convert(m);
    EXPECT_EQ(out.song->patternCount, 1);
    EXPECT_EQ(out.song->songLength, 127);
    EXPECT_TRUE(out.stats.songCut);
    EXPECT_NE(importReportJson(out.stats).find("\"songCut\":true}"), std::string::npos);

    // 101 patterns of 64 rows: the 101st is cut.
    std::vector<int> rows(101, 64), all;
    for (int p = 0; p < 101; ++p)
        all.push_back(p);
    m = makeModule("IT", 4, rows, all);
    out = convert(m);
    EXPECT_EQ(out.song->patternCount, 100);
    EXPECT_EQ(out.song->songLength, 100);
    EXPECT_EQ(out.song->moduleId, "M!K!");
    EXPECT_TRUE(out.stats.songCut);

    // No order at all: one empty pattern at one position.
    m = makeModule("IT", 4, {64}, {});
    out = convert(m);
    EXPECT_EQ(out.song->patternCount, 1);
    EXPECT_EQ(out.song->songLength, 1);
    EXPECT_EQ(out.song->moduleId, "M.K.");
}

// Jumps and breaks are aimed at the new order list.
TEST(ModuleConvert, JumpsAndBreaksFollowTheNewOrders)
{
    // Orders 0, 0, 1, 0 with pattern 1 of 128 rows: song positions 0, 1, 2+3, 4.
    ImportedModule m = makeModule("IT", 4, {64, 128}, {0, 0, 1, 0});
    at(m, 1, 20, 0).effect = 'C'; // break to row 10 from the first part
    at(m, 1, 20, 0).param = 10;
    at(m, 1, 84, 1).effect = 'C'; // the same from the second part
    at(m, 1, 84, 1).param = 10;
    at(m, 1, 90, 2).effect = 'C'; // row 64 and up: row 0
    at(m, 1, 90, 2).param = 70;
    at(m, 0, 5, 3).effect = 'B'; // jump to module order 2, song position 2
    at(m, 0, 5, 3).param = 2;
    at(m, 0, 6, 3).effect = 'B'; // beyond the module's orders
    at(m, 0, 6, 3).param = 9;
    at(m, 0, 7, 3).effect = 'B'; // unchanged target
    at(m, 0, 7, 3).param = 1;
    Converted out = convert(m);
    EXPECT_EQ(out.cell(1, 20, 0).effect, 0xB);
    EXPECT_EQ(out.cell(1, 20, 0).param, 4); // past pattern 1's parts where it first plays
    EXPECT_EQ(out.cell(2, 20, 1).effect, 0xD);
    EXPECT_EQ(out.cell(2, 20, 1).param, 0x10);
    EXPECT_EQ(out.cell(2, 26, 2).effect, 0xD);
    EXPECT_EQ(out.cell(2, 26, 2).param, 0x00);
    EXPECT_EQ(out.cell(0, 5, 3).param, 2);
    EXPECT_EQ(out.cell(0, 6, 3).param, 0);
    EXPECT_EQ(out.cell(0, 7, 3).param, 1);
    EXPECT_EQ(out.stats.jumps, 2);  // the early break and the jump beyond the list
    EXPECT_EQ(out.stats.dropped, 1); // the early break's row 10
    EXPECT_EQ(out.stats.converted, 6);

    // A jump to module order 5 that starts at song position 7.
    m = makeModule("IT", 4, {128, 64}, {0, 0, 0, 1, 1, 1});
    at(m, 1, 0, 0).effect = 'B';
    at(m, 1, 0, 0).param = 5;
    out = convert(m);
    EXPECT_EQ(out.cell(2, 0, 0).param, 8);
    EXPECT_EQ(out.stats.jumps, 1);

    // The break of an early part when the pattern's last part ends the song: position 0.
    m = makeModule("IT", 4, {128}, {0});
    at(m, 0, 3, 0).effect = 'C';
    at(m, 0, 3, 0).param = 0;
    out = convert(m);
    EXPECT_EQ(out.cell(0, 3, 0).effect, 0xB);
    EXPECT_EQ(out.cell(0, 3, 0).param, 0);
    EXPECT_EQ(out.stats.dropped, 0);
}

// A break out of an early part of a long pattern goes on after the occurrence that plays it:
// each further position of such a pattern gets song patterns of its own while patterns are
// spare, and shares the first ones (going on after the first occurrence) when none are.
TEST(ModuleConvert, EarlyBreaksFollowEachOccurrence)
{
    // Orders 1, 0, 1, 2; pattern 1 has 128 rows and breaks on row 20, once in a played channel
    // and once (row 30) in channel 5, which no track plays and whose break is carried.
    ImportedModule m = makeModule("IT", 6, {64, 128, 64}, {1, 0, 1, 2});
    at(m, 1, 20, 0).effect = 'C';
    at(m, 1, 30, 5).effect = 'C';
    Converted out = convert(m);
    ASSERT_EQ(out.song->songLength, 6);
    EXPECT_EQ(out.song->patternCount, 6);
    const int orders[] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out.song->orders[std::size_t(i)], orders[i]) << i;
    EXPECT_EQ(out.cell(0, 20, 0).effect, 0xB);
    EXPECT_EQ(out.cell(0, 20, 0).param, 2); // the first occurrence goes on at pattern 0
    EXPECT_EQ(out.cell(3, 20, 0).effect, 0xB);
    EXPECT_EQ(out.cell(3, 20, 0).param, 5); // the second at pattern 2
    EXPECT_EQ(out.cell(0, 30, 3).effect, 0xB);
    EXPECT_EQ(out.cell(0, 30, 3).param, 2);
    EXPECT_EQ(out.cell(3, 30, 3).param, 5);
    EXPECT_FALSE(out.stats.songCut);
    // The second set of song patterns counts nothing again.
    EXPECT_EQ(out.stats.jumps, 2);
    EXPECT_EQ(out.stats.converted, 2);

    // A pattern without an early break keeps one set of song patterns however often it plays.
    m = makeModule("IT", 4, {64, 128, 64}, {1, 0, 1, 2});
    at(m, 1, 84, 0).effect = 'C'; // in the last part: a break, not a jump
    out = convert(m);
    EXPECT_EQ(out.song->patternCount, 4);

    // Song patterns of their own come only from the spare ones: a 256-row pattern playing twice
    // around `others` 64-row patterns.
    struct Case
    {
        int others;
        int patterns;     // song patterns
        int secondTarget; // where the second occurrence's break goes on
    };
    for (const Case& c : {Case{92, 100, 100}, Case{93, 97, 4}})
    {
        SCOPED_TRACE(c.others);
        std::vector<int> rows = {256};
        std::vector<int> order = {0};
        for (int i = 1; i <= c.others; ++i)
        {
            rows.push_back(64);
            order.push_back(i);
        }
        order.push_back(0);
        order.push_back(1);
        m = makeModule("IT", 4, rows, order);
        at(m, 0, 100, 2).effect = 'C';
        out = convert(m);
        EXPECT_FALSE(out.stats.songCut);
        EXPECT_EQ(out.song->patternCount, c.patterns);
        EXPECT_EQ(out.song->songLength, c.others + 9);
        const int second = out.song->orders[std::size_t(c.others + 4)];
        EXPECT_EQ(out.cell(1, 36, 2).effect, 0xB);
        EXPECT_EQ(out.cell(1, 36, 2).param, 4); // the first occurrence goes on at position 4
        EXPECT_EQ(out.cell(second + 1, 36, 2).effect, 0xB);
        EXPECT_EQ(out.cell(second + 1, 36, 2).param, c.secondTarget);
    }
}

// Short patterns end with a break in the highest free track unless the row already ends.
TEST(ModuleConvert, ShortPatternsEndWithABreak)
{
    ImportedModule m = makeModule("IT", 4, {32, 32, 32}, {0, 1, 2});
    at(m, 1, 31, 0).effect = 'C';
    at(m, 2, 31, 3).effect = 'A';
    at(m, 2, 31, 3).param = 4;
    for (int ch = 0; ch < 3; ++ch)
    {
        at(m, 2, 31, ch).effect = 'H';
        at(m, 2, 31, ch).param = 0x11;
    }
    Converted out = convert(m);
    EXPECT_EQ(out.cell(0, 31, 3).effect, 0xD);
    EXPECT_EQ(out.cell(0, 31, 3).param, 0);
    EXPECT_EQ(out.cell(1, 31, 3).effect, 0);
    EXPECT_EQ(out.cell(1, 31, 0).effect, 0xD);
    // No track free: the highest-numbered one without a flow or timing command gives way, so
    // the speed in track 3 stays.
    EXPECT_EQ(out.cell(2, 31, 2).effect, 0xD);
    EXPECT_EQ(out.cell(2, 31, 2).param, 0);
    EXPECT_EQ(out.cell(2, 31, 3).effect, 0xF);
    EXPECT_EQ(out.cell(2, 31, 3).param, 4);
    EXPECT_EQ(out.stats.dropped, 1);
}

// The end break of a short pattern keeps the row's speed, tempo and delays, carried ones
// included.
TEST(ModuleConvert, EndBreakKeepsTheRowsTiming)
{
    struct Case
    {
        const char* what;
        // Last-row effects of channels 0..5 (tracks play 0..3): letter and value, 0 for none.
        std::array<std::pair<char, uint8_t>, 6> last;
        std::array<std::pair<uint8_t, uint8_t>, 4> expect; // song effect and value, tracks 0..3
        int dropped;
    };
    const Case cases[] = {
        {"a carried speed took the last free track",
         {{{'H', 0x11}, {'H', 0x11}, {'H', 0x11}, {0, 0}, {0, 0}, {'A', 3}}},
         {{{0x4, 0x11}, {0x4, 0x11}, {0xD, 0}, {0xF, 3}}},
         1},
        {"a carried speed displaced an effect",
         {{{'H', 0x11}, {'H', 0x11}, {'H', 0x11}, {'H', 0x22}, {0, 0}, {'A', 3}}},
         {{{0x4, 0x11}, {0x4, 0x11}, {0xD, 0}, {0xF, 3}}},
         2},
        {"tempo, speed and delay in the tracks, a second speed in track 0",
         {{{'A', 2}, {'T', 140}, {'A', 5}, {'S', 0xE2}, {0, 0}, {0, 0}}},
         {{{0xD, 0}, {0xF, 140}, {0xF, 5}, {0xE, 0xE2}}},
         1},
        {"a pattern loop and three kinds: track 3 gives way",
         {{{'S', 0xB2}, {'T', 140}, {'A', 5}, {'S', 0xE2}, {0, 0}, {0, 0}}},
         {{{0xE, 0x62}, {0xF, 140}, {0xF, 5}, {0xD, 0}}},
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ImportedModule m = makeModule("IT", 6, {32, 64}, {0, 1});
        for (int ch = 0; ch < 6; ++ch)
        {
            at(m, 0, 31, ch).effect = uint8_t(c.last[std::size_t(ch)].first);
            at(m, 0, 31, ch).param = c.last[std::size_t(ch)].second;
        }
        const Converted out = convert(m);
        for (int t = 0; t < 4; ++t)
        {
            EXPECT_EQ(out.cell(0, 31, t).effect, c.expect[std::size_t(t)].first) << t;
            EXPECT_EQ(out.cell(0, 31, t).param, c.expect[std::size_t(t)].second) << t;
        }
        EXPECT_EQ(out.stats.dropped, c.dropped);
    }
}

// Sample numbers appear with an instrument or a slot change; note-offs and volume commands only
// take a free effect column.
TEST(ModuleConvert, CellsSampleNumbersNoteOffsAndVolumeColumn)
{
    ImportedModule m = makeModule("XM", 1, {64}, {0});
    addSample(m, 3000, 8363.0);
    addSample(m, 3000, 8363.0);
    note(m, 0, 0, 0, 61, 1);
    note(m, 0, 1, 0, 63, 0); // same slot: no number
    note(m, 0, 2, 0, 61, 2); // slot change
    note(m, 0, 3, 0, 61, 2); // instrument on the row: number again
    at(m, 0, 4, 0).instrument = 1; // no note: the last note looks up instrument 1's sample
    at(m, 0, 5, 0).note = 255;     // key off into a free column
    at(m, 0, 6, 0).note = 255;     // ... or left out
    at(m, 0, 6, 0).effect = 'F';
    at(m, 0, 6, 0).param = 3;
    at(m, 0, 7, 0).volCmd = 'v';
    at(m, 0, 7, 0).volParam = 40;
    at(m, 0, 8, 0).volCmd = 'v';
    at(m, 0, 8, 0).volParam = 40;
    at(m, 0, 8, 0).effect = '4';
    at(m, 0, 8, 0).param = 0x11;
    at(m, 0, 9, 0).volCmd = 'g';
    at(m, 0, 9, 0).volParam = 4;
    at(m, 0, 10, 0).volCmd = 'p';
    at(m, 0, 10, 0).volParam = 15;
    at(m, 0, 11, 0).volCmd = 'u'; // vibrato speed has no place
    at(m, 0, 11, 0).volParam = 2;
    at(m, 0, 12, 0).effect = 'K';
    at(m, 0, 12, 0).param = 3;
    at(m, 0, 13, 0).effect = 'R';
    at(m, 0, 13, 0).param = 0x40;
    at(m, 0, 14, 0).volCmd = 'a';
    at(m, 0, 14, 0).volParam = 20;
    at(m, 0, 15, 0).volCmd = 'd';
    at(m, 0, 15, 0).volParam = 3;
    Converted out = convert(m);
    EXPECT_EQ(out.cell(0, 0, 0).sample, 1);
    EXPECT_EQ(out.cell(0, 1, 0).sample, 0);
    EXPECT_EQ(out.cell(0, 2, 0).sample, 2);
    EXPECT_EQ(out.cell(0, 3, 0).sample, 2);
    EXPECT_EQ(out.cell(0, 4, 0).sample, 1);
    EXPECT_EQ(out.cell(0, 4, 0).period, 0);
    EXPECT_EQ(out.cell(0, 5, 0).effect, 0xE);
    EXPECT_EQ(out.cell(0, 5, 0).param, 0xC0);
    EXPECT_EQ(out.cell(0, 6, 0).effect, 0xF);
    EXPECT_EQ(out.cell(0, 6, 0).param, 3);
    EXPECT_EQ(out.cell(0, 7, 0).effect, 0xC);
    EXPECT_EQ(out.cell(0, 7, 0).param, 0x28);
    EXPECT_EQ(out.cell(0, 8, 0).effect, 0x4);
    EXPECT_EQ(out.cell(0, 9, 0).effect, 0x3);
    EXPECT_EQ(out.cell(0, 9, 0).param, 0x40);
    EXPECT_EQ(out.cell(0, 10, 0).effect, 0x8);
    EXPECT_EQ(out.cell(0, 10, 0).param, 255);
    EXPECT_EQ(out.cell(0, 11, 0).effect, 0);
    EXPECT_EQ(out.cell(0, 12, 0).effect, 0xE);
    EXPECT_EQ(out.cell(0, 12, 0).param, 0xC3);
    EXPECT_EQ(out.cell(0, 13, 0).effect, 0);
    EXPECT_EQ(out.cell(0, 14, 0).param, 0xAF);
    EXPECT_EQ(out.cell(0, 15, 0).effect, 0xA);
    EXPECT_EQ(out.cell(0, 15, 0).param, 0x03);
    // Converted: key off, v, g, p, K, a, d; dropped: key off on F, v beside 4, u, R 0x40.
    EXPECT_EQ(out.stats.converted, 7);
    EXPECT_EQ(out.stats.dropped, 4);

    // Volume-column portamento and panning in IT scale differently.
    m = makeModule("IT", 1, {64}, {0});
    at(m, 0, 0, 0).volCmd = 'g';
    at(m, 0, 0, 0).volParam = 4;
    at(m, 0, 1, 0).volCmd = 'p';
    at(m, 0, 1, 0).volParam = 64;
    at(m, 0, 2, 0).volCmd = 'g';
    at(m, 0, 2, 0).volParam = 12;
    out = convert(m);
    EXPECT_EQ(out.cell(0, 0, 0).param, 16);
    EXPECT_EQ(out.cell(0, 1, 0).param, 255);
    EXPECT_EQ(out.cell(0, 2, 0).param, 255);
}

// Instruments and notes that lead nowhere leave the note out; nothing is read out of range.
TEST(ModuleConvert, NotesWithoutASampleAreLeftOut)
{
    ImportedModule m = makeModule("S3M", 2, {64}, {0});
    addSample(m, 1000, 8363.0);
    ImportedSample adlib;
    adlib.unsupported = 1;
    m.samples.push_back(adlib);
    m.samples.push_back(ImportedSample{}); // empty, playable kind
    m.instrumentsFromSamples();
    note(m, 0, 0, 0, 61, 9);   // instrument beyond the list
    note(m, 0, 1, 0, 150, 1);  // note beyond 120
    note(m, 0, 2, 0, 61, 2);   // AdLib
    note(m, 0, 3, 0, 61, 3);   // empty sample
    note(m, 0, 4, 1, 61, 0);   // no instrument yet on this track
    note(m, 0, 5, 1, 61, 1);   // plays
    m.instruments[0].sampleMap[59] = 0; // note 60 maps to no sample
    note(m, 0, 6, 1, 60, 0);
    Converted out = convert(m);
    EXPECT_EQ(out.stats.notesLeftOut, 6);
    EXPECT_GE(out.stats.unsupported, 1);
    EXPECT_EQ(out.stats.slots, 1);
    EXPECT_EQ(out.cell(0, 5, 1).sample, 1);
    for (int row : {0, 1, 2, 3, 6})
        EXPECT_EQ(out.cell(0, row, 0).period | out.cell(0, row, 1).period, 0) << row;

    // A module without AdLib notes reports unsupported 0.
    m = makeModule("S3M", 1, {64}, {0});
    addSample(m, 1000, 8363.0);
    note(m, 0, 0, 0, 61, 1);
    EXPECT_EQ(convert(m).stats.unsupported, 0);
}

// Folds fill the main channel's empty cells; both full counts a conflict. Picks outside the
// channels leave their tracks empty, and other channels are never looked at.
TEST(ModuleConvert, FoldsAndPicks)
{
    ImportedModule m = makeModule("IT", 8, {64}, {0});
    addSample(m, 1000, 8363.0);
    note(m, 0, 0, 5, 61, 1); // only the fold channel
    note(m, 0, 1, 2, 62, 1); // both
    note(m, 0, 1, 5, 63, 1);
    note(m, 0, 2, 6, 64, 1); // a channel no track plays
    const ChannelPick picks[4] = {{2, 5}, {-1, -1}, {9, -1}, {3, -1}};
    Converted out = convert(m, picks);
    EXPECT_NE(out.cell(0, 0, 0).period, 0);
    EXPECT_EQ(out.cell(0, 1, 0).period, periodOf(62 - 61 + 12));
    EXPECT_EQ(out.stats.conflicts, 1);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(out.cell(0, 2, t).period, 0);
    EXPECT_EQ(out.stats.notesLeftOut, 0);
}

// At most 31 samples: the most played, numbered in their sample order.
TEST(ModuleConvert, TheMostPlayedSamplesAreKept)
{
    ImportedModule m = makeModule("IT", 1, {256}, {0});
    for (int s = 0; s < 40; ++s)
        addSample(m, 200, 8363.0);
    // Sample s (1..40) plays once, samples 10..40 once more: 1..9 are left out.
    int row = 0;
    for (int s = 1; s <= 40; ++s)
        for (int k = 0; k < (s >= 10 ? 2 : 1); ++k)
            note(m, 0, row++, 0, 61, s);
    Converted out = convert(m);
    EXPECT_EQ(out.stats.slots, 31);
    EXPECT_EQ(out.stats.samplesLeftOut, 9);
    EXPECT_EQ(out.stats.notesLeftOut, 9);
    EXPECT_EQ(out.song->headers[0].name, "s10");
    EXPECT_EQ(out.song->headers[30].name, "s40");
    EXPECT_EQ(out.cell(0, 9, 0).sample, 1); // sample 10's first note
}

// Loops are rescaled to even bytes; ping-pong loops are unrolled without their ends; a loop
// that collapses to two bytes or fewer is no loop.
TEST(ModuleConvert, LoopsAfterResampling)
{
    const double rate = kPal / 428.0; // plays at C-2 with one byte per frame
    struct Case { int64_t start, end; int type; int loopStart, loopLength; };
    const Case cases[] = {
        {100, 200, 1, 100, 100},
        {100, 200, 2, 100, 198},   // forward 100..199, back 198..101: 298 values
        {500, 501, 1, 0, 2},       // one frame: no loop
        {500, 502, 1, 500, 2 * 0 + 2}, // two frames: two bytes, no loop either
    };
    for (const Case& c : cases)
    {
        ImportedModule m = makeModule("IT", 1, {64}, {0});
        addSample(m, 1000, rate, c.start, c.end, c.type);
        note(m, 0, 0, 0, 61, 1);
        const Converted out = convert(m);
        const SampleHeader& h = out.song->headers[0];
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        if (c.loopStart == 0 || c.loopLength <= 2)
        {
            EXPECT_EQ(h.loopStart, 0);
            EXPECT_EQ(h.loopLength, 2);
            EXPECT_EQ(out.song->highPlane[0], 0);
            EXPECT_EQ(out.song->highPlane[1], 0);
            EXPECT_EQ(out.song->lowPlane[0], 0);
            EXPECT_EQ(out.song->lowPlane[1], 0);
        }
        else
        {
            EXPECT_EQ(h.loopStart, c.loopStart);
            EXPECT_EQ(h.loopLength, c.loopLength);
            EXPECT_EQ(h.length, c.loopStart + c.loopLength); // the data ends with the loop
        }
        EXPECT_EQ(h.length % 2, 0);
    }
}

// A sample offset counts source frames: it is scaled to the resampled bytes of the note's slot.
TEST(ModuleConvert, SampleOffsetsFollowTheResampling)
{
    ImportedModule m = makeModule("IT", 1, {64}, {0});
    addSample(m, 3000, 44100.0);
    note(m, 0, 0, 0, 61, 1);
    at(m, 0, 0, 0).effect = 'O';
    at(m, 0, 0, 0).param = 0x40;
    at(m, 0, 1, 0).effect = 'O'; // no note: left as it stands
    at(m, 0, 1, 0).param = 0x40;
    note(m, 0, 2, 0, 61, 0);
    at(m, 0, 2, 0).effect = 'O';
    at(m, 0, 2, 0).param = 0xFF;
    const Converted out = convert(m);
    EXPECT_EQ(out.cell(0, 0, 0).period, 113);
    EXPECT_EQ(out.cell(0, 0, 0).effect, 0x9);
    EXPECT_EQ(out.cell(0, 0, 0).param, 0x2D);
    EXPECT_EQ(out.cell(0, 1, 0).param, 0x40);
    EXPECT_EQ(out.cell(0, 2, 0).param, 181); // 255 x 0.71
}

// Speed and tempo go onto row 0 of the first position's pattern unless an F is there.
// The initial tempo and speed go onto the first row the song plays, each unless that row
// already sets its kind; without a free track they take the place of the highest-numbered
// effect that is not a flow or timing command, which counts as dropped.
TEST(ModuleConvert, InitialSpeedAndTempo)
{
    struct Effect { int ch; char letter; int value; };
    struct Case
    {
        const char* what;
        int tempo, speed;
        std::vector<Effect> row0; // effects on row 0 of the first pattern played
        int volumes;              // channels 0..volumes-1 get a volume-column v 32 on row 0
        std::array<int, 4> want;  // effect << 8 | value per track, -1 for no effect and value
        int dropped;
    };
    const Case cases[] = {
        {"both", 140, 3, {}, 0, {-1, -1, 0xF03, 0xF8C}, 0},
        {"defaults", 125, 6, {}, 0, {-1, -1, -1, -1}, 0},
        {"clamped", 20, 40, {}, 0, {-1, -1, 0xF1F, 0xF20}, 0},
        {"a speed already there", 140, 3, {{0, 'A', 4}}, 0, {0xF04, -1, -1, 0xF8C}, 0},
        {"a tempo already there", 140, 3, {{1, 'T', 150}}, 0, {-1, 0xF96, -1, 0xF03}, 0},
        {"row full of volume commands", 140, 3, {}, 4, {0xC20, 0xC20, 0xF03, 0xF8C}, 2},
        {"vibrato in three tracks", 140, 3, {{1, 'H', 0x22}, {2, 'H', 0x22}, {3, 'H', 0x22}}, 0,
         {0xF8C, 0x422, 0x422, 0xF03}, 1},
        // Break, delay, loop and tempo leave the speed no place.
        {"only flow and timing", 140, 3, {{0, 'C', 0}, {1, 'S', 0xE2}, {2, 'S', 0xB0}, {3, 'T', 150}}, 0,
         {0xD00, 0xEE2, 0xE60, 0xF96}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ImportedModule m = makeModule("S3M", 4, {64, 64}, {1, 0});
        m.tempo = c.tempo;
        m.speed = c.speed;
        for (const Effect& e : c.row0)
        {
            at(m, 1, 0, e.ch).effect = uint8_t(e.letter);
            at(m, 1, 0, e.ch).param = uint8_t(e.value);
        }
        for (int ch = 0; ch < c.volumes; ++ch)
        {
            at(m, 1, 0, ch).volCmd = 'v';
            at(m, 1, 0, ch).volParam = 32;
        }
        const Converted out = convert(m);
        // Pattern 1 plays first and became song pattern 0.
        for (int t = 0; t < 4; ++t)
        {
            const Cell& cell = out.cell(0, 0, t);
            EXPECT_EQ(cell.effect << 8 | cell.param, c.want[std::size_t(t)] < 0 ? 0 : c.want[std::size_t(t)]) << "track " << t;
        }
        EXPECT_EQ(out.cell(1, 0, 3).effect, 0);
        EXPECT_EQ(out.stats.dropped, c.dropped);
    }
}

TEST(ModuleConvert, ReportLineAndNames)
{
    ImportedModule m = makeModule("S3M", 4, {64}, {0});
    m.name = "caf\xc3\xa9 music with a long long name";
    addSample(m, 100, 8363.0);
    m.samples[0].name = "\x01kick";
    m.instrumentsFromSamples();
    note(m, 0, 0, 0, 61, 1);
    const Converted out = convert(m);
    EXPECT_EQ(out.song->name, "caf? music with a lo");
    EXPECT_EQ(out.song->headers[0].name, "?kick");
    EXPECT_EQ(importReportJson(out.stats),
              "{\"op\":\"importModule\",\"format\":\"S3M\",\"channels\":4,\"slots\":1,\"samplesLeftOut\":0,"
              "\"notesLeftOut\":0,\"folded\":0,\"converted\":0,\"dropped\":0,\"envelopes\":0,\"samplesCut\":0,"
              "\"unsupported\":0,\"conflicts\":0,\"jumps\":0,\"songCut\":false}");
}

// Samples that would pass 131,070 bytes are cut and counted; rates from the file are held to
// 192 kHz before anything is chosen.
TEST(ModuleConvert, LongSamplesAreCutAndRatesHeld)
{
    ImportedModule m = makeModule("IT", 1, {64}, {0});
    addSample(m, 400000, 8363.0);
    addSample(m, 20000, 4.0e9);
    note(m, 0, 0, 0, 1, 1);
    note(m, 0, 1, 0, 61, 2);
    const Converted out = convert(m);
    EXPECT_EQ(out.song->headers[0].length, 131070);
    EXPECT_EQ(out.stats.samplesCut, 1);
    EXPECT_GT(out.song->headers[1].length, 0);
    EXPECT_LE(out.song->headers[1].length, 131070);
}
