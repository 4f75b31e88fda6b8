#include "tools/support/SongTools.h"

#include "engine/paula/ChipMemory.h"
#include "engine/Engine.h"
#include "engine/paula/Paula.h"
#include "engine/Replayer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <time.h>

namespace vx27tools {

namespace {

constexpr int64_t kMaxLengthTicks = 10000000; // a song that never repeats a row stops here
constexpr double kHostTicksPerBeat = 24.0;

void put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void putTag(std::vector<uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

} // namespace

int64_t songLengthSamples(const vx27::Song& source, int rate, double clock, double songSyncBpm)
{
    auto song = std::make_unique<vx27::Song>(source);
    auto chip = std::make_unique<vx27::ChipMemory>();
    auto paula = std::make_unique<vx27::Paula>();
    auto rep = std::make_unique<vx27::Replayer>();
    paula->chip = chip.get();
    rep->song = song.get();
    rep->paula = paula.get();
    rep->chip = chip.get();
    rep->reset(0, 0, 255);
    std::vector<uint8_t> visited(vx27::kOrderCount * vx27::kRowsPerPattern, 0);
    const double hostTickSamples = songSyncBpm > 0.0 ? rate * 60.0 / (songSyncBpm * kHostTicksPerBeat) : 0.0;
    double samples = 0.0;
    for (int64_t ticks = 0; ticks < kMaxLengthTicks && rep->stopped == 0; ++ticks)
    {
        if (rep->currentTick + 1 >= rep->speed && rep->delayCount == 0)
        {
            const std::size_t row = static_cast<std::size_t>(rep->position & 127) * vx27::kRowsPerPattern
                                  + static_cast<std::size_t>(rep->row & 63);
            bool inLoop = rep->loopFlag != 0;
            for (const auto& ch : rep->channels)
                inLoop = inLoop || ch.loopCount != 0;
            if (visited[row] != 0 && !inLoop)
                break;
            visited[row] = 1;
        }
        rep->tick();
        const int tempo = rep->tempo < 1 ? 125 : rep->tempo;
        samples += hostTickSamples > 0.0
                       ? hostTickSamples
                       : static_cast<double>(vx27::kCiaTicksPerTempo / tempo + 1) * 5.0 * rate / clock;
    }
    return static_cast<int64_t>(std::ceil(samples));
}

std::vector<uint8_t> floatWavHeader(int channels, int rate, uint64_t frames)
{
    const uint64_t dataBytes = frames * static_cast<uint64_t>(channels) * 4;
    const bool extensible = channels > 2;
    const uint32_t fmtBytes = extensible ? 40 : 16;
    std::vector<uint8_t> h;
    h.reserve(80);
    putTag(h, "RIFF");
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, 4 + 8 + fmtBytes + 8 + dataBytes)));
    putTag(h, "WAVE");
    putTag(h, "fmt ");
    put32(h, fmtBytes);
    put16(h, extensible ? 0xFFFE : 3);
    put16(h, static_cast<uint32_t>(channels));
    put32(h, static_cast<uint32_t>(rate));
    put32(h, static_cast<uint32_t>(rate * channels * 4));
    put16(h, static_cast<uint32_t>(channels * 4));
    put16(h, 32);
    if (extensible)
    {
        put16(h, 22);
        put16(h, 32);
        put32(h, 0); // no speaker positions
        // The IEEE float subtype.
        const uint8_t floatSubtype[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.insert(h.end(), floatSubtype, floatSubtype + 16);
    }
    putTag(h, "data");
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, dataBytes)));
    return h;
}

std::vector<uint8_t> widenSoundTracker(const std::vector<uint8_t>& bytes)
{
    constexpr std::size_t kRecords15 = 20 + 15 * 30;
    constexpr std::size_t kPatterns15 = kRecords15 + 130;
    if (bytes.size() < kPatterns15 || bytes[kRecords15] < 1 || bytes[kRecords15] > 128)
        return {};
    // Four printable characters where a 31-sample image has its ID: an ID, not pattern data.
    if (bytes.size() >= 1084
        && std::all_of(bytes.begin() + 1080, bytes.begin() + 1084, [](uint8_t c) { return c >= 32 && c <= 126; }))
        return {};
    for (std::size_t i = 0; i < 128; ++i)
        if (bytes[kRecords15 + 2 + i] >= 100)
            return {};
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + kRecords15);
    for (int r = 0; r < 16; ++r)
    {
        out.insert(out.end(), 28, 0);
        out.push_back(0);
        out.push_back(1); // loop length one word
    }
    out.insert(out.end(), bytes.begin() + kRecords15, bytes.begin() + kPatterns15);
    putTag(out, "M.K.");
    out.insert(out.end(), bytes.begin() + kPatterns15, bytes.end());
    return out;
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::filesystem::path findModFixtures(int argc, char** argv)
{
    if (argc > 1)
        return argv[1];
    for (const char* candidate : {"../shared/fixtures/mod", "../../shared/fixtures/mod", "../../../shared/fixtures/mod"})
        if (std::filesystem::is_directory(candidate))
            return candidate;
    return "../shared/fixtures/mod";
}

} // namespace vx27tools
