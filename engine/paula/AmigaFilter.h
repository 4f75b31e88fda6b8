#pragma once
// The Amiga's audio output path for one stereo bus: the fixed RC low-pass, the switchable
// two-pole "LED" low-pass and the output's AC-coupling high-pass, in that order, for the left
// and the right channel.

#include <cstdint>

namespace vx27 {

enum FilterModel : int32_t { kModelA500 = 0, kModelA1200 = 1, kModelRaw = 2 };
enum FilterVoicing : int32_t { kVoicingSchematic = 0, kVoicingMeasured = 1 };

// One-pole RC low-pass with one zero: y = b0 x + b1 x1 - a1 y1. Passes its input until configured.
struct FilterStage
{
    double b0 = 1.0, b1 = 0.0, a1 = 0.0;
    double x1 = 0.0, y1 = 0.0;
};

// Two-pole LED low-pass with one zero; its input enters one sample late:
// y = b0 x1 + b1 x2 - a1 y1 - a2 y2. All zero until configured.
struct FilterState
{
    double b0 = 0.0, b1 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

// One-pole high-pass: y = c (x - x1 + y1).
struct HighPassStage
{
    double c = 1.0;
    double x1 = 0.0, y1 = 0.0;
};

struct AmigaFilter
{
    FilterStage rc[2];   // left, right
    FilterState led[2];  // left, right
    HighPassStage hp[2]; // left, right
    int32_t model = kModelA500; // 0 A500, 1 A1200, 2 RAW (no RC and no high-pass)
    uint8_t ledActive = 0;      // the LED stage is running

    // Sets every coefficient of both channels for `rate` Hz (taken as at least 1), `model` and
    // `voicing`, stores the model and clears all filter memories; ledActive is left as it is.
    // Any thread that owns the filter; a few dozen transcendental calls, never allocates.
    void configure(int rate, int model, int voicing) noexcept;

    // Switches the LED stage on or off; a change clears only the LED memories of both channels.
    // Audio thread. O(1).
    void setLed(bool wanted) noexcept;

    // Runs the RC, LED and high-pass stages in place over `count` left and then `count` right
    // samples. Audio thread. Never allocates; at most 9 multiplies per sample and channel.
    void process(float* left, float* right, int count) noexcept;

    // Runs the stages over one sample of channel `channel` (0 left, 1 right). Audio thread. O(1).
    double processSample(int channel, double x) noexcept;
};

// The zero coefficient v for which the one-zero section's squared magnitude ratio
// (1 + 2v cos omega + v^2) / (1 + v)^2 equals g2 at omega radians per sample. Any thread.
double onePoleCoefficient(double omega, double g2) noexcept;

} // namespace vx27
