#pragma once
// The slicer's fast Fourier transform: a plan built once for one power-of-two size, applied in
// place to complex values held as two arrays of doubles. Forward only, unscaled; inverse
// transforms come from feeding conjugated spectra through it. Sizes up to 8,192 run an iterative
// radix-2 transform; from 16,384 on the size is split into two factors and done by the
// four-step method on two smaller plans, whose passes stay within rows of at most 512 points.
// Message thread (slice commands); allocates freely. A plan is immutable once built.

#include <cstdint>
#include <memory>
#include <vector>

namespace vx27 {

struct FftPlan
{
    uint64_t size = 0;                // N, a power of two
    std::vector<double> cosines;      // N/2 entries: cos(2 pi k / N)
    std::vector<double> sines;        // N/2 entries: sin(-2 pi k / N)
    std::vector<uint32_t> bitReversal; // N entries; empty when the plan is split
    std::unique_ptr<FftPlan> firstPlan;  // size firstFactor; null when not split
    std::unique_ptr<FftPlan> secondPlan; // size secondFactor; null when not split
    uint64_t firstFactor = 0;         // F, 0 when not split
    uint64_t secondFactor = 0;        // S = N / F, 0 when not split

    // Builds the plan for a power of two of at least 128 (smaller powers of two work too).
    // Only the first eighth of the circle's twiddles comes from the maths library.
    explicit FftPlan(uint64_t n);
    // Releases the second sub-plan, then the first, then the tables.
    ~FftPlan();
    FftPlan(const FftPlan&) = delete;
    FftPlan& operator=(const FftPlan&) = delete;

    // In place: re[k] + i im[k] becomes the sum over n of (re[n] + i im[n]) e^(-2 pi i n k / N),
    // for N values in each array. Split plans allocate scratch of 2 N doubles per call.
    void transform(double* re, double* im) const;
    // The four-step path of a split plan; transform() calls it itself.
    void transformBlocked(double* re, double* im) const;

private:
    void transformRadix2(double* re, double* im) const;
};

} // namespace vx27
