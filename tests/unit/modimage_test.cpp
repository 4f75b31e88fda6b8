#include "formats/ModImage.h"
#include "song/Song.h"
#include "support/Fixtures.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vx27;
using vx27test::ModBuilder;
using vx27test::SampleDesc;

namespace {

std::string read(const std::vector<uint8_t>& bytes, Song& song)
{
    return readMod31(bytes.data(), bytes.size(), song);
}

std::unique_ptr<Song> readOk(const std::vector<uint8_t>& bytes)
{
    auto song = std::make_unique<Song>();
    const std::string error = read(bytes, *song);
    EXPECT_EQ(error, "");
    return song;
}

} // namespace

TEST(Mod31Reader, Failures)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
        bool songTouched;
    };
    std::vector<uint8_t> tiny = ModBuilder().build();
    tiny.resize(2107);
    const Case cases[] = {
        {"2,107 bytes", tiny, "file too small for a 31-sample MOD", false},
        {"empty", {}, "file too small for a 31-sample MOD", false},
        {"8-channel ID", ModBuilder().id("8CHN").build(), "unsupported module ID '8CHN' (needs the channel picker)", false},
        {"FLT8", ModBuilder().id("FLT8").build(), "unsupported module ID 'FLT8' (needs the channel picker)", false},
        {"binary ID", ModBuilder().id(";\x80;\x01").build(), "unsupported module ID ';?;?' (needs the channel picker)", false},
        {"length 0", ModBuilder().songLengthByte(0).build(), "bad song length", true},
        {"FLT4 length 129", ModBuilder().id("FLT4").songLengthByte(129).build(), "bad song length", true},
        {"length 130", ModBuilder().songLengthByte(130).build(), "bad song length", true},
        {"order 100 past the length", ModBuilder().order(5, 100).patternsStored(1).build(), "more than 100 patterns", true},
        {"order 255", ModBuilder().order(0, 255).patternsStored(1).build(), "more than 100 patterns", true},
        {"patterns cut", ModBuilder().orders({0, 1, 2}).patternsStored(2).build(), "truncated pattern data", true},
        {"patterns cut by a byte", ModBuilder().orders({0, 1}).truncateBy(1).build(), "truncated pattern data", true},
    };
    for (const Case& c : cases)
    {
        auto song = std::make_unique<Song>();
        song->name = "keep";
        EXPECT_EQ(read(c.bytes, *song), c.error) << c.what;
        if (!c.songTouched)
        {
            EXPECT_EQ(song->name, "keep") << c.what << ": the song must stay untouched";
        }
    }
}

TEST(Mod31Reader, SmallestImageIsOnePatternAndEmptySamples)
{
    const std::vector<uint8_t> bytes = ModBuilder().build();
    ASSERT_EQ(bytes.size(), 2108u);
    auto song = readOk(bytes);
    EXPECT_EQ(song->patternCount, 1);
    EXPECT_EQ(song->songLength, 1);
    for (const SampleHeader& h : song->headers)
    {
        EXPECT_EQ(h.length, 0);
        EXPECT_EQ(h.loopStart, 0);
        EXPECT_EQ(h.loopLength, 2);
    }
}

TEST(Mod31Reader, SongLengthByIdKind)
{
    struct Case { const char* id; uint8_t length; std::string error; int songLength; };
    const Case cases[] = {
        {"M.K.", 129, "", 127}, {"M!K!", 129, "", 127}, {"4CHN", 129, "", 127},
        {"FLT4", 129, "bad song length", 0}, {"N.T.", 129, "bad song length", 0},
        {"FEST", 129, "bad song length", 0}, {"M.K.", 128, "", 128}, {"EXO4", 1, "", 1},
    };
    for (const Case& c : cases)
    {
        auto song = std::make_unique<Song>();
        EXPECT_EQ(read(ModBuilder().id(c.id).songLengthByte(c.length).build(), *song), c.error) << c.id;
        if (c.error.empty())
        {
            EXPECT_EQ(song->songLength, c.songLength) << c.id;
            EXPECT_EQ(song->moduleId, c.id);
        }
    }
}

TEST(Mod31Reader, PatternCountComesFromAllOrders)
{
    // Entries past the song length still count.
    auto song = readOk(ModBuilder().orders({0, 1}).order(90, 6).row(6, 63, "C-2 01 000").build());
    EXPECT_EQ(song->songLength, 2);
    EXPECT_EQ(song->patternCount, 7);
    EXPECT_EQ(song->orders[90], 6);
    EXPECT_EQ(song->cellAt(6, 63, 0)->period, 428);
}

