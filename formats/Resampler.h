#pragma once
// Kaiser-windowed sinc resampling of float audio to signed bytes played at a Paula period, with
// an optional low plane for 14-bit playback. Message thread; pure functions, standard maths only.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx27 {

struct ResampleOptions
{
    int32_t period = 428;   // target Paula period; must be above 0
    bool ntsc = false;      // NTSC clock, else PAL
    bool noCap = false;     // do not hold the cut-off below the target rate
    double gainDb = 0.0;    // applied before quantising
    bool normalise = false; // scale so that the largest magnitude becomes 1
    int32_t limit = 131070; // largest number of output bytes; must be above 0
};

// Modified Bessel function of the first kind, order 0 (power series, at most 39 terms).
double besselI0(double x) noexcept;

// Number of output values for n input values at sourceRate played at `period` with `clock`:
// floor(n / sourceRate * clock / period); 0 for a rate or period that is not above 0 or not
// finite; capped at 4e18.
int64_t resampledLength(int64_t n, double sourceRate, int32_t period, double clock) noexcept;

// Resamples `count` floats (nominally -1..1) at `sourceRate` Hz into signed bytes for
// `options.period`. With `lowPlane`, it is cleared and receives per output value the 14-bit value
// minus 64 x byte (-32..63, stored as its two's-complement byte). Not-a-number and infinite inputs
// read as 0. The result has an even length of at most `options.limit` (an odd limit is lowered by
// one so the padding byte never passes it). Empty, with `lowPlane` untouched, for null values,
// count 0, a period or limit not above 0, or a rate not above 0 or not finite.
// Cost: about 32 / d taps per output byte (d = cut-off / source Nyquist rate), each a table
// look-up of the windowed sinc.
std::vector<int8_t> resampleToPaula(const float* values, std::size_t count, double sourceRate,
                                    const ResampleOptions& options,
                                    std::vector<uint8_t>* lowPlane = nullptr);

// Taps evaluated by every resampling in this process so far (for benchmarks; any thread).
uint64_t resamplerTapCount() noexcept;

} // namespace vx27
