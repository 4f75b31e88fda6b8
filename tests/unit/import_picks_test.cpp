#include "document/Document.h"
#include "edit/ChannelPicks.h"
#include "formats/ImportSummary.h"
#include "formats/ImportedModule.h"
#include "support/Fixtures.h"
#include "support/ModBuilder.h"
#include "support/ModuleBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace vx27;

namespace {

// A document with one committed edit, so that a failed import can be seen to keep the song,
// the revision and the undo history.
std::unique_ptr<Document> editedDocument()
{
    auto doc = std::make_unique<Document>();
    EXPECT_EQ(doc->applySongEdit(R"({"type":"songName","name":"KEEP ME"})"), "");
    return doc;
}

struct Snapshot
{
    std::unique_ptr<Song> song;
    uint64_t revision;
    std::size_t undo;
};

Snapshot snapshot(const Document& doc)
{
    return {std::make_unique<Song>(doc.song), doc.revision, doc.undoHistory.size()};
}

void expectUntouched(const Document& doc, const Snapshot& before, const std::string& what)
{
    EXPECT_TRUE(doc.song == *before.song) << what;
    EXPECT_EQ(doc.revision, before.revision) << what;
    EXPECT_EQ(doc.undoHistory.size(), before.undo) << what;
}

// No notes or sample numbers on the track (flow commands of channels no track plays may land
// on any track).
bool trackEmpty(const Song& song, int track)
{
    for (int p = 0; p < song.patternCount; ++p)
        for (int r = 0; r < 64; ++r)
            if (song.cellAt(p, r, track)->period != 0 || song.cellAt(p, r, track)->sample != 0)
                return false;
    return true;
}

} // namespace

TEST(ChannelPicks, Reading)
{
    struct Case { const char* text; std::string error; ChannelPick want[4]; };
    const Case cases[] = {
        {R"({"tracks":[{"a":0},{"a":1},{"a":2},{"a":3}]})", "", {{0, -1}, {1, -1}, {2, -1}, {3, -1}}},
        {R"({"tracks":[{"a":0,"b":4},{"a":0.5,"b":4.5},{"a":2,"b":"6"},{"a":3}]})", "", {{0, 4}, {1, 5}, {2, -1}, {3, -1}}},
        {R"({"tracks":[{"a":"2","b":-1},{"a":1.5},{"a":-0.5},{"a":true,"b":null}]})", "", {{-1, -1}, {2, -1}, {-1, -1}, {-1, -1}}},
        {R"({"tracks":[1,2,3,4]})", "", {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}},
        {R"({"tracks":[{"a":1e300,"b":-1e300},{"a":2147483646.5},{},[]]})", "", {{2147483647, -2147483647 - 1}, {2147483647, -1}, {-1, -1}, {-1, -1}}},
        {" {\n\"other\":1, \"tracks\" : [ {\"a\":3,\"a\":0}, {}, {}, {} ], \"tracks\":[] }", "", {{3, -1}, {-1, -1}, {-1, -1}, {-1, -1}}},
        {R"({"tracks":)", "bad picks: unexpected end", {}},
        {"", "bad picks: unexpected end", {}},
        {R"({"tracks":[{},{},{}]})", "picks need 4 tracks", {}},
        {R"({"tracks":[{},{},{},{},{}]})", "picks need 4 tracks", {}},
        {R"({"tracks":{}})", "picks need 4 tracks", {}},
        {R"([{},{},{},{}])", "picks need 4 tracks", {}},
        {R"({"Tracks":[{},{},{},{}]})", "picks need 4 tracks", {}},
        {R"({"tracks":[{},{},{},{}],"tracks":[]})", "", {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}},
    };
    for (const Case& c : cases)
    {
        ChannelPick picks[4] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
        EXPECT_EQ(parseChannelPicks(c.text, picks), c.error) << c.text;
        if (!c.error.empty())
            continue;
        for (int t = 0; t < 4; ++t)
        {
            EXPECT_EQ(picks[t].main, c.want[t].main) << c.text << " track " << t;
            EXPECT_EQ(picks[t].fold, c.want[t].fold) << c.text << " track " << t;
        }
    }
}