TEST(Mod31Reader, CellUnpacking)
{
    auto song = readOk(ModBuilder()
                           .row(0, 0, "C-1 1F C40 | B-3 10 F1F | P4095 0A E95 | --- 00 000")
                           .row(0, 63, "--- 00 000 | --- 00 000 | --- 00 000 | D#2 03 A0F")
                           .build());
    EXPECT_EQ(*song->cellAt(0, 0, 0), (Cell{856, 31, 0xC, 0x40}));
    EXPECT_EQ(*song->cellAt(0, 0, 1), (Cell{113, 16, 0xF, 0x1F}));
    EXPECT_EQ(*song->cellAt(0, 0, 2), (Cell{4095, 10, 0xE, 0x95}));
    EXPECT_EQ(*song->cellAt(0, 63, 3), (Cell{360, 3, 0xA, 0x0F}));
}

TEST(Mod31Reader, HeaderRepairs)
{
    struct Case
    {
        const char* what;
        SampleDesc sample;
        int length, loopStart, loopLength, volume;
    };
    const Case cases[] = {
        {"loop fits", {.lengthWords = 1000, .loopStartWords = 600, .loopLengthWords = 400}, 2000, 1200, 800, 64},
        {"loop start in bytes", {.lengthWords = 1000, .loopStartWords = 700, .loopLengthWords = 400}, 2000, 700, 800, 64},
        {"odd byte loop start rounded down", {.lengthWords = 1000, .loopStartWords = 701, .loopLengthWords = 400}, 2000, 700, 800, 64},
        {"volume 80", {.lengthWords = 10, .volume = 80}, 20, 0, 2, 64},
        {"loop length word 0", {.lengthWords = 10, .loopLengthWords = 0}, 20, 0, 2, 64},
        {"loop past the end grows the sample", {.lengthWords = 100, .loopStartWords = 150, .loopLengthWords = 100}, 500, 300, 200, 64},
        {"loop beyond 131,070 is dropped", {.lengthWords = 100, .loopStartWords = 65000, .loopLengthWords = 1000}, 200, 0, 2, 64},
    };
    for (const Case& c : cases)
    {
        auto song = readOk(ModBuilder().sample(1, c.sample).build());
        const SampleHeader& h = song->headers[0];
        EXPECT_EQ(h.length, c.length) << c.what;
        EXPECT_EQ(h.loopStart, c.loopStart) << c.what;
        EXPECT_EQ(h.loopLength, c.loopLength) << c.what;
        EXPECT_EQ(h.volume, c.volume) << c.what;
    }
}

TEST(Mod31Reader, UnloopedSamplesStartWithTwoZeroBytes)
{
    const std::vector<int8_t> data = {50, 60, 70, 80, 90, 100};
    auto song = readOk(ModBuilder()
                           .sample(1, {.lengthWords = 3, .data = data})
                           .sample(2, {.lengthWords = 3, .loopStartWords = 1, .loopLengthWords = 2, .data = data})
                           .sample(3, {.name = "na\x01me", .lengthWords = 3, .finetune = 0xF9, .loopStartWords = 0, .loopLengthWords = 3, .data = data})
                           .build());
    const int8_t* s1 = song->highPlane.data();
    EXPECT_EQ(s1[0], 0);
    EXPECT_EQ(s1[1], 0);
    EXPECT_EQ(s1[2], 70);
    EXPECT_EQ(s1[5], 100);
    const int8_t* s2 = song->highPlane.data() + kSlotBytes;
    EXPECT_EQ(s2[0], 50) << "looped samples keep their first bytes";
    const int8_t* s3 = song->highPlane.data() + 2 * kSlotBytes;
    EXPECT_EQ(s3[0], 50);
    EXPECT_EQ(song->headers[2].finetune, 9) << "upper finetune bits ignored";
    EXPECT_EQ(song->headers[2].name, "na me");
    for (int s = 0; s < 3; ++s)
        EXPECT_FALSE(song->is14Bit(s));
}

