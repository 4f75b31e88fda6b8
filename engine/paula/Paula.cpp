#include "engine/paula/Paula.h"

#include <algorithm>
#include <cmath>

namespace vx27 {
namespace {

constexpr int kRingMask = kStepRingSize - 1;
constexpr int64_t kMaxClock = int64_t{1} << 40;

static_assert(kStepRingSize >= 2 * kStepHalfWidth, "a step must fit in the ring");
static_assert(kStepRingSpill >= 2 * kStepHalfWidth, "a step must fit in the spill area");

constexpr int kStepPoints = 2 * kStepHalfWidth; // ring points one step touches
constexpr double kBelowOne = 0x1.fffffffffffffp-1; // the largest double below 1

// The step as 64 phase segments: for an offset (j + f) / 64 with 0 <= f < 1, point k of the step
// (time k - 16 + offset) has the value 1 + ((a f + b) f + c) f + d, the table's cubic
// interpolation at that time multiplied out once here, so a step's 32 points are four loads and
// a Horner sum each over contiguous arrays, one shared f, no clamping and no per-point weights.
// The two table ends are built in: point 0 of segment 0 and point 31 of segment 63 lie where the
// interpolation clamps, so their polynomials are constants.
struct StepSegment
{
    alignas(64) double a[kStepPoints];
    double b[kStepPoints];
    double c[kStepPoints];
    double d[kStepPoints]; // minus 1: the ring holds the step's residue below its final level
};

struct StepSegments
{
    StepSegment segment[kStepPhases];
};

// Clamp point of the interpolation's last segment (matches blepAt).
constexpr double kLastClamp = 2046.999;

StepSegments buildStepSegments() noexcept
{
    StepSegments s{};
    const StepTable& t = stepTable();
    for (int j = 0; j < kStepPhases; ++j)
        for (int k = 0; k < kStepPoints; ++k)
        {
            StepSegment& seg = s.segment[j];
            const int i = j + k * kStepPhases; // table position of the segment's start
            long double a = 0.0L, b = 0.0L, c = 0.0L, d = 0.0L;
            if (i < 1)
                d = static_cast<long double>(t[1]); // below the table: clamped to entry 1
            else if (i > static_cast<int>(kLastClamp))
                d = static_cast<long double>(blepAt(kLastClamp / kStepPhases - kStepHalfWidth));
            else
            {
                // Lagrange weights over entries i-1..i+2 multiplied out as a cubic in f.
                const long double y0 = t[static_cast<std::size_t>(i - 1)];
                const long double y1 = t[static_cast<std::size_t>(i)];
                const long double y2 = t[static_cast<std::size_t>(i + 1)];
                const long double y3 = t[static_cast<std::size_t>(i + 2)];
                a = (-y0 + 3.0L * y1 - 3.0L * y2 + y3) / 6.0L;
                b = (y0 - 2.0L * y1 + y2) / 2.0L;
                c = (-2.0L * y0 - 3.0L * y1 + 6.0L * y2 - y3) / 6.0L;
                d = y1;
            }
            seg.a[k] = static_cast<double>(a);
            seg.b[k] = static_cast<double>(b);
            seg.c[k] = static_cast<double>(c);
            seg.d[k] = static_cast<double>(d - 1.0L);
        }
    return s;
}

const StepSegments& stepSegments() noexcept
{
    static const StepSegments segments = buildStepSegments();
    return segments;
}

// Built during static initialisation, before any audio thread exists (stepSegments() would also
// build it thread-safely on first use).
[[maybe_unused]] const StepSegments& segmentsBuiltAtStart = stepSegments();

// Where the compiler can pick a function's body at load time by the processor's features, the
// step's points get a 4-wide (AVX2) body next to the baseline one. AVX2 alone brings no fused
// multiply-add, so both bodies round every operation alike and give the same bits.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__) && !defined(__clang__)
#define VX27_STEP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX27_STEP_CLONES
#endif

// Adds the 32 points of segment `seg` at fraction `f`, scaled by `height`, to the ring entries
// pos .. pos + 31 (consecutive: the ring's spill area takes what lies past its cycle).
// `lastPoint`, when the caller passes one, is added to point 31 as a correction.
VX27_STEP_CLONES
void addStepPoints(double* __restrict ring, int pos, const StepSegment& __restrict seg, double f, double height,
                   const double* lastPoint) noexcept
{
    // Fixed length, no aliasing, no branches: the compiler vectorises and unrolls this.
    double* out = ring + (pos & kRingMask);
    for (int k = 0; k < kStepPoints; ++k)
        out[k] += (((seg.a[k] * f + seg.b[k]) * f + seg.c[k]) * f + seg.d[k]) * height;
    if (lastPoint != nullptr) [[unlikely]]
        out[kStepPoints - 1] += *lastPoint;
}

// Moves the spill area to the start of the ring as the position wraps: entries 0..63 have all
// been output and cleared by then.
inline void wrapRing(double* __restrict ring) noexcept
{
    for (int k = 0; k < kStepRingSpill; ++k)
    {
        ring[k] = ring[kStepRingSize + k];
        ring[kStepRingSize + k] = 0.0;
    }
}

// Adds a step to a ring given by pointer and position; the caller keeps the ring level.
inline void addStep(const StepSegments& segments, double* ring, int pos, double height, double offset) noexcept
{
    if (!(offset >= 0.0)) // also catches NaN
        offset = 0.0;
    if (offset > kBelowOne)
        offset = kBelowOne;

    const double p = offset * kStepPhases;
    int j = static_cast<int>(p);
    if (j > kStepPhases - 1)
        j = kStepPhases - 1;
    const double f = p - j;

    // Segment 62's last point reaches the interpolation's clamp for f above 0.999 (segment 63's
    // lies wholly beyond it and is a constant above).
    double last = 0.0;
    const double* lastPoint = nullptr;
    if (j == kStepPhases - 2 && p + (kStepPoints - 1) * kStepPhases > kLastClamp) [[unlikely]]
    {
        const StepSegment& seg = segments.segment[j];
        const double poly = ((seg.a[kStepPoints - 1] * f + seg.b[kStepPoints - 1]) * f + seg.c[kStepPoints - 1]) * f
                            + seg.d[kStepPoints - 1];
        last = (blepAt(offset + kStepHalfWidth - 1) - 1.0 - poly) * height;
        lastPoint = &last;
    }
    addStepPoints(ring, pos, segments.segment[j], f, height, lastPoint);
}

// Writes `count` output samples that hold no sample event: each is the ring entry plus the ring
// level, and the entry is cleared for the step that will land there later. Answers the new ring
// position. The ring is walked in runs of consecutive entries, so the loops vectorise.
inline int copyOut(double* __restrict ring, int pos, double ringLevel, float* __restrict out, int count) noexcept
{
    while (count > 0)
    {
        const int run = std::min(count, kStepRingSize - pos);
        double* entries = ring + pos;
        for (int k = 0; k < run; ++k)
        {
            out[k] = static_cast<float>(entries[k] + ringLevel);
            entries[k] = 0.0;
        }
        out += run;
        count -= run;
        pos += run;
        if (pos == kStepRingSize)
        {
            wrapRing(ring);
            pos = 0;
        }
    }
    return pos;
}

// period x rate with period and rate at least 1, and no less than `floorThreshold`.
inline int64_t clampedThreshold(int32_t period, int32_t rate, int64_t floorThreshold) noexcept
{
    const int64_t p = std::max<int64_t>(period, 1);
    const int64_t r = std::max<int64_t>(rate, 1);
    return std::max(p * r, floorThreshold);
}

inline int64_t floorThresholdFor(int64_t effectiveClock) noexcept
{
    return (effectiveClock + Paula::kMaxEventsPerSample - 1) / Paula::kMaxEventsPerSample;
}

inline double levelOf(const PaulaVoice& v, int value) noexcept
{
    return static_cast<double>(v.volume) * value * kPaulaLevelScale;
}

} // namespace

void addBlepStep(PaulaVoice& voice, double height, double offset) noexcept
{
    addStep(stepSegments(), voice.ring, voice.ringPos, height, offset);
    voice.ringLevel += height;
}

Paula::Paula() noexcept
{
    (void)stepTable();
    (void)stepSegments();
}

int64_t Paula::effectiveClock() const noexcept
{
    return std::clamp<int64_t>(clock, 1, kMaxClock);
}

int64_t Paula::thresholdFor(int32_t period) const noexcept
{
    return clampedThreshold(period, rate, floorThresholdFor(effectiveClock()));
}

int Paula::sampleAt(uint32_t address) const noexcept
{
    if (chip == nullptr)
        return 0;
    const uint32_t a = address & chip->mask & kChipMask;
    int value = static_cast<int>(chip->high[a]) * 64;
    if (fourteenBit)
        value += static_cast<int8_t>(chip->low[a]); // read signed: never masked
    return value;
}

inline void Paula::fetchWord(PaulaVoice& v, int32_t eventIndex) noexcept
{
    if (!v.restart)
    {
        --v.remaining;
        if (v.remaining == 0)
        {
            v.address = v.start;
            v.remaining = v.length;
            if (v.length == 1)
            {
                if (v.oneWordLoops < INT32_MAX)
                    ++v.oneWordLoops;
                if (v.firstOneWordLoop == -1)
                    v.firstOneWordLoop = eventIndex;
            }
        }
    }
    v.restart = 0;
    v.current = static_cast<int16_t>(sampleAt(v.address));
    v.next = static_cast<int16_t>(sampleAt(v.address + 1));
    v.address += 2;
    v.buffered = 2;
}

void Paula::restartDma(int mask) noexcept
{
    const int64_t clk = effectiveClock();
    for (int i = 0; i < kPaulaVoices; ++i)
    {
        if ((mask & (1 << i)) == 0)
            continue;
        PaulaVoice& v = voices[i];
        v.address = v.start;
        v.remaining = v.length;
        v.buffered = 0;
        v.restart = 1;
        v.threshold = thresholdFor(v.period);
        v.counter = v.threshold - clk;
        v.dmaOn = 1;
    }
}

void Paula::renderVoice(int voice, float* out, int count) noexcept
{
    if (out == nullptr || count <= 0)
        return;
    PaulaVoice& v = voices[voice & (kPaulaVoices - 1)];
    const int64_t clk = effectiveClock();
    const double clkInv = 1.0 / static_cast<double>(clk);
    const StepSegments& segments = stepSegments();
    double* ring = v.ring;
    int pos = v.ringPos & kRingMask;
    double ringLevel = v.ringLevel;

    if (!v.dmaOn)
    {
        pos = copyOut(ring, pos, ringLevel, out, count);
        v.ringPos = pos;
        return;
    }

    const int64_t floorThreshold = floorThresholdFor(clk);
    int64_t counter = v.counter;
    int64_t threshold = v.threshold;
    if (threshold < floorThreshold) // written from outside; keep the loop bounded
        threshold = clampedThreshold(v.period, rate, floorThreshold);
    // In runs that end where the ring position wraps, so the per-sample loop has no wrap test.
    for (int i = 0; i < count;)
    {
        const int end = i + std::min(count - i, kStepRingSize - pos);
        for (; i < end; ++i, ++pos)
        {
            counter += clk;
            while (counter >= threshold)
            {
                v.lastEvent = i;
                counter -= threshold;
                if (v.buffered <= 0)
                    fetchWord(v, i);
                const double level = levelOf(v, v.current);
                if (level != v.level)
                {
                    addStep(segments, ring, pos, level - v.level, static_cast<double>(counter) * clkInv);
                    ringLevel += level - v.level;
                    v.level = level;
                }
                v.current = v.next;
                v.buffered -= 1;
                threshold = clampedThreshold(v.period, rate, floorThreshold);
            }
            out[i] = static_cast<float>(ring[pos] + ringLevel);
            ring[pos] = 0.0;
        }
        if (pos == kStepRingSize)
        {
            wrapRing(ring);
            pos = 0;
        }
    }
    v.counter = counter;
    v.threshold = threshold;
    v.ringPos = pos;
    v.ringLevel = ringLevel;
}

void Paula::settle() noexcept
{
    for (PaulaVoice& v : voices)
        if (v.level != v.ringLevel)
            addBlepStep(v, v.level - v.ringLevel, 0.0);
}

void Paula::stepVoice(int voice, double offset, bool withStep) noexcept
{
    PaulaVoice& v = voices[voice & (kPaulaVoices - 1)];
    if (v.buffered <= 0)
        fetchWord(v, v.lastEvent);
    const double level = levelOf(v, v.current);
    if (level != v.level)
    {
        if (withStep)
            addBlepStep(v, level - v.level, offset);
        v.level = level;
    }
    v.current = v.next;
    v.buffered -= 1;
    v.threshold = thresholdFor(v.period);
}

void Paula::skipVoice(int voice, int64_t events) noexcept
{
    if (events <= 0)
        return;
    PaulaVoice& v = voices[voice & (kPaulaVoices - 1)];
    int64_t n = events;

    // The second sample of the word in hand comes first.
    if (v.buffered >= 1)
    {
        v.buffered = 0;
        v.level = levelOf(v, v.current);
        v.current = v.next;
        if (n == 1)
            return;
        n -= 1;
    }

    int64_t w = n / 2 + (n & 1); // words to fetch: (n + 1) / 2 without overflow
    if (v.restart)
    {
        // The first word after a restart is fetched at start and does not count down.
        v.restart = 0;
        v.address += 2;
        w -= 1;
    }
    if (w > 0)
    {
        const int64_t r = v.remaining == 0 ? 65536 : v.remaining;
        if (w < r)
        {
            v.remaining = static_cast<uint16_t>(r - w);
            v.address += static_cast<uint32_t>(2 * w);
        }
        else
        {
            const int64_t len = v.length == 0 ? 65536 : v.length;
            const int64_t u = (w - r) % len;
            if (len == 1)
            {
                const int64_t reloads = 1 + (w - r);
                v.oneWordLoops = static_cast<int32_t>(
                    std::min<int64_t>(int64_t{v.oneWordLoops} + reloads, INT32_MAX));
                if (v.firstOneWordLoop == -1)
                    v.firstOneWordLoop = v.lastEvent;
            }
            v.remaining = static_cast<uint16_t>(len - u);
            v.address = v.start + static_cast<uint32_t>(2 * u + 2);
        }
    }

    // The last fetched word lies one word before the address.
    const int first = sampleAt(v.address - 2);
    const int second = sampleAt(v.address - 1);
    v.next = static_cast<int16_t>(second);
    v.current = static_cast<int16_t>(second);
    if (n & 1)
    {
        v.level = levelOf(v, first);
        v.buffered = 1;
    }
    else
    {
        v.level = levelOf(v, second);
        v.buffered = 0;
    }
}

} // namespace vx27
