#pragma once
// Test signals for the slicer: trains of decaying square-wave hits whose onsets are known, and
// seeded noise. Shared by the slicer's unit tests and its reference dumper.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vx27test {

inline constexpr double kPalClock = 3546895.0;

struct Hit
{
    int64_t position;
    double amplitude;
};

// Each hit adds s x floor(A e^(-(n - p) / 330) + 0.5) from its position p on, with s = +1 while
// floor((n - p) / 4) is even and -1 otherwise; the sum is held to a signed byte.
inline std::vector<int8_t> hitTrain(const std::vector<Hit>& hits, int64_t length)
{
    std::vector<int> sum(static_cast<std::size_t>(length), 0);
    for (const Hit& h : hits)
        for (int64_t n = std::max<int64_t>(h.position, 0); n < length; ++n)
        {
            const int64_t age = n - h.position;
            const double v = std::floor(h.amplitude * std::exp(-static_cast<double>(age) / 330.0) + 0.5);
            if (v == 0.0)
                break;
            sum[n] += ((age / 4) % 2 == 0 ? 1 : -1) * static_cast<int>(v);
        }
    std::vector<int8_t> out(sum.size());
    for (std::size_t i = 0; i < sum.size(); ++i)
        out[i] = static_cast<int8_t>(std::clamp(sum[i], -128, 127));
    return out;
}

// Eight hits at 0.1 + 0.25 i seconds, amplitudes 100 down to 1, at period 214: 34,806 bytes.
inline std::vector<int8_t> eightHitTrain()
{
    const double rate = kPalClock / 214.0;
    const double amplitudes[8] = {100, 60, 30, 14, 6, 3, 2, 1};
    std::vector<Hit> hits;
    for (int i = 0; i < 8; ++i)
        hits.push_back({std::lround(rate * (0.1 + 0.25 * i)), amplitudes[i]});
    return hitTrain(hits, 34806);
}

inline std::vector<int64_t> eightHitPositions()
{
    return {1657, 5801, 9945, 14088, 18232, 22375, 26519, 30662};
}

// `count` hits of amplitude 100 every 0.1 s from 0.05 s at the rate of `period`.
inline std::vector<Hit> regularHits(int count, int period)
{
    const double rate = kPalClock / period;
    std::vector<Hit> hits;
    for (int i = 0; i < count; ++i)
        hits.push_back({std::lround(rate * (0.05 + 0.1 * i)), 100.0});
    return hits;
}

// A small deterministic generator (64-bit LCG, high bits out).
struct TestRandom
{
    uint64_t state;
    explicit TestRandom(uint64_t seed) : state(seed * 2862933555777941757ull + 3037000493ull) {}
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    // Uniform in [lo, hi].
    int64_t range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1)); }
    // Uniform in [-1, 1].
    double unit() { return static_cast<double>(next()) / 2147483647.5 - 1.0; }
};

inline std::vector<int8_t> noiseBytes(uint64_t seed, int64_t length, int amplitude = 127)
{
    TestRandom random(seed);
    std::vector<int8_t> out(static_cast<std::size_t>(length));
    for (int8_t& b : out)
        b = static_cast<int8_t>(random.range(-amplitude, amplitude));
    return out;
}

} // namespace vx27test
