// The song must survive the host's project: every feature of a song goes through the native song
// image (what the state chunk carries) and comes back unchanged. Random songs that keep the
// song's invariants (even lengths, loops inside the sample, silent heads without a loop, sorted
// markers inside the sample, sanitised synth instruments) must load back equal and write the
// same image again; a table covers the edge values one by one.

#include "document/Document.h"
#include "formats/ImportSummary.h"
#include "formats/ModImage.h"
#include "formats/SongImage.h"
#include "song/Song.h"
#include "song/SynthIns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace vx27;

namespace {

struct SongMaker
{
    std::mt19937 rng;
    int longest = kMaxSampleBytes; // the longest sample made
    explicit SongMaker(uint32_t seed, int longestSample = kMaxSampleBytes) : rng(seed), longest(longestSample) {}

    int range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    bool chance(int percent) { return range(0, 99) < percent; }

    std::string text(int maxChars)
    {
        std::string s;
        for (int n = range(0, maxChars); n > 0; --n)
            s += static_cast<char>(range(32, 126));
        return s;
    }

    int evenLength()
    {
        const int pick = range(0, 9);
        if (pick == 0)
            return longest;
        if (pick == 1)
            return 2;
        return range(1, pick < 5 ? std::min(300, longest / 2) : longest / 2) * 2;
    }

    void sample(Song& song, int slot, bool fourteenBit)
    {
        SampleHeader& h = song.headers[slot];
        h.name = text(22);
        h.length = evenLength();
        h.finetune = static_cast<uint8_t>(range(0, 15));
        h.volume = static_cast<uint8_t>(range(0, 64));
        const std::size_t base = static_cast<std::size_t>(slot) * kSlotBytes;
        uint32_t x = static_cast<uint32_t>(rng()); // a plain generator for the bulk of the bytes
        for (int i = 0; i < h.length; ++i)
        {
            x = x * 1664525u + 1013904223u;
            song.highPlane[base + i] = static_cast<int8_t>(x >> 24);
            if (fourteenBit)
                song.lowPlane[base + i] = static_cast<uint8_t>((x >> 8) & 0xFC);
        }
        const int loop = range(0, 3);
        if (loop == 0 || h.length < 4)
        {
            // No loop: the head is silent in both planes.
            h.loopStart = 0;
            h.loopLength = 2;
            song.highPlane[base] = song.highPlane[base + 1] = 0;
            song.lowPlane[base] = song.lowPlane[base + 1] = 0;
        }
        else if (loop == 1)
        {
            h.loopStart = 0; // the whole sample
            h.loopLength = h.length;
        }
        else
        {
            // A loop that ends at the sample's end, or somewhere inside it.
            h.loopStart = range(0, h.length / 2 - 1) * 2;
            const int room = h.length - h.loopStart;
            h.loopLength = loop == 2 ? room : range(1, room / 2) * 2;
        }
        if (fourteenBit && !song.is14Bit(slot))
            song.lowPlane[base + h.length - 1] = 4;
    }

    void slices(Song& song, int slot)
    {
        SliceSet& set = song.slices[slot];
        const int32_t length = song.headers[slot].length;
        std::set<int32_t> markers;
        const int count = chance(20) ? kMaxSlices : range(0, kMaxSlices);
        while (static_cast<int>(markers.size()) < std::min(count, length))
            markers.insert(range(0, length - 1));
        set.markers.fill(0);
        std::copy(markers.begin(), markers.end(), set.markers.begin());
        set.markerCount = static_cast<int16_t>(markers.size());
        set.grid = static_cast<uint8_t>(range(0, 1));
        set.zero = static_cast<uint8_t>(range(0, 1));
        set.gate = static_cast<uint8_t>(range(0, 1));
        set.period = static_cast<uint16_t>(chance(30) ? (chance(50) ? 113 : 856) : range(113, 856));
        set.resolve(song.highPlane.data() + static_cast<std::size_t>(slot) * kSlotBytes, length);
    }

