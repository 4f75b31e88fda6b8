// Imported modules keep their tempo, their flow and their notes: files written by the test-side
// builders, read, converted with the loader's picks (or the picker's), and walked for their
// playing time against the converted song's.

#include "formats/ImportSummary.h"
#include "formats/ImportedModule.h"
#include "formats/ModuleConvert.h"
#include "song/Song.h"
#include "support/Fixtures.h"
#include "support/ModuleBuilder.h"
#include "tools/support/ImportChecks.h"
#include "tools/support/PlayTime.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

using namespace vx27;
using namespace vx27test;

namespace {

constexpr ChannelPick kLoaderPicks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};

// S3M commands by letter ('A' is 1).
constexpr int command(char letter) { return letter - 'A' + 1; }

struct Imported
{
    ImportedModule module;
    std::unique_ptr<Song> song = std::make_unique<Song>();
    ImportStats stats;

    int cell(int pattern, int row, int track) const
    {
        const Cell& c = *song->cellAt(pattern, row, track);
        return c.effect << 8 | c.param;
    }
};

// Reads and converts; `check` runs the import checks on the song (DocumentImport runs them on
// every fixture already).
Imported import(const std::vector<uint8_t>& bytes, const ChannelPick picks[4] = kLoaderPicks, bool check = true)
{
    Imported out;
    out.module = readMultiChannelModule(bytes.data(), bytes.size());
    EXPECT_EQ(out.module.error, "");
    ChannelPick clamped[4];
    for (int t = 0; t < 4; ++t)
    {
        clamped[t] = picks[t];
        if (clamped[t].main >= out.module.channels)
            clamped[t].main = -1;
        if (clamped[t].fold >= out.module.channels)
            clamped[t].fold = -1;
    }
    convertToSong(out.module, clamped, *out.song, out.stats);
    if (check)
    {
        EXPECT_EQ(vx27tools::importedSongProblem(*out.song, out.stats.slots), "");
    }
    return out;
}

// Channel settings with channels 0..count-1 on.
std::array<uint8_t, 32> channelsOn(int count)
{
    std::array<uint8_t, 32> settings{};
    settings.fill(255);
    for (int ch = 0; ch < count; ++ch)
        settings[std::size_t(ch)] = uint8_t(ch < 8 ? ch : 8 + (ch & 7));
    return settings;
}

S3mSample shortSample()
{
    return {.data = pcm8({0, 40, 80, 40, 0, -40, -80, -40}), .length = 8};
}

} // namespace