TEST(Mod31Reader, ShortSampleDataKeepsTheHeaderLength)
{
    const std::vector<int8_t> data(400, 33);
    auto song = readOk(ModBuilder()
                           .sample(1, {.lengthWords = 200, .loopStartWords = 0, .loopLengthWords = 200, .data = data})
                           .sample(2, {.lengthWords = 100, .loopStartWords = 0, .loopLengthWords = 100, .data = data})
                           .truncateBy(50)
                           .build());
    EXPECT_EQ(song->headers[0].length, 400);
    EXPECT_EQ(song->headers[1].length, 200);
    const int8_t* s2 = song->highPlane.data() + kSlotBytes;
    EXPECT_EQ(s2[0], 33);
    EXPECT_EQ(s2[149], 33);
    EXPECT_EQ(s2[150], 0) << "bytes cut off by the end of the file stay zero";
}

TEST(Mod31Reader, EffectCleanUpByIdKind)
{
    // One row of commands that some trackers meant differently.
    const char* row = "C-2 01 F00 | C-2 01 F40 | C-2 01 D37 | C-2 01 E85";
    const char* row2 = "C-2 01 EF2 | C-2 01 E12 | C-2 01 F1F | C-2 01 A0F";
    struct Case
    {
        const char* id;
        Cell expect[8];
    };
    const Cell f00{428, 1, 0xF, 0x00}, f40{428, 1, 0xF, 0x40}, d37{428, 1, 0xD, 0x37}, e85{428, 1, 0xE, 0x85};
    const Cell ef2{428, 1, 0xE, 0xF2}, e12{428, 1, 0xE, 0x12}, f1f{428, 1, 0xF, 0x1F}, a0f{428, 1, 0xA, 0x0F};
    const Cell none{428, 1, 0, 0};
    const Case cases[] = {
        {"M.K.", {f00, f40, d37, e85, ef2, e12, f1f, a0f}},
        {"FLT4", {f00, f1f, d37, none, none, none, f1f, a0f}},
        {"EXO4", {f00, f1f, d37, none, none, none, f1f, a0f}},
        {"N.T.", {none, f40, {428, 1, 0xD, 0}, none, none, e12, f1f, a0f}},
        {"FEST", {none, f40, {428, 1, 0xD, 0}, none, none, e12, f1f, a0f}},
        {"M&K!", {none, f40, {428, 1, 0xD, 0}, none, none, e12, f1f, a0f}},
    };
    for (const Case& c : cases)
    {
        auto song = readOk(ModBuilder().id(c.id).row(0, 0, row).row(0, 1, row2).sample(1, {.lengthWords = 4}).build());
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(*song->cellAt(0, i / 4, i % 4), c.expect[i]) << c.id << " cell " << i;
    }
}

TEST(Mod31Writer, LayoutAndId)
{
    auto song = std::make_unique<Song>();
    song->name = "a very long song title here";
    song->songLength = 3;
    song->orders = {0, 64, 2};
    song->patternCount = 65;
    song->headers[0] = SampleHeader{"kick", 1000, 0, 2, 0x0F, 64};
    song->headers[1] = SampleHeader{"loop", 400, 100, 300, 3, 40};
    std::vector<uint8_t> img = writeMod31(*song);
    ASSERT_EQ(img.size(), 1084u + 65u * 1024u + 1400u);
    EXPECT_EQ(std::string(img.begin() + 1080, img.begin() + 1084), "M!K!");
    EXPECT_EQ(std::string(img.begin(), img.begin() + 20), "a very long song tit");
    EXPECT_EQ(img[950], 3);
    EXPECT_EQ(img[951], 127);
    EXPECT_EQ(img[20 + 22], 1000 / 2 >> 8);
    EXPECT_EQ(img[20 + 23], 1000 / 2 & 0xFF);
    EXPECT_EQ(img[20 + 24], 0x0F);

    song->orders[1] = 63;
    song->patternCount = 64;
    img = writeMod31(*song);
    EXPECT_EQ(std::string(img.begin() + 1080, img.begin() + 1084), "M.K.");
}

TEST(Mod31Writer, WhatItWritesReadsBackTheSame)
{
    auto song = std::make_unique<Song>();
    song->name = "round trip";
    song->songLength = 2;
    song->orders[0] = 1;
    song->orders[1] = 0;
    song->patternCount = 2;
    *song->cellAt(1, 5, 2) = Cell{1712, 31, 0xE, 0x61};
    *song->cellAt(0, 0, 0) = Cell{113, 16, 0x3, 0x20};
    song->headers[4] = SampleHeader{"bass", 6, 2, 4, 8, 33};
    for (int i = 0; i < 6; ++i)
        song->highPlane[4 * kSlotBytes + i] = static_cast<int8_t>(-3 * i);
    auto back = readOk(writeMod31(*song));
    EXPECT_EQ(*back, *song);
}

