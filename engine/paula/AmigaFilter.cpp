/*
 * Models the Amiga's output filtering for a stereo pair: a one-pole RC low-pass, then an optional
 * two-pole LED low-pass, then a one-pole high-pass, where the raw model skips the RC and high-pass
 * stages. configure derives every coefficient for a sample rate, model and voicing and clears all
 * history. setLed switches the LED stage and clears only its history. processSample filters one
 * sample and process filters blocks. Each low-pass pole comes from exp(-2π·f/rate), plus a zero
 * chosen by onePoleCoefficient so that its gain at a correction frequency matches the analog curve
 * while its DC gain stays 1.
 */
#include "engine/paula/AmigaFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vx27 {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Cut-off frequencies in Hz.
constexpr double kRcMeasuredA1200 = 32000.0;
constexpr double kRcMeasuredA500 = 4900.0;
constexpr double kRcSchematicA1200 = 34419.32160291854;
constexpr double kRcSchematicA500 = 4420.970641441538;
constexpr double kHighPassA1200 = 5.319349702269229;
constexpr double kHighPassA500 = 5.127629156243507;

// The LED filter: measured curve, and the schematic's component products (R x R x C x C, R x C).
constexpr double kLedMeasuredHz = 3275.0;
constexpr double kLedSchematicP = 2.652e-9;
constexpr double kLedSchematicS = 7.8e-5;

// Gains are matched at m = min(20000, 0.4 × rate): 17,640 Hz at 44.1 kHz, and 20,000 Hz from 50
// kHz up.
constexpr double kCorrectionMaxHz = 20000.0;
constexpr double kCorrectionRateShare = 0.4;

// States below this are flushed between blocks so that decaying tails never turn denormal.
constexpr double kTiny = 1e-25;

// Applied to block state only at block end, so a decaying tail stops at exact zero instead of
// lingering as slow denormals.
inline void flush(double& s) noexcept
{
    if (std::fabs(s) < kTiny)
        s = 0.0;
}

} // namespace

// Returns w so that the zero (1 + w·z⁻¹)/(1 + w) has squared gain g2 at omega. That solves
// (1−g2)w² + (2cos ω − 2g2)w + (1−g2) = 0, whose two roots multiply to 1. For example, g2 = 1
// gives a = 0 and returns 0, which means no zero at all.
double onePoleCoefficient(double omega, double g2) noexcept
{
    const double c = std::cos(omega);
    const double b = 2.0 * c - 2.0 * g2;
    const double a = 1.0 - g2;
    if (a == 0.0 || !std::isfinite(a) || !std::isfinite(b))
        return 0.0; // unit ratio: no zero needed
    // A negative discriminant is clamped to 0, so the closest reachable root, −b/(2a), is used
    // instead of a NaN.
    const double d = std::max(0.0, b * b - 4.0 * a * a);
    const double w = (-b - std::sqrt(d)) / (2.0 * a);
    // The root in [0, 1) is preferred. Otherwise the reciprocal root is returned, or 0 if it is
    // not finite.
    if (w >= 0.0 && w < 1.0)
        return w;
    const double other = (-b + std::sqrt(d)) / (2.0 * a);
    return std::isfinite(other) ? other : 0.0;
}

// Rebuilds all six stages from scratch. Coefficients and history of both channels are overwritten,
// so any earlier filter state is lost.
void AmigaFilter::configure(int rateHz, int newModel, int voicing) noexcept
{
    // A rate of zero or below is treated as 1 Hz, which keeps the divisions finite.
    const double rate = static_cast<double>(std::max(rateHz, 1));
    model = newModel;
    const bool a1200 = newModel == kModelA1200;
    const bool measured = voicing == kVoicingMeasured;

    const double m = std::min(kCorrectionMaxHz, kCorrectionRateShare * rate);
    const double wm = 2.0 * kPi * m / rate;
    const double cm = std::cos(wm);

    // RC low-pass.
    const double fc = measured ? (a1200 ? kRcMeasuredA1200 : kRcMeasuredA500)
                               : (a1200 ? kRcSchematicA1200 : kRcSchematicA500);
    const double a = std::exp(-2.0 * kPi * fc / rate);
    const double rcAnalog = 1.0 / std::sqrt(1.0 + (m / fc) * (m / fc));
    const double rcDigital = (1.0 - a) / std::sqrt(1.0 - 2.0 * a * cm + a * a);
    // This is the ratio of the analog one-pole gain to the plain digital one-pole gain at m. The
    // added zero makes up for that ratio.
    const double rcG = rcAnalog / rcDigital;
    const double rcV = onePoleCoefficient(wm, rcG * rcG);

    // LED low-pass.
    double f = kLedMeasuredHz;
    // The measured LED damping is 1/√2 divided by 10^0.035, about 0.652.
    double q = 1.0 / (std::sqrt(2.0) * std::pow(10.0, 0.035));
    if (!measured)
    {
        // From the component products: f = 1/(2π√P), about 3.09 kHz, and q = √P/S, about 0.66.
        f = 1.0 / (2.0 * kPi * std::sqrt(kLedSchematicP));
        q = std::sqrt(kLedSchematicP) / kLedSchematicS;
    }
    // Poles sit at radius r and damped angle wd, mapped from the analog pole pair.
    const double r = std::exp(-kPi * f / (q * rate));
    const double wd = 2.0 * kPi * f * std::sqrt(1.0 - 1.0 / (4.0 * q * q)) / rate;
    const double la1 = -2.0 * r * std::cos(wd);
    const double la2 = r * r;
    // n is the denominator's value at DC. Scaling the numerator by n gives the LED stage unit DC
    // gain.
    const double n = 1.0 + la1 + la2;
    const double mf = m / f;
    const double ledAnalog = 1.0 / std::sqrt((1.0 - mf * mf) * (1.0 - mf * mf) + (mf / q) * (mf / q));
    const double re = 1.0 + la1 * cm + la2 * std::cos(2.0 * wm);
    const double im = la1 * std::sin(wm) + la2 * std::sin(2.0 * wm);
    const double ledDigital = n / std::sqrt(re * re + im * im);
    const double ledG = ledAnalog / ledDigital;
    const double ledV = onePoleCoefficient(wm, ledG * ledG);

    // High-pass.
    const double c = std::exp(-2.0 * kPi * (a1200 ? kHighPassA1200 : kHighPassA500) / rate);

    for (int ch = 0; ch < 2; ++ch)
    {
        rc[ch] = FilterStage{(1.0 - a) / (1.0 + rcV), (1.0 - a) * rcV / (1.0 + rcV), -a, 0.0, 0.0};
        // Here b0 and b1 weight x1 and x2, so the LED stage's input is delayed by one sample. The
        // delay leaves the gain at every frequency unchanged.
        led[ch] = FilterState{n / (1.0 + ledV), n * ledV / (1.0 + ledV), la1, la2, 0.0, 0.0, 0.0, 0.0};
        hp[ch] = HighPassStage{c, 0.0, 0.0};
    }
}

