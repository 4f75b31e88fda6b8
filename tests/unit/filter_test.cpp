// Amiga output filters: gains against the published figures and the analog prototypes, stage
// order and delays, LED switching and block-size independence.

#include "engine/paula/AmigaFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

namespace {

using vx27::AmigaFilter;

constexpr double kPi = 3.14159265358979323846;

// Impulse response of one channel, `n` samples, run through process() in one block.
std::vector<float> impulseResponse(AmigaFilter f, int n, int channel = 0)
{
    std::vector<float> l(static_cast<size_t>(n), 0.0f), r(static_cast<size_t>(n), 0.0f);
    (channel == 0 ? l : r)[0] = 1.0f;
    f.process(l.data(), r.data(), n);
    return channel == 0 ? l : r;
}

// Gain in dB at `freq` from an impulse response long enough to have decayed.
double gainDb(const std::vector<float>& h, double freq, double rate)
{
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < h.size(); ++i)
        sum += static_cast<double>(h[i]) * std::polar(1.0, -2.0 * kPi * freq * static_cast<double>(i) / rate);
    return 20.0 * std::log10(std::abs(sum));
}

AmigaFilter configured(int rate, int model, int voicing, bool led)
{
    AmigaFilter f;
    f.configure(rate, model, voicing);
    f.setLed(led);
    return f;
}

TEST(AmigaFilterGain, A500SchematicMatchesPublishedFigures)
{
    struct Case
    {
        bool led;
        double freq, db;
    };
    const Case cases[] = {
        {false, 1000.0, -0.222}, {false, 4421.0, -3.061}, {false, 10000.0, -8.071}, {false, 20.0, -0.279},
        {true, 3000.0, -5.038},  {true, 10000.0, -28.769},
    };
    for (bool led : {false, true})
    {
        // Two seconds: the high-pass tail has decayed by e^-64.
        const auto h = impulseResponse(configured(48000, vx27::kModelA500, vx27::kVoicingSchematic, led), 96000);
        for (const Case& c : cases)
            if (c.led == led)
            {
                const double g = gainDb(h, c.freq, 48000.0);
                EXPECT_NEAR(g, c.db, 0.05) << "led " << led << " at " << c.freq << " Hz";
                RecordProperty("gain_led" + std::to_string(led) + "_" + std::to_string(int(c.freq)), std::to_string(g));
            }
    }
}

// At the correction frequency m = min(20 kHz, 0.4 rate) each stage's digital magnitude equals
// its analog prototype's, for every model, voicing and rate.
TEST(AmigaFilterGain, StagesMatchTheirAnalogPrototypesAtTheCorrectionFrequency)
{
    for (int rate : {32000, 44100, 48000, 96000, 192000})
        for (int voicing : {vx27::kVoicingSchematic, vx27::kVoicingMeasured})
        {
            const double m = std::min(20000.0, 0.4 * rate);
            // LED alone (RAW model): the two-pole prototype f, Q.
            {
                const double f = voicing == vx27::kVoicingMeasured ? 3275.0 : 1.0 / (2 * kPi * std::sqrt(2.652e-9));
                const double q = voicing == vx27::kVoicingMeasured ? 1.0 / (std::sqrt(2.0) * std::pow(10.0, 0.035))
                                                                   : std::sqrt(2.652e-9) / 7.8e-5;
                const double x = m / f;
                const double analog = -10.0 * std::log10((1 - x * x) * (1 - x * x) + (x / q) * (x / q));
                const auto h = impulseResponse(configured(rate, vx27::kModelRaw, voicing, true), rate / 4);
                EXPECT_NEAR(gainDb(h, m, rate), analog, 0.01) << "LED rate " << rate << " voicing " << voicing;
                EXPECT_NEAR(gainDb(h, 0.0, rate), 0.0, 0.01) << "LED DC gain";
            }
            // RC with the high-pass (negligible at m): the one-pole prototype.
            for (int model : {vx27::kModelA500, vx27::kModelA1200})
            {
                const double fc = model == vx27::kModelA1200
                                      ? (voicing == vx27::kVoicingMeasured ? 32000.0 : 34419.32160291854)
                                      : (voicing == vx27::kVoicingMeasured ? 4900.0 : 4420.970641441538);
                const double analog = -10.0 * std::log10(1 + (m / fc) * (m / fc));
                const auto h = impulseResponse(configured(rate, model, voicing, false), 2 * rate);
                EXPECT_NEAR(gainDb(h, m, rate), analog, 0.01) << "RC rate " << rate << " model " << model;
                EXPECT_LT(gainDb(h, 0.0, rate), -60.0) << "the high-pass removes DC";
            }
        }
}