    void synth(Song& song, int slot)
    {
        SynthIns& in = song.synths[slot];
        in.on = 1;
        in.volume = static_cast<uint8_t>(range(0, 255));
        in.waveLength = static_cast<uint8_t>(range(0, 255));
        for (uint8_t& b : in.filter) b = static_cast<uint8_t>(range(0, 255));
        for (uint8_t& b : in.square) b = static_cast<uint8_t>(range(0, 255));
        for (uint8_t& b : in.vibrato) b = static_cast<uint8_t>(range(0, 255));
        for (uint8_t& b : in.hardCut) b = static_cast<uint8_t>(range(0, 255));
        for (uint8_t& b : in.env) b = static_cast<uint8_t>(range(0, 255));
        in.plSpeed = static_cast<uint8_t>(range(0, 255));
        in.plistLength = static_cast<uint8_t>(chance(20) ? 255 : range(0, 255));
        for (int i = 0; i < in.plistLength; ++i)
        {
            PlistEntry& row = in.plist[i];
            row.note = static_cast<uint8_t>(range(0, 255));
            row.fixed = static_cast<uint8_t>(range(0, 255));
            row.waveform = static_cast<uint8_t>(range(0, 255));
            row.fx1 = static_cast<uint8_t>(range(0, 255));
            row.fx2 = static_cast<uint8_t>(range(0, 255));
            row.param1 = static_cast<uint8_t>(range(0, 255));
            row.param2 = static_cast<uint8_t>(range(0, 255));
        }
        if (chance(70))
        {
            SynthExt& e = in.ext;
            e.clock = static_cast<uint8_t>(range(0, 255));
            e.reso = static_cast<uint8_t>(range(0, 255));
            e.envFilter = static_cast<int8_t>(range(-128, 127));
            e.velFilter = static_cast<int8_t>(range(-128, 127));
            e.wheelTarget = static_cast<uint8_t>(range(0, 255));
            e.wheelAmount = static_cast<int8_t>(range(-128, 127));
            e.lfoShape = static_cast<uint8_t>(range(0, 255));
            e.lfoRate = static_cast<uint8_t>(range(0, 255));
            e.lfoFilter = static_cast<int8_t>(range(-128, 127));
            e.lfoPulse = static_cast<int8_t>(range(-128, 127));
            e.lfoWave = static_cast<int8_t>(range(-128, 127));
            e.waveSource = static_cast<uint8_t>(range(0, 255));
            e.waveCycles = static_cast<uint16_t>(range(0, 65535));
            e.waveFirst = static_cast<uint8_t>(range(0, 255));
            e.waveScan = static_cast<int8_t>(range(-128, 127));
        }
        in.sanitize(); // what every writer of an instrument keeps
        // The slot's sample is its rendering; any bytes do for the image.
        sample(song, slot, false);
    }

    Cell cell()
    {
        Cell c;
        c.period = static_cast<uint16_t>(chance(50) ? range(0, 0xFFF) : 0);
        c.sample = static_cast<uint8_t>(range(0, 31));
        c.effect = static_cast<uint8_t>(range(0, 15));
        c.param = static_cast<uint8_t>(range(0, 255));
        return c;
    }

