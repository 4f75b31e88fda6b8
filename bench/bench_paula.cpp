// Speed of the Paula voices and the Amiga output filters: four voices playing looped samples for
// 60 s of audio at 48 kHz, mixed onto one stereo bus with Amiga panning and filtered by each
// model, voicing and LED setting; and the same with all four buses filtered as the engine does.
// Prints the real-time factor (seconds of audio per second of CPU) and the cost per frame.
//
// Usage: bench_paula [module.mod]   (default ../shared/fixtures/mod/CV_BOSS.MOD; synthetic
// samples when it can't be read)

#include "engine/paula/AmigaFilter.h"
#include "engine/paula/ChipMemory.h"
#include "formats/ModImage.h"
#include "engine/paula/Paula.h"
#include "song/Song.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 60;
constexpr int kBlock = 512;

struct Voicing
{
    const char* name;
    int model, voicing;
    bool led;
};

struct LoopedSample
{
    uint32_t start;
    uint16_t words;
};

double cpuSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Loads the module's sample planes into chip memory and answers its four longest samples;
// synthetic saw and square loops when the file is missing or unreadable.
std::vector<LoopedSample> loadSamples(vx27::ChipMemory& chip, const std::string& path, std::string& source)
{
    std::vector<LoopedSample> out;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto song = std::make_unique<vx27::Song>();
    if (!bytes.empty() && vx27::readMod31(bytes.data(), bytes.size(), *song).empty())
    {
        std::copy(song->highPlane.begin(), song->highPlane.end(), chip.high.begin());
        std::vector<int> slots;
        for (int s = 0; s < vx27::kSlotCount; ++s)
            if (song->headers[static_cast<size_t>(s)].length >= 4)
                slots.push_back(s);
        std::sort(slots.begin(), slots.end(), [&](int a, int b) {
            return song->headers[static_cast<size_t>(a)].length > song->headers[static_cast<size_t>(b)].length;
        });
        for (size_t i = 0; i < slots.size() && out.size() < 4; ++i)
            out.push_back({static_cast<uint32_t>(slots[i]) * 0x20000u,
                           static_cast<uint16_t>(song->headers[static_cast<size_t>(slots[i])].length / 2)});
        source = path;
    }
    while (out.size() < 4)
    {
        const uint32_t at = 0x300000 + static_cast<uint32_t>(out.size()) * 0x1000;
        for (int i = 0; i < 256; ++i)
            chip.high[at + i] = static_cast<int8_t>(out.size() & 1 ? (i < 128 ? 100 : -100) : i - 128);
        out.push_back({at, 128});
        source = "synthetic loops";
    }
    return out;
}

void startVoices(vx27::Paula& paula, const std::vector<LoopedSample>& samples)
{
    const int periods[4] = {214, 285, 339, 428};
    for (int v = 0; v < 4; ++v)
    {
        vx27::PaulaVoice& voice = paula.voices[v];
        voice.start = samples[static_cast<size_t>(v)].start;
        voice.length = samples[static_cast<size_t>(v)].words;
        voice.period = periods[v];
        voice.volume = 64;
    }
    paula.restartDma(15);
}

// Renders the voices and filters `buses` buses; answers CPU seconds. A small vibrato keeps
// the period changing between blocks, as the replayer's effects do.
double run(vx27::Paula& paula, vx27::AmigaFilter* filters, int buses, float& sink)
{
    std::vector<float> voiceBuf[4];
    for (auto& b : voiceBuf)
        b.assign(kBlock, 0.0f);
    std::vector<float> left(kBlock * 4), right(kBlock * 4);
    const int total = kRate * kSeconds;
    const double t0 = cpuSeconds();
    int block = 0;
    for (int done = 0; done < total; done += kBlock, ++block)
    {
        const int n = std::min(kBlock, total - done);
        for (int v = 0; v < 4; ++v)
        {
            paula.voices[v].period += (block & 8) ? 1 : -1;
            paula.renderVoice(v, voiceBuf[v].data(), n);
        }
        for (int b = 0; b < buses; ++b)
        {
            float* l = left.data() + b * kBlock;
            float* r = right.data() + b * kBlock;
            for (int i = 0; i < n; ++i)
            {
                l[i] = 0.5f * (voiceBuf[0][i] + voiceBuf[3][i]);
                r[i] = 0.5f * (voiceBuf[1][i] + voiceBuf[2][i]);
            }
            filters[b].process(l, r, n);
            sink += l[n - 1] + r[n - 1];
        }
    }
    return cpuSeconds() - t0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "../shared/fixtures/mod/CV_BOSS.MOD";
    auto chip = std::make_unique<vx27::ChipMemory>();
    std::string source;
    const auto samples = loadSamples(*chip, path, source);

    const Voicing voicings[] = {
        {"A500 schematic, LED off", vx27::kModelA500, vx27::kVoicingSchematic, false},
        {"A500 schematic, LED on ", vx27::kModelA500, vx27::kVoicingSchematic, true},
        {"A500 measured,  LED off", vx27::kModelA500, vx27::kVoicingMeasured, false},
        {"A1200 schematic, LED off", vx27::kModelA1200, vx27::kVoicingSchematic, false},
        {"A1200 measured, LED on ", vx27::kModelA1200, vx27::kVoicingMeasured, true},
        {"RAW, LED off           ", vx27::kModelRaw, vx27::kVoicingSchematic, false},
        {"RAW, LED on            ", vx27::kModelRaw, vx27::kVoicingSchematic, true},
    };

    std::printf("Paula + Amiga filter: 4 voices, %d s at %d Hz, blocks of %d (%s)\n", kSeconds, kRate, kBlock,
                source.c_str());
    std::printf("%-26s %6s %12s %14s\n", "model", "buses", "real-time x", "ns per frame");
    float sink = 0.0f;
    const double frames = static_cast<double>(kRate) * kSeconds;
    for (int buses : {0, 1, 4})
        for (const Voicing& v : voicings)
        {
            if (buses == 0 && &v != &voicings[0])
                continue;
            auto paula = std::make_unique<vx27::Paula>();
            paula->chip = chip.get();
            paula->rate = kRate;
            startVoices(*paula, samples);
            vx27::AmigaFilter filters[4];
            for (auto& f : filters)
            {
                f.configure(kRate, v.model, v.voicing);
                f.setLed(v.led);
            }
            const double cpu = std::max(run(*paula, filters, buses, sink), 1e-9);
            std::printf("%-26s %6d %12.1f %14.1f\n", buses == 0 ? "voices only" : v.name, buses, kSeconds / cpu,
                        cpu / frames * 1e9);
        }
    std::printf("(checksum %g)\n", static_cast<double>(sink));
    return 0;
}
