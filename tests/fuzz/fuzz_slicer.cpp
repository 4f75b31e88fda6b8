// Fuzzes the auto-slicer on arbitrary sample bytes: byte 0 picks the sensitivity, bytes 1 and 2
// the slice period (any 16-bit value, as a song image may hold before its checks), the rest is
// the sample (at most 131,070 bytes). Checks, beyond not crashing: an analysis is made exactly
// for 64 bytes or more at a positive period; its curves have their lengths; the markers ascend
// from 0, number at most 64 and lie below L - 1.

#include "edit/OnsetAnalysis.h"
#include "edit/SliceMarkers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int sensitivity = data[0] % 11 - 2;
    const uint16_t period = static_cast<uint16_t>(data[1] | (data[2] << 8));
    const int8_t* bytes = reinterpret_cast<const int8_t*>(data + 3);
    const int32_t length = static_cast<int32_t>(std::min<size_t>(size - 3, 131070));
    const double rate = vx27::onsetRateForPeriod(period);

    const vx27::OnsetAnalysis a = vx27::analyseOnsets(bytes, length, rate);
    const bool expectValid = length >= 64 && rate > 0.0 && std::isfinite(rate);
    if ((a.valid != 0) != expectValid)
        std::abort();
    const std::vector<vx27::SliceMarker> markers = vx27::pickSliceMarkers(a, sensitivity);
    if (a.valid == 0)
        return markers.empty() ? 0 : (std::abort(), 0);
    if (a.flux.size() != static_cast<size_t>(length / a.hop + 1))
        std::abort();
    if (!a.onsetFrames.empty() && (a.envelope.size() != static_cast<size_t>(length)
                                   || a.envelopeSum.size() != static_cast<size_t>(length) + 1))
        std::abort();
    if (markers.empty() || markers.size() > 64 || markers[0].position != 0)
        std::abort();
    for (size_t i = 1; i < markers.size(); ++i)
        if (markers[i].position <= markers[i - 1].position || markers[i].position >= length - 1
            || !(markers[i].strength >= 0.0f && markers[i].strength <= 1.0f))
            std::abort();
    return 0;
}
