#include "edit/Json.h"
#include "formats/ImportSummary.h"
#include "formats/ImportedModule.h"
#include "formats/ModImage.h"
#include "support/Fixtures.h"
#include "support/ModBuilder.h"
#include "support/ModuleBuilder.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace vx27;
using vx27test::ModBuilder;

namespace {

// A MOD-family file of `channels` channels with `patterns` plain pattern blocks after the
// header; cells are set by (pattern, row, channel).
struct RawMod
{
    int channels = 6;
    int patterns = 1;
    std::vector<uint8_t> bytes;

    RawMod(const char* id, int channelCount, int patternCount, uint8_t songLength = 1)
        : channels(channelCount), patterns(patternCount)
    {
        ModBuilder b;
        b.id(id).patternsStored(0).songLengthByte(songLength);
        for (int p = 0; p < patternCount; ++p)
            b.order(p, static_cast<uint8_t>(p));
        bytes = b.build();
        bytes.resize(1084 + static_cast<std::size_t>(patternCount) * static_cast<std::size_t>(channels) * 256u, 0);
    }
    void set(int pattern, int row, int channel, std::array<uint8_t, 4> cell)
    {
        const std::size_t at = 1084 + 4u * ((static_cast<std::size_t>(pattern) * 64u + static_cast<std::size_t>(row)) * static_cast<std::size_t>(channels)
                                            + static_cast<std::size_t>(channel));
        std::copy(cell.begin(), cell.end(), bytes.begin() + static_cast<long>(at));
    }
};

std::string pickerJson(const std::vector<uint8_t>& bytes)
{
    return inspectModule(bytes.data(), bytes.size());
}

int sum(const std::vector<int32_t>& v)
{
    return std::accumulate(v.begin(), v.end(), 0);
}

ImportedCell cell(uint8_t note, uint8_t instrument = 0, uint8_t volCmd = 0, uint8_t volParam = 0, uint8_t effect = 0,
                  uint8_t param = 0)
{
    return ImportedCell{note, instrument, volCmd, volParam, effect, param};
}

} // namespace

TEST(PickerSummary, FixtureFigures)
{
    EXPECT_EQ(pickerJson(vx27test::fixtureBytes("mod/desecret.mod")),
              "{\"ok\":true,\"name\":\"Secret Area\",\"format\":\"6CHN\",\"tracker\":\"multi-channel MOD tracker\","
              "\"channels\":6,\"patterns\":3,\"songLength\":3,\"needsPicker\":true,\"notes\":[3,3,30,30,14,15],"
              "\"busyRows\":[9,9,33,30,51,51],\"conflicts\":[[0,9,3,0,7,7],[9,0,3,0,7,7],[3,3,0,24,9,6],"
              "[0,0,24,0,6,7],[7,7,9,6,0,15],[7,7,6,7,15,0]]}");
    EXPECT_EQ(pickerJson(vx27test::fixtureBytes("mod/GBUSTERS.MOD")), "{\"ok\":false,\"error\":\"unsupported module ID '??0?'\"}");

    struct Expect { const char* file; int channels, patterns, songLength; bool picker; int notes, busy; };
    const Expect expects[] = {
        {"mod/misimprm.mod", 8, 6, 11, true, 820, 1514},
        {"xm/heroes02.xm", 10, 39, 58, true, 5280, 9590},
        {"xm/bit_loader.xm", 4, 23, 25, false, 1586, 2823},
        {"s3m/music.s3m", 10, 15, 18, true, 2690, 3904},
        {"s3m/ritam.s3m", 16, 10, 17, true, 519, 574},
        {"it/IHaveNoTomatoes.it", 21, 100, 59, true, 9162, 13999},
    };
    for (const Expect& e : expects)
    {
        const std::vector<uint8_t> bytes = vx27test::fixtureBytes(e.file);
        ImportSummary s;
        if (isMultiChannelModule(bytes.data(), bytes.size()))
        {
            const ImportedModule m = readMultiChannelModule(bytes.data(), bytes.size());
            ASSERT_EQ(m.error, "") << e.file;
            s = summarizeImportedModule(m);
        }
        else
            s = summarizeMod(bytes.data(), bytes.size());
        EXPECT_EQ(s.channels, e.channels) << e.file;
        EXPECT_EQ(s.patternCount, e.patterns) << e.file;
        EXPECT_EQ(s.songLength, e.songLength) << e.file;
        EXPECT_EQ(sum(s.notes), e.notes) << e.file;
        EXPECT_EQ(sum(s.busyRows), e.busy) << e.file;
        EXPECT_NE(pickerJson(bytes).find(e.picker ? "\"needsPicker\":true" : "\"needsPicker\":false"), std::string::npos) << e.file;
    }
}

