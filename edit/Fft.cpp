#include "edit/Fft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

namespace vx27 {

namespace {

constexpr uint64_t kSplitFrom = 16384;   // four-step from here on
constexpr int kSplitFromBits = 14;
constexpr std::size_t kGroup = 4;        // rows gathered and scattered together

// Rows of a pass are handled four at a time; both factors of every split are multiples of 4.
struct RowScratch
{
    std::vector<double> re;
    std::vector<double> im;
    explicit RowScratch(std::size_t rowLength) : re(kGroup * rowLength), im(kGroup * rowLength) {}
};

constexpr std::size_t kMaxRadix2Size = kSplitFrom / 2;

// One block of a radix-2 stage, a = k and b = k + half, with this stage's twiddles in a row
// (so the butterflies run several at a time).
void butterflies(double* ra, double* ia, std::size_t half,
                 const double* cs, const double* sn)
{
    double* rb = ra + half;
    double* ib = ia + half;
    for (std::size_t k = 0; k < half; ++k)
    {
        const double c = cs[k];
        const double w = sn[k];
        const double tr = c * rb[k] - w * ib[k];
        const double ti = c * ib[k] + w * rb[k];
        rb[k] = ra[k] - tr;
        ib[k] = ia[k] - ti;
        ra[k] = ra[k] + tr;
        ia[k] = ia[k] + ti;
    }
}

} // namespace

FftPlan::FftPlan(uint64_t n) : size(n)
{
    if (n <= 1)
        return;
    const uint64_t half = n / 2;
    const uint64_t quarter = n / 4;
    const uint64_t eighth = n / 8;
    cosines.resize(half);
    sines.resize(half);
    for (uint64_t k = 0; k < half; ++k)
    {
        if (n >= 8 && k > eighth)
        {
            if (k > quarter)
            {
                cosines[k] = sines[k - quarter];
                sines[k] = -cosines[k - quarter];
            }
            else
            {
                cosines[k] = -sines[quarter - k];
                sines[k] = -cosines[quarter - k];
            }
            continue;
        }
        const double a = (static_cast<double>(k) * -6.283185307179586) / static_cast<double>(n);
        cosines[k] = std::cos(a);
        sines[k] = std::sin(a);
    }

    int bits = 0;
    while ((uint64_t{1} << bits) < n)
        ++bits;
    if (bits >= kSplitFromBits)
    {
        firstFactor = uint64_t{1} << ((bits + 1) / 2);
        secondFactor = n / firstFactor;
        firstPlan = std::make_unique<FftPlan>(firstFactor);
        secondPlan = std::make_unique<FftPlan>(secondFactor);
        return;
    }
    bitReversal.resize(n);
    bitReversal[0] = 0;
    for (uint64_t k = 1; k < n; ++k)
        bitReversal[k] = static_cast<uint32_t>((bitReversal[k / 2] >> 1) | ((k & 1) << (bits - 1)));
}

FftPlan::~FftPlan()
{
    secondPlan.reset();
    firstPlan.reset();
}

void FftPlan::transform(double* re, double* im) const
{
    if (size <= 1)
        return;
    if (firstPlan && secondPlan)
        transformBlocked(re, im);
    else
        transformRadix2(re, im);
}

void FftPlan::transformRadix2(double* re, double* im) const
{
    const std::size_t n = size;
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::size_t j = bitReversal[i];
        if (i < j)
        {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    const double* cs = cosines.data();
    const double* sn = sines.data();
    // This stage's twiddles, gathered so the butterflies read them in a row.
    double stageCos[kMaxRadix2Size / 2];
    double stageSin[kMaxRadix2Size / 2];
    for (std::size_t len = 2; len <= n; len *= 2)
    {
        const std::size_t half = len / 2;
        const std::size_t stride = n / len;
        for (std::size_t k = 0; k < half; ++k)
        {
            stageCos[k] = cs[k * stride];
            stageSin[k] = sn[k * stride];
        }
        for (std::size_t s = 0; s < n; s += len)
            butterflies(re + s, im + s, half, stageCos, stageSin);
    }
}

void FftPlan::transformBlocked(double* re, double* im) const
{
    const std::size_t n = size;
    const std::size_t f = firstFactor;
    const std::size_t s = secondFactor;
    const std::size_t halfN = n / 2;
    const std::size_t mask = n - 1;
    // Every element is written before it is read: no need to clear 2 N doubles first.
    const std::unique_ptr<double[]> tRe = std::make_unique_for_overwrite<double[]>(n);
    const std::unique_ptr<double[]> tIm = std::make_unique_for_overwrite<double[]>(n);
    RowScratch rows(std::max(f, s));

    // Columns: x[i + j F] over j, transformed with the second plan, then twiddled by W(i q).
    for (std::size_t i0 = 0; i0 < f; i0 += kGroup)
    {
        for (std::size_t j = 0; j < s; ++j)
        {
            const std::size_t at = i0 + j * f;
            for (std::size_t g = 0; g < kGroup; ++g)
            {
                rows.re[g * s + j] = re[at + g];
                rows.im[g * s + j] = im[at + g];
            }
        }
        for (std::size_t g = 0; g < kGroup; ++g)
        {
            const std::size_t i = i0 + g;
            double* rr = rows.re.data() + g * s;
            double* ri = rows.im.data() + g * s;
            secondPlan->transform(rr, ri);
            double* outRe = tRe.get() + i * s;
            double* outIm = tIm.get() + i * s;
            // t = i q stays below N (i < F, q < S); from q = split on it lies in the second
            // half of the circle, whose twiddles are the first half's negated.
            const std::size_t split = i == 0 ? s : std::min(s, (halfN + i - 1) / i);
            for (std::size_t q = 0; q < split; ++q)
            {
                const std::size_t t = (i * q) & mask;
                const double c = cosines[t];
                const double w = sines[t];
                outRe[q] = c * rr[q] - w * ri[q];
                outIm[q] = c * ri[q] + w * rr[q];
            }
            for (std::size_t q = split; q < s; ++q)
            {
                const std::size_t t = ((i * q) & mask) - halfN;
                const double c = -cosines[t];
                const double w = -sines[t];
                outRe[q] = c * rr[q] - w * ri[q];
                outIm[q] = c * ri[q] + w * rr[q];
            }
        }
    }

    // Rows: T[i S + q] over i, transformed with the first plan, written to x[q + p S].
    for (std::size_t q0 = 0; q0 < s; q0 += kGroup)
    {
        for (std::size_t i = 0; i < f; ++i)
        {
            const std::size_t at = i * s + q0;
            for (std::size_t g = 0; g < kGroup; ++g)
            {
                rows.re[g * f + i] = tRe[at + g];
                rows.im[g * f + i] = tIm[at + g];
            }
        }
        for (std::size_t g = 0; g < kGroup; ++g)
            firstPlan->transform(rows.re.data() + g * f, rows.im.data() + g * f);
        for (std::size_t p = 0; p < f; ++p)
        {
            const std::size_t at = q0 + p * s;
            for (std::size_t g = 0; g < kGroup; ++g)
            {
                re[at + g] = rows.re[g * f + p];
                im[at + g] = rows.im[g * f + p];
            }
        }
    }
}

} // namespace vx27
