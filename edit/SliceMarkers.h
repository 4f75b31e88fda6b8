#pragma once
// The auto-slicer's second stage: from an onset analysis and a sensitivity, one marker per hit
// where its attack begins, scored by loudness and rise, close hits merged, at most 64 with a
// marker at 0 first. Message thread (the "auto" slice action); the analysis is only read.

#include "edit/OnsetAnalysis.h"

#include <cstdint>
#include <vector>

namespace vx27 {

struct SliceMarker
{
    int32_t position = 0; // sample offset
    float strength = 0.0f; // 0..1
};

inline constexpr int kMinSensitivity = 1;
inline constexpr int kMaxSensitivity = 5;

// Markers in ascending position: empty for an analysis that is not valid, (0, 1.0) alone when
// it has no onset frames, else (0, 1.0) and at most 63 more. `sensitivity` is clamped to 1..5.
// Cost: linear in the total length of the search ranges (window means are running-sum lookups).
std::vector<SliceMarker> pickSliceMarkers(const OnsetAnalysis& analysis, int sensitivity);

} // namespace vx27