// Every fixture, module or not, gives JSON that parses, with a symmetric conflict matrix.
TEST(PickerSummary, EveryFixtureAnswersJson)
{
    std::size_t files = 0;
    for (const char* dir : {"mod", "xm", "s3m", "it", "ahx", "audio"})
        for (const auto& path : vx27test::fixtureFiles(dir, {".mod", ".xm", ".s3m", ".stm", ".it", ".ahx", ".hvl", ".ins",
                                                             ".wav", ".flac", ".aiff"}))
        {
            ++files;
            const std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
            const std::string json = pickerJson(bytes);
            JsonValue v;
            std::string error;
            ASSERT_TRUE(parseJson(json, v, &error)) << path << ": " << error;
            ASSERT_EQ(v.kind, JsonValue::kObject);
            if (!v.getBool("ok", false))
            {
                EXPECT_EQ(v.members.size(), 2u) << path;
                EXPECT_EQ(v.getString("error", ""), v.find("error")->text);
                continue;
            }
            const JsonValue* conflicts = v.find("conflicts");
            const std::size_t n = static_cast<std::size_t>(v.getInt("channels", -1));
            ASSERT_EQ(conflicts->items.size(), n) << path;
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t b = 0; b < n; ++b)
                    EXPECT_EQ(conflicts->items[a].items[b].number, conflicts->items[b].items[a].number) << path;
        }
    EXPECT_GE(files, 40u);
}

