/*
 * Turns a slot's slice markers into sorted, distinct slice starts. SliceSet::resolve runs each
 * marker through resolveSliceMarker. That clamps the marker inside the sample, then either rounds
 * it down to the grid or hands it to snapToZeroCrossing; the grid setting wins when both are set.
 */
#include "song/Slices.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vx27 {

int32_t snapToZeroCrossing(const int8_t* data, int32_t length, int32_t position) noexcept
{
    if (position == 0 || data == nullptr) return position;
    const int64_t pos = position;
    // The search never starts below byte 1, because each step also reads the byte before i.
    const int64_t first = std::max<int64_t>(pos - kZeroSearchBack, 1);
    const int64_t last = std::min<int64_t>(pos + kZeroSearchAhead, int64_t{length} - 1);

    int64_t best = -1;
    int64_t bestDistance = 0;
    for (int64_t i = first; i <= last; ++i)
    {
        int64_t candidate;
        if (data[i] == 0)
        {
            candidate = i;
        }
        else if ((data[i - 1] < 0) != (data[i] < 0))
        {
            candidate = std::abs(int{data[i - 1]}) < std::abs(int{data[i]}) ? i - 1 : i;
        }
        else
        {
            continue;
        }
        // With first at pos - 64, a sign change there can pick i - 1, one byte outside the window;
        // such a candidate is dropped.
        if (candidate < pos - kZeroSearchBack) continue; // the byte before the window
        const int64_t distance = candidate > pos ? candidate - pos : pos - candidate;
        // Candidates come in ascending order, so "strictly nearer" keeps the earlier on a tie.
        if (best < 0 || distance < bestDistance)
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best < 0 ? position : static_cast<int32_t>(best);
}

int32_t resolveSliceMarker(const SliceSet& set, const int8_t* data, int32_t length,
                           int32_t marker) noexcept
{
    const int32_t len = std::clamp<int32_t>(length, 0, kMaxSampleBytes);
    const int32_t limit = len >= 3 ? len - 2 : 0;
    int32_t v = std::clamp<int32_t>(marker, 0, limit);
    if (set.grid != 0)
        v &= ~(kSliceGridBytes - 1);
    else if (set.zero != 0 && data != nullptr && len > 2)
        v = std::min(len - 2, snapToZeroCrossing(data, len, v));
    return v;
}

void SliceSet::resolve(const int8_t* data, int32_t length) noexcept
{
    const int32_t len = std::clamp<int32_t>(length, 0, kMaxSampleBytes);
    const int count = std::clamp<int>(markerCount, 0, kMaxSlices);

    std::array<int32_t, kMaxSlices> values{};
    for (int k = 0; k < count; ++k)
        values[k] = resolveSliceMarker(*this, data, len, markers[k]);
    // Under the grid, markers 300, 500 and 260 all become 256, so one start remains and startCount
    // is 1.
    std::sort(values.begin(), values.begin() + count);
    const int unique = static_cast<int>(std::unique(values.begin(), values.begin() + count) - values.begin());

    starts.fill(0);
    std::copy(values.begin(), values.begin() + unique, starts.begin());
    startCount = static_cast<int16_t>(unique);
}

} // namespace vx27
