// Paula voices: the step table, the band-limited output, the DMA rules, skipping and the guards
// against register values that would stall the audio thread.

#include "engine/paula/Paula.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using vx27::ChipMemory;
using vx27::Paula;
using vx27::PaulaVoice;

constexpr double kPi = 3.14159265358979323846;
constexpr double kPalClock = 3546895.0; // published PAL Paula clock

// Chip memory is 8 MiB; tests share one and rewrite the bytes they use.
ChipMemory& sharedChip()
{
    static ChipMemory* chip = new ChipMemory();
    return *chip;
}

void fillHigh(ChipMemory& chip, uint32_t at, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        chip.high[at++ & chip.mask] = static_cast<int8_t>(b);
}

std::unique_ptr<Paula> makePaula(int rate = 48000)
{
    auto p = std::make_unique<Paula>();
    p->chip = &sharedChip();
    p->rate = rate;
    return p;
}

// Renders `total` samples of one voice in blocks of random sizes 1..maxBlock.
std::vector<float> renderInBlocks(Paula& p, int voice, int total, uint32_t seed, int maxBlock)
{
    std::vector<float> out(static_cast<size_t>(total));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(1, maxBlock);
    for (int done = 0; done < total;)
    {
        const int n = std::min(size(rng), total - done);
        p.renderVoice(voice, out.data() + done, n);
        done += n;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Step table

TEST(PaulaStepTable, PublishedEntriesAndEnds)
{
    const auto& t = vx27::stepTable();
    EXPECT_NEAR(t[0], 1.05e-7, 0.01e-7);
    EXPECT_NEAR(t[1024], 0.50703, 0.00001);
    EXPECT_EQ(t[2048], 1.0);
    // The interpolation reaches the table's ends and passes through its entries.
    EXPECT_NEAR(vx27::blepAt(-100.0), t[1], 1e-15);
    EXPECT_NEAR(vx27::blepAt(100.0), 1.0, 1e-6);
    EXPECT_NEAR(vx27::blepAt(0.0), t[1024], 1e-15);
    EXPECT_NEAR(vx27::blepAt(1.0), t[1088], 1e-15);
    EXPECT_TRUE(std::isfinite(vx27::blepAt(std::nan(""))));
}

// ---------------------------------------------------------------------------------------------
// Step response and band limiting

TEST(PaulaRender, StepResponseOfConstantMatchesReferenceAtEveryRateAndBlockSize)
{
    const double expected[5] = {-0.013600, 0.033589, -0.080566, 0.503070, 1.074250};
    ChipMemory& chip = sharedChip();
    const uint32_t start = 0x10000;
    for (int i = 0; i < 64; ++i)
        chip.high[start + i] = 127;
    for (int rate : {22050, 44100, 48000, 96000})
        for (int maxBlock : {1, 7, 64, 4096})
        {
            auto p = makePaula(rate);
            PaulaVoice& v = p->voices[2];
            v.start = start;
            v.length = 32;
            v.period = 428;
            v.volume = 64;
            p->restartDma(4);
            const auto out = renderInBlocks(*p, 2, 200, 7u + maxBlock, maxBlock);
            SCOPED_TRACE(testing::Message() << "rate " << rate << " block " << maxBlock);
            for (int i = 0; i <= 11; ++i)
                EXPECT_LT(std::fabs(out[i]), 0.005) << i;
            for (int i = 0; i < 5; ++i)
                EXPECT_NEAR(out[13 + i], expected[i], 1e-6) << 13 + i;
            for (int i = 32; i < 200; ++i)
                EXPECT_EQ(out[i], 0.9921875f) << i;
        }
}

// Level of a window-weighted single-frequency DFT, in dB relative to full scale sine.
double levelDb(const std::vector<float>& x, int begin, int n, double freq, double rate)
{
    std::complex<double> sum = 0.0;
    double wsum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double a = 2.0 * kPi * i / (n - 1);
        const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        wsum += w;
        sum += w * static_cast<double>(x[static_cast<size_t>(begin + i)])
               * std::polar(1.0, -2.0 * kPi * freq * i / rate);
    }
    return 20.0 * std::log10(std::abs(sum) * 2.0 / wsum + 1e-300);
}

// A 4-byte square at period 124: its harmonics above the output's Nyquist frequency fold back
// as aliases; the band-limited steps must hold those far below the fundamental.
TEST(PaulaRender, SquareWaveAliasesStayFarBelowFundamental)
{
    struct Case
    {
        int rate;
        std::vector<double> aliases;
    };
    const double f0 = kPalClock / (124.0 * 4.0);
    auto fold = [](double f, double rate) {
        f = std::fmod(f, rate);
        return f > rate / 2 ? rate - f : f;
    };
    const Case cases[] = {
        {48000, {12245.0, 2057.0}}, // published alias frequencies of the 5th and 7th harmonics
        {44100, {fold(5 * f0, 44100), fold(7 * f0, 44100)}},
        {96000, {fold(13 * f0, 96000), fold(15 * f0, 96000)}},
    };
    ChipMemory& chip = sharedChip();
    const uint32_t start = 0x20000;
    fillHigh(chip, start, {127, 127, -128, -128});
    for (const Case& c : cases)
    {
        auto p = makePaula(c.rate);
        PaulaVoice& v = p->voices[0];
        v.start = start;
        v.length = 2;
        v.period = 124;
        v.volume = 64;
        p->restartDma(1);
        const int n = c.rate; // one second after settling
        const auto out = renderInBlocks(*p, 0, n + 1000, 11u, 512);
        const double fundamental = levelDb(out, 1000, n, f0, c.rate);
        for (double alias : c.aliases)
        {
            const double rel = levelDb(out, 1000, n, alias, c.rate) - fundamental;
            EXPECT_LT(rel, -80.0) << "rate " << c.rate << " alias " << alias;
            RecordProperty("alias_" + std::to_string(c.rate) + "_" + std::to_string(static_cast<int>(alias)), std::to_string(rel));
        }

        // The measurement itself sees aliasing: a naive hold-and-step render shows it clearly.
        std::vector<float> naive(static_cast<size_t>(n + 1000));
        const double samplesPerByte = 124.0 * c.rate / kPalClock;
        for (size_t i = 0; i < naive.size(); ++i)
            naive[i] = (static_cast<int64_t>(i / samplesPerByte) & 2) ? -1.0f : 0.99f;
        const double naiveRel = levelDb(naive, 1000, n, c.aliases[0], c.rate) - levelDb(naive, 1000, n, f0, c.rate);
        EXPECT_GT(naiveRel, -40.0) << "rate " << c.rate;
        RecordProperty("naive_" + std::to_string(c.rate), std::to_string(naiveRel));
    }
}

// The render of a looped sample equals the sum of ideal band-limited steps placed at the exact
// event times t_m = m x period x rate / clock (16 samples late), for every rate, period and
// block size. Periods below 74 put two events into some output samples at 48 kHz.
TEST(PaulaRender, MatchesIdealStepsAtExactEventTimes)
{
    ChipMemory& chip = sharedChip();
    const uint32_t start = 0x30000;
    const int words = 7;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::vector<int> bytes(2 * words);
    for (int& b : bytes)
    {
        b = byte(rng);
        chip.high[start + (&b - bytes.data())] = static_cast<int8_t>(b);
    }
    const int total = 1500;
    for (int rate : {22050, 44100, 48000, 96000})
        for (int period : {57, 113, 124, 428, 1017})
        {
            auto p = makePaula(rate);
            PaulaVoice& v = p->voices[1];
            v.start = start;
            v.length = words;
            v.period = period;
            v.volume = 37;
            p->restartDma(2);
            const auto out = renderInBlocks(*p, 1, total, 3u + period, 97);

            // Ideal: each event m at t_m = m * period * rate / clock contributes its height
            // h_m x blepAt(n - t_m - 16) to the output samples n = ceil(t_m) ... ceil(t_m) + 31,
            // and h_m fully after that.
            std::vector<double> ideal(total, 0.0);
            double prev = 0.0;
            for (int64_t m = 0;; ++m)
            {
                const int64_t num = m * period * int64_t{rate}; // t_m x clock
                const int64_t clock = static_cast<int64_t>(kPalClock);
                const int64_t j = (num + clock - 1) / clock;
                if (j >= total)
                    break;
                const double t = static_cast<double>(num) / kPalClock;
                const double level = 37.0 * bytes[static_cast<size_t>(m % (2 * words))] * 64.0 / 524288.0;
                const double h = level - prev;
                prev = level;
                for (int64_t k = j; k < total; ++k)
                    ideal[static_cast<size_t>(k)] += (k - j < 32) ? h * vx27::blepAt(k - t - 16.0) : h;
            }
            double worst = 0.0;
            for (int i = 0; i < total; ++i)
                worst = std::max(worst, std::fabs(out[i] - ideal[i]));
            EXPECT_LT(worst, 2e-6) << "rate " << rate << " period " << period;
        }
}

// ---------------------------------------------------------------------------------------------
// DMA rules

// Samples are made distinct so that a voice's level tells which byte it plays.
double levelOfByte(int volume, int b) { return volume * b * 64 / 524288.0; }

TEST(PaulaDma, NoLoopSampleEndsInRepeatedOneWordReloads)
{
    ChipMemory& chip = sharedChip();
    const uint32_t s = 0x40000;
    fillHigh(chip, s, {0, 0, 30, 40, 50, 60});

    // Sample order, one event at a time.
    {
        auto p = makePaula();
        PaulaVoice& v = p->voices[3];
        v.start = s;
        v.length = 2;
        v.volume = 64;
        p->restartDma(8);
        v.start = s;
        v.length = 1;
        const int want[] = {0, 0, 30, 40, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 10; ++i)
        {
            p->stepVoice(3, 0.0, false);
            EXPECT_DOUBLE_EQ(v.level, levelOfByte(64, want[i])) << i;
        }
        EXPECT_EQ(v.oneWordLoops, 3);
    }

    // The output index of the first reload: one event every second output sample.
    auto p = makePaula();
    p->clock = 480000;
    PaulaVoice& v = p->voices[0];
    v.start = s + 2;
    v.length = 2;
    v.period = 20; // 20 x 48,000 = 2 x clock
    v.volume = 64;
    p->restartDma(1);
    v.start = s;
    v.length = 1;
    float out[32];
    p->renderVoice(0, out, 32);
    // Events at 0, 2 (word 1), 4, 6 (word 2), 8 (reload: word s), 12, 16, ...
    EXPECT_EQ(v.firstOneWordLoop, 8);
    EXPECT_EQ(v.oneWordLoops, 6); // reloads at 8, 12, 16, 20, 24, 28
    EXPECT_EQ(v.lastEvent, 30);
    EXPECT_DOUBLE_EQ(v.level, 0.0);
}

TEST(PaulaDma, LengthZeroPlays65536WordsBeforeReloading)
{
    ChipMemory& chip = sharedChip();
    const uint32_t s = 0x100000;
    const uint32_t loop = 0x300000;
    for (uint32_t i = 0; i < 131072; ++i)
        chip.high[s + i] = static_cast<int8_t>(1 + (i % 100));
    chip.high[s + 131072] = -77; // one past the end: never played
    chip.high[loop] = -99;
    auto p = makePaula();
    PaulaVoice& v = p->voices[0];
    v.start = s;
    v.length = 0;
    v.volume = 64;
    p->restartDma(1);
    v.start = loop;
    for (uint32_t i = 0; i < 131072; ++i)
    {
        p->stepVoice(0, 0.0, false);
        ASSERT_DOUBLE_EQ(v.level, levelOfByte(64, 1 + static_cast<int>(i % 100))) << i;
    }
    p->stepVoice(0, 0.0, false);
    EXPECT_DOUBLE_EQ(v.level, levelOfByte(64, -99));
    EXPECT_EQ(v.oneWordLoops, 0);
}

TEST(PaulaDma, VolumeAndPeriodTakeEffectAtTheNextEvent)
{
    ChipMemory& chip = sharedChip();
    const uint32_t s = 0x50000;
    fillHigh(chip, s, {100, 100});
    auto p = makePaula();
    p->clock = 480000;
    PaulaVoice& v = p->voices[0];
    v.start = s;
    v.length = 1;
    v.period = 20; // an event every 2 output samples
    v.volume = 0;
    p->restartDma(1);
    std::vector<float> out(200);
    p->renderVoice(0, out.data(), 101);
    for (int i = 0; i < 101; ++i)
        EXPECT_EQ(out[i], 0.0f) << "volume 0 adds no step";
    EXPECT_EQ(v.ringLevel, 0.0);

    // New volume and period: the step enters at the next event (output 102), centred 16 later.
    v.volume = 64;
    v.period = 40;
    p->renderVoice(0, out.data() + 101, 99);
    for (int i = 101; i < 102; ++i)
        EXPECT_EQ(out[i], 0.0f);
    const double target = levelOfByte(64, 100);
    EXPECT_NEAR(out[102 + 16], vx27::blepAt(0.0) * target, 1e-6);
    EXPECT_NEAR(out[102 + 40], target, 1e-6);
    EXPECT_EQ(v.threshold, 40 * 48000);
    // The new period: next event 4 samples after 102 and so on.
    EXPECT_EQ(v.lastEvent, 97); // last event at output 198 = 101 + 97
}

TEST(PaulaDma, FourteenBitSamplesReadTheLowPlaneSigned)
{
    ChipMemory& chip = sharedChip();
    const uint32_t a = 0x60000;
    chip.high[a] = -1;
    chip.low[a] = 63;
    chip.high[a + 1] = 0;
    chip.low[a + 1] = 0xC0; // -64 read signed
    chip.high[a + 2] = 127;
    chip.low[a + 2] = 63;
    Paula p;
    EXPECT_EQ(p.sampleAt(a), 0) << "no chip memory reads as silence";
    p.chip = &chip;
    EXPECT_EQ(p.sampleAt(a), -64);
    EXPECT_EQ(p.sampleAt(a + 1), 0);
    p.fourteenBit = 1;
    EXPECT_EQ(p.sampleAt(a), -1);
    EXPECT_EQ(p.sampleAt(a + 1), -64);
    EXPECT_EQ(p.sampleAt(a + 2), 127 * 64 + 63);
    EXPECT_EQ(p.sampleAt(a + 0x400000), -1) << "addresses wrap through the mask";
    chip.low[a] = chip.low[a + 1] = chip.low[a + 2] = 0;
}

TEST(PaulaDma, StoppedVoiceHoldsLevelAndSettleStepsOnlyWhereNeeded)
{
    ChipMemory& chip = sharedChip();
    const uint32_t s = 0x70000;
    fillHigh(chip, s, {64, 64});
    auto p = makePaula();
    for (int i = 0; i < 4; ++i)
    {
        p->voices[i].start = s;
        p->voices[i].volume = 64;
    }
    p->restartDma(15);
    std::vector<float> out(100);
    for (int i = 0; i < 4; ++i)
        p->renderVoice(i, out.data(), 50);
    p->voices[1].dmaOn = 0;
    p->renderVoice(1, out.data(), 100);
    for (float x : out)
        EXPECT_EQ(x, 0.5f);

    // A seek leaves voice 2 at a new level without a step; settle adds one only there.
    p->voices[2].level = 0.25;
    const double before[4] = {p->voices[0].ringLevel, p->voices[1].ringLevel, 0.0, p->voices[3].ringLevel};
    p->settle();
    EXPECT_EQ(p->voices[0].ringLevel, before[0]);
    EXPECT_EQ(p->voices[1].ringLevel, before[1]);
    EXPECT_EQ(p->voices[3].ringLevel, before[3]);
    EXPECT_EQ(p->voices[2].ringLevel, 0.25);
    p->voices[2].dmaOn = 0;
    p->renderVoice(2, out.data(), 40);
    EXPECT_NEAR(out[16], 0.5 + (0.25 - 0.5) * vx27::blepAt(0.0), 1e-6);
    EXPECT_EQ(out[39], 0.25f);
}

// ---------------------------------------------------------------------------------------------
// Skipping equals stepping

struct VoiceView
{
    uint32_t address;
    uint16_t remaining;
    int16_t current, next;
    int32_t buffered;
    uint8_t restart;
    double level;
    int32_t oneWordLoops, firstOneWordLoop;
    bool operator==(const VoiceView&) const = default;
};

VoiceView view(const PaulaVoice& v)
{
    return {v.address & vx27::kChipMask, v.remaining, v.current, v.next, v.buffered, v.restart,
            v.level, v.oneWordLoops, v.firstOneWordLoop};
}

std::ostream& operator<<(std::ostream& os, const VoiceView& v)
{
    return os << "addr " << v.address << " rem " << v.remaining << " cur " << v.current << " next " << v.next
              << " buf " << v.buffered << " restart " << int(v.restart) << " level " << v.level << " loops "
              << v.oneWordLoops << " first " << v.firstOneWordLoop;
}

TEST(PaulaSkip, SkipFiveOnFourWordSample)
{
    ChipMemory& chip = sharedChip();
    const uint32_t s = 0x80000;
    fillHigh(chip, s, {1, 2, 3, 4, 5, 6, 7, 8});
    auto p = makePaula();
    PaulaVoice& v = p->voices[0];
    v.start = s;
    v.length = 4;
    v.volume = 64;
    p->restartDma(1);
    p->skipVoice(0, 5);
    EXPECT_EQ(v.buffered, 1);
    EXPECT_EQ(v.current, 6 * 64);
    EXPECT_DOUBLE_EQ(v.level, levelOfByte(64, 5));
}

TEST(PaulaSkip, SkipEqualsRepeatedSteps)
{
    ChipMemory& chip = sharedChip();
    const uint32_t s = 0x200000;
    const uint32_t loopStart = 0x220000;
    std::mt19937 rng(99);
    for (uint32_t i = 0; i < 0x40000; ++i)
    {
        chip.high[s + i] = static_cast<int8_t>(rng());
        chip.low[s + i] = static_cast<uint8_t>(rng());
    }
    std::vector<int64_t> skips = {1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 1000, 65535, 65536, 65537, 131070, 131071};
    std::uniform_int_distribution<int64_t> any(1, 131071);
    for (int i = 0; i < 8; ++i)
        skips.push_back(any(rng));
    std::sort(skips.begin(), skips.end());

    for (int length : {1, 2, 3, 0})
        for (bool loop : {false, true})
            for (int period : {113, 428})
                for (int preSteps : {0, 1, 2, 3})
                    for (int bits : {0, 1})
                    {
                        SCOPED_TRACE(testing::Message() << "length " << length << " loop " << loop << " period "
                                                        << period << " pre " << preSteps << " 14-bit " << bits);
                        auto p = makePaula();
                        p->fourteenBit = static_cast<uint8_t>(bits);
                        PaulaVoice& v = p->voices[1];
                        v.start = s;
                        v.length = static_cast<uint16_t>(length);
                        v.period = period;
                        v.volume = 45;
                        p->restartDma(2);
                        // After the start the replayer writes the loop registers: a loop
                        // elsewhere, or a one-word no-loop at the start.
                        v.start = loop ? loopStart : s;
                        v.length = loop ? static_cast<uint16_t>(length == 1 ? 3 : length) : uint16_t{1};
                        for (int i = 0; i < preSteps; ++i)
                            p->stepVoice(1, 0.0, false);

                        const Paula base = *p;
                        int64_t stepped = 0;
                        for (int64_t n : skips)
                        {
                            while (stepped < n)
                            {
                                p->stepVoice(1, 0.0, false);
                                ++stepped;
                            }
                            Paula skipped = base;
                            skipped.skipVoice(1, n);
                            ASSERT_EQ(view(skipped.voices[1]), view(p->voices[1])) << "skip " << n;
                        }
                    }
}

// The seek's way of advancing a voice (one event, then a skip of the rest) lands on the same
// voice state as rendering.
TEST(PaulaSkip, CounterDrivenSeekMatchesRendering)
{
    ChipMemory& chip = sharedChip();
    const uint32_t s = 0x90000;
    for (int i = 0; i < 40; ++i)
        chip.high[s + i] = static_cast<int8_t>(i * 5 - 90);
    for (int rate : {44100, 48000, 96000})
        for (int period : {113, 300, 856})
            for (int samples : {1, 17, 1000, 20000})
            {
                auto a = makePaula(rate);
                a->voices[0].start = s;
                a->voices[0].length = 20;
                a->voices[0].period = period;
                a->voices[0].volume = 50;
                a->restartDma(1);
                auto b = std::make_unique<Paula>(*a);
                std::vector<float> out(static_cast<size_t>(samples));
                a->renderVoice(0, out.data(), samples);

                PaulaVoice& v = b->voices[0];
                v.counter += static_cast<int64_t>(samples) * b->clock;
                if (v.counter >= v.threshold)
                {
                    v.counter -= v.threshold;
                    b->stepVoice(0, 0.0, false);
                    b->skipVoice(0, v.counter / v.threshold);
                    v.counter %= v.threshold;
                }
                SCOPED_TRACE(testing::Message() << rate << " " << period << " " << samples);
                EXPECT_EQ(view(v), view(a->voices[0]));
                EXPECT_EQ(v.counter, a->voices[0].counter);
            }
}

// ---------------------------------------------------------------------------------------------
// Register values that must not stall the audio thread

TEST(PaulaGuards, NoRegisterOrRateValueStallsTheVoice)
{
    ChipMemory& chip = sharedChip();
    fillHigh(chip, 0xA0000, {100, -100, 50, -50});
    struct Case
    {
        int32_t period;
        int32_t rate;
        int64_t clock;
    };
    const Case cases[] = {
        {0, 48000, 3546895},          {-1, 48000, 3546895},        {INT32_MIN, 48000, 3546895},
        {1, 48000, 3546895},          {1, 0, 3546895},             {428, -48000, 3546895},
        {1, 1, 3546895},              {428, 48000, 0},             {428, 48000, -3546895},
        {1, 8000, INT64_MAX},         {INT32_MAX, INT32_MAX, 3546895}, {113, 48000, INT64_MIN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "period " << c.period << " rate " << c.rate << " clock " << c.clock);
        Paula p;
        p.chip = &chip;
        p.rate = c.rate;
        p.clock = c.clock;
        PaulaVoice& v = p.voices[0];
        v.start = 0xA0000;
        v.length = 2;
        v.period = c.period;
        v.volume = 64;
        p.restartDma(1);
        EXPECT_GE(v.threshold, 1);
        // At most kMaxEventsPerSample events fall into one output sample.
        EXPECT_GE(v.threshold, p.effectiveClock() / Paula::kMaxEventsPerSample);
        std::vector<float> out(4096);
        p.renderVoice(0, out.data(), 4096);
        for (float x : out)
            ASSERT_TRUE(std::isfinite(x));
        p.stepVoice(0, std::nan(""), true);
        p.skipVoice(0, INT64_MAX);
        p.renderVoice(0, out.data(), 4096);
        for (float x : out)
            ASSERT_TRUE(std::isfinite(x));
    }
    // The rule leaves every audible period alone.
    Paula p;
    for (int period : {1, 113, 428, 65536})
        EXPECT_EQ(p.thresholdFor(period), int64_t{period} * 48000);
}

} // namespace
