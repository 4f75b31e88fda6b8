#include "song/JsonText.h"
#include "song/Song.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vx27;

namespace {

void setSample(Song& song, int slotNumber, int32_t length, bool fourteenBit)
{
    const int s = slotNumber - 1;
    song.headers[s].length = length;
    song.highPlane[static_cast<std::size_t>(s) * kSlotBytes + 10] = 5;
    if (fourteenBit)
        song.lowPlane[static_cast<std::size_t>(s) * kSlotBytes + static_cast<std::size_t>(length) - 1] = 3;
}

void setSynth(Song& song, int slotNumber, int32_t length)
{
    song.headers[slotNumber - 1].length = length;
    song.synths[slotNumber - 1].on = 1;
}

} // namespace

TEST(JsonArrays, IntsAndStrings)
{
    EXPECT_EQ(jsonIntArray({}), "[]");
    EXPECT_EQ(jsonIntArray({3, -12, 0}), "[3,-12,0]");
    EXPECT_EQ(jsonIntArray({2147483647, -2147483647 - 1}), "[2147483647,-2147483648]");
    EXPECT_EQ(intListJson({3, -12, 0}), "[3,-12,0]");
    EXPECT_EQ(intListJson({}), "[]");
    EXPECT_EQ(jsonStringArray({}), "[]");
    EXPECT_EQ(jsonStringArray({"a", "b\"c", std::string("\x01\xff", 2)}), "[\"a\",\"b\\\"c\",\"\\u0001\\ufffd\"]");
}

TEST(PtSafeReport, NewSongIsSafe)
{
    auto song = std::make_unique<Song>();
    const char* expected = "{\"safe\":true,\"issues\":[],\"notes\":[\"0 bytes of samples in chip RAM\"]}";
    EXPECT_EQ(song->ptSafeReport(false), expected);
    EXPECT_EQ(song->ptSafeReport(true), expected);
}

TEST(PtSafeReport, EverythingAMODLoses)
{
    auto song = std::make_unique<Song>();
    setSample(*song, 1, 1000, true);
    setSample(*song, 7, 65536, true);
    setSynth(*song, 2, 512);
    setSynth(*song, 5, 1024);
    setSample(*song, 3, 70000, false);
    song->patternCount = 66;
    song->cellAt(70, 5, 2)->param = 1;
    song->cellAt(99, 63, 3)->period = 428;

    const std::string with =
        "{\"safe\":false,\"issues\":[\"14-bit samples 1, 7 will export as 8-bit (a .mod holds 8 bits)\","
        "\"synth slots 2, 5 will export as a sample rendered at C-3 (other notes by resampling, no live modulation)\","
        "\"sample 3 is 70000 bytes; ProTracker 2.3D keeps the first 65534\","
        "\"sample 7 is 65536 bytes; ProTracker 2.3D keeps the first 65534\"],"
        "\"notes\":[\"66 patterns: saved as M!K!, which needs ProTracker 2.3 or later\","
        "\"patterns 70, 99 not in the order list: not exported (kept in the project)\","
        "\"138072 bytes of samples in chip RAM\"]}";
    EXPECT_EQ(song->ptSafeReport(true), with);
    const std::string without =
        "{\"safe\":false,\"issues\":["
        "\"synth slots 2, 5 will export as a sample rendered at C-3 (other notes by resampling, no live modulation)\","
        "\"sample 3 is 70000 bytes; ProTracker 2.3D keeps the first 65534\","
        "\"sample 7 is 65536 bytes; ProTracker 2.3D keeps the first 65534\"],"
        "\"notes\":[\"66 patterns: saved as M!K!, which needs ProTracker 2.3 or later\","
        "\"patterns 70, 99 not in the order list: not exported (kept in the project)\","
        "\"138072 bytes of samples in chip RAM\"]}";
    EXPECT_EQ(song->ptSafeReport(false), without);
}

TEST(PtSafeReport, SingularFormsAndLimits)
{
    struct Case { const char* what; void (*setUp)(Song&); bool fourteen; const char* expected; };
    const Case cases[] = {
        {"14-bit sample in one slot", [](Song& s) { setSample(s, 1, 100, true); }, true,
         "{\"safe\":false,\"issues\":[\"14-bit sample 1 will export as 8-bit (a .mod holds 8 bits)\"],\"notes\":[\"100 bytes of samples in chip RAM\"]}"},
        {"14-bit data only counts while 14-bit output is on", [](Song& s) { setSample(s, 1, 100, true); }, false,
         "{\"safe\":true,\"issues\":[],\"notes\":[\"100 bytes of samples in chip RAM\"]}"},
        {"low bytes beyond the length are not 14-bit data",
         [](Song& s) { setSample(s, 4, 100, false); s.lowPlane[3 * kSlotBytes + 100] = 1; }, true,
         "{\"safe\":true,\"issues\":[],\"notes\":[\"100 bytes of samples in chip RAM\"]}"},
        {"one synth slot", [](Song& s) { setSynth(s, 31, 600); }, false,
         "{\"safe\":false,\"issues\":[\"synth slot 31 will export as a sample rendered at C-3 (other notes by resampling, no live modulation)\"],\"notes\":[\"600 bytes of samples in chip RAM\"]}"},
        {"65,534 bytes is kept whole", [](Song& s) { setSample(s, 3, 65534, false); }, false,
         "{\"safe\":true,\"issues\":[],\"notes\":[\"65534 bytes of samples in chip RAM\"]}"},
        {"64 patterns", [](Song& s) { s.patternCount = 64; }, false,
         "{\"safe\":true,\"issues\":[],\"notes\":[\"0 bytes of samples in chip RAM\"]}"},
        {"65 patterns", [](Song& s) { s.patternCount = 65; }, false,
         "{\"safe\":true,\"issues\":[],\"notes\":[\"65 patterns: saved as M!K!, which needs ProTracker 2.3 or later\",\"0 bytes of samples in chip RAM\"]}"},
        {"one pattern outside the orders", [](Song& s) { s.patternCount = 3; s.cellAt(7, 0, 0)->effect = 0xF; }, false,
         "{\"safe\":true,\"issues\":[],\"notes\":[\"pattern 7 not in the order list: not exported (kept in the project)\",\"0 bytes of samples in chip RAM\"]}"},
    };
    for (const Case& c : cases)
    {
        auto song = std::make_unique<Song>();
        c.setUp(*song);
        EXPECT_EQ(song->ptSafeReport(c.fourteen), c.expected) << c.what;
    }
}
