// Cost of the synth's worst frames: four voices with the extension on, each running a frame and
// rendering its wave, as the replayer does at the fastest frame clock (200 frames a second).
// Prints microseconds per four-voice frame and the share of one core that is at 200 Hz.
#include "engine/synth/SynthTables.h"
#include "engine/synth/SynthVoice.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using namespace vx27;
using Clock = std::chrono::steady_clock;

constexpr int kVoices = 4;
constexpr double kFramesPerSecond = 200.0; // extension clock 4

struct Scenario
{
    const char* name;
    int waveform;   // plist waveform code 1..5
    int waveLength; // 0..5
    int cycles;
};

SynthIns instrumentFor(const Scenario& s)
{
    SynthIns ins;
    ins.on = 1;
    ins.waveLength = uint8_t(s.waveLength);
    ins.ext.clock = 4;
    ins.ext.reso = 63;              // strongest resonance: most filter passes
    ins.ext.lfoShape = 0;
    ins.ext.lfoRate = 7;
    ins.ext.lfoFilter = -63;        // keeps the filter far below the centre
    ins.ext.lfoWave = 63;           // fractional positions: two cycles crossfaded
    ins.ext.waveCycles = uint16_t(s.cycles);
    ins.ext.waveScan = 1;
    ins.filter[0] = 1;
    ins.filter[1] = 1;
    ins.plist[0] = {0, 0, uint8_t(s.waveform), 0, 0, 0, 0};
    ins.plist[1] = {0, 0, 0, 0, 0, 1, 0}; // filter position 1 (command 0)
    ins.plistLength = 2;
    return ins;
}

// Microseconds per four-voice frame (frame plus render for each voice).
double measure(const Scenario& s, const std::vector<int8_t>& source, int& sink)
{
    const SynthIns ins = instrumentFor(s);
    SynthVoice voices[kVoices];
    std::vector<int8_t> waves(kVoices * kSynthWaveBytes);
    for (int c = 0; c < kVoices; ++c)
        voices[c].noteOn(ins, 25 + c * 5);

    auto run = [&](int frames) {
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < kVoices; ++c)
            {
                SynthVoice& v = voices[c];
                v.noteVolume = 64;
                v.wheelValue = 0;
                v.frame(ins, false, 4);
                if (v.waveChanged())
                    v.renderWave(waves.data() + c * kSynthWaveBytes, source.data(), int32_t(source.size()));
            }
    };
    run(50); // warm up
    int frames = 100;
    double seconds = 0.0;
    for (;;)
    {
        const auto t0 = Clock::now();
        run(frames);
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (seconds > 0.3)
            break;
        frames *= 2;
    }
    for (int8_t b : waves)
        sink += b;
    return seconds * 1e6 / frames;
}

// The same averaging done exactly (every source byte of both crossfaded cycles read), for
// comparison with the bounded one the voice uses.
double measureExactAverage(const std::vector<int8_t>& source, int& sink)
{
    const int64_t length = int64_t(source.size());
    const int cycles = 2;
    auto once = [&] {
        int64_t acc = 0;
        for (int k = 0; k < cycles; ++k)
        {
            const int64_t s = length * k / cycles;
            const int64_t w = length * (k + 1) / cycles - s;
            for (int i = 0; i < 128; ++i)
            {
                const int64_t from = s + w * i / 128, to = s + w * (i + 1) / 128;
                int64_t sum = 0;
                for (int64_t j = from; j < to; ++j)
                    sum += source[size_t(j)];
                acc += sum * 256 / (to - from);
            }
        }
        return acc;
    };
    int reps = 100;
    double seconds = 0.0;
    int64_t acc = 0;
    for (;;)
    {
        const auto t0 = Clock::now();
        for (int r = 0; r < reps; ++r)
            acc += once();
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (seconds > 0.3)
            break;
        reps *= 2;
    }
    sink += int(acc & 1);
    return seconds * 1e6 / reps * kVoices;
}

} // namespace

int main()
{
    waveTables(); // built here, as the engine does while preparing

    std::vector<int8_t> source(kSynthSourceMaxBytes);
    uint32_t r = 1;
    for (auto& b : source)
    {
        r = r * 1664525u + 1013904223u;
        b = int8_t(r >> 24);
    }

    const Scenario scenarios[] = {
        {"source wave, 128 KiB in 2 cycles, reso 63", 5, 5, 2},
        {"source wave, 128 KiB in 1 cycle, reso 63", 5, 5, 1},
        {"source wave, 128 KiB in 256 cycles, reso 63", 5, 5, 256},
        {"source wave, 128 KiB in 2 cycles, 4-sample cycle", 5, 0, 2},
        {"filtered noise, reso 63", 4, 5, 1},
        {"filtered pulse, reso 63", 3, 5, 1},
        {"filtered triangle, 4-sample cycle, reso 63", 1, 0, 1},
    };

    int sink = 0;
    std::printf("synth frame cost: %d voices, extension on, frame + wave render each\n", kVoices);
    double worst = 0.0;
    const char* worstName = "";
    for (const Scenario& s : scenarios)
    {
        const double us = measure(s, source, sink);
        std::printf("  %-50s %8.2f us per frame  %6.3f%% of a core at %.0f frames/s\n", s.name, us,
                    us * kFramesPerSecond / 1e4, kFramesPerSecond);
        if (us > worst)
        {
            worst = us;
            worstName = s.name;
        }
    }
    std::printf("worst synth frame: %.2f us (%s), %.3f%% of a core at %.0f frames/s\n", worst, worstName,
                worst * kFramesPerSecond / 1e4, kFramesPerSecond);

    const double exact = measureExactAverage(source, sink);
    std::printf("for comparison, exact averaging of two 64 KiB cycles for %d voices: %.2f us per frame "
                "(%.1fx the bounded worst frame)\n",
                kVoices, exact, exact / worst);
    return sink == 0x7FFFFFFF ? 1 : 0;
}
