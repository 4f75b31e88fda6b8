#include "engine/Paula.h"

#include <algorithm>
#include <cmath>

namespace vx27 {
namespace {

constexpr int kRingMask = kStepRingSize - 1;
constexpr int64_t kMaxClock = int64_t{1} << 40;

static_assert(kStepRingSize >= 2 * kStepHalfWidth, "a step must fit in the ring");

// The step table regrouped for the inner points of a step: row p holds the entries
// p - 1 + k x kStepPhases for k = 0..31, so the four entries one ring point needs lie in four
// rows at the same column and the loop over the points reads memory in order.
struct StepRows
{
    alignas(64) double rows[kStepPhases + 4][2 * kStepHalfWidth];
};

const StepRows& stepRows() noexcept
{
    static const StepRows table = [] {
        StepRows r{};
        const StepTable& t = stepTable();
        for (int p = 0; p < kStepPhases + 4; ++p)
            for (int k = 0; k < 2 * kStepHalfWidth; ++k)
            {
                const int i = p - 1 + k * kStepPhases;
                r.rows[p][k] = (i >= 0 && i < kStepTableSize) ? t[static_cast<std::size_t>(i)] : 0.0;
            }
        return r;
    }();
    return table;
}

// Adds a step to a ring given by pointer and position; the caller keeps the ring level.
inline void addStep(double* ring, int pos, double height, double offset) noexcept
{
    if (!(offset >= 0.0)) // also catches NaN
        offset = 0.0;
    if (offset >= 1.0)
        offset = std::nextafter(1.0, 0.0);

    // The first and last points may reach the table's clamped ends; they go through blepAt.
    ring[pos & kRingMask] += (blepAt(offset - kStepHalfWidth) - 1.0) * height;
    ring[(pos + 2 * kStepHalfWidth - 1) & kRingMask] += (blepAt(offset + kStepHalfWidth - 1) - 1.0) * height;

    // The inner points all share one fraction, so they share one set of weights.
    const double p = offset * kStepPhases;
    int j = static_cast<int>(p);
    if (j > kStepPhases - 1)
        j = kStepPhases - 1;
    const double f = p - j;
    const double w0 = -f * (f - 1.0) * (f - 2.0) / 6.0 * height;
    const double w1 = (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0 * height;
    const double w2 = -f * (f + 1.0) * (f - 2.0) / 2.0 * height;
    const double w3 = f * (f + 1.0) * (f - 1.0) / 6.0 * height;
    const StepRows& rows = stepRows();
    const double* e0 = rows.rows[j];
    const double* e1 = rows.rows[j + 1];
    const double* e2 = rows.rows[j + 2];
    const double* e3 = rows.rows[j + 3];
    // Points 1..30 in at most two runs of consecutive ring entries, so the loops vectorise.
    constexpr int kInner = 2 * kStepHalfWidth - 2;
    const int first = (pos + 1) & kRingMask;
    const int run = std::min(kInner, kStepRingSize - first);
    double* out = ring + first;
    for (int k = 1; k <= run; ++k)
        out[k - 1] += w0 * e0[k] + w1 * e1[k] + w2 * e2[k] + w3 * e3[k] - height;
    for (int k = run + 1; k <= kInner; ++k)
        ring[k - run - 1] += w0 * e0[k] + w1 * e1[k] + w2 * e2[k] + w3 * e3[k] - height;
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
    addStep(voice.ring, voice.ringPos, height, offset);
    voice.ringLevel += height;
}

Paula::Paula() noexcept
{
    (void)stepTable();
    (void)stepRows();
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

void Paula::fetchWord(PaulaVoice& v, int32_t eventIndex) noexcept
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
    double* ring = v.ring;
    int pos = v.ringPos & kRingMask;
    double ringLevel = v.ringLevel;

    if (!v.dmaOn)
    {
        for (int i = 0; i < count; ++i)
        {
            out[i] = static_cast<float>(ring[pos] + ringLevel);
            ring[pos] = 0.0;
            pos = (pos + 1) & kRingMask;
        }
        v.ringPos = pos;
        return;
    }

    const int64_t floorThreshold = floorThresholdFor(clk);
    int64_t counter = v.counter;
    int64_t threshold = v.threshold;
    if (threshold < floorThreshold) // written from outside; keep the loop bounded
        threshold = clampedThreshold(v.period, rate, floorThreshold);
    for (int i = 0; i < count; ++i)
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
                addStep(ring, pos, level - v.level, static_cast<double>(counter) * clkInv);
                ringLevel += level - v.level;
                v.level = level;
            }
            v.current = v.next;
            v.buffered -= 1;
            threshold = clampedThreshold(v.period, rate, floorThreshold);
        }
        out[i] = static_cast<float>(ring[pos] + ringLevel);
        ring[pos] = 0.0;
        pos = (pos + 1) & kRingMask;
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