TEST(ChannelPickImport, EightChannelModWithFolds)
{
    const std::vector<uint8_t> bytes = vx27test::fixtureBytes("mod/misimprm.mod");
    const ImportSummary summary = summarizeMod(bytes.data(), bytes.size());
    ASSERT_EQ(summary.error, "");

    auto doc = editedDocument();
    const uint64_t revision = doc->revision;
    int conflicts = 0;
    ASSERT_EQ(doc->importWithPicks(bytes.data(), bytes.size(),
                                   R"({"tracks":[{"a":0,"b":4},{"a":0.5,"b":4.5},{"a":2,"b":"6"},{"a":3}]})", &conflicts),
              "");
    const Song& song = doc->song;
    EXPECT_EQ(song.patternCount, 6);
    EXPECT_EQ(song.songLength, 11);
    EXPECT_EQ(std::vector<int>(song.orders.begin(), song.orders.begin() + 11),
              (std::vector<int>{5, 0, 0, 3, 3, 1, 1, 2, 2, 4, 4}));
    // The fold conflicts are the clashes the picker summary showed for the two folded pairs.
    EXPECT_EQ(summary.conflicts[0][4], 161);
    EXPECT_EQ(summary.conflicts[1][5], 162);
    EXPECT_EQ(conflicts, 323);
    EXPECT_GT(doc->revision, revision);
    EXPECT_TRUE(doc->undoHistory.empty());
    EXPECT_EQ(song.name, summary.name);

    // "a" -0.5 rounds to -1: the track stays empty.
    ASSERT_EQ(doc->importWithPicks(bytes.data(), bytes.size(), R"({"tracks":[{"a":-0.5},{"a":1},{"a":2},{"a":3}]})", nullptr), "");
    EXPECT_TRUE(trackEmpty(doc->song, 0));
    EXPECT_FALSE(trackEmpty(doc->song, 1));
}

TEST(ChannelPickImport, FailuresLeaveTheDocumentAlone)
{
    const std::vector<uint8_t> mod = vx27test::fixtureBytes("mod/misimprm.mod");
    vx27test::XmDesc xmDesc;
    xmDesc.channels = 6;
    xmDesc.patterns.push_back({.packed = vx27test::xmPack(64, 6, {{.row = 0, .ch = 5, .note = 49, .instrument = 1}})});
    xmDesc.instruments.push_back({.samples = {{.data = vx27test::xmDeltas8({0, 10, 20, 30})}}});
    const std::vector<uint8_t> xm = vx27test::buildXm(xmDesc);
    const std::vector<uint8_t> junk(3000, 0x41);

    struct Case { const char* what; const std::vector<uint8_t>* bytes; const char* picks; std::string error; };
    const Case cases[] = {
        {"parse error", &mod, R"({"tracks":)", "bad picks: unexpected end"},
        {"three tracks", &mod, R"({"tracks":[{},{},{}]})", "picks need 4 tracks"},
        {"five tracks", &mod, R"({"tracks":[{},{},{},{},{}]})", "picks need 4 tracks"},
        {"huge channel", &mod, R"({"tracks":[{"a":1e300},{},{},{}]})", "bad channel pick"},
        {"fold without a source", &mod, R"({"tracks":[{"a":-1,"b":2},{},{},{}]})", "bad channel pick"},
        {"fold onto itself", &mod, R"({"tracks":[{"a":5,"b":5},{},{},{}]})", "bad channel pick"},
        {"channel 8 of 8", &mod, R"({"tracks":[{"a":8},{},{},{}]})", "bad channel pick"},
        {"not a module", &junk, R"({"tracks":[{"a":0},{},{},{}]})", "unsupported module ID 'AAAA'"},
        // XM picks are not clamped: channel 6 of a 6-channel module is refused.
        {"XM channel beyond the module", &xm, R"({"tracks":[{"a":6},{},{},{}]})", "bad channel pick"},
    };
    for (const Case& c : cases)
    {
        auto doc = editedDocument();
        const Snapshot before = snapshot(*doc);
        int conflicts = 0;
        EXPECT_EQ(doc->importWithPicks(c.bytes->data(), c.bytes->size(), c.picks, &conflicts), c.error) << c.what;
        expectUntouched(*doc, before, c.what);
        EXPECT_EQ(conflicts, 0) << c.what;
    }

    // The same XM with its last channel picked converts.
    auto doc = editedDocument();
    ASSERT_EQ(doc->importWithPicks(xm.data(), xm.size(), R"({"tracks":[{"a":5},{},{},{}]})", nullptr), "");
    EXPECT_NE(doc->song.cellAt(0, 0, 0)->period, 0);
    EXPECT_TRUE(doc->undoHistory.empty());
}

