#include "document/Document.h"
#include "formats/ImportedModule.h"
#include "formats/ModuleConvert.h"
#include "formats/SongImage.h"
#include "song/PeriodTables.h"
#include "support/Fixtures.h"
#include "support/ModuleBuilder.h"
#include "tools/support/ImportChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace vx27;

namespace {

} // namespace

// Every XM, S3M and IT fixture loads through the song loader into a song that passes the checks,
// with the pattern count and length an independent reading of the files gives.
TEST(DocumentImport, EveryModuleFixtureLoads)
{
    struct Case { const char* file; int patterns; int length; };
    const Case cases[] = {
        {"xm/MRHPx-HBTN_LUCiFER.xm", 26, 31}, {"xm/area1-game2.mod", 28, 31}, {"xm/bit_loader.xm", 23, 25},
        {"xm/cerror-bomberclone_numero_2.xm", 14, 19}, {"xm/heroes02.xm", 39, 58}, {"s3m/mm2flash.s3m", 7, 8},
        {"s3m/music.s3m", 15, 18}, {"s3m/ritam.s3m", 9, 17}, {"s3m/stage2.stm", 22, 22},
        {"it/IHaveNoTomatoes.it", 54, 59}, {"it/another_life.it", 43, 56}, {"it/cudowna_parasolka.it", 39, 42},
        {"it/gd-matth.it", 6, 12}, {"it/pingus-9.it", 8, 9},
    };
    auto doc = std::make_unique<Document>();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const auto bytes = vx27test::fixtureBytes(c.file);
        ASSERT_EQ(doc->loadSongData(bytes.data(), bytes.size()), "");
        EXPECT_EQ(doc->song.patternCount, c.patterns);
        EXPECT_EQ(doc->song.songLength, c.length);
        const std::string& report = doc->pendingEvent;
        ASSERT_EQ(report.rfind("{\"op\":\"importModule\",", 0), 0u);
        const auto at = report.find("\"slots\":");
        EXPECT_EQ(vx27tools::importedSongProblem(doc->song, std::stoi(report.substr(at + 8))), "");
    }
}

TEST(DocumentImport, ReportsOfThreeFixtures)
{
    struct Case { const char* file; const char* report; };
    const Case cases[] = {
        {"xm/bit_loader.xm",
         "{\"op\":\"importModule\",\"format\":\"XM\",\"channels\":4,\"slots\":4,\"samplesLeftOut\":0,\"notesLeftOut\":0,"
         "\"folded\":235,\"converted\":419,\"dropped\":689,\"envelopes\":3,\"samplesCut\":0,\"unsupported\":0,"
         "\"conflicts\":0,\"jumps\":0,\"songCut\":false}"},
        {"s3m/music.s3m",
         "{\"op\":\"importModule\",\"format\":\"S3M\",\"channels\":10,\"slots\":16,\"samplesLeftOut\":0,\"notesLeftOut\":0,"
         "\"folded\":0,\"converted\":66,\"dropped\":0,\"envelopes\":0,\"samplesCut\":0,\"unsupported\":0,"
         "\"conflicts\":0,\"jumps\":0,\"songCut\":false}"},
        {"it/gd-matth.it",
         "{\"op\":\"importModule\",\"format\":\"IT\",\"channels\":4,\"slots\":6,\"samplesLeftOut\":0,\"notesLeftOut\":0,"
         "\"folded\":0,\"converted\":129,\"dropped\":1,\"envelopes\":0,\"samplesCut\":0,\"unsupported\":0,"
         "\"conflicts\":0,\"jumps\":0,\"songCut\":false}"},
    };
    auto doc = std::make_unique<Document>();
    for (const Case& c : cases)
    {
        const auto bytes = vx27test::fixtureBytes(c.file);
        ASSERT_EQ(doc->loadSongData(bytes.data(), bytes.size()), "") << c.file;
        EXPECT_EQ(doc->pendingEvent, c.report);
        // The next poll commits the report as the info of a delta.
        const uint64_t revision = doc->revision;
        std::vector<std::string> lines;
        doc->poll(&lines);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("importModule"), std::string::npos);
        EXPECT_EQ(doc->revision, revision + 1);
        EXPECT_TRUE(doc->pendingEvent.empty());
    }
}

