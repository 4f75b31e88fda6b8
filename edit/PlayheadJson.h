#pragma once
// The panel's playhead and scope messages, built from a playback snapshot by the editor's
// timer. Fixed key order, no spaces; every number is clamped to stay printable, so neither can
// fail. Locale-independent.

#include "engine/PlaySnapshot.h"

#include <string>

namespace vx27 {

// {"playing":..,"pos":..,...,"bpm":125.000,"lpb":4}
std::string playheadJson(const PlaySnapshot& snapshot);

// {"peak":[a,b,c,d],"scope":"<Base64 of the 512 scope bytes, track 0 first>"}
std::string scopesJson(const PlaySnapshot& snapshot);

// Appends `value` with `decimals` fixed decimals after clamping: not finite or negative gives
// 0, above `upper` gives `upper`.
void appendClampedFixed(std::string& out, double value, double upper, int decimals);

} // namespace vx27
