#include "document/Document.h"
#include "formats/ModImage.h"
#include "song/Song.h"
#include "formats/SongImage.h"
#include "support/Fixtures.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

using namespace vx27;

namespace {

std::unique_ptr<Song> load(const std::vector<uint8_t>& bytes, std::string* error = nullptr)
{
    auto song = std::make_unique<Song>();
    const std::string e = loadSongImage(bytes.data(), bytes.size(), *song);
    if (error)
        *error = e;
    else
        EXPECT_EQ(e, "");
    return song;
}

void appendSection(std::vector<uint8_t>& out, const std::vector<uint8_t>& data, const char* tag)
{
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), tag, tag + 8);
}

// A song with something in every trailer section.
std::unique_ptr<Song> richSong()
{
    auto song = std::make_unique<Song>();
    song->name = "rich";
    song->songLength = 2;
    song->orders[1] = 2;
    song->patternCount = 3;
    *song->cellAt(1, 3, 1) = Cell{428, 2, 0xC, 0x30};
    *song->cellAt(70, 0, 0) = Cell{214, 1, 0, 0};  // beyond the orders
    *song->cellAt(99, 63, 3) = Cell{0, 0, 0xF, 0x06};
    song->headers[0] = SampleHeader{"fourteen", 2000, 0, 2000, 0, 64};
    for (int i = 0; i < 2000; ++i)
    {
        song->highPlane[i] = static_cast<int8_t>((i * 7) % 200 - 100);
        song->lowPlane[i] = static_cast<uint8_t>(i % 64);
    }
    song->headers[1] = SampleHeader{"sliced", 4000, 0, 2, 0, 50};
    for (int i = 2; i < 4000; ++i)
        song->highPlane[kSlotBytes + i] = static_cast<int8_t>(i & 64 ? 60 : -60);
    SliceSet& set = song->slices[1];
    set.grid = 0;
    set.gate = 0;
    set.period = 300;
    set.markerCount = 3;
    set.markers[0] = 100;
    set.markers[1] = 1000;
    set.markers[2] = 3000;
    set.resolve(song->highPlane.data() + kSlotBytes, 4000);
    song->sliceKeys = 1;
    song->synths[5].on = 1;
    song->synths[5].plistLength = 2;
    song->synths[5].plist[1].note = 24;
    song->synths[5].ext.reso = 20;
    song->headers[5] = SampleHeader{"synth", 64, 0, 64, 0, 64};
    return song;
}

} // namespace

TEST(SongImage, NewSongIsItsModImageAndAnEmptyExtraSection)
{
    auto song = std::make_unique<Song>();
    const std::vector<uint8_t> image = song->writeImage();
    const std::vector<uint8_t> mod = writeMod31(*song);
    ASSERT_EQ(image.size(), mod.size() + 12);
    EXPECT_TRUE(std::equal(mod.begin(), mod.end(), image.begin()));
    const uint8_t tail[12] = {0, 0, 0, 0, 'V', 'X', '2', '7', 'X', 'T', 'R', 'A'};
    EXPECT_EQ(std::memcmp(image.data() + mod.size(), tail, 12), 0);
    EXPECT_EQ(*load(image), *song);
}

TEST(SongImage, EverySectionRoundTrips)
{
    auto song = richSong();
    const std::vector<uint8_t> image = song->writeImage();
    auto back = load(image);
    EXPECT_EQ(*back, *song);
    EXPECT_EQ(back->writeImage(), image);
    EXPECT_TRUE(back->is14Bit(0));
    EXPECT_EQ(back->listExtraPatterns(), (std::vector<int>{70, 99}));
    EXPECT_EQ(back->sliceKeys, 1);
    EXPECT_GT(back->slices[1].startCount, 0);
}