// A failed import leaves the document as it was; clamping only empties tracks.
TEST(DocumentImport, FailuresLeaveTheDocumentUntouched)
{
    auto doc = std::make_unique<Document>();
    const auto mod = vx27test::readFileBytes(vx27test::fixtureDir() / "mod/CV_BOSS.MOD");
    ASSERT_EQ(doc->loadSongData(mod.data(), mod.size()), "");
    doc->pendingEvent = "waiting";
    const auto before = std::make_unique<Song>();
    *before = doc->song;
    const uint64_t revision = doc->revision;

    const auto it = vx27test::fixtureBytes("it/gd-matth.it");
    const ChannelPick beyond[4] = {{0, -1}, {1, -1}, {2, -1}, {7, -1}};
    const ChannelPick same[4] = {{0, 0}, {1, -1}, {2, -1}, {3, -1}};
    EXPECT_EQ(doc->importModule(it.data(), it.size(), beyond, nullptr, false), "bad channel pick");
    EXPECT_EQ(doc->importModule(it.data(), it.size(), same, nullptr, true), "bad channel pick");
    EXPECT_EQ(doc->importModule(it.data(), it.size(), nullptr, nullptr, true), "bad channel pick");
    std::vector<uint8_t> cut(it.begin(), it.begin() + 100);
    EXPECT_NE(doc->importModule(cut.data(), cut.size(), beyond, nullptr, true), "");
    std::vector<uint8_t> xm(80, 0);
    std::memcpy(xm.data(), "Extended Module: ", 17);
    xm[58] = 1; // version 1.01
    xm[59] = 1;
    EXPECT_EQ(doc->loadSongData(xm.data(), xm.size()), "XM version 1.01 is not supported (1.02 to 1.04)");
    EXPECT_TRUE(doc->song == *before);
    EXPECT_EQ(doc->revision, revision);
    EXPECT_EQ(doc->pendingEvent, "waiting");

    // With clamping, track 3's pick beyond the four channels leaves it empty.
    int conflicts = -1;
    ASSERT_EQ(doc->importModule(it.data(), it.size(), beyond, &conflicts, true), "");
    EXPECT_EQ(conflicts, 0);
    bool track3 = false, track0 = false;
    for (int p = 0; p < doc->song.patternCount; ++p)
        for (int r = 0; r < kRowsPerPattern; ++r)
        {
            track3 = track3 || doc->song.cellAt(p, r, 3)->period != 0;
            track0 = track0 || doc->song.cellAt(p, r, 0)->period != 0;
        }
    EXPECT_FALSE(track3);
    EXPECT_TRUE(track0);
}

// Folding the upper channels of a ten-channel module counts the rows that lost, and hands the
// count out the same as the report.
TEST(DocumentImport, FoldConflictsReachTheCaller)
{
    auto doc = std::make_unique<Document>();
    const auto xm = vx27test::fixtureBytes("xm/heroes02.xm");
    const ChannelPick picks[4] = {{0, 4}, {1, 5}, {2, 6}, {3, 7}};
    int conflicts = -1;
    ASSERT_EQ(doc->importModule(xm.data(), xm.size(), picks, &conflicts, false), "");
    EXPECT_GT(conflicts, 0);
    EXPECT_NE(doc->pendingEvent.find("\"conflicts\":" + std::to_string(conflicts) + ","), std::string::npos);
}

// heroes02.xm plays 9 30 on note rows of its first four channels: the offset is scaled to the
// resampled slot, never kept in source frames.
TEST(DocumentImport, SampleOffsetsOfARealModuleAreScaled)
{
    const auto xm = vx27test::fixtureBytes("xm/heroes02.xm");
    const ImportedModule module = readMultiChannelModule(xm.data(), xm.size());
    ASSERT_EQ(module.error, "");
    int sourceOffsets = 0;
    for (const auto& p : module.patterns)
        for (int r = 0; r < p.rows; ++r)
            for (int c = 0; c < 4; ++c)
            {
                const ImportedCell& cell = p.cells[std::size_t(r) * std::size_t(module.channels) + std::size_t(c)];
                sourceOffsets += cell.effect == '9' && cell.note >= 1 && cell.note <= 120 ? 1 : 0;
            }
    ASSERT_GT(sourceOffsets, 0);
    auto song = std::make_unique<Song>();
    ImportStats stats;
    const ChannelPick picks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
    convertToSong(module, picks, *song, stats);
    int scaled = 0;
    for (const Cell& c : song->cells)
        if (c.effect == 0x9 && c.period != 0)
        {
            ++scaled;
            EXPECT_NE(c.param, 0x30);
        }
    EXPECT_GT(scaled, 0);
}

