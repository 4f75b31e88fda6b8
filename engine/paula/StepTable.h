#pragma once
// The band-limited step: the running sum of a Kaiser-windowed sinc, tabulated once over
// -16..+16 output samples at 64 phases per sample, read through cubic interpolation.

#include <array>
#include <cstdint>

namespace vx27 {

inline constexpr int kStepPhases = 64;     // table entries per output sample
inline constexpr int kStepHalfWidth = 16;  // the step spans -16..+16 output samples
inline constexpr int kStepTableSize = 2 * kStepHalfWidth * kStepPhases + 1; // 2,049

using StepTable = std::array<double, kStepTableSize>;

// The step table: entry i is the step's value at (i - 1024) / 64 output samples; entry 0 is
// about 1.05e-7, entry 1024 about 0.50703, entry 2048 exactly 1.
// Any thread. Built once at program start (thread-safe static), so the audio thread only
// reads it; never allocates after that.
const StepTable& stepTable() noexcept;

// Step value at time x output samples (cubic Lagrange over four table entries; x below about
// -15.98 gives entry 0's neighbourhood, above about 15.98 the value near 1).
// Any thread. Never allocates, never waits.
double blepAt(double x) noexcept;

} // namespace vx27
