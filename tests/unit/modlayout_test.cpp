#include "formats/ModImage.h"
#include "song/Song.h"
#include "formats/ModLayout.h"
#include "support/Fixtures.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vx27;
using vx27test::ModBuilder;

namespace {

// A MOD-family file with `channels` channels: the builder's header with the given ID and
// orders, then `blocks` pattern blocks (filled by `cellAt`), then `sampleBytes` of data for a
// sample in slot 1.
struct MultiFile
{
    std::string id = "8CHN";
    int channels = 8;
    std::vector<uint8_t> orders = {0};
    int blocks = 1;
    int blockBytes = 0; // 0: channels x 256
    int sampleWords = 0;
    int extraBytesAtOffset = 0; // FA0x files carry 4 more header bytes

    std::vector<uint8_t> bytes;

    MultiFile& build()
    {
        ModBuilder b;
        b.id(id).patternsStored(0);
        int pos = 0;
        for (uint8_t o : orders)
            b.order(pos++, o);
        b.songLengthByte(static_cast<uint8_t>(orders.size()));
        if (sampleWords > 0)
            b.sample(1, {.lengthWords = static_cast<uint16_t>(sampleWords), .loopLengthWords = 1,
                         .data = std::vector<int8_t>(static_cast<std::size_t>(sampleWords) * 2, 7)});
        std::vector<uint8_t> all = b.build();
        // Split off the sample data the builder appended and put the blocks in front of it.
        std::vector<uint8_t> samples(all.begin() + 1084, all.end());
        bytes.assign(all.begin(), all.begin() + 1084);
        bytes.insert(bytes.end(), static_cast<std::size_t>(extraBytesAtOffset), 0);
        const int size = blockBytes ? blockBytes : channels * 256;
        bytes.insert(bytes.end(), static_cast<std::size_t>(size) * static_cast<std::size_t>(blocks), 0);
        bytes.insert(bytes.end(), samples.begin(), samples.end());
        return *this;
    }

    // Writes a cell at a raw entry index of the pattern data.
    void setEntry(std::size_t entry, Cell c)
    {
        uint8_t* p = bytes.data() + 1084 + extraBytesAtOffset + 4 * entry;
        packModCell(c, p);
    }
};

} // namespace

TEST(ModLayoutScan, IdsChannelsAndTrackers)
{
    struct Case { const char* id; int channels; const char* tracker; int64_t offset; bool paired; };
    const Case cases[] = {
        {"M.K.", 4, "ProTracker or compatible", 1084, false},
        {"4CHN", 4, "ProTracker or compatible", 1084, false},
        {"FLT4", 4, "ProTracker or compatible", 1084, false},
        {"EXO4", 4, "StarTrekker", 1084, false},
        {"FLT8", 8, "StarTrekker (8 channels)", 1084, true},
        {"EXO8", 8, "StarTrekker (8 channels)", 1084, true},
        {"OKTA", 8, "Oktalyzer", 1084, false},
        {"CD81", 8, "Octalyser (Atari)", 1084, false},
        {"CD61", 6, "Octalyser (Atari)", 1084, false},
        {"FA06", 6, "Digital Tracker", 1088, false},
        {"TDZ3", 3, "TakeTracker", 1084, false},
        {"8CHN", 8, "multi-channel MOD tracker", 1084, false},
        {"12CH", 12, "multi-channel MOD tracker", 1084, false},
        {"16CN", 16, "multi-channel MOD tracker", 1084, false},
        {"32CH", 32, "multi-channel MOD tracker", 1084, false},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> bytes = ModBuilder().id(c.id).patternsStored(0).build();
        bytes.resize(1084 + 2048 + 8192, 0);
        const ModLayout l = scanModLayout(bytes.data(), bytes.size());
        EXPECT_EQ(l.error, "") << c.id;
        EXPECT_EQ(l.id, c.id);
        EXPECT_EQ(l.channels, c.channels) << c.id;
        EXPECT_EQ(l.tracker, c.tracker) << c.id;
        EXPECT_EQ(l.dataOffset, c.offset) << c.id;
        EXPECT_EQ(l.pairedBlocks, c.paired) << c.id;
    }
}

