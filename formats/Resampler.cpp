#include "formats/Resampler.h"

#include "song/PeriodTables.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace vx27 {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kKaiserBeta = 9.0;
constexpr double kZeroCrossings = 16.0;   // sinc zero crossings on each side of the centre
constexpr int kTableSteps = 16384;        // table entries per unit of u = (k - l) / h
constexpr double kLargestHalfWidth = 1e12; // beyond this no output could be computed in time

// The windowed sinc depends only on u = (k - l) / h: sinc(16 u) x I0(9 sqrt(1 - u^2)) / I0(9).
// Its common factor d cancels between the weighted sum and the weight total, so it is left out.
// Kept as a table over |u| in 0..1 with linear interpolation (error well below one 14-bit step).
struct SincTable
{
    std::vector<double> value; // kTableSteps + 2 entries; the last is a guard of 0
    std::vector<double> slope; // value[i + 1] - value[i]
};

const SincTable& sincTable()
{
    static const SincTable table = [] {
        SincTable t;
        t.value.assign(kTableSteps + 2, 0.0);
        t.slope.assign(kTableSteps + 2, 0.0);
        const double norm = besselI0(kKaiserBeta);
        for (int i = 0; i <= kTableSteps; ++i)
        {
            const double u = double(i) / kTableSteps;
            const double window = besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) / norm;
            const double x = kZeroCrossings * u;
            const double sinc = i == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            t.value[i] = sinc * window;
        }
        for (int i = 0; i <= kTableSteps; ++i)
            t.slope[i] = t.value[i + 1] - t.value[i];
        return t;
    }();
    return table;
}

std::atomic<uint64_t> tapCount{0};

} // namespace

uint64_t resamplerTapCount() noexcept
{
    return tapCount.load(std::memory_order_relaxed);
}

double besselI0(double x) noexcept
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 39; ++k)
    {
        const double f = x / (2.0 * k);
        term *= f * f;
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

int64_t resampledLength(int64_t n, double sourceRate, int32_t period, double clock) noexcept
{
    constexpr double kCap = 4e18;
    if (!(sourceRate > 0.0) || !std::isfinite(sourceRate) || period <= 0 || n <= 0)
        return 0;
    const double length = std::floor(double(n) / sourceRate * (clock / period));
    if (!(length < kCap))
        return int64_t(kCap);
    return int64_t(length);
}

std::vector<int8_t> resampleToPaula(const float* values, std::size_t count, double sourceRate,
                                    const ResampleOptions& options, std::vector<uint8_t>* lowPlane)
{
    std::vector<int8_t> out;
    if (values == nullptr || count == 0 || options.period <= 0 || options.limit <= 0
        || !(sourceRate > 0.0) || !std::isfinite(sourceRate))
        return out;

    const double clock = options.ntsc ? kPaulaClockNtsc : kPaulaClockPal;
    const double period = options.period;
    double cutoff = sourceRate <= 48000.0 ? sourceRate / 2.0 : 20000.0;
    if (!options.noCap)
        cutoff = std::min(cutoff, clock / period * 0.45);
    const double d = 2.0 * cutoff / sourceRate;
    const double h = kZeroCrossings / d;
    if (!(h <= kLargestHalfWidth))
        return out;

    // Not-a-number and infinite values read as 0: copy only when there is one.
    std::vector<float> cleaned;
    const float* v = values;
    if (!std::all_of(values, values + count, [](float x) { return std::isfinite(x); }))
    {
        cleaned.assign(values, values + count);
        for (float& x : cleaned)
            if (!std::isfinite(x))
                x = 0.0f;
        v = cleaned.data();
    }

    double scale = 1.0;
    if (options.normalise)
    {
        double peak = 0.0;
        for (std::size_t i = 0; i < count; ++i)
            peak = std::max(peak, double(std::fabs(v[i])));
        if (peak > 0.0)
            scale = 1.0 / peak;
    }
    const double gain = std::pow(10.0, options.gainDb / 20.0) * scale;

    const int64_t n = int64_t(std::min<std::size_t>(count, std::size_t(INT64_MAX)));
    const int64_t m = resampledLength(n, sourceRate, options.period, clock);
    const int64_t limit = options.limit & ~int64_t(1); // even, so the padding stays inside
    const int64_t produced = std::min(m, limit);
    out.resize(std::size_t(produced + (produced & 1)), 0);
    if (lowPlane != nullptr)
        lowPlane->assign(out.size(), 0);

    const SincTable& table = sincTable();
    const double* tv = table.value.data();
    const double* ts = table.slope.data();
    const double steps = double(kTableSteps) / h; // table position per input sample of distance
    auto weight = [&](int64_t k, double l) {
        const double a = std::fabs(double(k) - l) * steps;
        const int i = std::min(int(a), kTableSteps);
        return tv[i] + (a - i) * ts[i];
    };

    uint64_t taps = 0;
    for (int64_t j = 0; j < produced; ++j)
    {
        const double l = period * double(j) / clock * sourceRate;
        const int64_t kLo = int64_t(std::ceil(l - h));
        const int64_t kHi = int64_t(std::floor(l + h));
        const int64_t kA = std::max<int64_t>(kLo, 0);
        const int64_t kB = std::min<int64_t>(kHi, n - 1);
        double total = 0.0;
        double sum = 0.0;
        // Taps outside the input still count in the total, so the ends fade.
        for (int64_t k = kLo; k < std::min(kA, kHi + 1); ++k)
            total += weight(k, l);
        for (int64_t k = kA; k <= kB; ++k)
        {
            const double w = weight(k, l);
            total += w;
            sum += double(v[k]) * w;
        }
        for (int64_t k = std::max(kB + 1, kLo); k <= kHi; ++k)
            total += weight(k, l);
        taps += uint64_t(kHi - kLo + 1);

        double y = total > 0.0 ? sum * gain / total : 0.0;
        if (!(y == y))
            y = 0.0;
        y = std::clamp(y, -1.0, 1.0);
        const int byte = int(std::min(std::floor(y * 128.0 + 0.5), 127.0));
        out[std::size_t(j)] = int8_t(byte);
        if (lowPlane != nullptr)
        {
            const int q = int(std::min(std::floor(y * 8192.0 + 0.5), 8191.0));
            (*lowPlane)[std::size_t(j)] = uint8_t(q - 64 * byte); // -32..63, read back signed
        }
    }
    tapCount.fetch_add(taps, std::memory_order_relaxed);
    return out;
}

} // namespace vx27
