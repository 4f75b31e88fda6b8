// Renders every four-channel MOD in the fixtures for its full length at 48 kHz through the
// engine on one thread (FREE sync, 512-sample blocks, all four buses) and prints the real-time
// factor (audio seconds per CPU second) per filter model. Each file and model is rendered RUNS
// times from the start and the least thread CPU time counts, which keeps the figure steady on a
// machine busy with other work.
//
//   bench_engine [FIXTURE_MOD_DIR [RUNS]]   (default ../shared/fixtures/mod, then ../../shared/...;
//                                            RUNS 3)

#include "tools/support/SongTools.h"
#include "engine/Engine.h"
#include "formats/ModImage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    constexpr int kRate = 48000;
    constexpr int kBlock = 512;
    const std::filesystem::path dir = vx27tools::findModFixtures(argc, argv);
    int runs = 3;
    if (argc > 2)
    {
        const std::string text = argv[2];
        int parsed = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (r.ec == std::errc() && parsed >= 1 && parsed <= 1000)
            runs = parsed;
    }
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (entry.is_regular_file() && ext == ".mod")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty())
    {
        std::fprintf(stderr, "bench_engine: no MOD files in %s\n", dir.string().c_str());
        return 1;
    }

    const char* modelNames[3] = {"A500", "A1200", "RAW"};
    std::array<double, 3> totalAudio{}, totalCpu{};
    std::array<std::vector<float>, 8> planes;
    for (auto& p : planes)
        p.assign(kBlock, 0.0f);
    vx27::EngineBuses buses;
    for (int j = 0; j < 4; ++j)
    {
        buses.left[static_cast<std::size_t>(j)] = planes[static_cast<std::size_t>(2 * j)].data();
        buses.right[static_cast<std::size_t>(j)] = planes[static_cast<std::size_t>(2 * j + 1)].data();
    }

    std::printf("best of %d runs per file and model\n", runs);
    std::printf("%-28s %10s %12s %12s %12s\n", "file", "seconds", "A500 x", "A1200 x", "RAW x");
    for (const auto& path : files)
    {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        vx27::EnginePtr engine = vx27::createEngine();
        if (!vx27::readMod31(bytes.data(), bytes.size(), engine->song).empty())
            continue; // not a four-channel MOD
        const int64_t samples = vx27tools::songLengthSamples(engine->song, kRate, vx27::kPaulaClockPal);
        const double audioSeconds = static_cast<double>(samples) / kRate;
        std::array<double, 3> factor{};
        float sink = 0.0f;
        std::array<double, 3> bestCpu{};
        for (int model = 0; model < 3; ++model)
        {
            double best = 1e300;
            for (int run = 0; run < runs; ++run)
            {
                engine->settings = vx27::EngineSettings{};
                engine->settings.syncMode = vx27::kSyncFree;
                engine->settings.model = model;
                engine->chipDirty = 1;
                engine->prepare(kRate, kBlock);
                vx27::HostTransport transport;
                transport.hasPosition = 1;
                transport.playing = 1;
                transport.bpm = 125.0;
                const double start = vx27tools::threadCpuSeconds();
                for (int64_t done = 0; done < samples; done += kBlock)
                {
                    const auto n = static_cast<vx27::SampleCount>(std::min<int64_t>(kBlock, samples - done));
                    engine->process(transport, n, buses, nullptr, 0);
                    transport.ppq += n * 125.0 / (kRate * 60.0);
                    sink += planes[0][0];
                }
                best = std::min(best, std::max(1e-9, vx27tools::threadCpuSeconds() - start));
            }
            bestCpu[static_cast<std::size_t>(model)] = best;
            factor[static_cast<std::size_t>(model)] = audioSeconds / best;
            totalAudio[static_cast<std::size_t>(model)] += audioSeconds;
            totalCpu[static_cast<std::size_t>(model)] += best;
        }
        std::printf("%-28s %10.1f %12.0f %12.0f %12.0f   cpu ms %.1f %.1f %.1f%s\n", path.filename().string().c_str(),
                    audioSeconds, factor[0], factor[1], factor[2], bestCpu[0] * 1e3, bestCpu[1] * 1e3, bestCpu[2] * 1e3,
                    sink == 12345.0f ? " " : "");
    }
    std::printf("%-28s %10.1f %12.0f %12.0f %12.0f\n", "all", totalAudio[0], totalAudio[0] / std::max(1e-9, totalCpu[0]),
                totalAudio[1] / std::max(1e-9, totalCpu[1]), totalAudio[2] / std::max(1e-9, totalCpu[2]));
    for (int model = 0; model < 3; ++model)
        std::printf("real-time factor %s: %.0f x\n", modelNames[model],
                    totalAudio[static_cast<std::size_t>(model)] / std::max(1e-9, totalCpu[static_cast<std::size_t>(model)]));
    return 0;
}