    void make(Song& song)
    {
        song.name = text(20);
        for (int slot = 0; slot < kSlotCount; ++slot)
        {
            const int kind = range(0, 9);
            if (kind < 4)
                continue; // empty
            if (kind == 9)
            {
                synth(song, slot);
                continue;
            }
            sample(song, slot, kind >= 7);
            if (chance(50))
                slices(song, slot);
        }
        std::vector<int> keyed;
        for (int slot = 0; slot < kSlotCount; ++slot)
            if (song.slices[slot].startCount > 0)
                keyed.push_back(slot);
        song.sliceKeys = static_cast<int8_t>(
            keyed.empty() || chance(30) ? -1 : keyed[static_cast<std::size_t>(range(0, int(keyed.size()) - 1))]);

        const int lengthPick = range(0, 3);
        song.songLength = static_cast<int16_t>(lengthPick == 0 ? 1 : lengthPick == 1 ? kOrderCount : range(1, kOrderCount));
        const int highest = chance(25) ? kPatternCapacity - 1 : range(0, kPatternCapacity - 1);
        for (uint8_t& entry : song.orders)
            entry = static_cast<uint8_t>(range(0, highest));
        song.orders[static_cast<std::size_t>(range(0, kOrderCount - 1))] = static_cast<uint8_t>(highest);
        song.patternCount = highest + 1;
        song.moduleId = song.patternCount > 64 ? "M!K!" : "M.K.";

        for (int p = 0; p < kPatternCapacity; ++p)
        {
            if (!chance(p < song.patternCount ? 70 : 15))
                continue;
            for (int n = range(1, 300); n > 0; --n)
                *song.cellAt(p, range(0, kRowsPerPattern - 1), range(0, kTrackCount - 1)) = cell();
        }
    }
};

// Writes the image, loads it into a fresh song and checks that nothing changed.
void expectRoundTrip(const Song& song, const char* what)
{
    SCOPED_TRACE(what);
    const std::vector<uint8_t> image = song.writeImage();
    auto back = std::make_unique<Song>();
    ASSERT_EQ(loadSongImage(image.data(), image.size(), *back), "");
    EXPECT_TRUE(back->name == song.name) << back->name;
    for (int s = 0; s < kSlotCount; ++s)
    {
        EXPECT_EQ(back->headers[s], song.headers[s]) << "slot " << s;
        EXPECT_EQ(back->slices[s], song.slices[s]) << "slot " << s;
        EXPECT_TRUE(back->synths[s] == song.synths[s]) << "slot " << s;
    }
    EXPECT_EQ(back->sliceKeys, song.sliceKeys);
    EXPECT_EQ(back->songLength, song.songLength);
    EXPECT_EQ(back->orders, song.orders);
    EXPECT_EQ(back->patternCount, song.patternCount);
    EXPECT_EQ(back->moduleId, song.moduleId);
    EXPECT_TRUE(back->cells == song.cells);
    EXPECT_TRUE(back->highPlane == song.highPlane);
    EXPECT_TRUE(back->lowPlane == song.lowPlane);
    EXPECT_TRUE(*back == song);
    EXPECT_TRUE(back->writeImage() == image) << "the image is not stable";
}

} // namespace

TEST(SongKeeping, RandomSongsRoundTripThroughTheImage)
{
    auto song = std::make_unique<Song>();
    for (uint32_t seed = 1; seed <= 40; ++seed)
    {
        *song = Song();
        SongMaker(seed).make(*song);
        expectRoundTrip(*song, ("seed " + std::to_string(seed)).c_str());
        if (HasFailure())
            return;
    }
}

TEST(SongKeeping, TitlesThatBeginLikeOtherFormatsStillLoad)
{
    // A song title fills the image's first 20 bytes, where XM and IT files keep their
    // signatures; such a song must still come back from the state and from a saved MOD file.
    for (const char* title : {"Extended Module: ", "Extended Module: 123", "IMPM", "IMPMulse"})
    {
        SCOPED_TRACE(title);
        auto song = std::make_unique<Song>();
        SongMaker(5, 2000).make(*song);
        song->name = title;
        const std::vector<uint8_t> image = song->writeImage();
        auto doc = std::make_unique<Document>();
        ASSERT_EQ(doc->loadSongData(image.data(), image.size()), "");
        EXPECT_TRUE(doc->song == *song);

        const std::vector<uint8_t> mod = writeMod31(*song);
        auto fromFile = std::make_unique<Document>();
        ASSERT_EQ(fromFile->loadSongData(mod.data(), mod.size()), "");
        EXPECT_EQ(fromFile->song.name, title);
        // A plain MOD holds the patterns its orders reach.
        const std::size_t played = static_cast<std::size_t>(song->patternCount) * 256;
        EXPECT_TRUE(std::equal(song->cells.begin(), song->cells.begin() + played, fromFile->song.cells.begin()));
        // The file action asks the summary first: four channels, no picker.
        const std::string summary = inspectModule(mod.data(), mod.size());
        EXPECT_NE(summary.find("\"ok\":true"), std::string::npos) << summary;
        EXPECT_NE(summary.find("\"needsPicker\":false"), std::string::npos) << summary;
        auto picked = std::make_unique<Document>();
        EXPECT_EQ(picked->importWithPicks(mod.data(), mod.size(),
                                          R"({"tracks":[{"a":0,"b":-1},{"a":1,"b":-1},{"a":2,"b":-1},{"a":3,"b":-1}]})",
                                          nullptr),
                  "");
        EXPECT_EQ(picked->song.name, title);
    }
}