TEST(PickerSummary, ModCellRulesAndConflicts)
{
    RawMod mod("6CHN", 6, 2, 200);
    mod.set(0, 0, 0, {0x01, 0xAC, 0x10, 0x00}); // note
    mod.set(0, 0, 1, {0x00, 0x00, 0x00, 0x25}); // only a parameter (effect 0, param 37): busy, no note
    mod.set(0, 0, 4, {0x10, 0x00, 0x00, 0x00}); // only a sample number above 15
    mod.set(1, 63, 5, {0x00, 0x00, 0x0C, 0x00}); // only an effect
    mod.set(1, 10, 5, {0x00, 0x71, 0x00, 0x00}); // a period: a note
    mod.bytes[0] = 'a';
    mod.bytes[1] = static_cast<char>(0xE9);
    mod.bytes[2] = 'b';
    mod.bytes[3] = ' ';
    mod.bytes[4] = ' ';
    const ImportSummary s = summarizeMod(mod.bytes.data(), mod.bytes.size());
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.name, "a b  ");         // not trimmed; the accented byte becomes a blank
    EXPECT_EQ(s.songLength, 200);       // the raw byte
    EXPECT_EQ(s.notes, (std::vector<int32_t>{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(s.busyRows, (std::vector<int32_t>{1, 1, 0, 0, 1, 2}));
    // Channels 1, 2 and 5 (0, 1, 4 from 0) in one row: each ordered pair once.
    std::vector<std::vector<int32_t>> want(6, std::vector<int32_t>(6, 0));
    for (auto [a, b] : {std::pair{0, 1}, {0, 4}, {1, 4}})
        want[a][b] = want[b][a] = 1;
    EXPECT_EQ(s.conflicts, want);
}

TEST(PickerSummary, NeedsPickerByFormat)
{
    struct Case { const char* what; std::vector<uint8_t> bytes; bool picker; int channels; };
    RawMod four("M.K.", 4, 1);
    RawMod two("2CHN", 2, 1);
    vx27test::XmDesc xm4;
    xm4.patterns.push_back({.packed = vx27test::xmPack(64, 4, {{.row = 0, .ch = 1, .note = 49}})});
    vx27test::XmDesc xm5 = xm4;
    xm5.channels = 5;
    xm5.patterns[0].packed = vx27test::xmPack(64, 5, {{.row = 0, .ch = 4, .note = 49}});
    // "M.K." on a file whose size is exactly eight channels of patterns plus samples.
    RawMod eight("M.K.", 8, 1);
    const Case cases[] = {
        {"M.K.", four.bytes, false, 4},
        {"2CHN", two.bytes, true, 2},
        {"4-channel XM", vx27test::buildXm(xm4), false, 4},
        {"5-channel XM", vx27test::buildXm(xm5), true, 5},
        {"M.K. sized for 8 channels", eight.bytes, true, 8},
    };
    for (const Case& c : cases)
    {
        JsonValue v;
        ASSERT_TRUE(parseJson(pickerJson(c.bytes), v)) << c.what;
        EXPECT_TRUE(v.getBool("ok", false)) << c.what << ": " << v.getString("error", "");
        EXPECT_EQ(v.getBool("needsPicker", !c.picker), c.picker) << c.what;
        EXPECT_EQ(v.getInt("channels", -1), c.channels) << c.what;
    }
}

TEST(PickerSummary, ImportedModuleRules)
{
    ImportedModule m;
    m.format = "XM";
    m.tracker = "FastTracker v2.00";
    m.name = "tune";
    m.channels = 3;
    m.orders = {0, 1, 7, 254};
    m.patterns.resize(5);
    for (ImportedPattern& p : m.patterns)
    {
        p.rows = 2;
        p.cells.assign(6, ImportedCell{});
    }
    auto& c0 = m.patterns[0].cells;
    c0[0] = cell(0, 0, 'v', 40);              // volume column only: busy, no note
    c0[1] = cell(254);                        // note cut: busy, no note
    c0[2] = cell(0, 0, 0, 0, 0, 37);          // parameter only: nothing
    c0[3] = cell(120, 1);                     // a note
    c0[4] = cell(0, 0, 0, 99, 0, 0);          // volume value without a command: nothing
    c0[5] = cell(0, 0, 0, 0, 'A', 0);         // effect letter: busy
    m.patterns[1].rows = 3;                   // cells for 2 rows only: left out, not read past
    m.patterns[1].cells[0] = cell(1);
    m.patterns[2].rows = 0;
    m.patterns[2].cells.clear();
    m.patterns[3].cells[5] = cell(121);       // above 120: busy, no note

    const ImportSummary s = summarizeImportedModule(m);
    EXPECT_EQ(s.id, "XM");
    EXPECT_EQ(s.tracker, "FastTracker v2.00");
    EXPECT_EQ(s.name, "tune");
    EXPECT_EQ(s.patternCount, 5);
    EXPECT_EQ(s.songLength, 2); // 0 and 1; 7 names no pattern, 254 is a marker
    EXPECT_EQ(s.dataOffset, 1084);
    EXPECT_FALSE(s.pairedBlocks);
    EXPECT_EQ(s.notes, (std::vector<int32_t>{1, 0, 0}));
    EXPECT_EQ(s.busyRows, (std::vector<int32_t>{2, 1, 2}));
    const std::vector<std::vector<int32_t>> want = {{0, 1, 1}, {1, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(s.conflicts, want);
}

TEST(PickerSummary, FailuresAnswerJsonAndNeverThrow)
{
    EXPECT_EQ(inspectModule(nullptr, 0), "{\"ok\":false,\"error\":\"file too small for a 31-sample MOD\"}");
    RawMod bad("XYZW", 4, 1);
    EXPECT_EQ(pickerJson(bad.bytes), "{\"ok\":false,\"error\":\"unsupported module ID 'XYZW'\"}");
    RawMod cut("8CHN", 8, 2);
    cut.bytes.resize(cut.bytes.size() - 1);
    EXPECT_EQ(pickerJson(cut.bytes), "{\"ok\":false,\"error\":\"file is cut short inside the pattern data\"}");
    std::vector<uint8_t> xm(60, 0);
    std::copy_n("Extended Module: ", 17, xm.begin());
    const std::string json = pickerJson(xm);
    EXPECT_EQ(json.rfind("{\"ok\":false,\"error\":", 0), 0u) << json;
}