TEST(SongImage, ExtraPatternRecord)
{
    auto song = std::make_unique<Song>();
    song->songLength = 3;
    song->orders = {0, 1, 2};
    song->patternCount = 3;
    song->cellAt(10, 4, 2)->period = 320;
    const std::vector<uint8_t> image = song->writeImage();
    const std::size_t mod = writeMod31(*song).size();
    ASSERT_EQ(image.size(), mod + 1025 + 12);
    EXPECT_EQ(image[mod], 10);
    auto back = load(image);
    EXPECT_EQ(back->cellAt(10, 4, 2)->period, 320);
    EXPECT_EQ(back->patternCount, 3);
}

TEST(SongImage, PlainModLoadsAsItsImage)
{
    const std::vector<uint8_t> bytes = vx27test::readFileBytes(vx27test::fixtureDir() / "mod" / "CV_BOSS.MOD");
    auto viaImage = load(bytes);
    auto viaReader = std::make_unique<Song>();
    ASSERT_EQ(readMod31(bytes.data(), bytes.size(), *viaReader), "");
    EXPECT_EQ(*viaImage, *viaReader);
}

TEST(SongImage, SliceKeysWithoutStartsComeBackAsNone)
{
    auto song = std::make_unique<Song>();
    song->sliceKeys = 2;
    const std::vector<uint8_t> image = song->writeImage();
    const std::size_t n = image.size();
    // The slice section holds 1, 2, 0.
    ASSERT_EQ(std::string(image.end() - 8, image.end()), "VX27SLC1");
    EXPECT_EQ(image[n - 12], 3);
    EXPECT_EQ(image[n - 15], 1);
    EXPECT_EQ(image[n - 14], 2);
    EXPECT_EQ(image[n - 13], 0);
    EXPECT_EQ(load(image)->sliceKeys, -1);
}

TEST(SongImage, StoredMarkersAreCleanedOnLoading)
{
    auto song = std::make_unique<Song>();
    song->headers[0] = SampleHeader{"s", 1000, 0, 1000, 0, 64};
    SliceSet& set = song->slices[0];
    set.grid = 1;
    set.markerCount = 5;
    const int32_t markers[5] = {700, 1000, 300, 700, 5000};
    std::copy(markers, markers + 5, set.markers.begin());
    auto back = load(song->writeImage());
    const SliceSet& got = back->slices[0];
    ASSERT_EQ(got.markerCount, 2);
    EXPECT_EQ(got.markers[0], 300);
    EXPECT_EQ(got.markers[1], 700);
    EXPECT_EQ(got.markers[2], 0);
    EXPECT_EQ(got.startCount, 2);
    EXPECT_EQ(got.starts[0], 256);
    EXPECT_EQ(got.starts[1], 512);
}

TEST(SongImage, SynthSlotsDropTheirSlices)
{
    auto song = richSong();
    song->synths[1].on = 1; // the sliced slot becomes a synth slot
    auto back = load(song->writeImage());
    EXPECT_EQ(back->slices[1], SliceSet{});
    EXPECT_EQ(back->sliceKeys, -1);
    EXPECT_EQ(back->synths[1].on, 1);
}