TEST(ModLayoutScan, Errors)
{
    std::vector<uint8_t> small = ModBuilder().patternsStored(0).build();
    ASSERT_EQ(small.size(), 1084u);
    EXPECT_EQ(scanModLayout(small.data(), 1083).error, "file too small for a 31-sample MOD");
    EXPECT_EQ(scanModLayout(small.data(), 1084).error, "file is cut short inside the pattern data");
    EXPECT_EQ(scanModLayout(small.data(), 1084).patternCount, 1);

    struct Case { const char* id; std::string error; };
    const Case cases[] = {
        {"33CH", "bad channel count"},
        {"00CH", "unsupported module ID '00CH'"},
        {"XYZW", "unsupported module ID 'XYZW'"},
        {"FA09", "unsupported module ID 'FA09'"},
        {"0CHN", "unsupported module ID '0CHN'"},
        // Bytes outside printable ASCII are quoted as '?'.
        {"\x01\xff" "0\x7f", "unsupported module ID '??0?'"},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> bytes = ModBuilder().id(c.id).build();
        EXPECT_EQ(scanModLayout(bytes.data(), bytes.size()).error, c.error) << c.id;
    }

    std::vector<uint8_t> many = ModBuilder().order(0, 100).patternsStored(0).build();
    EXPECT_EQ(scanModLayout(many.data(), many.size()).error, "more than 100 patterns");
    // Order entries of 128 and more are ignored.
    std::vector<uint8_t> high = ModBuilder().order(3, 200).build();
    const ModLayout l = scanModLayout(high.data(), high.size());
    EXPECT_EQ(l.error, "");
    EXPECT_EQ(l.patternCount, 1);
}

TEST(ModLayoutScan, OrdersBeyondTheSongOnlyCountWhenTheSizeSaysSo)
{
    // The song plays patterns 0..3, an entry past the song length says 9.
    auto file = [](int extra) {
        MultiFile f;
        f.id = "M.K.";
        f.channels = 4;
        f.orders = {0, 1, 2, 3};
        f.blocks = 4;
        f.sampleWords = 50;
        f.build();
        f.bytes[952 + 20] = 9;
        f.bytes.insert(f.bytes.end(), static_cast<std::size_t>(extra), 0);
        return f.bytes;
    };
    for (int extra : {0, 1})
    {
        const std::vector<uint8_t> bytes = file(extra);
        const ModLayout l = scanModLayout(bytes.data(), bytes.size());
        EXPECT_EQ(l.error, "");
        EXPECT_EQ(l.patternCount, 4) << "extra " << extra;
    }
    std::vector<uint8_t> bytes = file(2);
    bytes.resize(1084 + 10 * 1024, 0);
    const ModLayout l = scanModLayout(bytes.data(), bytes.size());
    EXPECT_EQ(l.patternCount, 10);
}

TEST(ModLayoutRebuild, PairedBlocksStarTrekker)
{
    MultiFile f;
    f.id = "FLT8";
    f.orders = {0, 2, 4};
    f.blocks = 6;
    f.blockBytes = 1024;
    f.sampleWords = 10;
    f.build();
    // Pattern 1 = blocks 2 (channels 0..3) and 3 (channels 4..7); row 5.
    f.setEntry(2 * 256 + 5 * 4 + 1, Cell{428, 1, 0xC, 0x20});   // channel 1
    f.setEntry(3 * 256 + 5 * 4 + 2, Cell{214, 2, 0xE, 0x12});   // channel 6: E dropped
    f.setEntry(3 * 256 + 6 * 4 + 3, Cell{320, 3, 0xF, 0x40});   // channel 7: F40 -> F1F
    const ModLayout l = scanModLayout(f.bytes.data(), f.bytes.size());
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.patternSlots, 6);
    EXPECT_EQ(l.patternCount, 3);

    const ChannelPick picks[4] = {{1, -1}, {6, -1}, {7, -1}, {-1, -1}};
    std::vector<uint8_t> image;
    ASSERT_EQ(buildFourChannelMod(f.bytes.data(), f.bytes.size(), picks, image), "");
    EXPECT_EQ(std::string(image.begin() + 1080, image.begin() + 1084), "M.K.");
    auto song = std::make_unique<Song>();
    ASSERT_EQ(readMod31(image.data(), image.size(), *song), "");
    EXPECT_EQ(song->orders[0], 0);
    EXPECT_EQ(song->orders[1], 1);
    EXPECT_EQ(song->orders[2], 2);
    EXPECT_EQ(song->patternCount, 3);
    EXPECT_EQ(*song->cellAt(1, 5, 0), (Cell{428, 1, 0xC, 0x20}));
    EXPECT_EQ(*song->cellAt(1, 5, 1), (Cell{214, 2, 0, 0}));
    EXPECT_EQ(*song->cellAt(1, 6, 2), (Cell{320, 3, 0xF, 0x1F}));
    EXPECT_EQ(song->headers[0].length, 20);
    EXPECT_EQ(song->highPlane[5], 7) << "sample data follows the pattern blocks";
}