// History is cleared only on an actual change, so repeated calls with the same state do not
// disturb the running filter.
void AmigaFilter::setLed(bool wanted) noexcept
{
    if (wanted == (ledActive != 0))
        return;
    ledActive = wanted ? 1 : 0;
    for (FilterState& s : led)
        s.x1 = s.x2 = s.y1 = s.y2 = 0.0;
}

double AmigaFilter::processSample(int channel, double x) noexcept
{
    // Any channel number is folded onto the two state sets.
    const int ch = channel & 1;
    if (model != kModelRaw)
    {
        FilterStage& s = rc[ch];
        const double y = s.b0 * x + s.b1 * s.x1 - s.a1 * s.y1;
        s.x1 = x;
        s.y1 = y;
        x = y;
    }
    if (ledActive)
    {
        FilterState& s = led[ch];
        const double y = s.b0 * s.x1 + s.b1 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        x = y;
    }
    if (model != kModelRaw)
    {
        HighPassStage& s = hp[ch];
        // One-pole high-pass with pole c: it passes differences and decays toward zero on constant
        // input.
        const double y = s.c * (x - s.x1 + s.y1);
        s.x1 = x;
        s.y1 = y;
        x = y;
    }
    return x;
}

namespace {

// The stages over one channel, with the branches hoisted out of the loop and the state kept in
// locals.
template <bool kBoard, bool kLed>
void runChannel(FilterStage& rc, FilterState& led, HighPassStage& hp, float* io, int count) noexcept
{
    // Coefficients and state are copied into locals for the loop and written back once at the end.
    // The template flags remove the stage branches at compile time.
    const double rb0 = rc.b0, rb1 = rc.b1, ra1 = rc.a1;
    double rx1 = rc.x1, ry1 = rc.y1;
    const double lb0 = led.b0, lb1 = led.b1, la1 = led.a1, la2 = led.a2;
    double lx1 = led.x1, lx2 = led.x2, ly1 = led.y1, ly2 = led.y2;
    const double hc = hp.c;
    double hx1 = hp.x1, hy1 = hp.y1;
    for (int i = 0; i < count; ++i)
    {
        double x = io[i];
        if constexpr (kBoard)
        {
            const double y = rb0 * x + rb1 * rx1 - ra1 * ry1;
            rx1 = x;
            ry1 = y;
            x = y;
        }
        if constexpr (kLed)
        {
            const double y = lb0 * lx1 + lb1 * lx2 - la1 * ly1 - la2 * ly2;
            lx2 = lx1;
            lx1 = x;
            ly2 = ly1;
            ly1 = y;
            x = y;
        }
        if constexpr (kBoard)
        {
            const double y = hc * (x - hx1 + hy1);
            hx1 = x;
            hy1 = y;
            x = y;
        }
        io[i] = static_cast<float>(x);
    }
    flush(rx1);
    flush(ry1);
    flush(lx1);
    flush(lx2);
    flush(ly1);
    flush(ly2);
    flush(hx1);
    flush(hy1);
    rc.x1 = rx1;
    rc.y1 = ry1;
    led.x1 = lx1;
    led.x2 = lx2;
    led.y1 = ly1;
    led.y2 = ly2;
    hp.x1 = hx1;
    hp.y1 = hy1;
}

// Both channels at once, as two lanes of the same steps: each lane does exactly the arithmetic
// runChannel does for its channel (so the output is the same to the bit), and the compiler can
// carry the two lanes in one vector register. The buffers must not overlap.
template <bool kBoard, bool kLed>
void runPair(AmigaFilter& f, float* left, float* right, int count) noexcept
{
    // State is gathered into two-element arrays per field, so both lanes step together and go back
    // into the filter after the loop.
    double rb0[2], rb1[2], ra1[2], rx1[2], ry1[2];
    double lb0[2], lb1[2], la1[2], la2[2], lx1[2], lx2[2], ly1[2], ly2[2];
    double hc[2], hx1[2], hy1[2];
    for (int c = 0; c < 2; ++c)
    {
        rb0[c] = f.rc[c].b0, rb1[c] = f.rc[c].b1, ra1[c] = f.rc[c].a1;
        rx1[c] = f.rc[c].x1, ry1[c] = f.rc[c].y1;
        lb0[c] = f.led[c].b0, lb1[c] = f.led[c].b1, la1[c] = f.led[c].a1, la2[c] = f.led[c].a2;
        lx1[c] = f.led[c].x1, lx2[c] = f.led[c].x2, ly1[c] = f.led[c].y1, ly2[c] = f.led[c].y2;
        hc[c] = f.hp[c].c, hx1[c] = f.hp[c].x1, hy1[c] = f.hp[c].y1;
    }
    for (int i = 0; i < count; ++i)
    {
        double x[2] = {left[i], right[i]};
        if constexpr (kBoard)
        {
            for (int c = 0; c < 2; ++c)
            {
                const double y = rb0[c] * x[c] + rb1[c] * rx1[c] - ra1[c] * ry1[c];
                rx1[c] = x[c];
                ry1[c] = y;
                x[c] = y;
            }
        }
        if constexpr (kLed)
        {
            for (int c = 0; c < 2; ++c)
            {
                const double y = lb0[c] * lx1[c] + lb1[c] * lx2[c] - la1[c] * ly1[c] - la2[c] * ly2[c];
                lx2[c] = lx1[c];
                lx1[c] = x[c];
                ly2[c] = ly1[c];
                ly1[c] = y;
                x[c] = y;
            }
        }
        if constexpr (kBoard)
        {
            for (int c = 0; c < 2; ++c)
            {
                const double y = hc[c] * (x[c] - hx1[c] + hy1[c]);
                hx1[c] = x[c];
                hy1[c] = y;
                x[c] = y;
            }
        }
        left[i] = static_cast<float>(x[0]);
        right[i] = static_cast<float>(x[1]);
    }
    for (int c = 0; c < 2; ++c)
    {
        flush(rx1[c]);
        flush(ry1[c]);
        flush(lx1[c]);
        flush(lx2[c]);
        flush(ly1[c]);
        flush(ly2[c]);
        flush(hx1[c]);
        flush(hy1[c]);
        f.rc[c].x1 = rx1[c];
        f.rc[c].y1 = ry1[c];
        f.led[c].x1 = lx1[c];
        f.led[c].x2 = lx2[c];
        f.led[c].y1 = ly1[c];
        f.led[c].y2 = ly2[c];
        f.hp[c].x1 = hx1[c];
        f.hp[c].y1 = hy1[c];
    }
}

} // namespace