TEST(SongImage, OddLength14BitSampleStillLoads)
{
    auto song = std::make_unique<Song>();
    song->headers[3] = SampleHeader{"odd", 5, 0, 2, 0, 64};
    for (int i = 0; i < 5; ++i)
    {
        song->highPlane[3 * kSlotBytes + i] = static_cast<int8_t>(i ? 10 * i : 0);
        song->lowPlane[3 * kSlotBytes + i] = static_cast<uint8_t>(i + 1);
    }
    std::string error;
    auto back = load(song->writeImage(), &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(back->headers[3].length, 6);
    EXPECT_TRUE(back->is14Bit(3));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(back->lowPlane[3 * kSlotBytes + i], i + 1);
}

TEST(SongImage, DamagedImages)
{
    auto song = richSong();
    const std::vector<uint8_t> good = song->writeImage();
    const std::vector<uint8_t> mod = writeMod31(*song);
    std::vector<uint8_t> withEmptyExtra = mod;
    appendSection(withEmptyExtra, {}, "VX27XTRA");

    struct Case { const char* what; std::vector<uint8_t> bytes; std::string error; };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1, 0}, "VX27FIN1");
        appendSection(b, {1, 0}, "VX27FIN1");
        cases.push_back({"two FIN1 sections", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1, 0xFF}, "VX27SLC1");
        cases.push_back({"SLC1 of two bytes", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1}, "VX27SYN1");
        cases.push_back({"section length below 2", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = mod;
        appendSection(b, std::vector<uint8_t>(1024, 0), "VX27XTRA");
        cases.push_back({"XTRA of 1024", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {2, 0}, "VX27SYN1");
        cases.push_back({"SYN1 version 2", b, kNewerStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {2, 0, 0}, "VX27SLC1");
        cases.push_back({"SLC1 version 2", b, kNewerStateMessage});
    }
    {
        std::vector<uint8_t> rec(1025, 0);
        rec[0] = 1; // below the pattern count of 3
        std::vector<uint8_t> b = mod;
        appendSection(b, rec, "VX27XTRA");
        cases.push_back({"XTRA index below the pattern count", b, kDamagedStateMessage});
        rec[0] = 100;
        b = mod;
        appendSection(b, rec, "VX27XTRA");
        cases.push_back({"XTRA index 100", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1, 1, 0, 4, 0, 0, 0, 1, 2, 3, 4}, "VX27FIN1"); // slot 0 is 2000 bytes
        cases.push_back({"FIN1 length differs from the header", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1, 1, 31, 0, 0, 0, 0}, "VX27FIN1");
        cases.push_back({"FIN1 slot 31", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1, 1, 0, 0xD0, 0x07, 0, 0, 1, 2}, "VX27FIN1"); // promises 2000 bytes
        cases.push_back({"FIN1 data cut short", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1, 0xFF, 1, 0, 3, 0x10, 0x00, 0}, "VX27SLC1"); // period 16
        cases.push_back({"SLC1 period out of range", b, kDamagedStateMessage});
        b = withEmptyExtra;
        appendSection(b, {1, 0xFF, 1, 0, 3, 214, 0, 65}, "VX27SLC1");
        cases.push_back({"SLC1 65 markers", b, kDamagedStateMessage});
        b = withEmptyExtra;
        appendSection(b, {1, 31, 0}, "VX27SLC1");
        cases.push_back({"SLC1 slice keys 31", b, kDamagedStateMessage});
        b = withEmptyExtra;
        appendSection(b, {1, 0xFF, 2, 0, 3, 214, 0, 0}, "VX27SLC1");
        cases.push_back({"SLC1 missing record", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = withEmptyExtra;
        appendSection(b, {1, 1, 4, 10, 0, 1, 2, 3}, "VX27SYN1");
        cases.push_back({"SYN1 instrument cut short", b, kDamagedStateMessage});
        b = withEmptyExtra;
        std::vector<uint8_t> rec = {1, 1, 4, 5, 0, 1, 2, 3, 4, 5};
        appendSection(b, rec, "VX27SYN1");
        cases.push_back({"SYN1 refused byte form", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = good;
        b[b.size() - 12] = 0xFF; // the last section's length runs past the image's start
        b[b.size() - 9] = 0x7F;
        cases.push_back({"length past the start", b, kDamagedStateMessage});
    }
    {
        std::vector<uint8_t> b = vx27test::ModBuilder().id("8CHN").build();
        cases.push_back({"eight-channel MOD", b, "unsupported module ID '8CHN' (needs the channel picker)"});
    }
    {
        std::vector<uint8_t> b(59, 0);
        std::memcpy(b.data(), "Extended Module: ", 17);
        cases.push_back({"59-byte XM", b, "file too small for a 31-sample MOD"});
    }
    for (const Case& c : cases)
    {
        std::string error;
        load(c.bytes, &error);
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(SongImage, FourChannelFamilyFileIsRebuilt)
{
    // A Digital Tracker file: four channels, patterns from offset 1088.
    std::vector<uint8_t> b = vx27test::ModBuilder().id("FA04").patternsStored(0).build();
    b.insert(b.end(), 4, 0);
    std::vector<uint8_t> pattern(1024, 0);
    pattern[0] = 0x01;
    pattern[1] = 0xAC; // period 428
    pattern[2] = 0x10;
    b.insert(b.end(), pattern.begin(), pattern.end());
    std::string error;
    auto song = load(b, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(song->cellAt(0, 0, 0)->period, 428);
    EXPECT_EQ(song->cellAt(0, 0, 0)->sample, 1);
}

TEST(SongImage, RandomDamageNeverCrashes)
{
    auto song = richSong();
    const std::vector<uint8_t> good = song->writeImage();
    std::mt19937 rng(7);
    auto scratch = std::make_unique<Song>();
    for (int n = 0; n < 300; ++n)
    {
        std::vector<uint8_t> b = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f)
        {
            // Damage near the end, where the trailer lives.
            const std::size_t at = b.size() - 1 - rng() % std::min<std::size_t>(b.size(), 6000);
            b[at] = static_cast<uint8_t>(rng());
        }
        if (rng() % 3 == 0)
            b.resize(b.size() - rng() % 3000);
        (void)loadSongImage(b.data(), b.size(), *scratch);
    }
}

TEST(SongImage, DocumentLoadsWholeOrNotAtAll)
{
    auto doc = std::make_unique<Document>();
    doc->song.name = "current";
    const uint64_t rev = doc->revision;

    auto song = richSong();
    std::vector<uint8_t> image = song->writeImage();
    std::vector<uint8_t> damaged = image;
    damaged[damaged.size() - 9] = 0x7F; // the last section's length runs past the start
    EXPECT_EQ(doc->loadSongData(damaged.data(), damaged.size()), kDamagedStateMessage);
    EXPECT_EQ(doc->song.name, "current");
    EXPECT_EQ(doc->revision, rev);

    std::vector<uint8_t> xm(60, 0);
    std::memcpy(xm.data(), "Extended Module: ", 17);
    EXPECT_NE(doc->loadSongData(xm.data(), xm.size()), "");
    EXPECT_EQ(doc->song.name, "current");

    EXPECT_EQ(doc->loadSongData(image.data(), image.size()), "");
    EXPECT_EQ(doc->song, *song);
    EXPECT_EQ(doc->revision, rev + 1);
}

TEST(SongImage, WriterNeverStoresWhatItsReaderRefuses)
{
    // A slice period outside 113..856 and a slice-keys slot outside the song would each make the
    // whole image "damaged"; the writer stores the nearest valid values instead.
    struct Case { int period; int keys; int expectPeriod; };
    const Case cases[] = {{40, -1, 113}, {2000, -1, 856}, {300, 77, 300}, {300, -9, 300}};
    for (const Case& c : cases)
    {
        auto song = std::make_unique<Song>();
        song->headers[0] = SampleHeader{"s", 1000, 0, 2, 0, 64};
        song->slices[0].period = static_cast<uint16_t>(c.period);
        song->sliceKeys = static_cast<int8_t>(c.keys);
        const std::vector<uint8_t> image = song->writeImage();
        auto back = load(image);
        EXPECT_EQ(back->slices[0].period, c.expectPeriod) << c.period;
        EXPECT_EQ(back->sliceKeys, -1);
    }
}

TEST(SongImage, ExtraPatternSampleNumbersStayWithinTheSlots)
{
    auto song = std::make_unique<Song>();
    song->cellAt(20, 0, 0)->period = 428;
    std::vector<uint8_t> image = song->writeImage();
    // The record's first cell: raise the high nibble of the sample number to 0xE (sample 0xE0).
    const std::size_t record = writeMod31(*song).size();
    ASSERT_EQ(image[record], 20);
    image[record + 1] |= 0xE0;
    auto back = load(image);
    EXPECT_EQ(back->cellAt(20, 0, 0)->sample, 0);
    EXPECT_EQ(back->cellAt(20, 0, 0)->period, 428);
    image[record + 1] |= 0x10;
    back = load(image);
    EXPECT_EQ(back->cellAt(20, 0, 0)->sample, 16);
}