// A control channel beyond the four picked ones keeps speed, tempo, breaks and jumps: each goes
// into the highest free track, over a volume command when none is free, and is dropped only when
// all four tracks hold flow or timing commands.
TEST(ImportFlow, ControlChannelCommandsAreCarried)
{
    S3mDesc desc;
    desc.channelSettings = channelsOn(9);
    desc.samples.push_back(shortSample());
    desc.orders = {0, 1, 255};
    std::vector<S3mCellDesc> p0 = {
        {.row = 0, .ch = 0, .note = 0x40, .instrument = 1},
        {.row = 0, .ch = 7, .command = command('T'), .info = 150},
        {.row = 0, .ch = 8, .command = command('A'), .info = 6},
        // The row already sets a speed: the control channel's adds nothing.
        {.row = 1, .ch = 0, .command = command('A'), .info = 2},
        {.row = 1, .ch = 8, .command = command('A'), .info = 2},
        // Four volume commands: the speed takes track 3's place, which counts as dropped.
        {.row = 3, .ch = 8, .command = command('A'), .info = 4},
        // Delay, tempo, loop and speed leave the break no place: dropped.
        {.row = 4, .ch = 0, .command = command('S'), .info = 0xE1},
        {.row = 4, .ch = 1, .command = command('T'), .info = 160},
        {.row = 4, .ch = 2, .command = command('S'), .info = 0xB0},
        {.row = 4, .ch = 3, .command = command('A'), .info = 5},
        {.row = 4, .ch = 8, .command = command('C'), .info = 0x00},
        {.row = 5, .ch = 5, .command = command('T'), .info = 0xA0},
        {.row = 6, .ch = 8, .command = command('H'), .info = 0x22}, // not flow: stays behind, uncounted
        {.row = 10, .ch = 8, .command = command('C'), .info = 0x05},
    };
    for (int ch = 0; ch < 4; ++ch)
        p0.push_back({.row = 3, .ch = ch, .volume = 40});
    desc.patterns.push_back({.packed = s3mPack(p0)});
    desc.patterns.push_back({.packed = s3mPack({{.row = 20, .ch = 8, .command = command('B'), .info = 0}})});
    const std::vector<uint8_t> bytes = buildS3m(desc);

    const Imported a = import(bytes);
    EXPECT_EQ(a.module.channels, 9);
    const std::array<std::array<int, 4>, 7> rows = {{
        {0x000, 0x000, 0xF06, 0xF96}, // row 0: channel 7's tempo, then channel 8's speed
        {0xF02, 0x000, 0x000, 0x000}, // row 1
        {0xC28, 0xC28, 0xC28, 0xF04}, // row 3
        {0xEE1, 0xFA0, 0xE60, 0xF05}, // row 4
        {0x000, 0x000, 0x000, 0xFA0}, // row 5: an unpicked channel's tempo
        {0x000, 0x000, 0x000, 0x000}, // row 6
        {0x000, 0x000, 0x000, 0xD05}, // row 10
    }};
    const int rowNumbers[] = {0, 1, 3, 4, 5, 6, 10};
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(a.cell(0, rowNumbers[i], t), rows[i][std::size_t(t)]) << "row " << rowNumbers[i] << " track " << t;
    EXPECT_EQ(a.cell(1, 20, 3), 0xB00);
    // Nine effects and volume commands on picked channels, six carried commands.
    EXPECT_EQ(a.stats.converted, 15);
    EXPECT_EQ(a.stats.dropped, 2);
    EXPECT_EQ(a.stats.jumps, 0);

    // A fold cell that loses to its main cell is not played either: its tempo is carried.
    const ChannelPick folded[4] = {{0, 5}, {1, -1}, {2, -1}, {3, -1}};
    desc.patterns[0].packed = s3mPack({{.row = 5, .ch = 0, .note = 0x40, .instrument = 1},
                                       {.row = 5, .ch = 5, .command = command('T'), .info = 0xA0},
                                       {.row = 6, .ch = 5, .command = command('T'), .info = 0xB0}});
    const Imported b = import(buildS3m(desc), folded);
    EXPECT_EQ(b.stats.conflicts, 1);
    EXPECT_EQ(b.cell(0, 5, 0), 0x000);
    EXPECT_EQ(b.cell(0, 5, 3), 0xFA0);
    EXPECT_EQ(b.cell(0, 6, 0), 0xFB0); // the main cell is empty: the fold plays on track 0
    EXPECT_EQ(b.cell(0, 6, 3), 0x000);
}

// A swing groove kept in channel 9 alone (speeds 6 and 3 on alternate rows): the song plays as
// long as the module, and the position jump and break of other unpicked channels land too.
TEST(ImportFlow, SwingGrooveOfAnUnpickedChannelKeepsTheTime)
{
    S3mDesc desc;
    desc.channelSettings = channelsOn(10);
    desc.samples.push_back(shortSample());
    desc.orders = {0, 1, 255};
    std::vector<S3mCellDesc> cells;
    for (int row = 0; row < 64; ++row)
    {
        cells.push_back({.row = row, .ch = 9, .command = command('A'), .info = uint8_t(row % 2 == 0 ? 6 : 3)});
        if (row % 4 == 0)
            cells.push_back({.row = row, .ch = 0, .note = 0x40, .instrument = 1, .volume = 50});
    }
    desc.patterns.push_back({.packed = s3mPack(cells)});
    cells.push_back({.row = 40, .ch = 6, .command = command('C'), .info = 0x00});
    desc.patterns.push_back({.packed = s3mPack(cells)});
    const Imported a = import(buildS3m(desc));

    const vx27tools::ModuleTime walk = vx27tools::moduleTime(a.module);
    // 32 rows of 6 ticks and 32 of 3 at 125 BPM, then 41 rows of the second pattern.
    EXPECT_NEAR(walk.seconds, (32 * 9 + 21 * 6 + 20 * 3) * 0.02, 1e-9);
    EXPECT_NEAR(vx27tools::songSeconds(*a.song) / walk.seconds, 1.0, 0.001);
    EXPECT_EQ(a.cell(1, 40, 3), 0xD00);
}