TEST(ModLayoutRebuild, PicksAndFolding)
{
    MultiFile f;
    f.build(); // 8CHN, one pattern
    auto entry = [](int row, int ch) { return static_cast<std::size_t>(row * 8 + ch); };
    f.setEntry(entry(0, 2), Cell{428, 1, 0, 0});  // main has a note
    f.setEntry(entry(0, 5), Cell{214, 2, 0, 0});  // fold too: conflict
    f.setEntry(entry(1, 5), Cell{202, 3, 0, 0});  // main empty: folded in
    f.setEntry(entry(2, 7), Cell{0, 0, 0xE, 0x85}); // OKTA-style files keep E commands
    const ChannelPick picks[4] = {{2, 5}, {-1, -1}, {7, -1}, {0, 1}};
    std::vector<uint8_t> image;
    int conflicts = -1;
    ASSERT_EQ(buildFourChannelMod(f.bytes.data(), f.bytes.size(), picks, image, &conflicts), "");
    EXPECT_EQ(conflicts, 1);
    auto song = std::make_unique<Song>();
    ASSERT_EQ(readMod31(image.data(), image.size(), *song), "");
    EXPECT_EQ(song->cellAt(0, 0, 0)->period, 428);
    EXPECT_EQ(song->cellAt(0, 1, 0)->period, 202);
    EXPECT_EQ(song->cellAt(0, 1, 0)->sample, 3);
    EXPECT_EQ(*song->cellAt(0, 2, 2), (Cell{0, 0, 0xE, 0x85}));

    struct Bad { ChannelPick pick; };
    const Bad bad[] = {{{5, 5}}, {{-1, 2}}, {{8, -1}}, {{0, 8}}};
    for (const Bad& b : bad)
    {
        const ChannelPick p[4] = {b.pick, {}, {}, {}};
        EXPECT_EQ(buildFourChannelMod(f.bytes.data(), f.bytes.size(), p, image), "bad channel pick")
            << b.pick.main << "/" << b.pick.fold;
    }
}

// Speed, tempo, jumps, breaks and pattern delays of channels no track plays (not picked, or a
// fold that lost to its main cell) join the row in the highest free track, in channel order,
// after the ID group's clean-up; a row that already has one of the kind keeps its own.
TEST(ModLayoutRebuild, FlowCommandsOfUnplayedChannelsAreCarried)
{
    MultiFile f;
    f.build(); // 8CHN, one pattern
    auto entry = [](int row, int ch) { return static_cast<std::size_t>(row * 8 + ch); };
    f.setEntry(entry(0, 0), Cell{428, 1, 0xC, 0x20});
    f.setEntry(entry(0, 6), Cell{0, 0, 0xF, 0x03}); // speed
    f.setEntry(entry(0, 7), Cell{0, 0, 0xF, 0x90}); // tempo
    f.setEntry(entry(1, 1), Cell{0, 0, 0xF, 0x02});
    f.setEntry(entry(1, 7), Cell{0, 0, 0xF, 0x04}); // the row has a speed: left out
    f.setEntry(entry(2, 5), Cell{0, 0, 0xE, 0xE2}); // pattern delay
    f.setEntry(entry(2, 6), Cell{0, 0, 0xE, 0x62}); // pattern loop: stays with its channel
    f.setEntry(entry(3, 4), Cell{0, 0, 0xA, 0x01}); // fold of track 0 that loses to its main cell
    f.setEntry(entry(3, 0), Cell{0, 0, 0x4, 0x44});
    f.setEntry(entry(4, 0), Cell{0, 0, 0x4, 0x44});
    f.setEntry(entry(4, 4), Cell{0, 0, 0xD, 0x10}); // a losing fold's break
    for (int ch = 0; ch < 4; ++ch)
        f.setEntry(entry(5, ch), Cell{0, 0, 0xC, 0x10});
    f.setEntry(entry(5, 7), Cell{0, 0, 0xB, 0x00}); // over the volume of track 3
    const ChannelPick picks[4] = {{0, 4}, {1, -1}, {2, -1}, {3, -1}};
    std::vector<uint8_t> image;
    int conflicts = 0;
    ASSERT_EQ(buildFourChannelMod(f.bytes.data(), f.bytes.size(), picks, image, &conflicts), "");
    EXPECT_EQ(conflicts, 2);
    auto song = std::make_unique<Song>();
    ASSERT_EQ(readMod31(image.data(), image.size(), *song), "");
    auto fx = [&](int row, int t) { return song->cellAt(0, row, t)->effect << 8 | song->cellAt(0, row, t)->param; };
    const int want[6][4] = {
        {0xC20, 0x000, 0xF90, 0xF03},
        {0x000, 0xF02, 0x000, 0x000},
        {0x000, 0x000, 0x000, 0xEE2},
        {0x444, 0x000, 0x000, 0x000},
        {0x444, 0x000, 0x000, 0xD10},
        {0xC10, 0xC10, 0xC10, 0xB00},
    };
    for (int r = 0; r < 6; ++r)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(fx(r, t), want[r][t]) << "row " << r << " track " << t;
    EXPECT_EQ(song->cellAt(0, 0, 0)->period, 428);

    // A StarTrekker file's clean-up applies first: its carried F40 arrives as F1F.
    MultiFile st;
    st.id = "FLT8";
    st.blocks = 2;
    st.blockBytes = 1024;
    st.build();
    st.setEntry(256 + 5, Cell{0, 0, 0xF, 0x40}); // block 1 (channels 4..7), row 1, channel 5
    ASSERT_EQ(buildFourChannelMod(st.bytes.data(), st.bytes.size(), picks, image), "");
    ASSERT_EQ(readMod31(image.data(), image.size(), *song), "");
    EXPECT_EQ(song->cellAt(0, 1, 3)->effect, 0xF);
    EXPECT_EQ(song->cellAt(0, 1, 3)->param, 0x1F);
}