// A file tagged "M.K." whose size is exactly eight channels of patterns plus samples: the
// song loader refuses it like any eight-channel file, the picker imports it.
TEST(ChannelPickImport, FourChannelIdOnEightChannelFile)
{
    vx27test::ModBuilder b;
    b.orders({0}).sample(1, {.lengthWords = 50, .loopLengthWords = 1, .data = std::vector<int8_t>(100, 9)});
    b.patternsStored(0);
    std::vector<uint8_t> bytes = b.build();
    std::vector<uint8_t> samples(bytes.begin() + 1084, bytes.end());
    bytes.resize(1084);
    std::vector<uint8_t> pattern(2048, 0);
    // Row 2, channel 7: C-2 (period 428) with sample 1.
    pattern[4 * (2 * 8 + 7) + 0] = 0x01;
    pattern[4 * (2 * 8 + 7) + 1] = 0xAC;
    pattern[4 * (2 * 8 + 7) + 2] = 0x10;
    bytes.insert(bytes.end(), pattern.begin(), pattern.end());
    bytes.insert(bytes.end(), samples.begin(), samples.end());

    auto doc = editedDocument();
    const Snapshot before = snapshot(*doc);
    EXPECT_EQ(doc->loadSongData(bytes.data(), bytes.size()), "unsupported module ID 'M.K.' (needs the channel picker)");
    expectUntouched(*doc, before, "load");
    const std::string pickerText = inspectModule(bytes.data(), bytes.size());
    EXPECT_NE(pickerText.find("\"format\":\"M.K.\",\"tracker\":\"multi-channel MOD tracker\",\"channels\":8"), std::string::npos)
        << pickerText;
    EXPECT_NE(pickerText.find("\"needsPicker\":true"), std::string::npos);

    ASSERT_EQ(doc->importWithPicks(bytes.data(), bytes.size(), R"({"tracks":[{"a":4},{"a":5},{"a":6},{"a":7}]})", nullptr), "");
    EXPECT_EQ(doc->song.cellAt(0, 2, 3)->period, 428);
    EXPECT_EQ(doc->song.cellAt(0, 2, 3)->sample, 1);
    EXPECT_EQ(doc->song.headers[0].length, 100);
    EXPECT_EQ(doc->song.highPlane[50], 9);
}

// The picker's path reads an XM, S3M or IT module once: the inspection hands over what it read,
// and the import (with picks, or straight for four channels or fewer) converts that record, not
// the bytes again. A MOD-family file hands over nothing and is rebuilt from its bytes.
TEST(ChannelPickImport, InspectionHandsTheReadModuleToTheImport)
{
    vx27test::S3mDesc desc;
    desc.name = "from the bytes";
    desc.channelSettings.fill(255);
    for (int ch = 0; ch < 6; ++ch)
        desc.channelSettings[std::size_t(ch)] = uint8_t(ch);
    desc.samples.push_back({.data = vx27test::pcm8({0, 40, 80, 40, 0, -40, -80, -40}), .length = 8});
    desc.patterns.push_back({.packed = vx27test::s3mPack({{.row = 0, .ch = 5, .note = 0x40, .instrument = 1}})});
    const std::vector<uint8_t> bytes = vx27test::buildS3m(desc);

    std::optional<ImportedModule> read;
    const std::string pickerText = inspectModule(bytes.data(), bytes.size(), &read);
    EXPECT_NE(pickerText.find("\"needsPicker\":true"), std::string::npos) << pickerText;
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->error, "");
    EXPECT_EQ(read->channels, 6);
    // Renamed here, the record shows which of the two the import converted.
    read->name = "from the record";
    auto doc = std::make_unique<Document>();
    ASSERT_EQ(doc->importWithPicks(bytes.data(), bytes.size(), R"({"tracks":[{"a":5},{"a":1},{"a":2},{"a":3}]})", nullptr,
                                   &*read), "");
    EXPECT_EQ(doc->song.name, "from the record");
    EXPECT_NE(doc->song.cellAt(0, 0, 0)->period, 0);
    ASSERT_EQ(doc->loadSongData(bytes.data(), bytes.size(), &*read), "");
    EXPECT_EQ(doc->song.name, "from the record");
    // A record that failed to read answers its error, as reading the bytes would.
    read->error = "damaged S3M header";
    EXPECT_EQ(doc->importWithPicks(bytes.data(), bytes.size(), R"({"tracks":[{"a":0},{"a":1},{"a":2},{"a":3}]})", nullptr,
                                   &*read), "damaged S3M header");

    vx27test::ModBuilder mod;
    mod.orders({0});
    const std::vector<uint8_t> modBytes = mod.build();
    EXPECT_EQ(inspectModule(modBytes.data(), modBytes.size(), &read).rfind("{\"ok\":true", 0), 0u);
    EXPECT_FALSE(read.has_value());
}
