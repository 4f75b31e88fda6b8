#include "formats/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace vx27;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPal = 3546895.0;

std::vector<float> constant(std::size_t n, float value)
{
    return std::vector<float>(n, value);
}

std::vector<float> sine(std::size_t n, double rate, double hz, double amplitude)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = float(amplitude * std::sin(2.0 * kPi * hz * double(i) / rate));
    return v;
}

ResampleOptions at(int period)
{
    ResampleOptions o;
    o.period = period;
    return o;
}

// The filter evaluated tap by tap, as the published description writes it: the reference the
// fast path must stay within one step of.
std::vector<int> direct(const std::vector<float>& values, double rate, const ResampleOptions& o, bool fine)
{
    const double clock = o.ntsc ? 3579545.0 : kPal;
    double fc = rate <= 48000.0 ? rate / 2.0 : 20000.0;
    if (!o.noCap)
        fc = std::min(fc, clock / o.period * 0.45);
    const double d = 2.0 * fc / rate;
    const double h = 16.0 / d;
    const double i0 = besselI0(9.0);
    const auto m = std::min<int64_t>(resampledLength(int64_t(values.size()), rate, o.period, clock), o.limit);
    std::vector<int> out;
    for (int64_t j = 0; j < m; ++j)
    {
        const double l = o.period * double(j) / clock * rate;
        double total = 0.0, sum = 0.0;
        for (auto k = int64_t(std::ceil(l - h)); k <= int64_t(std::floor(l + h)); ++k)
        {
            const double u = (double(k) - l) / h;
            const double window = besselI0(9.0 * std::sqrt(std::max(0.0, 1.0 - u * u))) / i0;
            const double t = (double(k) - l) * d;
            const double w = (t == 0.0 ? 1.0 : std::sin(kPi * t) / (kPi * t)) * d * window;
            total += w;
            if (k >= 0 && k < int64_t(values.size()))
                sum += values[std::size_t(k)] * w;
        }
        const double y = std::clamp(sum / total, -1.0, 1.0);
        out.push_back(fine ? int(std::min(std::floor(y * 8192.0 + 0.5), 8191.0))
                           : int(std::min(std::floor(y * 128.0 + 0.5), 127.0)));
    }
    return out;
}

int fineValue(const std::vector<int8_t>& high, const std::vector<uint8_t>& low, std::size_t i)
{
    return high[i] * 64 + int8_t(low[i]);
}

} // namespace

TEST(Resampler, BesselSeries)
{
    EXPECT_DOUBLE_EQ(besselI0(0.0), 1.0);
    EXPECT_NEAR(besselI0(1.0), 1.2660658777520082, 1e-15);
    EXPECT_NEAR(besselI0(9.0) / 1093.588354511374, 1.0, 1e-14);
}

TEST(Resampler, OutputLengths)
{
    struct Case { std::size_t n; double rate; int period; bool ntsc; int limit; std::size_t bytes; };
    const Case cases[] = {
        {44100, 44100.0, 428, false, 131070, 8288},   // 8,287 values and a pad byte
        {44100, 44100.0, 428, true, 131070, 8364},
        {48000, 48000.0, 214, false, 131070, 16574},
        {441000, 44100.0, 214, false, 131070, 131070},
        {441000, 44100.0, 214, false, 1001, 1000},    // an odd limit never passes the limit
        {1, 44100.0, 428, false, 131070, 0},
    };
    for (const Case& c : cases)
    {
        ResampleOptions o = at(c.period);
        o.ntsc = c.ntsc;
        o.limit = c.limit;
        const auto v = constant(c.n, 0.25f);
        std::vector<uint8_t> low{1, 2, 3};
        const auto out = resampleToPaula(v.data(), v.size(), c.rate, o, &low);
        EXPECT_EQ(out.size(), c.bytes) << c.n << " at " << c.rate;
        EXPECT_EQ(low.size(), out.size());
        EXPECT_EQ(out.size() % 2, 0u);
    }
    EXPECT_EQ(resampledLength(441000, 44100.0, 214, kPal), 165742);
    EXPECT_EQ(resampledLength(1000, 0.0, 214, kPal), 0);
    EXPECT_EQ(resampledLength(INT64_MAX, 1e-300, 1, kPal), 4000000000000000000);
}