TEST(ModLayoutRebuild, OutputIdAndCleanUps)
{
    struct Case { const char* id; int patterns; const char* out; Cell e8x; Cell f40; Cell d37; };
    const Cell e8x{0, 0, 0xE, 0x85}, f40{0, 0, 0xF, 0x40}, d37{0, 0, 0xD, 0x37}, none{};
    const Case cases[] = {
        {"M&K!", 10, "M&K!", none, f40, {0, 0, 0xD, 0}},
        {"N.T.", 2, "N.T.", none, f40, {0, 0, 0xD, 0}},
        {"OKTA", 2, "M.K.", e8x, f40, d37},
        {"EXO4", 2, "FLT4", none, {0, 0, 0xF, 0x1F}, d37},
        {"TDZ4", 70, "M!K!", e8x, f40, d37},
    };
    for (const Case& c : cases)
    {
        MultiFile f;
        f.id = c.id;
        f.channels = std::string(c.id) == "OKTA" ? 8 : 4;
        f.orders = {static_cast<uint8_t>(c.patterns - 1)};
        f.blocks = c.patterns;
        f.build();
        f.setEntry(0, e8x);
        f.setEntry(1, f40);
        f.setEntry(2, d37);
        const ChannelPick picks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
        std::vector<uint8_t> image;
        ASSERT_EQ(buildFourChannelMod(f.bytes.data(), f.bytes.size(), picks, image), "") << c.id;
        EXPECT_EQ(std::string(image.begin() + 1080, image.begin() + 1084), c.out) << c.id;
        Cell got[3];
        for (int i = 0; i < 3; ++i)
            got[i] = unpackModCell(image.data() + 1084 + 4 * i);
        EXPECT_EQ(got[0], c.e8x) << c.id;
        EXPECT_EQ(got[1], c.f40) << c.id;
        EXPECT_EQ(got[2], c.d37) << c.id;
    }
}