TEST(Mod31Writer, PatternCountAlwaysMatchesTheOrders)
{
    // A song whose pattern count disagrees with its order list must still write an image the
    // reader reads back whole: the writer stores exactly the patterns the orders reach.
    auto song = std::make_unique<Song>();
    song->orders[0] = 0;
    song->orders[100] = 4; // past the song length, still counted by a reader
    song->patternCount = 2;
    *song->cellAt(4, 0, 0) = Cell{428, 1, 0, 0};
    song->headers[0] = SampleHeader{"s", 8, 0, 8, 0, 64};
    for (int i = 0; i < 8; ++i)
        song->highPlane[i] = static_cast<int8_t>(10 + i);
    std::vector<uint8_t> img = writeMod31(*song);
    auto back = readOk(img);
    EXPECT_EQ(back->patternCount, 5);
    EXPECT_EQ(back->cellAt(4, 0, 0)->period, 428);
    EXPECT_EQ(back->highPlane[7], 17) << "sample data starts where the reader expects it";
    EXPECT_EQ(writeMod31(*back), img);

    // Too many patterns claimed: the extra ones are not written as if they were samples.
    song->orders[100] = 0;
    song->patternCount = 9;
    img = writeMod31(*song);
    ASSERT_EQ(img.size(), 1084u + 1024u + 8u);
    back = readOk(img);
    EXPECT_EQ(back->highPlane[7], 17);

    // Order entries the replayer plays as pattern 99 are written as 99, never beyond the song.
    song->orders[3] = 120;
    img = writeMod31(*song);
    back = readOk(img);
    EXPECT_EQ(back->patternCount, 100);
    EXPECT_EQ(back->orders[3], 99);
}

TEST(Mod31Writer, OddLengthsArePaddedToWholeWords)
{
    auto song = std::make_unique<Song>();
    song->headers[0] = SampleHeader{"odd", 5, 0, 2, 0, 64};
    song->headers[1] = SampleHeader{"next", 4, 0, 4, 0, 64};
    for (int i = 0; i < 5; ++i)
        song->highPlane[i] = static_cast<int8_t>(i + 1);
    for (int i = 0; i < 4; ++i)
        song->highPlane[kSlotBytes + i] = static_cast<int8_t>(-50 - i);
    auto back = readOk(writeMod31(*song));
    EXPECT_EQ(back->headers[0].length, 6);
    EXPECT_EQ(back->highPlane[4], 5);
    EXPECT_EQ(back->highPlane[5], 0);
    EXPECT_EQ(back->headers[1].length, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back->highPlane[kSlotBytes + i], -50 - i) << "the next slot starts where its header says";
}

TEST(Mod31Fixtures, FourChannelFilesRoundTrip)
{
    int accepted = 0;
    for (const auto& path : vx27test::fixtureFiles("mod", {".mod"}))
    {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
        auto first = std::make_unique<Song>();
        if (!read(bytes, *first).empty())
            continue;
        ++accepted;
        const std::vector<uint8_t> image1 = writeMod31(*first);
        auto second = std::make_unique<Song>();
        ASSERT_EQ(read(image1, *second), "");
        const std::vector<uint8_t> image2 = writeMod31(*second);
        EXPECT_EQ(image1, image2);
        // The ID written is M.K./M!K!; everything else reads back as it was.
        second->moduleId = first->moduleId;
        EXPECT_EQ(*second, *first);
    }
    EXPECT_GE(accepted, 4) << "CV_BOSS, hiscreen, jul-paaske and s0d are four-channel MODs";
}

TEST(Mod31Fixtures, KnownFileContents)
{
    const std::vector<uint8_t> bytes = vx27test::readFileBytes(vx27test::fixtureDir() / "mod" / "CV_BOSS.MOD");
    auto song = readOk(bytes);
    EXPECT_EQ(song->moduleId, "M.K.");
    EXPECT_EQ(song->songLength, 16);
    EXPECT_EQ(song->patternCount, 11);
    int sampleBytes = 0, looped = 0;
    for (const SampleHeader& h : song->headers)
    {
        sampleBytes += h.length;
        looped += h.loopLength > 2;
    }
    EXPECT_EQ(sampleBytes, 40400);
    EXPECT_EQ(looped, 2);

    const std::vector<uint8_t> s0d = vx27test::readFileBytes(vx27test::fixtureDir() / "mod" / "s0d.mod");
    song = readOk(s0d);
    EXPECT_EQ(song->moduleId, "FLT4");
    EXPECT_EQ(song->patternCount, 4);
}