TEST(AmigaFilterShape, RawWithoutLedPassesInputUnchanged)
{
    AmigaFilter f = configured(48000, vx27::kModelRaw, vx27::kVoicingSchematic, false);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> l(500), r(500);
    for (size_t i = 0; i < l.size(); ++i)
        l[i] = r[i] = d(rng);
    const auto l0 = l, r0 = r;
    f.process(l.data(), r.data(), 500);
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);
}

TEST(AmigaFilterShape, LedStageDelaysByOneSample)
{
    for (int voicing : {vx27::kVoicingSchematic, vx27::kVoicingMeasured})
    {
        const auto h = impulseResponse(configured(48000, vx27::kModelRaw, voicing, true), 16);
        EXPECT_EQ(h[0], 0.0f);
        EXPECT_GT(h[1], 0.0f);
    }
    // With the board stages the RC answers at once; the LED pushes it one sample later.
    EXPECT_GT(impulseResponse(configured(48000, vx27::kModelA500, 0, false), 4)[0], 0.0f);
    EXPECT_EQ(impulseResponse(configured(48000, vx27::kModelA500, 0, true), 4)[0], 0.0f);
}

TEST(AmigaFilterShape, ConstantSettlesThroughRcAndDecaysThroughHighPass)
{
    AmigaFilter f = configured(48000, vx27::kModelA500, vx27::kVoicingSchematic, false);
    std::vector<float> l(48000, 1.0f), r(48000, 1.0f);
    f.process(l.data(), r.data(), 48000);
    const double tau = 1.0 / (2.0 * kPi * 5.127629156243507);
    const int atTau = static_cast<int>(std::lround(tau * 48000));
    EXPECT_NEAR(l[200], std::exp(-200.0 / 48000 / tau), 0.01) << "the RC has settled to DC gain 1";
    EXPECT_NEAR(l[atTau], std::exp(-1.0), 0.01);
    EXPECT_LT(std::fabs(l[47999]), 1e-6);
    EXPECT_EQ(l, r);
}

TEST(AmigaFilterShape, ChannelsAreIndependent)
{
    const auto right = impulseResponse(configured(44100, vx27::kModelA1200, 1, true), 64, 1);
    const auto left = impulseResponse(configured(44100, vx27::kModelA1200, 1, true), 64, 0);
    EXPECT_EQ(left, right);
    AmigaFilter f = configured(44100, vx27::kModelA1200, 1, true);
    std::vector<float> l(64, 0.0f), r(64, 0.0f);
    l[0] = 1.0f;
    f.process(l.data(), r.data(), 64);
    for (float x : r)
        EXPECT_EQ(x, 0.0f);
}

TEST(AmigaFilterState, LedSwitchClearsOnlyLedMemoriesAndConfigureKeepsLedActive)
{
    AmigaFilter f = configured(48000, vx27::kModelA500, vx27::kVoicingMeasured, false);
    std::vector<float> l(300, 0.7f), r(300, -0.3f);
    f.process(l.data(), r.data(), 300);
    const AmigaFilter before = f;
    f.setLed(true);
    EXPECT_EQ(f.ledActive, 1);
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ(f.rc[ch].x1, before.rc[ch].x1);
        EXPECT_EQ(f.rc[ch].y1, before.rc[ch].y1);
        EXPECT_EQ(f.hp[ch].y1, before.hp[ch].y1);
        EXPECT_EQ(f.led[ch].b0, before.led[ch].b0);
    }
    f.process(l.data(), r.data(), 300);
    EXPECT_NE(f.led[0].y1, 0.0);
    const double y1 = f.led[0].y1;
    f.setLed(true); // no change: the memories stay
    EXPECT_EQ(f.led[0].y1, y1);
    f.setLed(false);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(f.led[ch].x1 == 0 && f.led[ch].x2 == 0 && f.led[ch].y1 == 0 && f.led[ch].y2 == 0);

    f.setLed(true);
    f.process(l.data(), r.data(), 300);
    f.configure(96000, vx27::kModelA1200, vx27::kVoicingSchematic);
    EXPECT_EQ(f.ledActive, 1);
    EXPECT_EQ(f.model, vx27::kModelA1200);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(f.rc[ch].x1 == 0 && f.rc[ch].y1 == 0 && f.hp[ch].x1 == 0 && f.hp[ch].y1 == 0
                    && f.led[ch].x1 == 0 && f.led[ch].x2 == 0 && f.led[ch].y1 == 0 && f.led[ch].y2 == 0);
}