// The initial tempo and speed of a module whose first row leaves no effect column free (an XM
// with volume commands everywhere), and of one whose first row already sets one of the two.
TEST(ImportFlow, InitialTempoAndSpeedFindTheirPlace)
{
    XmDesc xm;
    xm.speed = 3;
    xm.tempo = 150;
    std::vector<XmCellDesc> cells;
    for (int ch = 0; ch < 4; ++ch)
        cells.push_back({.row = 0, .ch = ch, .volume = 0x30}); // v 32
    xm.patterns.push_back({.packed = xmPack(64, 4, cells)});
    Imported a = import(buildXm(xm));
    EXPECT_EQ(a.cell(0, 0, 0), 0xC20);
    EXPECT_EQ(a.cell(0, 0, 1), 0xC20);
    EXPECT_EQ(a.cell(0, 0, 2), 0xF03);
    EXPECT_EQ(a.cell(0, 0, 3), 0xF96);
    EXPECT_EQ(a.stats.dropped, 2);
    EXPECT_NEAR(vx27tools::songSeconds(*a.song), vx27tools::moduleTime(a.module).seconds, 0.01);

    // A speed already on the row: the tempo still goes in; and the other way round.
    struct Case { int type, param; std::array<int, 4> want; };
    const Case cases[] = {
        {0xF, 0x04, {0xF04, 0x000, 0x000, 0xF96}},
        {0xF, 0x80, {0xF80, 0x000, 0x000, 0xF03}},
    };
    for (const Case& c : cases)
    {
        xm.patterns[0].packed = xmPack(64, 4, {{.row = 0, .ch = 0, .type = uint8_t(c.type), .param = uint8_t(c.param)}});
        a = import(buildXm(xm));
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(a.cell(0, 0, t), c.want[std::size_t(t)]) << c.param << " track " << t;
        EXPECT_EQ(a.stats.dropped, 0);
    }
}

// An XM's instruments 17 and up reach samples numbered past 255: their notes play.
TEST(ImportFlow, SamplesNumberedPast255Play)
{
    XmDesc xm;
    for (int i = 0; i < 17; ++i)
    {
        XmInstrument ins{.name = "i"};
        for (int s = 0; s < 16; ++s)
            ins.samples.push_back({.data = xmDeltas8({0, 30, 60, 30, 0, -30, -60, -30})});
        ins.keyMap.assign(96, 0);
        for (int k = 0; k < 96; ++k)
            ins.keyMap[std::size_t(k)] = uint8_t(k % 16);
        xm.instruments.push_back(ins);
    }
    // XM note 49 (C-4, key 48) on instrument 17 plays its sample 0: sample 257; note 64 sample 272.
    xm.patterns.push_back({.packed = xmPack(64, 4, {{.row = 0, .ch = 0, .note = 49, .instrument = 17},
                                                    {.row = 1, .ch = 1, .note = 64, .instrument = 17}})});
    const Imported a = import(buildXm(xm));
    ASSERT_EQ(a.module.samples.size(), 272u);
    EXPECT_EQ(a.module.instruments[16].sampleMap[48 + 12], 257);
    EXPECT_EQ(a.stats.notesLeftOut, 0);
    EXPECT_EQ(a.stats.slots, 2);
    EXPECT_NE(a.song->cellAt(0, 0, 0)->period, 0);
    EXPECT_EQ(a.song->cellAt(0, 0, 0)->sample, 1);
    EXPECT_EQ(a.song->cellAt(0, 1, 1)->sample, 2);
}

// An order naming a pattern the XM lacks plays 64 empty rows; in an S3M it is skipped.
TEST(ImportFlow, MissingXmPatternPlaysEmptyRows)
{
    XmDesc xm;
    xm.orders = {0, 9, 1, 9};
    xm.patterns.push_back({.packed = xmPack(64, 4, {{.row = 0, .ch = 0, .type = 0xF, .param = 4}})});
    xm.patterns.push_back({.rows = 32, .packed = xmPack(32, 4, {})});
    const Imported a = import(buildXm(xm));
    EXPECT_EQ(a.song->songLength, 4);
    EXPECT_EQ(a.song->patternCount, 3);
    EXPECT_EQ(std::vector<int>(a.song->orders.begin(), a.song->orders.begin() + 4), (std::vector<int>{0, 1, 2, 1}));
    for (int r = 0; r < 64; ++r)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(*a.song->cellAt(1, r, t), Cell{});
    // 64 rows at speed 4, then 64 + 32 + 64 rows at speed 4 as well.
    const vx27tools::ModuleTime walk = vx27tools::moduleTime(a.module);
    EXPECT_NEAR(walk.seconds, (64 + 64 + 32 + 64) * 4 * 0.02, 1e-9);
    EXPECT_NEAR(vx27tools::songSeconds(*a.song) / walk.seconds, 1.0, 0.001);
    // The picker's summary still counts only the orders that name a pattern of the file.
    EXPECT_EQ(summarizeImportedModule(a.module).songLength, 2);

    S3mDesc s3m;
    s3m.orders = {0, 9, 0, 255};
    s3m.patterns.push_back({.packed = s3mPack({})});
    const Imported b = import(buildS3m(s3m));
    EXPECT_EQ(b.song->songLength, 2);
}

