// Slice markers resolved into starts: clamping, the 256-byte grid, the zero-crossing window
// (64 bytes back, 16 ahead), sorting, repeats, and marker counts that cannot be trusted.

#include "song/Slices.h"

#include "formats/ModImage.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

namespace {

using vx27::SliceSet;

// A sample of `length` bytes all at `fill` (no zero byte, no sign change), with the given
// bytes set.
std::vector<int8_t> sample(int length, int8_t fill, std::initializer_list<std::pair<int, int8_t>> bytes = {})
{
    std::vector<int8_t> s(static_cast<size_t>(length), fill);
    for (const auto& [at, v] : bytes) s[static_cast<size_t>(at)] = v;
    return s;
}

// A sample at `before` up to byte `at` and at `after` from it on: one sign change.
std::vector<int8_t> step(int length, int at, int8_t before, int8_t after)
{
    std::vector<int8_t> s(static_cast<size_t>(length), after);
    for (int i = 0; i < at; ++i) s[static_cast<size_t>(i)] = before;
    return s;
}

SliceSet withMarkers(std::initializer_list<int32_t> markers, bool grid, bool zero)
{
    SliceSet set;
    set.grid = grid ? 1 : 0;
    set.zero = zero ? 1 : 0;
    set.markerCount = static_cast<int16_t>(markers.size());
    int k = 0;
    for (int32_t m : markers) set.markers[k++] = m;
    for (auto& s : set.starts) s = 12345; // stale starts must not survive
    set.startCount = 7;
    return set;
}

std::vector<int32_t> startsOf(const SliceSet& set)
{
    std::vector<int32_t> out(set.starts.begin(), set.starts.begin() + set.startCount);
    for (int k = set.startCount; k < vx27::kMaxSlices; ++k) EXPECT_EQ(set.starts[k], 0) << "start " << k;
    return out;
}

TEST(Slices, ZeroCrossingWindow)
{
    struct Case
    {
        const char* what;
        std::vector<int8_t> data;
        int32_t position;
        int32_t expected;
    };
    const Case cases[] = {
        {"rising between 1000 (-3) and 1001 (5)", step(4000, 1001, -3, 5), 1010, 1000},
        {"equally near to zero: the later byte", step(4000, 1001, -4, 4), 1010, 1001},
        {"falling: 1001 is nearer to zero", step(4000, 1001, 9, -2), 1010, 1001},
        {"falling: 1000 is nearer to zero", step(4000, 1001, 1, -2), 1010, 1000},
        {"a zero byte", sample(4000, 7, {{1020, 0}}), 1010, 1020},
        {"zero 70 back is out of reach", sample(4000, 7, {{940, 0}}), 1010, 1010},
        {"zero 64 back is found", sample(4000, 7, {{946, 0}}), 1010, 946},
        {"zero 65 back is not", sample(4000, 7, {{945, 0}}), 1010, 1010},
        {"a crossing whose nearer byte is 65 back is ignored", sample(4000, 7, {{945, -1}, {944, -1}}), 1010, 1010},
        {"the same crossing placed 64 back is found", sample(4000, 7, {{945, -9}, {944, -9}}), 1010, 946},
        {"zero 16 ahead is found", sample(4000, 7, {{1026, 0}}), 1010, 1026},
        {"zero 17 ahead is not", sample(4000, 7, {{1027, 0}}), 1010, 1010},
        {"zero 20 ahead is not", sample(4000, 7, {{1030, 0}}), 1010, 1010},
        {"nearest wins", sample(4000, 7, {{960, 0}, {1015, 0}}), 1010, 1015},
        {"equally near: the earlier", sample(4000, 7, {{1005, 0}, {1015, 0}}), 1010, 1005},
        {"the window stops at the last byte", sample(100, 7, {{99, 0}}), 95, 99},
        {"the window starts at byte 1, which may place it on 0", sample(100, 7, {{0, -1}}), 10, 0},
        {"position 0 stays", sample(100, 7, {{3, 0}}), 0, 0},
        {"a position past the end stays", sample(100, 7, {{99, 0}}), 500, 500},
    };
    for (const Case& c : cases)
    {
        const auto length = static_cast<int32_t>(c.data.size());
        EXPECT_EQ(vx27::snapToZeroCrossing(c.data.data(), length, c.position), c.expected) << c.what;
    }
    EXPECT_EQ(vx27::snapToZeroCrossing(nullptr, 100, 50), 50);
}

TEST(Slices, ResolveTable)
{
    const std::vector<int8_t> rising = step(4000, 1001, -3, 5);
    const std::vector<int8_t> zeroAtEnd = sample(100, 7, {{99, 0}});
    const std::vector<int8_t> flat = sample(4000, 7);
    struct Case
    {
        const char* what;
        SliceSet set;
        const std::vector<int8_t>* data;
        int32_t length;
        std::vector<int32_t> starts;
    };
    const Case cases[] = {
        {"grid: 600 and 700 fall on 512 once", withMarkers({300, 600, 700}, true, true), &rising, 4000, {256, 512}},
        {"grid wins over zero", withMarkers({1010}, true, true), &rising, 4000, {768}},
        {"zero snapping", withMarkers({1010}, false, true), &rising, 4000, {1000}},
        {"zero needs data", withMarkers({1010}, false, true), nullptr, 4000, {1010}},
        {"neither: markers as they are, sorted", withMarkers({30, 10, 20, 10}, false, false), &flat, 4000, {10, 20, 30}},
        {"past the end: length - 2", withMarkers({5000, -9}, false, false), &flat, 4000, {0, 3998}},
        {"past the end, then the grid", withMarkers({5000}, true, false), &flat, 4000, {3840}},
        {"a snap past length - 2 is pulled back", withMarkers({98}, false, true), &zeroAtEnd, 100, {98}},
        {"two-byte sample: everything at 0", withMarkers({0, 1, 700}, false, true), &zeroAtEnd, 2, {0}},
        {"no markers", withMarkers({}, true, true), &flat, 4000, {}},
        {"a length beyond a slot is cut to a slot", withMarkers({1 << 30}, false, false), nullptr, 1 << 30,
         {vx27::kMaxSampleBytes - 2}},
        {"a negative length holds everything at 0", withMarkers({5, 9}, false, false), nullptr, -7, {0}},
    };
    for (const Case& c : cases)
    {
        SliceSet set = c.set;
        set.period = 300;
        set.gate = 0;
        const auto markersBefore = set.markers;
        set.resolve(c.data ? c.data->data() : nullptr, c.length);
        EXPECT_EQ(startsOf(set), c.starts) << c.what;
        EXPECT_EQ(set.markers, markersBefore) << c.what;
        EXPECT_EQ(set.period, 300) << c.what;
        EXPECT_EQ(set.gate, 0) << c.what;
    }
}

TEST(Slices, MarkerCountIsClampedNeverTrusted)
{
    const std::vector<int8_t> flat = sample(100000, 7);
    SliceSet set;
    set.grid = 0;
    set.zero = 0;
    for (int k = 0; k < vx27::kMaxSlices; ++k) set.markers[k] = 1000 * (vx27::kMaxSlices - k);
    set.markerCount = 30000;
    set.resolve(flat.data(), static_cast<int32_t>(flat.size()));
    ASSERT_EQ(set.startCount, vx27::kMaxSlices);
    for (int k = 0; k < vx27::kMaxSlices; ++k) EXPECT_EQ(set.starts[k], 1000 * (k + 1));

    set.markerCount = -3;
    set.resolve(flat.data(), static_cast<int32_t>(flat.size()));
    EXPECT_EQ(set.startCount, 0);
    EXPECT_TRUE(startsOf(set).empty());
}

// Random samples and markers: starts ascend strictly, stay inside the sample, lie on the grid
// or within the snap window of a marker (exactly as placed without either), and resolving
// twice changes nothing.
TEST(Slices, RandomSetsKeepTheirInvariants)
{
    std::mt19937 rng(127);
    for (int round = 0; round < 300; ++round)
    {
        const int32_t length = static_cast<int32_t>(rng() % 3000);
        std::vector<int8_t> data(static_cast<size_t>(length));
        for (auto& b : data) b = static_cast<int8_t>(static_cast<int>(rng() % 9) - 4);
        SliceSet set;
        set.grid = rng() % 3 == 0;
        set.zero = rng() % 2;
        set.markerCount = static_cast<int16_t>(rng() % 65);
        for (int k = 0; k < set.markerCount; ++k) set.markers[k] = static_cast<int32_t>(rng() % 4000) - 500;
        set.resolve(data.data(), length);

        const int32_t limit = length >= 3 ? length - 2 : 0;
        for (int k = 0; k < set.startCount; ++k)
        {
            const int32_t s = set.starts[k];
            ASSERT_GE(s, 0);
            ASSERT_LE(s, limit);
            if (k > 0)
            {
                ASSERT_LT(set.starts[k - 1], s);
            }
            bool nearMarker = false;
            for (int m = 0; m < set.markerCount; ++m)
            {
                const int32_t held = std::clamp(set.markers[m], 0, limit);
                if (set.grid)
                    nearMarker = nearMarker || s == (held & ~255);
                else if (set.zero && length > 2)
                    nearMarker = nearMarker || (s >= held - 64 && s <= held + 16);
                else
                    nearMarker = nearMarker || s == held;
            }
            ASSERT_TRUE(nearMarker) << s;
        }
        SliceSet again = set;
        again.resolve(data.data(), length);
        EXPECT_EQ(again, set);
    }
}

// Real samples from MOD files, markers every 499 bytes with zero snapping: every start that
// moved sits on a zero byte or on one side of a sign change.
TEST(Slices, RealSamplesSnapOntoCrossings)
{
    int checked = 0;
    int moved = 0;
    for (const auto& path : vx27test::fixtureFiles("mod", {".mod"}))
    {
        const std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
        vx27::Song song;
        if (!vx27::readMod31(bytes.data(), bytes.size(), song).empty()) continue;
        for (int slot = 0; slot < vx27::kSlotCount; ++slot)
        {
            const int32_t length = song.headers[slot].length;
            if (length < 2000) continue;
            const int8_t* data = song.highPlane.data() + slot * vx27::kSlotBytes;
            SliceSet set;
            set.grid = 0;
            set.markerCount = 0;
            for (int32_t m = 500; m < length && set.markerCount < vx27::kMaxSlices; m += 499)
                set.markers[set.markerCount++] = m;
            set.resolve(data, length);
            for (int k = 0; k < set.startCount; ++k)
            {
                const int32_t s = set.starts[k];
                const bool marker = std::find(set.markers.begin(), set.markers.begin() + set.markerCount, s) !=
                                    set.markers.begin() + set.markerCount;
                const bool onCrossing = data[s] == 0 || (s > 0 && (data[s - 1] < 0) != (data[s] < 0)) ||
                                        ((data[s] < 0) != (data[s + 1] < 0));
                EXPECT_TRUE(marker || onCrossing) << path.filename() << " slot " << slot << " start " << s;
                ++checked;
                moved += marker ? 0 : 1;
            }
        }
    }
    EXPECT_GT(checked, 150);
    EXPECT_GT(moved, checked / 2);
}

} // namespace
