// The fast band-limited step (per-phase cubic coefficients, one run of ring entries) against a
// plain implementation of the step rule kept here: cubic Lagrange interpolation of the step table
// at every one of the 32 points, added to a 64-entry ring that wraps.

#include "engine/paula/Paula.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using vx27::Paula;
using vx27::PaulaVoice;

// The step's value at time x output samples, straight from the rule: position (x + 16) x 64 in
// the table clamped to 1..2046.999, cubic Lagrange over the four entries around it.
double referenceStep(double x)
{
    const auto& t = vx27::stepTable();
    double p = (x + 16.0) * 64.0;
    if (!(p >= 1.0))
        p = 1.0;
    if (p > 2046.999)
        p = 2046.999;
    const int i = static_cast<int>(p);
    const double f = p - i;
    const auto at = [&](int k) { return t[static_cast<std::size_t>(k)]; };
    return -f * (f - 1.0) * (f - 2.0) / 6.0 * at(i - 1) + (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0 * at(i)
           - f * (f + 1.0) * (f - 2.0) / 2.0 * at(i + 1) + f * (f + 1.0) * (f - 1.0) / 6.0 * at(i + 2);
}

// A plain step ring: 64 entries, wrapping, one point at a time.
struct ReferenceRing
{
    double ring[64] = {};
    int pos = 0;
    double level = 0.0;

    void add(double height, double offset)
    {
        for (int k = 0; k < 32; ++k)
            ring[(pos + k) & 63] += (referenceStep(k - 16 + offset) - 1.0) * height;
        level += height;
    }
    double next()
    {
        const double out = ring[pos] + level;
        ring[pos] = 0.0;
        pos = (pos + 1) & 63;
        return out;
    }
};

// What the voice's ring holds for the output sample `k` samples ahead (0..63): entries past the
// cycle belong to the start of the next one.
double residueAhead(const PaulaVoice& v, int k)
{
    const int at = v.ringPos + k;
    if (at < vx27::kStepRingSize)
        return v.ring[at];
    const double wrapped = v.ring[at - vx27::kStepRingSize];
    return at < vx27::kStepRingSize + vx27::kStepRingSpill ? wrapped + v.ring[at] : wrapped;
}

std::string shortNumber(double x)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

// Offsets where the interpolation changes segment or reaches the table's clamped ends, and
// random ones in between.
std::vector<double> testOffsets(std::mt19937& rng)
{
    std::vector<double> offsets = {0.0, 1e-300, 1e-17, 1e-9, 0.5 / 64, std::nextafter(1.0 / 64, 0.0), 1.0 / 64,
                                   0.5, 62.0 / 64, 62.9985 / 64, 62.999 / 64, 62.9995 / 64,
                                   std::nextafter(63.0 / 64, 0.0), 63.0 / 64, 63.5 / 64, std::nextafter(1.0, 0.0)};
    for (int j = 0; j < 64; ++j)
        offsets.push_back(j / 64.0);
    std::uniform_real_distribution<double> any(0.0, 1.0);
    for (int n = 0; n < 20000; ++n)
        offsets.push_back(any(rng));
    return offsets;
}

TEST(PaulaStepPath, EveryPointMatchesThePlainRuleAtAnyPhaseHeightAndRingPosition)
{
    // The fast path evaluates the same cubic multiplied out in advance, and takes the fraction
    // from offset x 64 rather than from (k - 16 + offset + 16) x 64, which rounds offset to the
    // precision of numbers near 32. Either way the differences are rounding: a few units in the
    // last place of the table values (~1e-16), or a position error of ~1e-13 table entries times
    // the step's steepest slope (~0.014 per entry). 1e-12 of the height is a bound with a wide
    // margin that still sits five orders below the float output's resolution; a wrong segment,
    // coefficient or ring entry shows up at 1e-4 or more.
    constexpr double kRelativeTolerance = 1e-12;
    std::mt19937 rng(1103);
    std::uniform_real_distribution<double> heightDist(-2.0, 2.0);
    std::uniform_int_distribution<int> posDist(0, vx27::kStepRingSize - 1);
    double worst = 0.0;
    for (double offset : testOffsets(rng))
    {
        double height = heightDist(rng);
        if (height == 0.0)
            height = 1.0;
        PaulaVoice v;
        v.ringPos = posDist(rng);
        vx27::addBlepStep(v, height, offset);
        ASSERT_EQ(v.ringLevel, height);
        for (int k = 0; k < 64; ++k)
        {
            const double want = k < 32 ? (referenceStep(k - 16 + offset) - 1.0) * height : 0.0;
            const double diff = std::fabs(residueAhead(v, k) - want) / std::fabs(height);
            worst = std::max(worst, diff);
            ASSERT_LE(diff, kRelativeTolerance) << "offset " << shortNumber(offset) << " point " << k;
        }
    }
    RecordProperty("worstRelativeDifference", shortNumber(worst));
}

TEST(PaulaStepPath, OutputOfManyOverlappingStepsMatchesThePlainRingAcrossWraps)
{
    // Steps at random output samples (several in one sample, many overlapping), the voice's DMA
    // off so its output is the ring alone, read in random block sizes: the output must follow
    // the plain 64-entry ring through every wrap of the position.
    for (uint32_t seed : {1u, 2u, 3u})
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> block(1, 150);
        auto p = std::make_unique<Paula>();
        PaulaVoice& v = p->voices[2];
        v.ringPos = static_cast<int>(seed * 17 % 64);
        ReferenceRing ref;
        ref.pos = v.ringPos;
        std::vector<float> out(150);
        double worst = 0.0;
        for (int done = 0; done < 20000;)
        {
            const int steps = unit(rng) < 0.4 ? 0 : 1 + static_cast<int>(unit(rng) * 3);
            for (int s = 0; s < steps; ++s)
            {
                const double height = 2.0 * unit(rng) - 1.0 - ref.level; // levels stay in -1..1
                const double offset = unit(rng);
                vx27::addBlepStep(v, height, offset);
                ref.add(height, offset);
            }
            const int n = unit(rng) < 0.7 ? 1 : block(rng);
            p->renderVoice(2, out.data(), n);
            for (int i = 0; i < n; ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(out[static_cast<std::size_t>(i)])
                                                  - static_cast<double>(static_cast<float>(ref.next()))));
            done += n;
        }
        // Outputs stay within a few units; the float output rounds at ~2.4e-7 there.
        EXPECT_LE(worst, 5e-7) << "seed " << seed;
    }
}

} // namespace
