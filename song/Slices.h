#pragma once
// Slice starts from slice markers: each marker is held inside the sample, moved onto the
// 256-byte grid or onto the nearest zero crossing, and the results are sorted and de-duplicated.
// Message thread (document, song-image loader, sample and slice edits). Bounded cost: at most
// 64 markers, each reading at most 81 sample bytes; never allocates.
//
// SliceSet::resolve (declared with the type in engine/Song.h, defined in Slices.cpp):
//   limit = length - 2 (0 below 3 bytes); each of the first markerCount markers (a count
//   outside 0..64 is clamped, never trusted) is limited to 0..limit, then with grid set its
//   low 8 bits are cleared, otherwise with zero set, data given and length above 2 it becomes
//   min(length - 2, snapToZeroCrossing(...)). The values are sorted, repeats dropped, and stored
//   as the starts; the unused starts are 0. Markers, period and gate are left as they are.
//   A length above kMaxSampleBytes is taken as kMaxSampleBytes, the most a slot holds.

#include "song/Song.h"

#include <cstdint>

namespace vx27 {

inline constexpr int32_t kSliceGridBytes = 256;
inline constexpr int32_t kZeroSearchBack = 64;   // bytes searched before the position
inline constexpr int32_t kZeroSearchAhead = 16;  // bytes searched after it

// The zero crossing nearest to `position` in `length` signed 8-bit sample bytes, searched from
// 64 bytes back to 16 ahead; `position` itself when there is none (or no data). A byte of 0 is
// a crossing; so is a sign change between neighbours, placed on whichever of the two is nearer
// to zero (the later one on a tie). Of two equally near crossings the earlier wins.
int32_t snapToZeroCrossing(const int8_t* data, int32_t length, int32_t position) noexcept;

// The start that one marker resolves to under `set`'s grid and zero settings: the per-marker
// step of SliceSet::resolve. Slice edits use it to find the markers behind a start.
int32_t resolveSliceMarker(const SliceSet& set, const int8_t* data, int32_t length,
                           int32_t marker) noexcept;

} // namespace vx27