// IT patterns sharing one file offset are held once, counted as often as the orders reach them,
// and convert like separate patterns.
TEST(ImportFlow, SharedItOffsetsAreHeldOnce)
{
    ItDesc it;
    it.samples.push_back({.length = 8, .data = pcm8({0, 40, 80, 40, 0, -40, -80, -40})});
    it.patterns.push_back({.rows = 256, .packed = itPack(256, {{.row = 255, .ch = 63, .note = 60, .instrument = 1},
                                                               {.row = 0, .ch = 0, .note = 60, .instrument = 1}})});
    it.patternCount = 4000;
    it.orders = {0, 200, 255};
    const std::vector<uint8_t> bytes = buildIt(it);
    EXPECT_LT(bytes.size(), 17000u);
    const Imported a = import(bytes, std::array<ChannelPick, 4>{{{0, -1}, {63, -1}, {-1, -1}, {-1, -1}}}.data());
    EXPECT_EQ(a.module.channels, 64);
    std::size_t cells = 0;
    for (const ImportedPattern& p : a.module.patterns)
        cells += p.cells.size();
    EXPECT_EQ(cells, 256u * 64);
    const ImportSummary summary = summarizeImportedModule(a.module);
    EXPECT_EQ(summary.notes[63], 2); // the patterns of orders 0 and 200; no order reaches the rest
    EXPECT_EQ(summary.conflicts[0][63], 0);
    EXPECT_EQ(summary.songLength, 2);
    // Two source patterns of four parts each.
    EXPECT_EQ(a.song->patternCount, 8);
    EXPECT_EQ(a.song->songLength, 8);
    EXPECT_NE(a.song->cellAt(3, 63, 1)->period, 0);
    EXPECT_NE(a.song->cellAt(7, 63, 1)->period, 0);
    EXPECT_NE(a.song->cellAt(4, 0, 0)->period, 0);
}

// Every XM, S3M and IT fixture whose import cuts no song and meets no speed above 31 plays as long
// as the module's own walk says, within 1%.
TEST(ImportFlow, FixturesPlayAsLongAsTheirModules)
{
    int compared = 0;
    for (const char* sub : {"xm", "s3m", "it"})
        for (const auto& path : fixtureFiles(sub))
        {
            SCOPED_TRACE(path.filename().string());
            const Imported a = import(readFileBytes(path), kLoaderPicks, false);
            const vx27tools::ModuleTime walk = vx27tools::moduleTime(a.module);
            if (a.stats.songCut || walk.speedsAbove31 != 0)
                continue;
            ++compared;
            ASSERT_GT(walk.seconds, 1.0);
            EXPECT_NEAR(vx27tools::songSeconds(*a.song) / walk.seconds, 1.0, 0.01) << walk.seconds;
        }
    EXPECT_GE(compared, 14);
}