TEST(AmigaFilterState, UnconfiguredFilterPassesRcAndHasSilentLed)
{
    AmigaFilter f;
    EXPECT_EQ(f.rc[0].b0, 1.0);
    EXPECT_EQ(f.hp[1].c, 1.0);
    EXPECT_EQ(f.led[0].b0, 0.0);
    EXPECT_EQ(f.model, vx27::kModelA500);
    EXPECT_EQ(f.ledActive, 0);
}

TEST(AmigaFilterState, BlockSizesDoNotChangeTheOutput)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int n = 20000;
    std::vector<float> src(n);
    for (float& x : src)
        x = d(rng);
    for (int rate : {44100, 48000, 96000})
        for (int model : {0, 1, 2})
            for (bool led : {false, true})
            {
                AmigaFilter a = configured(rate, model, 0, led), b = a;
                std::vector<float> la = src, ra = src, lb = src, rb = src;
                a.process(la.data(), ra.data(), n);
                std::uniform_int_distribution<int> size(1, 700);
                for (int done = 0; done < n;)
                {
                    const int k = std::min(size(rng), n - done);
                    b.process(lb.data() + done, rb.data() + done, k);
                    done += k;
                }
                for (int i = 0; i < n; ++i)
                    ASSERT_NEAR(la[i], lb[i], 1e-7) << rate << " " << model << " " << led << " " << i;
            }
}

// Both channels filtered together give, to the bit, what each channel filtered on its own gives
// (one buffer missing), with different signals left and right so a crossed lane would show.
TEST(AmigaFilterState, ChannelsTogetherMatchChannelsAlone)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int n = 6000;
    std::vector<float> srcL(n), srcR(n);
    for (int i = 0; i < n; ++i)
    {
        srcL[i] = d(rng);
        srcR[i] = i % 97 < 40 ? 0.8f : -0.3f;
    }
    for (int rate : {44100, 48000, 96000})
        for (int model : {0, 1, 2})
            for (bool led : {false, true})
            {
                AmigaFilter a = configured(rate, model, 0, led), b = a;
                std::vector<float> la = srcL, ra = srcR, lb = srcL, rb = srcR;
                std::uniform_int_distribution<int> size(1, 900);
                for (int done = 0; done < n;)
                {
                    const int k = std::min(size(rng), n - done);
                    a.process(la.data() + done, ra.data() + done, k);
                    b.process(lb.data() + done, nullptr, k);
                    b.process(nullptr, rb.data() + done, k);
                    done += k;
                }
                ASSERT_EQ(0, std::memcmp(la.data(), lb.data(), sizeof(float) * n)) << rate << " " << model << " " << led;
                ASSERT_EQ(0, std::memcmp(ra.data(), rb.data(), sizeof(float) * n)) << rate << " " << model << " " << led;
            }
}

// A decayed tail ends in exact zeros between blocks instead of lingering denormal states.
TEST(AmigaFilterState, DecayedTailsFlushToZero)
{
    AmigaFilter f = configured(48000, vx27::kModelA500, vx27::kVoicingSchematic, true);
    std::vector<float> l(4096, 0.0f), r(4096, 0.0f);
    l[0] = r[0] = 1.0f;
    for (int block = 0; block < 60; ++block)
    {
        f.process(l.data(), r.data(), 4096);
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
    }
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(f.rc[ch].y1 == 0 && f.led[ch].y1 == 0 && f.led[ch].y2 == 0 && f.hp[ch].y1 == 0
                    && f.hp[ch].x1 == 0);
}

TEST(AmigaFilterMath, OnePoleCoefficientSolvesItsEquation)
{
    for (double omega : {0.3, 1.0, 2.5133, 2.8})
        for (double g2 : {0.5, 0.8, 0.99, 1.2, 2.0})
        {
            const double v = vx27::onePoleCoefficient(omega, g2);
            ASSERT_TRUE(std::isfinite(v));
            const double ratio = (1 + 2 * v * std::cos(omega) + v * v) / ((1 + v) * (1 + v));
            // Where the target is reachable (real roots), the zero meets it.
            const double c = std::cos(omega);
            const double b = 2 * c - 2 * g2, a = 1 - g2;
            if (b * b - 4 * a * a >= 0)
            {
                EXPECT_NEAR(ratio, g2, 1e-9) << omega << " " << g2;
            }
        }
    EXPECT_EQ(vx27::onePoleCoefficient(1.0, 1.0), 0.0) << "unit ratio needs no zero";
    AmigaFilter f;
    f.configure(0, 0, 0); // a rate of 0 counts as 1 Hz: finite coefficients
    EXPECT_TRUE(std::isfinite(f.rc[0].b0) && std::isfinite(f.led[0].b1) && std::isfinite(f.hp[0].c));
}

} // namespace