TEST(Resampler, RefusedInputsGiveEmptyResultsAndLeaveTheLowPlane)
{
    const auto v = constant(1000, 0.5f);
    struct Case { const float* values; std::size_t count; double rate; int period; int limit; };
    const Case cases[] = {
        {v.data(), v.size(), 0.0, 428, 131070},
        {v.data(), v.size(), -1.0, 428, 131070},
        {v.data(), v.size(), std::numeric_limits<double>::quiet_NaN(), 428, 131070},
        {v.data(), v.size(), std::numeric_limits<double>::infinity(), 428, 131070},
        {v.data(), v.size(), 8000.0, 0, 131070},
        {v.data(), v.size(), 8000.0, 428, 0},
        {v.data(), 0, 8000.0, 428, 131070},
        {nullptr, 100, 8000.0, 428, 131070},
    };
    for (const Case& c : cases)
    {
        ResampleOptions o = at(c.period);
        o.limit = c.limit;
        std::vector<uint8_t> low{9};
        EXPECT_TRUE(resampleToPaula(c.values, c.count, c.rate, o, &low).empty());
        EXPECT_EQ(low, std::vector<uint8_t>{9});
    }
}

// One second at 44,100 Hz to period 428: away from the ends the constant levels come out exact
// in both planes; the first byte fades because the taps before the input count in the total.
TEST(Resampler, ConstantLevelsInBothPlanes)
{
    struct Case { float level; int high; int low; };
    const Case cases[] = {{1.0f, 127, 63}, {-1.0f, -128, 0}, {0.5f, 64, 0}, {0.004f, 1, -31}, {0.0f, 0, 0}};
    for (const Case& c : cases)
    {
        const auto v = constant(44100, c.level);
        std::vector<uint8_t> low;
        const auto out = resampleToPaula(v.data(), v.size(), 44100.0, at(428), &low);
        ASSERT_EQ(out.size(), 8288u);
        for (std::size_t i = 18; i <= 8269; ++i)
        {
            ASSERT_EQ(out[i], c.high) << c.level << " at " << i;
            ASSERT_EQ(int8_t(low[i]), c.low) << c.level << " at " << i;
        }
        if (c.level == 1.0f)
        {
            EXPECT_NEAR(out[0], 75, 1);
        }
        EXPECT_EQ(out[8287], 0); // the pad byte
        EXPECT_EQ(low[8287], 0);
    }
}

