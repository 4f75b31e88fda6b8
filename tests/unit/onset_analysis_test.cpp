// Onset analysis: frame sizes per rate, the empty paths, the onset frames and peak level of a
// train of eight known hits, the running sums, the content hash and the document's cache.
// (The envelopes are checked against SciPy's analytic signal in tests/reference/.)

#include "document/Document.h"
#include "edit/OnsetAnalysis.h"
#include "edit/SliceMarkers.h"
#include "support/SlicerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vx27;

double rateOf(int period) { return 3546895.0 / period; }

TEST(OnsetAnalysis, FrameSizeFollowsTheRate)
{
    struct Case
    {
        int period;
        int frame;
        int hop;
    };
    const Case cases[] = {{113, 1024, 128}, {214, 512, 64}, {428, 256, 32}, {856, 128, 16}};
    const std::vector<int8_t> x = vx27test::noiseBytes(3, 4000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.period);
        const OnsetAnalysis a = analyseOnsets(x.data(), 4000, rateOf(c.period));
        EXPECT_EQ(a.valid, 1);
        EXPECT_EQ(a.hop, c.hop);
        EXPECT_EQ(a.halfFrame, c.frame / 2);
        EXPECT_EQ(a.flux.size(), static_cast<std::size_t>(4000 / c.hop + 1));
        EXPECT_EQ(a.sampleRate, rateOf(c.period));
    }
    // A very high rate stops at 2,048-point frames.
    EXPECT_EQ(analyseOnsets(x.data(), 4000, 200000.0).hop, 256);
    // Extreme rates: every band, window and search range stays inside its arrays.
    const std::vector<int8_t> train = vx27test::hitTrain(vx27test::regularHits(20, 214), 40000);
    for (double rate : {1e-300, 10.0, 3546895.0, 1e300})
    {
        SCOPED_TRACE(rate);
        const OnsetAnalysis a = analyseOnsets(train.data(), 40000, rate);
        EXPECT_EQ(a.valid, 1);
        EXPECT_LE(pickSliceMarkers(a, 5).size(), 64u);
    }
}

TEST(OnsetAnalysis, EmptyPaths)
{
    const std::vector<int8_t> noise = vx27test::noiseBytes(9, 64);
    struct Case
    {
        const char* label;
        const int8_t* data;
        int32_t length;
        double rate;
    };
    const Case invalid[] = {
        {"null data", nullptr, 64, 16574.0},
        {"63 bytes", noise.data(), 63, 16574.0},
        {"negative length", noise.data(), -5, 16574.0},
        {"zero rate", noise.data(), 64, 0.0},
        {"negative rate", noise.data(), 64, -3546895.0 / 1000},
        {"infinite rate", noise.data(), 64, INFINITY},
        {"NaN rate", noise.data(), 64, NAN},
    };
    for (const Case& c : invalid)
    {
        const OnsetAnalysis a = analyseOnsets(c.data, c.length, c.rate);
        EXPECT_EQ(a.valid, 0) << c.label;
        EXPECT_TRUE(a.flux.empty()) << c.label;
        EXPECT_EQ(a.peakLevel, 1e-9) << c.label;
    }
    EXPECT_EQ(analyseOnsets(noise.data(), 64, 16574.0).valid, 1);

    // Silence: every band at the floor, no flux, no candidates, no curves.
    const std::vector<int8_t> zero(20000, 0);
    const OnsetAnalysis z = analyseOnsets(zero.data(), 20000, rateOf(214));
    EXPECT_EQ(z.valid, 1);
    EXPECT_EQ(z.flux.size(), 20000u / 64 + 1);
    for (float f : z.flux)
        ASSERT_EQ(f, 0.0f);
    EXPECT_TRUE(z.onsetFrames.empty());
    EXPECT_TRUE(z.energySum.empty());
    EXPECT_TRUE(z.envelope.empty());
    EXPECT_TRUE(z.diffEnvelopeSum.empty());
    EXPECT_EQ(z.peakLevel, 1e-9);
}

