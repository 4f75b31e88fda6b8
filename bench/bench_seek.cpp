// Host locates far into every four-channel MOD in the fixtures: for each file and each target
// (ppq 1,000, 10,000 and 100,000 at 120 bpm, 4 lines per beat, SONG sync, 48 kHz) prints the
// replayer ticks the seek ran, the ticks it skipped as whole song loops, whether it was cut at
// the bound, and the thread CPU time of the one 512-sample block that did the seek; then the
// same block's time with loop skipping off (every tick replayed, up to the bound).
//
//   bench_seek [FIXTURE_MOD_DIR]   (default ../shared/fixtures/mod, then ../../shared/...)

#include "tools/support/SongTools.h"
#include "engine/Engine.h"
#include "formats/ModImage.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::filesystem::path dir = vx27tools::findModFixtures(argc, argv);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".mod")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<float> l(512), r(512);
    std::printf("%-28s %10s %10s %12s %4s %9s %9s\n", "file", "ppq", "ran", "skipped", "cut", "ms", "full ms");
    for (const auto& path : files)
    {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (double ppq : {1000.0, 10000.0, 100000.0})
        {
            vx27::EnginePtr engine = vx27::createEngine();
            if (!vx27::readMod31(bytes.data(), bytes.size(), engine->song).empty())
                break;
            engine->settings.syncMode = vx27::kSyncSong;
            engine->chipDirty = 1;
            engine->prepare(48000, 512);
            vx27::EngineBuses buses;
            buses.left[0] = l.data();
            buses.right[0] = r.data();
            vx27::EnginePtr full = vx27::createEngine();
            full->song = engine->song;
            full->settings = engine->settings;
            full->chipDirty = 1;
            full->prepare(48000, 512);
            full->seekSkipsLoops = 0;
            const double t0 = vx27tools::threadCpuSeconds();
            engine->process({1, 1, 120.0, ppq}, 512, buses, nullptr, 0);
            const double t1 = vx27tools::threadCpuSeconds();
            full->process({1, 1, 120.0, ppq}, 512, buses, nullptr, 0);
            const double t2 = vx27tools::threadCpuSeconds();
            std::printf("%-28.28s %10.0f %10lld %12lld %4lld %9.2f %9.2f\n", path.filename().string().c_str(), ppq,
                        static_cast<long long>(engine->seekTicksRun), static_cast<long long>(engine->seekTicksSkipped),
                        static_cast<long long>(engine->truncatedSeeks), (t1 - t0) * 1000.0, (t2 - t1) * 1000.0);
        }
    }
    return 0;
}
