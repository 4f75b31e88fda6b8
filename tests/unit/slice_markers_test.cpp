// Marker picking: the eight-hit train at every sensitivity, a train of seventy hits cut to the
// 64 strongest, the empty analyses, and a sweep over seeded random samples (noise, silence,
// trains) whose markers must always be well formed.

#include "edit/OnsetAnalysis.h"
#include "edit/SliceMarkers.h"
#include "support/SlicerSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using namespace vx27;

// The sample rate handed to analyseOnsets: a fixed constant divided by the period, so shorter
// periods give higher rates.
double rateOf(int period) { return 3546895.0 / period; }

std::vector<int32_t> positions(const std::vector<SliceMarker>& markers)
{
    std::vector<int32_t> out;
    for (const SliceMarker& m : markers)
        out.push_back(m.position);
    return out;
}

TEST(SliceMarkers, EightHitTrainBySensitivity)
{
    const std::vector<int8_t> x = vx27test::eightHitTrain();
    // 34806 bytes analysed at period 214.
    const OnsetAnalysis a = analyseOnsets(x.data(), 34806, rateOf(214));
    // Each hit's marker lies 13 bytes before it: 5 for the attack's tenth, 8 backed off.
    std::vector<int32_t> hitsMinus13;
    for (int64_t p : vx27test::eightHitPositions())
        hitsMinus13.push_back(static_cast<int32_t>(p - 13));
    // The expected markers are 0 followed by the first hits markers in order.
    const auto upTo = [&](int hits) {
        std::vector<int32_t> v = {0};
        v.insert(v.end(), hitsMinus13.begin(), hitsMinus13.begin() + hits);
        return v;
    };
    struct Case
    {
        int sensitivity;
        int hits;
    };
    // Sensitivity 0 to 2 finds the first four hits, 3 finds five, 4 finds six, and 5 or more finds
    // all eight. A negative value behaves like 0.
    const Case cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 5}, {4, 6}, {5, 8}, {9, 8}, {-3, 4}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sensitivity);
        const std::vector<SliceMarker> m = pickSliceMarkers(a, c.sensitivity);
        EXPECT_EQ(positions(m), upTo(c.hits));
        ASSERT_FALSE(m.empty());
        // The marker at 0 always has strength 1.
        EXPECT_EQ(m[0].strength, 1.0f);
        for (const SliceMarker& s : m)
        {
            EXPECT_GE(s.strength, 0.0f);
            EXPECT_LE(s.strength, 1.0f);
        }
    }
    // Louder hits score higher.
    const std::vector<SliceMarker> all = pickSliceMarkers(a, 5);
    // The loop starts at 2 so marker 0, fixed at 1, is never compared.
    for (std::size_t i = 2; i < all.size(); ++i)
        EXPECT_LE(all[i].strength, all[i - 1].strength) << i;
}

TEST(SliceMarkers, SeventyHitsKeepTheFirst63)
{
    // 70 hits at regular spacing over 116850 bytes, read at sensitivity 3.
    const std::vector<vx27test::Hit> hits = vx27test::regularHits(70, 214);
    const std::vector<int8_t> x = vx27test::hitTrain(hits, 116850);
    const OnsetAnalysis a = analyseOnsets(x.data(), 116850, rateOf(214));
    const std::vector<SliceMarker> m = pickSliceMarkers(a, 3);
    // With the cap of 64, the markers are 0 plus the first 63 hits.
    std::vector<int32_t> expected = {0};
    for (int i = 0; i < 63; ++i)
        expected.push_back(static_cast<int32_t>(hits[i].position - 13));
    EXPECT_EQ(positions(m), expected);
}

TEST(SliceMarkers, EmptyAnalyses)
{
    // A default analysis gives no markers at all. An all-zero sample still gives one, at 0, with
    // full strength.
    EXPECT_TRUE(pickSliceMarkers(OnsetAnalysis{}, 3).empty());
    const std::vector<int8_t> zero(5000, 0);
    const std::vector<SliceMarker> lone = pickSliceMarkers(analyseOnsets(zero.data(), 5000, rateOf(214)), 5);
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].position, 0);
    EXPECT_EQ(lone[0].strength, 1.0f);
}

// Seeded random samples of every kind and size: markers ascend from 0, at most 64, all below
// L - 1. Run under the sanitizer build too, as four shards of 50 that ctest runs side by side.
void sweepRandomSamples(uint64_t seed, int rounds)
{
    vx27test::TestRandom random(seed);
    const int periods[] = {113, 127, 160, 214, 254, 320, 428, 508, 640, 856};
    for (int round = 0; round < rounds; ++round)
    {
        // Mostly short samples (the analysis is linear in length), some of every size.
        const int64_t length = round % 25 == 0 ? random.range(100000, 131070)
                             : round % 5 == 0  ? random.range(8000, 40000)
                                               : random.range(64, 6000);
        const int period = periods[random.range(0, 9)];
        std::vector<int8_t> x;
        // Round kinds in turn: noise of amplitude 1..127, silence with at most one spike of 90,
        // then two rounds of 1..90 hits with low noise added.
        switch (round % 4)
        {
        case 0:
            x = vx27test::noiseBytes(random.next(), length, static_cast<int>(random.range(1, 127)));
            break;
        case 1:
            x.assign(static_cast<std::size_t>(length), 0);
            if (random.range(0, 1) != 0)
                x[static_cast<std::size_t>(random.range(0, length - 1))] = 90;
            break;
        default:
        {
            std::vector<vx27test::Hit> hits;
            const int count = static_cast<int>(random.range(1, 90));
            for (int i = 0; i < count; ++i)
                hits.push_back({random.range(0, length - 1), static_cast<double>(random.range(1, 120))});
            x = vx27test::hitTrain(hits, length);
            const std::vector<int8_t> noise = vx27test::noiseBytes(random.next(), length, 2);
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = static_cast<int8_t>(std::clamp(x[i] + noise[i], -128, 127));
            break;
        }
        }
        const OnsetAnalysis a = analyseOnsets(x.data(), static_cast<int32_t>(length), rateOf(period));
        ASSERT_EQ(a.valid, 1);
        // Both a low and a high sensitivity must give well-formed markers.
        for (int sensitivity : {1, 5})
        {
            const std::vector<SliceMarker> m = pickSliceMarkers(a, sensitivity);
            ASSERT_FALSE(m.empty()) << round;
            ASSERT_LE(m.size(), 64u) << round;
            EXPECT_EQ(m[0].position, 0) << round;
            for (std::size_t i = 1; i < m.size(); ++i)
            {
                ASSERT_GT(m[i].position, m[i - 1].position) << round;
                // Markers after the first rise strictly and stay below length - 1.
                ASSERT_LT(m[i].position, length - 1) << round;
                ASSERT_GE(m[i].strength, 0.0f) << round;
                ASSERT_LE(m[i].strength, 1.0f) << round;
            }
        }
    }
}

// Four seeds of 50 rounds each, one per shard.
TEST(SliceMarkers, RandomSamplesGiveWellFormedMarkers1) { sweepRandomSamples(2027, 50); }
TEST(SliceMarkers, RandomSamplesGiveWellFormedMarkers2) { sweepRandomSamples(2028, 50); }
TEST(SliceMarkers, RandomSamplesGiveWellFormedMarkers3) { sweepRandomSamples(2029, 50); }
TEST(SliceMarkers, RandomSamplesGiveWellFormedMarkers4) { sweepRandomSamples(2030, 50); }

} // namespace
