// Every MOD-family fixture: the scan names its channels and tracker; four-channel files load and
// round-trip through the native image unchanged; other channel counts are refused by the song
// loader (they need the channel picker) and rebuild to four tracks from any valid picks.

#include "document/Document.h"
#include "formats/ModImage.h"
#include "song/Song.h"
#include "formats/ModLayout.h"
#include "formats/SongImage.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace vx27;

namespace {

// The four bytes of channel c's cell at (pattern, row) in the file, as the layout places them.
const uint8_t* sourceCell(const std::vector<uint8_t>& file, const ModLayout& l, int pattern, int row, int c)
{
    int64_t offset = 0;
    if (l.pairedBlocks)
        offset = l.dataOffset + 1024 * (2 * pattern + (c >= 4 ? 1 : 0)) + 4 * (row * 4 + (c & 3));
    else
        offset = l.dataOffset + 4 * ((static_cast<int64_t>(pattern) * 64 + row) * l.channels + c);
    return file.data() + offset;
}

} // namespace

TEST(SongImageFixtures, EveryModScansLoadsOrRebuilds)
{
    const auto files = vx27test::fixtureFiles("mod", {".mod"});
    ASSERT_GE(files.size(), 9u);
    const std::set<std::string> trackers{"ProTracker or compatible", "StarTrekker", "StarTrekker (8 channels)",
                                         "Oktalyzer", "Octalyser (Atari)", "Digital Tracker", "TakeTracker",
                                         "multi-channel MOD tracker"};
    int fourChannel = 0, otherChannels = 0;
    for (const auto& path : files)
    {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
        const ModLayout l = scanModLayout(bytes.data(), bytes.size());
        auto song = std::make_unique<Song>();
        const std::string loadError = loadSongImage(bytes.data(), bytes.size(), *song);
        if (!l.error.empty())
        {
            // Only the 15-sample SoundTracker file has no ID; the loader refuses it as well.
            EXPECT_NE(l.error.find("unsupported module ID"), std::string::npos) << l.error;
            EXPECT_NE(loadError, "");
            continue;
        }
        EXPECT_GE(l.channels, 1);
        EXPECT_LE(l.channels, 32);
        EXPECT_EQ(trackers.count(l.tracker), 1u) << l.tracker;

        if (l.channels == 4)
        {
            ++fourChannel;
            ASSERT_EQ(loadError, "");
            EXPECT_EQ(song->patternCount, l.patternCount);
            const std::vector<uint8_t> image = song->writeImage();
            auto back = std::make_unique<Song>();
            ASSERT_EQ(loadSongImage(image.data(), image.size(), *back), "");
            // The image carries the ID a ProTracker writes ("M.K.", "M!K!" above 64 patterns),
            // not the file's; everything else comes back as it was.
            EXPECT_EQ(back->moduleId, song->patternCount > 64 ? "M!K!" : "M.K.");
            back->moduleId = song->moduleId;
            EXPECT_TRUE(*back == *song);
            EXPECT_TRUE(back->writeImage() == image);
            // The document's loader takes the same song.
            auto doc = std::make_unique<Document>();
            ASSERT_EQ(doc->loadSongData(bytes.data(), bytes.size()), "");
            EXPECT_TRUE(doc->song == *song);
            continue;
        }

        ++otherChannels;
        EXPECT_EQ(loadError, "unsupported module ID '" + l.id + "' (needs the channel picker)");
        const int n = l.channels;
        const ChannelPick pickSets[][4] = {
            {{0, -1}, {1, -1}, {2, -1}, {3, -1}},
            {{n - 1, -1}, {n - 2, 0}, {-1, -1}, {4, 3}},
        };
        for (const auto& picks : pickSets)
        {
            std::vector<uint8_t> image;
            ASSERT_EQ(buildFourChannelMod(bytes.data(), bytes.size(), picks, image), "");
            auto rebuilt = std::make_unique<Song>();
            ASSERT_EQ(readMod31(image.data(), image.size(), *rebuilt), "");
            EXPECT_EQ(rebuilt->patternCount, l.patternCount);
            // Notes and samples come from the picked channel (the main one, else the folded one).
            for (int p = 0; p < l.patternCount; ++p)
                for (int r = 0; r < 64; ++r)
                    for (int t = 0; t < 4; ++t)
                    {
                        const Cell got = *rebuilt->cellAt(p, r, t);
                        if (picks[t].main < 0)
                        {
                            // Only flow commands carried from channels no track plays.
                            ASSERT_EQ(got.period, 0) << p << "." << r << "." << t;
                            ASSERT_EQ(got.sample, 0) << p << "." << r << "." << t;
                            continue;
                        }
                        Cell want = unpackModCell(sourceCell(bytes, l, p, r, picks[t].main));
                        const bool mainEmpty = want.period == 0 && want.sample == 0 && want.effect == 0 && want.param == 0;
                        if (mainEmpty && picks[t].fold >= 0)
                            want = unpackModCell(sourceCell(bytes, l, p, r, picks[t].fold));
                        ASSERT_EQ(got.period, want.period) << p << "." << r << "." << t;
                        ASSERT_EQ(got.sample, want.sample) << p << "." << r << "." << t;
                    }
            // The rebuilt image is a song the loader takes and round-trips.
            auto loaded = std::make_unique<Song>();
            ASSERT_EQ(loadSongImage(image.data(), image.size(), *loaded), "");
            const std::vector<uint8_t> native = loaded->writeImage();
            auto back = std::make_unique<Song>();
            ASSERT_EQ(loadSongImage(native.data(), native.size(), *back), "");
            EXPECT_TRUE(*back == *loaded);
        }
    }
    EXPECT_GE(fourChannel, 5);
    EXPECT_GE(otherChannels, 4);
}