namespace {

// One flow or timing command of a crafted row: its kind and the value it sets (speed, tempo,
// order, row or rows of delay), written in each format's own notation.
enum class FlowCase { speed, tempo, jump, patternBreak, delay };

struct FlowCell
{
    int ch;
    FlowCase kind;
    int value;
};

constexpr int kFlowRow = 10;

// The FlowCase of a song cell's command, -1 for none.
int flowCaseOf(const Cell& c)
{
    switch (c.effect)
    {
    case 0xF: return int(c.param < 32 ? FlowCase::speed : FlowCase::tempo);
    case 0xB: return int(FlowCase::jump);
    case 0xD: return int(FlowCase::patternBreak);
    case 0xE: return (c.param >> 4) == 0xE ? int(FlowCase::delay) : -1;
    default: return -1;
    }
}
constexpr int kFlowPatterns = 4;

// An eight-channel module of the format, header speed 4 and 125 BPM, four 64-row patterns played
// in order, with the cells on row 10 of pattern 0 (and a volume command in channel 8 at the end,
// so an IT keeps eight channels).
std::vector<uint8_t> flowModule(const std::string& format, const std::vector<FlowCell>& cells)
{
    auto bcd = [](int v) { return uint8_t(v / 10 * 16 + v % 10); };
    if (format == "XM")
    {
        XmDesc xm;
        xm.channels = 8;
        xm.speed = 4;
        xm.orders = {0, 1, 2, 3};
        std::vector<XmCellDesc> p0;
        for (const FlowCell& c : cells)
        {
            XmCellDesc d{.row = kFlowRow, .ch = c.ch};
            switch (c.kind)
            {
            case FlowCase::speed:
            case FlowCase::tempo: d.type = 0xF; d.param = uint8_t(c.value); break;
            case FlowCase::jump: d.type = 0xB; d.param = uint8_t(c.value); break;
            case FlowCase::patternBreak: d.type = 0xD; d.param = bcd(c.value); break;
            case FlowCase::delay: d.type = 0xE; d.param = uint8_t(0xE0 | c.value); break;
            }
            p0.push_back(d);
        }
        xm.patterns.push_back({.packed = xmPack(64, 8, p0)});
        for (int p = 1; p < kFlowPatterns; ++p)
            xm.patterns.push_back({.packed = xmPack(64, 8, {{.row = 63, .ch = 7, .volume = 0x30}})});
        return buildXm(xm);
    }
    const bool s3m = format == "S3M";
    auto commandOf = [&](const FlowCell& c, int& command, uint8_t& value) {
        switch (c.kind)
        {
        case FlowCase::speed: command = 1; value = uint8_t(c.value); break;
        case FlowCase::tempo: command = 20; value = uint8_t(c.value); break;
        case FlowCase::jump: command = 2; value = uint8_t(c.value); break;
        case FlowCase::patternBreak: command = 3; value = s3m ? bcd(c.value) : uint8_t(c.value); break;
        case FlowCase::delay: command = 19; value = uint8_t(0xE0 | c.value); break;
        }
    };
    if (s3m)
    {
        S3mDesc desc;
        desc.channelSettings = channelsOn(8);
        desc.speed = 4;
        desc.orders = {0, 1, 2, 3, 255};
        std::vector<S3mCellDesc> p0;
        for (const FlowCell& c : cells)
        {
            S3mCellDesc d{.row = kFlowRow, .ch = c.ch};
            commandOf(c, d.command, d.info);
            p0.push_back(d);
        }
        desc.patterns.push_back({.packed = s3mPack(p0)});
        for (int p = 1; p < kFlowPatterns; ++p)
            desc.patterns.push_back({.packed = s3mPack({{.row = 63, .ch = 7, .volume = 32}})});
        return buildS3m(desc);
    }
    ItDesc it;
    it.speed = 4;
    it.orders = {0, 1, 2, 3, 255};
    std::vector<ItCellDesc> p0;
    for (const FlowCell& c : cells)
    {
        ItCellDesc d{.row = kFlowRow, .ch = c.ch};
        commandOf(c, d.command, d.value);
        p0.push_back(d);
    }
    p0.push_back({.row = 63, .ch = 7, .volume = 32});
    it.patterns.push_back({.packed = itPack(64, p0)});
    for (int p = 1; p < kFlowPatterns; ++p)
        it.patterns.push_back({.packed = itPack(64, {{.row = 63, .ch = 7, .volume = 32}})});
    return buildIt(it);
}

} // namespace