// Modules written by the test builder, imported through the document as a file load does.
TEST(DocumentImport, BuiltModulesThroughTheLoader)
{
    auto doc = std::make_unique<Document>();
    // S3M of two channels with tempo 140 and speed 3: tracks 2 and 3 stay empty except for the
    // tempo and speed on row 0 of the first position (F 8C in track 3, F 03 in track 2).
    vx27test::S3mDesc s3m;
    s3m.tempo = 140;
    s3m.speed = 3;
    s3m.channelSettings.fill(255);
    s3m.channelSettings[0] = 0;
    s3m.channelSettings[1] = 1;
    s3m.samples.push_back({.name = "square", .data = vx27test::pcm8(std::vector<int>(2000, 40), false)});
    s3m.patterns.push_back({.packed = vx27test::s3mPack({{.row = 0, .ch = 0, .note = 0x40, .instrument = 1},
                                                          {.row = 1, .ch = 1, .note = 0x44, .instrument = 1},
                                                          {.row = 2, .ch = 0, .command = 3, .info = 0x20}})});
    auto bytes = vx27test::buildS3m(s3m);
    ASSERT_EQ(doc->loadSongData(bytes.data(), bytes.size()), "");
    EXPECT_EQ(doc->song.cellAt(0, 0, 3)->effect, 0xF);
    EXPECT_EQ(doc->song.cellAt(0, 0, 3)->param, 0x8C);
    EXPECT_EQ(doc->song.cellAt(0, 0, 2)->effect, 0xF);
    EXPECT_EQ(doc->song.cellAt(0, 0, 2)->param, 0x03);
    EXPECT_EQ(doc->song.cellAt(0, 0, 0)->period, 428); // C-4 of an 8,363 Hz sample
    EXPECT_EQ(doc->song.cellAt(0, 1, 1)->period, kPeriodTable[16]); // E-4
    EXPECT_EQ(doc->song.cellAt(0, 2, 0)->effect, 0xD); // S3M C20: row 20
    EXPECT_EQ(doc->song.cellAt(0, 2, 0)->param, 0x20);
    EXPECT_EQ(doc->pendingEvent.rfind("{\"op\":\"importModule\",\"format\":\"S3M\",\"channels\":2,", 0), 0u);
    const ChannelPick four[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
    EXPECT_EQ(doc->importModule(bytes.data(), bytes.size(), four, nullptr, false), "bad channel pick");

    // XM key off at a tick and a note-off in the note column.
    vx27test::XmDesc xm;
    xm.channels = 2;
    xm.patterns.push_back({.rows = 16, .packed = vx27test::xmPack(16, 2, {{.row = 0, .ch = 0, .note = 49, .instrument = 1},
                                                              {.row = 1, .ch = 0, .type = 20, .param = 3},
                                                              {.row = 2, .ch = 1, .note = 97}})});
    xm.instruments.push_back({.samples = {{.data = vx27test::xmDeltas8(std::vector<int>(1000, 30))}}});
    bytes = vx27test::buildXm(xm);
    ASSERT_EQ(doc->loadSongData(bytes.data(), bytes.size()), "");
    EXPECT_EQ(doc->song.cellAt(0, 0, 0)->period, 428);
    EXPECT_EQ(doc->song.cellAt(0, 1, 0)->effect, 0xE);
    EXPECT_EQ(doc->song.cellAt(0, 1, 0)->param, 0xC3);
    EXPECT_EQ(doc->song.cellAt(0, 2, 1)->effect, 0xE);
    EXPECT_EQ(doc->song.cellAt(0, 2, 1)->param, 0xC0);
    EXPECT_EQ(doc->song.cellAt(0, 15, 3)->effect, 0xD); // 16 rows: a break ends the pattern
    EXPECT_NE(doc->pendingEvent.find("\"converted\":2,"), std::string::npos);
}
