// Cost of the synth op's work on the message thread: one instrument render for each built-in
// preset and for a worst case (clock 4, resonance 63, waveLength 0, a one-cycle source of
// 131,070 bytes, filter held far from the centre), and LOAD WAV's cutting of 67,108,864 frames.
// Prints milliseconds per render and the render's bytes per second of CPU time.
#include "edit/SynthPresets.h"
#include "edit/SynthWave.h"
#include "engine/synth/SynthTables.h"
#include "song/Song.h"
#include "song/SynthIns.h"
#include "tools/support/SongTools.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace vx27;
using vx27tools::threadCpuSeconds;

struct Timing
{
    double seconds = 0.0; // CPU seconds per run
    std::size_t bytes = 0;
};

template <typename Run>
Timing timeIt(Run run)
{
    run(); // warm up
    int reps = 1;
    for (;;)
    {
        const double t0 = threadCpuSeconds();
        std::size_t bytes = 0;
        for (int r = 0; r < reps; ++r)
            bytes = run();
        const double elapsed = threadCpuSeconds() - t0;
        if (elapsed > 0.1 || reps >= 1 << 14)
            return {elapsed / reps, bytes};
        reps *= 2;
    }
}

Timing timeRender(const SynthIns& ins, const std::vector<int8_t>& source)
{
    return timeIt([&] {
        std::vector<int8_t> out;
        int32_t loopStart = 0, loopLength = 0;
        ins.render(out, loopStart, loopLength, source.empty() ? nullptr : source.data(),
                   int32_t(source.size()));
        return out.size();
    });
}

void print(const char* name, const Timing& t)
{
    std::printf("  %-16s %8.3f ms  %7zu bytes  %8.2f MB/s\n", name, t.seconds * 1e3, t.bytes,
                t.seconds > 0 ? double(t.bytes) / t.seconds / 1e6 : 0.0);
}

} // namespace

int main()
{
    waveTables(); // built once, outside the timings

    std::printf("synth render, per instrument (CPU time):\n");
    double total = 0.0;
    for (int i = 0; i < kSynthPresetCount; ++i)
    {
        SynthIns ins;
        std::string error;
        if (!loadSynthPreset(i, ins, error))
        {
            std::printf("preset %d: %s\n", i, error.c_str());
            return 1;
        }
        const Timing t = timeRender(ins, {});
        total += t.seconds;
        char name[32];
        std::snprintf(name, sizeof name, "%2d %.12s", i, std::string(builtinSynthPresets[i].name).c_str());
        print(name, t);
    }
    std::printf("  all 40 presets   %8.3f ms\n", total * 1e3);

    // Worst case: every frame renders the source wave through the strongest resonance, with the
    // filter swept to position 1 and scanning across one cycle of the longest source.
    SynthIns worst;
    worst.on = 1;
    worst.waveLength = 0;
    const uint8_t env[7] = {255, 64, 255, 64, 255, 255, 64}; // outlasts the byte limit
    std::copy(std::begin(env), std::end(env), worst.env);
    worst.plistLength = 2;
    worst.plist[0].waveform = 5;
    worst.plist[0].note = 1;
    worst.plist[1].fx1 = 0;
    worst.plist[1].param1 = 1; // filter position 1
    worst.ext.clock = 4;
    worst.ext.reso = 63;
    worst.ext.lfoShape = 0;
    worst.ext.lfoRate = 9;
    worst.ext.lfoFilter = -63;
    worst.ext.waveSource = 2;
    worst.ext.waveCycles = 1;
    std::vector<int8_t> source(static_cast<std::size_t>(kMaxSampleBytes));
    uint32_t r = 7;
    for (auto& b : source)
    {
        r = r * 1664525u + 1013904223u;
        b = int8_t(r >> 24);
    }
    print("worst case", timeRender(worst, source));

    // LOAD WAV's cutting and normalising of the longest file the test covers.
    const int64_t frames = 67108864;
    std::vector<float> audio(static_cast<std::size_t>(frames));
    for (int64_t i = 0; i < frames; ++i)
        audio[std::size_t(i)] = float((i * 2654435761u) & 0xFFFF) / 65536.0f - 0.5f;
    const Timing wave = timeIt([&] { return buildSynthWave(audio.data(), frames).size(); });
    // Only the 255 windows of 2,048 frames are read, whatever the file's length.
    std::printf("LOAD WAV, %lld frames: %.3f ms, %zu wave bytes (%.1f M window frames/s)\n",
                static_cast<long long>(frames), wave.seconds * 1e3, wave.bytes,
                wave.seconds > 0 ? 255.0 * 2048.0 / wave.seconds / 1e6 : 0.0);
    return 0;
}
