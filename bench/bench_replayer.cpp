// Speed of the replayer alone: a MOD's ticks without audio, then the same song with every
// sample slot turned into a synth instrument (per-tick clock and the 200 Hz frame clock).
// Prints ticks per second of CPU and the cost per tick against the 20 ms a tick lasts at 125 bpm.
//
// Usage: bench_replayer [module.mod]   (default ../shared/fixtures/mod/CV_BOSS.MOD)

#include "engine/paula/ChipMemory.h"
#include "formats/ModImage.h"
#include "engine/paula/Paula.h"
#include "engine/Replayer.h"
#include "song/Song.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Rig
{
    vx27::Song song;
    vx27::ChipMemory chip;
    vx27::Paula paula;
    vx27::Replayer rep;
};

double run(Rig& rig, long ticks, bool frames)
{
    rig.rep.reset(0, 0, 255);
    rig.rep.setTiming(0.02);
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < ticks; ++i)
    {
        rig.rep.tick();
        if (frames)
        {
            rig.rep.setTiming(0.02);
            rig.rep.runSynthFrames(0.5);
        }
    }
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
    return s.count();
}

void report(const char* what, long ticks, double seconds)
{
    const double perTick = seconds / static_cast<double>(ticks);
    std::printf("%-34s %10.0f ticks/s  %8.3f us/tick  %9.0fx real time\n", what, ticks / seconds,
                perTick * 1e6, 0.02 / perTick);
}

} // namespace

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "../shared/fixtures/mod/CV_BOSS.MOD";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto rig = std::make_unique<Rig>();
    const std::string error = vx27::readMod31(bytes.data(), bytes.size(), rig->song);
    if (!error.empty())
    {
        std::fprintf(stderr, "bench_replayer: %s: %s\n", path, error.c_str());
        return 1;
    }
    std::copy(rig->song.highPlane.begin(), rig->song.highPlane.end(), rig->chip.high.begin());
    rig->paula.chip = &rig->chip;
    rig->rep.song = &rig->song;
    rig->rep.paula = &rig->paula;
    rig->rep.chip = &rig->chip;
    rig->rep.onTrigger = [](const vx27::TrigEvent&) {};

    constexpr long kTicks = 200000;
    std::printf("%s, %ld ticks each\n", path, kTicks);
    report("samples only", kTicks, run(*rig, kTicks, false));

    vx27::SynthIns ins;
    ins.on = 1;
    ins.plSpeed = 1;
    ins.plistLength = 2;
    ins.plist[0].waveform = 3; // pulse: a new pulse buffer and wave every frame
    ins.plist[1].fx1 = 5;      // jump back to row 0
    for (auto& s : rig->song.synths)
        s = ins;
    report("synths, one frame per tick", kTicks, run(*rig, kTicks, true));
    for (auto& s : rig->song.synths)
        s.ext.clock = 4;
    report("synths, 200 Hz frames", kTicks, run(*rig, kTicks, true));
    return 0;
}