TEST(ModLayoutFixtures, EveryModScansAndRebuilds)
{
    struct Expect { const char* file; int channels; const char* tracker; };
    const Expect expect[] = {
        {"CV_BOSS.MOD", 4, "ProTracker or compatible"},
        {"desecret.mod", 6, "multi-channel MOD tracker"},
        {"fairli.mod", 4, "ProTracker or compatible"},
        {"gidion_graveland.mod", 8, "StarTrekker (8 channels)"},
        {"hiscreen.mod", 4, "ProTracker or compatible"},
        {"jul-paaske.mod", 4, "ProTracker or compatible"},
        {"misimprm.mod", 8, "multi-channel MOD tracker"},
        {"s0d.mod", 4, "ProTracker or compatible"},
    };
    for (const Expect& e : expect)
    {
        SCOPED_TRACE(e.file);
        const std::vector<uint8_t> bytes = vx27test::readFileBytes(vx27test::fixtureDir() / "mod" / e.file);
        const ModLayout l = scanModLayout(bytes.data(), bytes.size());
        ASSERT_EQ(l.error, "");
        EXPECT_EQ(l.channels, e.channels);
        EXPECT_EQ(l.tracker, e.tracker);

        const ChannelPick picks[4] = {{0, e.channels > 4 ? 4 : -1}, {1, -1}, {2, -1}, {3, -1}};
        std::vector<uint8_t> image;
        ASSERT_EQ(buildFourChannelMod(bytes.data(), bytes.size(), picks, image), "");
        auto song = std::make_unique<Song>();
        EXPECT_EQ(readMod31(image.data(), image.size(), *song), "");
        EXPECT_EQ(song->patternCount, l.patternCount);
    }
    // The 15-sample SoundTracker file has no ID at 1080.
    const std::vector<uint8_t> old = vx27test::readFileBytes(vx27test::fixtureDir() / "mod" / "GBUSTERS.MOD");
    EXPECT_NE(scanModLayout(old.data(), old.size()).error.find("unsupported module ID"), std::string::npos);
}

// A file tagged "M.K." whose size is exactly eight-channel patterns plus its samples would
// otherwise play its pattern bytes as sample data.
TEST(ModLayoutScan, FourChannelIdOnAnEightChannelFile)
{
    auto eight = [](std::vector<uint8_t> orders, int songLength, int blocks, int channels) {
        MultiFile f;
        f.id = "M.K.";
        f.channels = channels;
        f.orders = std::move(orders);
        f.blocks = blocks;
        f.sampleWords = 100;
        f.build();
        f.bytes[950] = static_cast<uint8_t>(songLength);
        return f;
    };

    MultiFile f = eight({0, 1}, 2, 2, 8);
    f.setEntry((1 * 64 + 3) * 8 + 6, Cell{.period = 428, .sample = 1});
    const ModLayout l = scanModLayout(f.bytes.data(), f.bytes.size());
    EXPECT_EQ(l.error, "");
    EXPECT_EQ(l.id, "M.K.");
    EXPECT_EQ(l.channels, 8);
    EXPECT_EQ(l.tracker, "multi-channel MOD tracker");
    EXPECT_EQ(l.patternCount, 2);
    auto song = std::make_unique<Song>();
    EXPECT_EQ(readMod31(f.bytes.data(), f.bytes.size(), *song), "unsupported module ID 'M.K.' (needs the channel picker)");

    // The rebuild takes channel 6 of pattern 1 where the file put it, and the samples after
    // the eight-channel blocks.
    const ChannelPick picks[4] = {{6, -1}, {1, -1}, {2, -1}, {3, -1}};
    std::vector<uint8_t> image;
    ASSERT_EQ(buildFourChannelMod(f.bytes.data(), f.bytes.size(), picks, image), "");
    ASSERT_EQ(readMod31(image.data(), image.size(), *song), "");
    EXPECT_EQ(song->cellAt(1, 3, 0)->period, 428);
    EXPECT_EQ(song->headers[0].length, 200);
    EXPECT_EQ(song->highPlane[5], 7);

    // One byte more or less: neither size fits, so the file stays a four-channel one.
    for (int delta : {-1, 1})
    {
        std::vector<uint8_t> bytes = f.bytes;
        bytes.resize(static_cast<std::size_t>(static_cast<long>(bytes.size()) + delta), 0);
        EXPECT_EQ(scanModLayout(bytes.data(), bytes.size()).channels, 4) << delta;
    }

    // When the size also fits four channels (the song plays pattern 0 only, the orders name
    // pattern 1 past it), four channels win.
    MultiFile both = eight({0, 1}, 1, 2, 4);
    EXPECT_EQ(scanModLayout(both.bytes.data(), both.bytes.size()).channels, 4);
    EXPECT_EQ(readMod31(both.bytes.data(), both.bytes.size(), *song), "");
    // A plain four-channel file is never affected.
    MultiFile plain = eight({0, 1}, 2, 2, 4);
    EXPECT_EQ(scanModLayout(plain.bytes.data(), plain.bytes.size()).channels, 4);
    EXPECT_EQ(readMod31(plain.bytes.data(), plain.bytes.size(), *song), "");
}