TEST(OnsetAnalysis, EightHitTrain)
{
    const std::vector<int8_t> x = vx27test::eightHitTrain();
    ASSERT_EQ(x.size(), 34806u);
    // The hits start where the signal generator put them.
    for (int64_t p : vx27test::eightHitPositions())
    {
        EXPECT_EQ(x[p - 1], 0) << p;
        EXPECT_NE(x[p], 0) << p;
    }
    const OnsetAnalysis a = analyseOnsets(x.data(), 34806, rateOf(214));
    ASSERT_EQ(a.valid, 1);
    EXPECT_EQ(a.sampleLength, 34806);
    EXPECT_EQ(a.flux.size(), 544u);
    EXPECT_EQ(a.flux[0], 0.0f);
    EXPECT_EQ(a.flux[1], 0.0f);
    const std::vector<int32_t> expected = {24, 53, 88, 115, 153, 176, 218, 237, 283, 297, 348, 358, 413, 421, 478};
    EXPECT_EQ(a.onsetFrames, expected);
    EXPECT_NEAR(a.peakLevel, 0.615604084, 1e-9);

    ASSERT_EQ(a.energySum.size(), 34807u);
    ASSERT_EQ(a.envelope.size(), 34806u);
    ASSERT_EQ(a.envelopeSum.size(), 34807u);
    EXPECT_EQ(a.energySum[0], 0.0);
    EXPECT_EQ(a.diffEnvelopeSum[0], 0.0);
    // Running sums against direct sums over one stretch.
    double energy = 0.0, diffEnergy = 0.0, env = 0.0;
    for (int n = 1600; n < 1800; ++n)
    {
        energy += (x[n] / 128.0) * (x[n] / 128.0);
        const double d = (x[n] - x[n - 1]) / 128.0;
        diffEnergy += d * d;
        env += a.envelope[n];
    }
    EXPECT_NEAR(a.energySum[1800] - a.energySum[1600], energy, 1e-9);
    EXPECT_NEAR(a.diffEnergySum[1800] - a.diffEnergySum[1600], diffEnergy, 1e-9);
    EXPECT_NEAR(a.envelopeSum[1800] - a.envelopeSum[1600], env, 1e-9);
    // The envelope is quiet before the first hit and loud just after it.
    EXPECT_LT(a.envelope[1000], 0.01);
    EXPECT_GT(a.envelope[1700], 0.5);
}

TEST(OnsetAnalysis, ContentHashAndRate)
{
    std::vector<int8_t> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<int8_t>(i);
    EXPECT_EQ(onsetContentHash(bytes.data(), 256), 0x16D173BDFCDAE583ull);
    EXPECT_EQ(onsetContentHash(bytes.data(), 0), 0x14650FB0739D0383ull);
    EXPECT_EQ(onsetRateForPeriod(214), 3546895.0 / 214);
    EXPECT_LT(onsetRateForPeriod(40000), 0.0); // read as signed: -25,536
    EXPECT_FALSE(std::isfinite(onsetRateForPeriod(0)));
}

TEST(OnsetAnalysis, DocumentCacheKeepsOrReplaces)
{
    Document doc;
    const std::vector<int8_t> x = vx27test::eightHitTrain();
    const int slot = 4;
    std::copy(x.begin(), x.end(), doc.song.highPlane.begin() + slot * kSlotBytes);
    doc.song.headers[slot].length = static_cast<int32_t>(x.size());

    const OnsetAnalysis* first = &cachedOnsetAnalysis(doc, slot);
    const std::shared_ptr<OnsetAnalysis> held = doc.onsetAnalysis;
    EXPECT_EQ(doc.onsetSlot, slot);
    EXPECT_EQ(doc.onsetLength, 34806);
    EXPECT_EQ(doc.onsetRate, 3546895.0 / 214);
    EXPECT_EQ(doc.onsetHash, onsetContentHash(x.data(), 34806));
    EXPECT_EQ(&cachedOnsetAnalysis(doc, slot), first);

    struct Change
    {
        const char* label;
        std::function<void(Document&)> apply;
        std::function<void(Document&)> undo;
    };
    const Change changes[] = {
        {"one byte", [&](Document& d) { d.song.highPlane[slot * kSlotBytes + 20000] ^= 1; },
         [&](Document& d) { d.song.highPlane[slot * kSlotBytes + 20000] ^= 1; }},
        {"length", [&](Document& d) { d.song.headers[slot].length -= 2; },
         [&](Document& d) { d.song.headers[slot].length += 2; }},
        {"slice period", [&](Document& d) { d.song.slices[slot].period = 428; },
         [&](Document& d) { d.song.slices[slot].period = 214; }},
    };
    for (const Change& c : changes)
    {
        SCOPED_TRACE(c.label);
        const std::shared_ptr<OnsetAnalysis> before = doc.onsetAnalysis;
        c.apply(doc);
        const OnsetAnalysis& fresh = cachedOnsetAnalysis(doc, slot);
        EXPECT_NE(&fresh, before.get());
        EXPECT_EQ(&cachedOnsetAnalysis(doc, slot), &fresh);
        c.undo(doc);
        EXPECT_NE(&cachedOnsetAnalysis(doc, slot), &fresh);
    }
    // Back to the original bytes: an equal analysis, newly made.
    EXPECT_EQ(doc.onsetAnalysis->onsetFrames, held->onsetFrames);

    // Another slot with the same bytes is a different key.
    std::copy(x.begin(), x.end(), doc.song.highPlane.begin() + 7 * kSlotBytes);
    doc.song.headers[7].length = 34806;
    const OnsetAnalysis* seven = &cachedOnsetAnalysis(doc, 7);
    EXPECT_EQ(doc.onsetSlot, 7);
    EXPECT_NE(seven, held.get());

    // Replacing the song empties the cache.
    doc.replaceSong(Song{});
    EXPECT_EQ(doc.onsetSlot, -1);
    EXPECT_EQ(doc.onsetAnalysis, nullptr);
}

} // namespace