// Of several commands of one kind on a row, the song keeps the one the module's tracker takes and
// nothing that overrides it: for each kind and format, in both channel orders, picked before
// unpicked and unpicked before picked, both unpicked and in three channels, the song plays as
// long as the module's walk says (within 0.1%), and the two orders of a pair play differently.
TEST(ImportFlow, CommandsOfOneKindOnOneRowKeepTheTrackersChoice)
{
    struct Kind
    {
        FlowCase kind;
        int a, b, c;
    };
    const Kind kinds[] = {{FlowCase::speed, 6, 3, 2},
                          {FlowCase::tempo, 0x40, 0xC0, 0x60},
                          {FlowCase::jump, 1, 2, 3},
                          {FlowCase::patternBreak, 8, 32, 50},
                          {FlowCase::delay, 3, 1, 5}};
    const ChannelPick firstFour[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
    const ChannelPick lastPicked[4] = {{0, -1}, {1, -1}, {2, -1}, {7, -1}};
    struct Layout
    {
        const char* what;
        const ChannelPick* picks;
        std::vector<std::pair<int, char>> cells; // channel, value 'a', 'b' or 'c'
    };
    const Layout layouts[] = {
        {"picked 4 a, unpicked 8 b", firstFour, {{3, 'a'}, {7, 'b'}}},
        {"picked 4 b, unpicked 8 a", firstFour, {{3, 'b'}, {7, 'a'}}},
        {"unpicked 5 a, picked 8 b", lastPicked, {{4, 'a'}, {7, 'b'}}},
        {"unpicked 6 b, unpicked 7 a", firstFour, {{5, 'b'}, {6, 'a'}}},
        {"picked 2 a, unpicked 6 b, 7 c", firstFour, {{1, 'a'}, {5, 'b'}, {6, 'c'}}},
    };
    for (const char* format : {"XM", "S3M", "IT"})
        for (const Kind& k : kinds)
        {
            double pairSeconds[2] = {0, 0};
            for (std::size_t l = 0; l < std::size(layouts); ++l)
            {
                const Layout& layout = layouts[l];
                SCOPED_TRACE(std::string(format) + " kind " + std::to_string(int(k.kind)) + ": " + layout.what);
                std::vector<FlowCell> cells;
                for (const auto& [ch, which] : layout.cells)
                    cells.push_back({ch, k.kind, which == 'a' ? k.a : which == 'b' ? k.b : k.c});
                const Imported got = import(flowModule(format, cells), layout.picks, false);
                ASSERT_EQ(got.module.channels, 8);
                const double module = vx27tools::moduleTime(got.module).seconds;
                EXPECT_NEAR(vx27tools::songSeconds(*got.song) / module, 1.0, 0.001) << module;
                if (l < 2)
                    pairSeconds[l] = module;
                // One command of the kind stays on the row; the others count as dropped.
                EXPECT_EQ(got.stats.dropped, int(cells.size()) - 1);
                int held = 0;
                for (int t = 0; t < 4; ++t)
                {
                    const Cell& c = *got.song->cellAt(0, kFlowRow, t);
                    held += flowCaseOf(c) == int(k.kind) ? 1 : 0;
                }
                EXPECT_EQ(held, 1);
            }
            EXPECT_NE(pairSeconds[0], pairSeconds[1]) << format << " kind " << int(k.kind);
        }
}

// A position jump and a pattern break on one row, in either channel order: FastTracker 2 loses a
// break to a later jump (the jump goes to row 0), Scream Tracker 3 and Impulse Tracker go to the
// break's row of the jump's order either way. The song row holds the jump before the break.
TEST(ImportFlow, JumpAndBreakOnOneRowGoWhereTheTrackerGoes)
{
    const ChannelPick firstFour[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
    const ChannelPick lastPicked[4] = {{0, -1}, {1, -1}, {2, -1}, {7, -1}};
    for (const char* format : {"XM", "S3M", "IT"})
        for (const ChannelPick* picks : {firstFour, lastPicked})
            for (bool jumpFirst : {true, false})
            {
                SCOPED_TRACE(std::string(format) + (picks == firstFour ? " picked first" : " picked last")
                             + (jumpFirst ? ", jump first" : ", break first"));
                const std::vector<FlowCell> cells = {{jumpFirst ? 3 : 4, FlowCase::jump, 2},
                                                     {jumpFirst ? 4 : 3, FlowCase::patternBreak, 32}};
                std::vector<FlowCell> swapped = cells;
                if (picks == lastPicked)
                    for (FlowCell& c : swapped)
                        c.ch = c.ch == 3 ? 4 : 7;
                const Imported got = import(flowModule(format, picks == firstFour ? cells : swapped), picks, false);
                const vx27tools::ModuleTime walk = vx27tools::moduleTime(got.module);
                EXPECT_NEAR(vx27tools::songSeconds(*got.song) / walk.seconds, 1.0, 0.001);
                const bool breakLost = std::string(format) == "XM" && !jumpFirst;
                // Rows 0..10, then order 2 from row 32 (or 0) and order 3, at speed 4.
                EXPECT_EQ(walk.rows, 11 + (breakLost ? 64 : 32) + 64);
                int jumpTrack = -1, breakTrack = -1;
                for (int t = 0; t < 4; ++t)
                {
                    const Cell& c = *got.song->cellAt(0, kFlowRow, t);
                    if (c.effect == 0xB)
                        jumpTrack = t;
                    if (c.effect == 0xD)
                        breakTrack = t;
                }
                EXPECT_GE(jumpTrack, 0);
                if (breakLost)
                    EXPECT_EQ(breakTrack, -1);
                else
                    EXPECT_GT(breakTrack, jumpTrack);
            }
}
