// The panel's whole-song, playhead and scope messages, pinned byte for byte, in the C locale
// and again in a decimal-comma locale (hosts set the process locale).

#include "document/Document.h"
#include "edit/PlayheadJson.h"
#include "edit/SongState.h"
#include "edit/SynthPresets.h"
#include "support/Sha256.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <memory>
#include <string>

namespace {

using namespace vx27;
using vx27test::sha256Hex;

// Runs `check` in the C locale, then under de_DE.UTF-8 (skipped when that locale is missing,
// unless VX27_REQUIRE_LOCALE=1), restoring the locale afterwards.
template <typename Check>
void inBothLocales(Check check)
{
    {
        SCOPED_TRACE("C locale");
        check();
    }
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const std::locale savedGlobal;
    const char* name = "de_DE.UTF-8";
    if (std::setlocale(LC_ALL, name) == nullptr)
    {
        const char* require = std::getenv("VX27_REQUIRE_LOCALE");
        if (require != nullptr && std::string(require) == "1")
            ADD_FAILURE() << name << " cannot be set and VX27_REQUIRE_LOCALE=1";
        return;
    }
    std::locale::global(std::locale(name));
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    {
        SCOPED_TRACE(name);
        check();
    }
    std::setlocale(LC_ALL, saved.c_str());
    std::locale::global(savedGlobal);
}

TEST(SongState, NewDocumentIsPinned)
{
    auto doc = std::make_unique<Document>();
    inBothLocales([&] {
        const std::string json = doc->songStateJson();
        EXPECT_EQ(json.size(), 11145u);
        EXPECT_EQ(sha256Hex(json), "2f1a8db8ff5949c1f9dd8551a3b9344c4c4d456d3830cbd3d453aa3c08b11f4b");
        EXPECT_EQ(json.rfind("{\"rev\":0,\"name\":\"\",\"songLength\":1,\"numPatterns\":1,\"orders\":[0,0,", 0), 0u);
        EXPECT_NE(json.find("\"patterns\":[[[[\"---\",0,0,0],[\"---\",0,0,0],[\"---\",0,0,0],[\"---\",0,0,0]],"), std::string::npos);
        EXPECT_NE(json.find("]]],\"samples\":[{\"slot\":1,"), std::string::npos) << "one pattern only";
        EXPECT_NE(json.find(",\"chipBytes\":0,\"sliceKeys\":0,\"undo\":false,\"redo\":false,\"cursor\":{"), std::string::npos);
        EXPECT_NE(json.find(",\"synthPresets\":[[\"BASS\",\"ACID LINE\"],[\"BASS\",\"SUB BASS\"],"), std::string::npos);
        EXPECT_EQ(json.substr(json.size() - 25), "[\"DRUMS\",\"NOISE RISER\"]]}");
    });
}

TEST(SongState, SmallSongIsPinned)
{
    auto doc = std::make_unique<Document>();
    Song& s = doc->song;
    doc->revision = 7;
    s.name = "Mini \"Q\"";
    s.songLength = 2;
    s.orders[0] = 0;
    s.orders[1] = 1;
    s.patternCount = 2;
    *s.cellAt(0, 1, 1) = Cell{850, 2, 0xC, 0x20, 0};
    *s.cellAt(5, 10, 2) = Cell{0, 0, 0xF, 0x06, 0};
    s.headers[0].length = 1000;
    s.headers[1].length = 2500;
    s.sliceKeys = 1;
    inBothLocales([&] {
        const std::string json = doc->songStateJson();
        EXPECT_EQ(json.size(), 29741u);
        EXPECT_EQ(sha256Hex(json), "998ba4173bb817d9288ea1687f19a18d40be59b21432fe065b9103dc4f8fe247");
        EXPECT_EQ(json.rfind("{\"rev\":7,\"name\":\"Mini \\\"Q\\\"\",\"songLength\":2,\"numPatterns\":2,\"orders\":[0,1,0,", 0), 0u);
        EXPECT_NE(json.find("[[[\"---\",0,0,0],[\"---\",0,0,0],[\"---\",0,0,0],[\"---\",0,0,0]],"
                            "[[\"---\",0,0,0],[\"C-1\",2,12,32,850],[\"---\",0,0,0],[\"---\",0,0,0]],"),
                  std::string::npos);
        EXPECT_NE(json.find("\"chipBytes\":3500,\"sliceKeys\":2"), std::string::npos);
    });
}

// Which patterns are sent: up to the highest one that holds anything, never below the count.
TEST(SongState, PatternsSentTable)
{
    const struct { int count; int filled; Cell cell; int sent; } cases[] = {
        {3, 7, Cell{0, 0, 0xA, 0, 0}, 8},    // an effect alone counts
        {3, 7, Cell{0, 0, 0, 0, 9}, 3},      // the spare byte does not
        {3, 1, Cell{428, 1, 0, 0, 0}, 3},    // below the count changes nothing
        {1, 99, Cell{0, 3, 0, 0, 0}, 100},
        {100, 0, Cell{}, 100},               // a full song: no search
    };
    for (const auto& c : cases)
    {
        auto doc = std::make_unique<Document>();
        doc->song.patternCount = c.count;
        *doc->song.cellAt(c.filled, 63, 3) = c.cell;
        const std::string json = doc->songStateJson();
        const auto from = json.find("\"patterns\":");
        const auto to = json.find(",\"samples\":");
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        const std::string patterns = json.substr(from, to - from);
        int rows = 0;
        for (std::size_t at = 0; (at = patterns.find("[[\"", at)) != std::string::npos; ++at)
            ++rows;
        EXPECT_EQ(rows, c.sent * 64) << "count " << c.count << " filled " << c.filled;
        EXPECT_NE(json.find("\"numPatterns\":" + std::to_string(c.count) + ","), std::string::npos);
    }
}

TEST(SongState, PresetListHasFortyPairs)
{
    const std::string list = synthPresetListJson();
    EXPECT_EQ(list.rfind("[[\"BASS\",\"ACID LINE\"],", 0), 0u);
    int pairs = 0;
    for (std::size_t at = 0; (at = list.find("\",\"", at)) != std::string::npos; ++at)
        ++pairs;
    EXPECT_EQ(pairs, 40);
    EXPECT_EQ(builtinSynthPresets[0].json,
              "{\"volume\":64,\"waveLength\":5,\"env\":[1,64,10,44,40,6,0],\"plSpeed\":1,\"plist\":[[1,0,2,0,7,0,0]],"
              "\"ext\":{\"clock\":1,\"reso\":52,\"envFilter\":12,\"velFilter\":16,\"lfo\":[2,32,16,0,0],\"wheel\":[1,16]}}");
}

TEST(PlayheadJson, ExampleAndClamps)
{
    inBothLocales([] {
        PlaySnapshot s;
        s.playing = 1;
        s.position = 3;
        s.pattern = 7;
        s.row = 12;
        s.tick = 2;
        s.speed = 6;
        s.patternSync = 0;
        s.selected = 0;
        s.queued = -1;
        s.slice = -1;
        s.sliceHits = 0;
        s.bpm = 125.0;
        s.lpb = 4;
        EXPECT_EQ(playheadJson(s),
                  "{\"playing\":true,\"pos\":3,\"pattern\":7,\"row\":12,\"tick\":2,\"speed\":6,\"patternSync\":false,"
                  "\"selected\":0,\"queued\":-1,\"slice\":-1,\"sliceHits\":0,\"bpm\":125.000,\"lpb\":4}");

        PlaySnapshot t;
        t.playing = 0;
        t.position = 127;
        t.pattern = 99;
        t.row = 63;
        t.tick = 5;
        t.speed = 31;
        t.patternSync = 1;
        t.selected = 42;
        t.queued = 12;
        t.slice = 63;
        t.sliceHits = -1;
        t.bpm = std::numeric_limits<double>::quiet_NaN();
        t.lpb = 8;
        EXPECT_EQ(playheadJson(t),
                  "{\"playing\":false,\"pos\":127,\"pattern\":99,\"row\":63,\"tick\":5,\"speed\":31,\"patternSync\":true,"
                  "\"selected\":42,\"queued\":12,\"slice\":63,\"sliceHits\":4294967295,\"bpm\":0.000,\"lpb\":8}");

        const struct { double bpm; const char* text; } bpms[] = {
            {1000000.0, "9999.000"}, {-1.0, "0.000"}, {std::numeric_limits<double>::infinity(), "0.000"},
            {-std::numeric_limits<double>::infinity(), "0.000"}, {0.0005, "0.001"}, {137.4567, "137.457"},
            {9999.0, "9999.000"}, {1.0, "1.000"},
        };
        for (const auto& b : bpms)
        {
            t.bpm = b.bpm;
            EXPECT_NE(playheadJson(t).find(std::string("\"bpm\":") + b.text + ","), std::string::npos) << b.text;
        }
        t.sliceHits = INT32_MIN;
        EXPECT_NE(playheadJson(t).find("\"sliceHits\":2147483648,"), std::string::npos);
    });
}

TEST(ScopesJson, PeaksAndScopeBytes)
{
    inBothLocales([] {
        PlaySnapshot s;
        s.peak = {1.5f, -0.25f, std::numeric_limits<float>::infinity(), 120.0f};
        EXPECT_EQ(scopesJson(s), "{\"peak\":[1.5000,0.0000,0.0000,99.0000],\"scope\":\"" + std::string(683, 'A') + "=\"}");

        s.peak = {std::numeric_limits<float>::quiet_NaN(), 0.12345f, 99.0f, 0.0f};
        s.scope[0][0] = -1;   // 0xFF first
        s.scope[3][127] = 127; // the last byte
        const std::string json = scopesJson(s);
        EXPECT_EQ(json.rfind("{\"peak\":[0.0000,0.1235,99.0000,0.0000],\"scope\":\"/w", 0), 0u) << json.substr(0, 60);
        const auto scope = json.substr(json.find("\"scope\":\"") + 9);
        EXPECT_EQ(scope.size(), 684u + 2u);
        EXPECT_EQ(scope.substr(scope.size() - 6), "AH8=\"}"); // ..., 0x00, 0x7F
    });
}

} // namespace
