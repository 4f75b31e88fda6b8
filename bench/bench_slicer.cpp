// Cost of the "auto" slice action on the longest sample (131,070 bytes) at period 113, the
// highest analysis rate: uncached (the onset analysis runs: three transforms of 262,144 points
// and the frame transforms) and cached (only the marker picking). Also the whole-sample
// transform alone. Prints milliseconds of this thread's CPU time per call.
#include "document/Document.h"
#include "edit/Fft.h"
#include "song/Song.h"
#include "tools/support/SongTools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace vx27;

constexpr int kLength = kMaxSampleBytes;
constexpr int kPeriod = 113;
constexpr double kPal = 3546895.0;

// Hits of amplitude 100 every 0.1 s from 0.05 s, decaying square waves, over seeded noise.
void fillSample(Song& song)
{
    const double rate = kPal / kPeriod;
    std::vector<int> sum(kLength, 0);
    for (int i = 0;; ++i)
    {
        const int64_t p = std::lround(rate * (0.05 + 0.1 * i));
        if (p >= kLength)
            break;
        for (int64_t n = p; n < kLength; ++n)
        {
            const double v = std::floor(100.0 * std::exp(-static_cast<double>(n - p) / 330.0) + 0.5);
            if (v == 0.0)
                break;
            sum[n] += ((n - p) / 4 % 2 == 0 ? 1 : -1) * static_cast<int>(v);
        }
    }
    uint32_t x = 12345;
    for (int n = 0; n < kLength; ++n)
    {
        x = x * 1664525u + 1013904223u;
        const int noise = static_cast<int>(x >> 29) - 4; // -4..3
        song.highPlane[n] = static_cast<int8_t>(std::clamp(sum[n] + noise, -128, 127));
    }
    song.headers[0].length = kLength;
    song.headers[0].name = "BENCH";
    song.slices[0].period = kPeriod;
}

template <class F>
double msPerCall(int calls, F&& f)
{
    const double t0 = vx27tools::threadCpuSeconds();
    for (int i = 0; i < calls; ++i)
        f(i);
    return (vx27tools::threadCpuSeconds() - t0) * 1000.0 / calls;
}

} // namespace

int main()
{
    Document document;
    fillSample(document.song);
    std::string error;
    const auto autoOp = [&](int sens) {
        std::string op = "{\"type\":\"slice\",\"slot\":1,\"action\":\"auto\",\"sens\":";
        op += static_cast<char>('1' + sens % 5);
        op += '}';
        error = document.applySongEdit(op);
    };

    autoOp(2); // warm-up
    const double uncached = msPerCall(8, [&](int i) {
        document.onsetSlot = -1; // forget the cached analysis
        autoOp(i);
    });
    const double cached = msPerCall(50, [&](int i) { autoOp(i); });

    const FftPlan plan(262144);
    std::vector<double> re(262144), im(262144);
    for (std::size_t i = 0; i < re.size(); ++i)
        re[i] = static_cast<double>(document.song.highPlane[i % kLength]) / 128.0;
    const double fft = msPerCall(20, [&](int) { plan.transform(re.data(), im.data()); });

    if (!error.empty())
    {
        std::printf("auto failed: %s\n", error.c_str());
        return 1;
    }
    std::printf("auto on %d bytes at period %d: %.2f ms uncached, %.3f ms cached (%d starts)\n",
                kLength, kPeriod, uncached, cached, static_cast<int>(document.song.slices[0].startCount));
    std::printf("transform of 262144 points: %.2f ms\n", fft);
    return 0;
}
