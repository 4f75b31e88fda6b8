#include "engine/paula/StepTable.h"

#include <cmath>

namespace vx27 {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCutoff = 0.9;      // sinc cut-off: 0.45 of the output rate
constexpr double kKaiserBeta = 10.0;

// Modified Bessel function of the first kind, order 0 (power series).
double besselI0(double x)
{
    const double q = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 200; ++k)
    {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-18)
            break;
    }
    return sum;
}

StepTable buildStepTable()
{
    StepTable table{};
    const double i0Beta = besselI0(kKaiserBeta);
    double sum = 0.0;
    for (int i = 0; i < kStepTableSize; ++i)
    {
        const double x = static_cast<double>(i - kStepTableSize / 2) / kStepPhases;
        const double y = kCutoff * x;
        const double sinc = (y == 0.0) ? 1.0 : std::sin(kPi * y) / (kPi * y);
        const double r = x / kStepHalfWidth;
        const double window = besselI0(kKaiserBeta * std::sqrt(std::fmax(0.0, 1.0 - r * r))) / i0Beta;
        table[static_cast<size_t>(i)] = kCutoff * sinc * window;
        sum += table[static_cast<size_t>(i)];
    }
    double running = 0.0;
    for (double& entry : table)
    {
        running += entry;
        entry = running / sum;
    }
    table.back() = 1.0;
    return table;
}

// Built during static initialisation, before any audio thread exists; stepTable() below would
// also build it thread-safely should another static initialiser need it first.
[[maybe_unused]] const StepTable& builtAtStart = stepTable();

} // namespace

const StepTable& stepTable() noexcept
{
    static const StepTable table = buildStepTable();
    return table;
}

double blepAt(double x) noexcept
{
    const double* t = stepTable().data();
    double p = (x + kStepHalfWidth) * kStepPhases;
    if (!(p >= 1.0)) // also catches NaN
        p = 1.0;
    if (p > 2046.999)
        p = 2046.999;
    const int i = static_cast<int>(p);
    const double f = p - i;
    const double w0 = -f * (f - 1.0) * (f - 2.0) / 6.0;
    const double w1 = (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0;
    const double w2 = -f * (f + 1.0) * (f - 2.0) / 2.0;
    const double w3 = f * (f + 1.0) * (f - 1.0) / 6.0;
    return w0 * t[i - 1] + w1 * t[i] + w2 * t[i + 1] + w3 * t[i + 2];
}

} // namespace vx27
