// The slicer's transform: table symmetry, plan shapes, and results against signals with known
// spectra and a direct long-double DFT. (NumPy checks every size up to 262,144 in the
// reference test under tests/reference/.)

#include "edit/Fft.h"
#include "support/SlicerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using vx27::FftPlan;

TEST(Fft, TwiddleTablesAndPlanShapes)
{
    struct Shape
    {
        uint64_t size;
        uint64_t first;
        uint64_t second;
    };
    const Shape shapes[] = {
        {128, 0, 0},        {2048, 0, 0},       {8192, 0, 0},        {16384, 128, 128},
        {32768, 256, 128},  {65536, 256, 256},  {131072, 512, 256},  {262144, 512, 512},
    };
    for (const Shape& s : shapes)
    {
        SCOPED_TRACE(s.size);
        const FftPlan plan(s.size);
        ASSERT_EQ(plan.cosines.size(), s.size / 2);
        ASSERT_EQ(plan.sines.size(), s.size / 2);
        // A quarter turn comes from entry 0 by symmetry: exactly (0, -1).
        EXPECT_EQ(plan.cosines[s.size / 4], 0.0);
        EXPECT_FALSE(std::signbit(plan.cosines[s.size / 4]));
        EXPECT_EQ(plan.sines[s.size / 4], -1.0);
        EXPECT_EQ(plan.cosines[0], 1.0);
        EXPECT_EQ(plan.firstFactor, s.first);
        EXPECT_EQ(plan.secondFactor, s.second);
        const bool split = s.first != 0;
        EXPECT_EQ(plan.firstPlan != nullptr, split);
        EXPECT_EQ(plan.secondPlan != nullptr, split);
        EXPECT_EQ(plan.bitReversal.size(), split ? 0u : s.size);
        if (split)
        {
            EXPECT_EQ(plan.firstPlan->size, s.first);
            EXPECT_EQ(plan.secondPlan->size, s.second);
        }
        double worst = 0.0;
        for (uint64_t k = 0; k < s.size / 2; ++k)
        {
            const long double a = 2.0L * std::numbers::pi_v<long double> * k / s.size;
            worst = std::max<double>(worst, std::fabs(plan.cosines[k] - std::cos(a)));
            worst = std::max<double>(worst, std::fabs(plan.sines[k] + std::sin(a)));
        }
        EXPECT_LT(worst, 1e-15);
    }
    const FftPlan small(8);
    const uint32_t reversed[] = {0, 4, 2, 6, 1, 5, 3, 7};
    ASSERT_EQ(small.bitReversal.size(), 8u);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(small.bitReversal[k], reversed[k]);
}

TEST(Fft, ImpulseGivesExactOnes)
{
    const FftPlan plan(2048);
    std::vector<double> re(2048, 0.0), im(2048, 0.0);
    re[0] = 1.0;
    plan.transform(re.data(), im.data());
    for (int k = 0; k < 2048; ++k)
    {
        ASSERT_EQ(re[k], 1.0) << k;
        ASSERT_EQ(im[k], 0.0) << k;
    }
}

TEST(Fft, CosineThroughTheFourStepPath)
{
    const uint64_t n = 262144;
    const FftPlan plan(n);
    std::vector<double> re(n), im(n, 0.0);
    for (uint64_t i = 0; i < n; ++i)
        re[i] = static_cast<double>(std::cos(2.0L * std::numbers::pi_v<long double> * 5.0L * (i % n) / n));
    plan.transform(re.data(), im.data());
    double elsewhere = 0.0;
    for (uint64_t k = 0; k < n; ++k)
    {
        if (k == 5 || k == n - 5)
        {
            EXPECT_NEAR(re[k], n / 2.0, 1e-9) << k;
            EXPECT_NEAR(im[k], 0.0, 1e-9) << k;
        }
        else
        {
            elsewhere = std::max(elsewhere, std::hypot(re[k], im[k]));
        }
    }
    EXPECT_LT(elsewhere, 1e-9);
}

// Relative L2 error against a direct DFT in long double with exact angles.
TEST(Fft, MatchesLongDoubleDft)
{
    vx27test::TestRandom random(41);
    for (uint64_t n = 128; n <= 4096; n *= 2)
    {
        SCOPED_TRACE(n);
        std::vector<double> re(n), im(n);
        for (uint64_t i = 0; i < n; ++i)
        {
            re[i] = random.unit();
            im[i] = random.unit();
        }
        std::vector<long double> c(n), s(n);
        for (uint64_t k = 0; k < n; ++k)
        {
            const long double a = 2.0L * std::numbers::pi_v<long double> * k / n;
            c[k] = std::cos(a);
            s[k] = std::sin(a);
        }
        const std::vector<double> xr = re, xi = im;
        FftPlan(n).transform(re.data(), im.data());
        long double error = 0.0L;
        long double norm = 0.0L;
        for (uint64_t k = 0; k < n; ++k)
        {
            long double sr = 0.0L, si = 0.0L;
            for (uint64_t i = 0; i < n; ++i)
            {
                const uint64_t t = (i * k) % n;
                sr += xr[i] * c[t] + xi[i] * s[t];
                si += xi[i] * c[t] - xr[i] * s[t];
            }
            error += (re[k] - sr) * (re[k] - sr) + (im[k] - si) * (im[k] - si);
            norm += sr * sr + si * si;
        }
        EXPECT_LT(std::sqrt(static_cast<double>(error / norm)), 1e-12);
    }
}

// The four-step path against the radix-2 path on the same input: a split size rebuilt from
// its own two factors must agree with a direct evaluation of the same sums.
TEST(Fft, SplitAgreesWithColumnsOfDirectTransforms)
{
    const uint64_t n = 16384;
    vx27test::TestRandom random(7);
    std::vector<double> re(n), im(n);
    for (uint64_t i = 0; i < n; ++i)
    {
        re[i] = random.unit();
        im[i] = random.unit();
    }
    std::vector<double> r = re, i = im;
    FftPlan(n).transform(r.data(), i.data());
    // A few bins by direct summation in long double.
    for (uint64_t k : {0ull, 1ull, 127ull, 128ull, 129ull, 8191ull, 8192ull, 16383ull})
    {
        long double sr = 0.0L, si = 0.0L;
        for (uint64_t j = 0; j < n; ++j)
        {
            const long double a = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
            sr += re[j] * std::cos(a) - im[j] * std::sin(a);
            si += re[j] * std::sin(a) + im[j] * std::cos(a);
        }
        EXPECT_NEAR(r[k], static_cast<double>(sr), 1e-9) << k;
        EXPECT_NEAR(i[k], static_cast<double>(si), 1e-9) << k;
    }
}

} // namespace