void AmigaFilter::process(float* left, float* right, int count) noexcept
{
    // An empty or negative count touches neither the buffers nor the state.
    if (count <= 0)
        return;
    float* io[2] = {left, right};
    const bool board = model != kModelRaw;
    const auto l = reinterpret_cast<std::uintptr_t>(left);
    const auto r = reinterpret_cast<std::uintptr_t>(right);
    const std::uintptr_t bytes = sizeof(float) * static_cast<std::uintptr_t>(count);
    // The byte ranges must not overlap. For example, with count 256 (1024 bytes), left at 0x1000
    // and right at 0x1400 are apart, because 0x1000 + 1024 ≤ 0x1400.
    const bool apart = l + bytes <= r || r + bytes <= l;
    if (left != nullptr && right != nullptr && apart)
    {
        // With the raw model and the LED off, no branch runs, and both buffers are returned
        // unchanged.
        if (board && ledActive)
            runPair<true, true>(*this, left, right, count);
        else if (board)
            runPair<true, false>(*this, left, right, count);
        else if (ledActive)
            runPair<false, true>(*this, left, right, count);
        return;
    }
    // This path handles a null buffer or overlapping buffers. A null channel is skipped and its
    // state kept. With left == right, the buffer is filtered by channel 0's stages and then by
    // channel 1's.
    for (int ch = 0; ch < 2; ++ch)
    {
        if (io[ch] == nullptr)
            continue;
        if (board && ledActive)
            runChannel<true, true>(rc[ch], led[ch], hp[ch], io[ch], count);
        else if (board)
            runChannel<true, false>(rc[ch], led[ch], hp[ch], io[ch], count);
        else if (ledActive)
            runChannel<false, true>(rc[ch], led[ch], hp[ch], io[ch], count);
    }
}

} // namespace vx27