TEST(Resampler, SineKeepsAmplitudeAndFrequency)
{
    const auto v = sine(44100, 44100.0, 1000.0, 0.5);
    const auto out = resampleToPaula(v.data(), v.size(), 44100.0, at(428), nullptr);
    ASSERT_EQ(out.size(), 8288u);
    const double outRate = kPal / 428.0;
    // Least-squares fit of a 1 kHz sine and cosine over the inner bytes.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t i = 18; i <= 8269; ++i)
    {
        const double s = std::sin(2.0 * kPi * 1000.0 * double(i) / outRate);
        const double c = std::cos(2.0 * kPi * 1000.0 * double(i) / outRate);
        ss += s * s; sc += s * c; cc += c * c; ys += out[i] * s; yc += out[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    EXPECT_NEAR(std::hypot(a, b), 64.0, 1.0);
    // Goertzel power over 990..1,010 Hz peaks at 1,000.
    int bestHz = 0;
    double best = -1.0;
    for (int hz = 990; hz <= 1010; ++hz)
    {
        const double coeff = 2.0 * std::cos(2.0 * kPi * hz / outRate);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 18; i <= 8269; ++i)
        {
            const double s0 = out[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best)
        {
            best = power;
            bestHz = hz;
        }
    }
    EXPECT_EQ(bestHz, 1000);
}

// A 10 kHz tone lies far above the cut-off for period 428 (about 3.7 kHz): it disappears, unless
// the cap is off (cut-off 22,050 Hz), when it aliases at full scale.
TEST(Resampler, AntiAliasCapRemovesTonesAboveTheTargetRate)
{
    const auto v = sine(44100, 44100.0, 10000.0, 1.0);
    auto out = resampleToPaula(v.data(), v.size(), 44100.0, at(428), nullptr);
    ASSERT_EQ(out.size(), 8288u);
    for (std::size_t i = 18; i <= 8269; ++i)
        ASSERT_EQ(out[i], 0) << i;
    ResampleOptions o = at(428);
    o.noCap = true;
    out = resampleToPaula(v.data(), v.size(), 44100.0, o, nullptr);
    int lo = 0, hi = 0;
    for (std::size_t i = 18; i <= 8269; ++i)
    {
        lo = std::min<int>(lo, out[i]);
        hi = std::max<int>(hi, out[i]);
    }
    EXPECT_EQ(lo, -128);
    EXPECT_EQ(hi, 127);
}

TEST(Resampler, GainNormaliseAndNonFiniteValues)
{
    auto v = constant(8000, 0.25f);
    ResampleOptions o = at(428);
    o.normalise = true;
    auto out = resampleToPaula(v.data(), v.size(), 8000.0, o, nullptr);
    EXPECT_EQ(out[out.size() / 2], 127);

    o = at(428);
    o.gainDb = 6.0206;
    out = resampleToPaula(v.data(), v.size(), 8000.0, o, nullptr);
    EXPECT_EQ(out[out.size() / 2], 64);

    // A single NaN or infinity filters as a 0, also for the peak of normalising.
    auto zeroed = constant(8000, 0.25f);
    zeroed[4000] = 0.0f;
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()})
        for (bool normalise : {false, true})
        {
            v = constant(8000, 0.25f);
            v[4000] = bad;
            o = at(300);
            o.normalise = normalise;
            std::vector<uint8_t> lowA, lowB;
            EXPECT_EQ(resampleToPaula(v.data(), v.size(), 8000.0, o, &lowA),
                      resampleToPaula(zeroed.data(), zeroed.size(), 8000.0, o, &lowB));
            EXPECT_EQ(lowA, lowB);
        }

    // All zeros stay zero with normalising; a NaN gain gives silence, not a crash.
    v = constant(5000, 0.0f);
    o = at(254);
    o.normalise = true;
    for (int8_t b : resampleToPaula(v.data(), v.size(), 8000.0, o, nullptr))
        ASSERT_EQ(b, 0);
    v = constant(5000, 0.5f);
    o = at(254);
    o.gainDb = std::numeric_limits<double>::quiet_NaN();
    for (int8_t b : resampleToPaula(v.data(), v.size(), 8000.0, o, nullptr))
        ASSERT_EQ(b, 0);
}

// The table of the windowed sinc stays within one step of the tap-by-tap evaluation, in both
// planes, over rates below and above 48 kHz, capped and not.
TEST(Resampler, MatchesDirectEvaluationWithinOneStep)
{
    std::mt19937 random(27);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    struct Case { std::size_t n; double rate; int period; bool noCap; };
    const Case cases[] = {{3000, 8363.0, 428, false}, {2000, 22050.0, 170, false}, {3000, 96000.0, 113, true},
                          {1500, 44100.0, 856, false}, {400, 11025.0, 27, false}};
    for (const Case& c : cases)
    {
        std::vector<float> v(c.n);
        for (float& x : v)
            x = noise(random) * 0.9f;
        ResampleOptions o = at(c.period);
        o.noCap = c.noCap;
        std::vector<uint8_t> low;
        const auto out = resampleToPaula(v.data(), v.size(), c.rate, o, &low);
        const auto bytes = direct(v, c.rate, o, false);
        const auto fine = direct(v, c.rate, o, true);
        ASSERT_GE(out.size(), bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
        {
            ASSERT_NEAR(out[i], bytes[i], 1) << c.rate << " byte " << i;
            ASSERT_NEAR(fineValue(out, low, i), fine[i], 1) << c.rate << " value " << i;
            ASSERT_GE(int8_t(low[i]), -32);
            ASSERT_LE(int8_t(low[i]), 63);
        }
    }
}
