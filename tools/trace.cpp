// Runs the replayer alone over a four-channel MOD file (31 samples, or 15 without an ID) and prints what it does to the four
// Paula voices, tick by tick. No audio is rendered.
//
//   trace FILE [--ticks N] [--position P]
//
// Output, one line per row read and one per tick:
//   R <position> <pattern> <row>
//   T <tick> | <period> <volume> <start> <length> <restarts> | ... (voices 0..3)
// start is the location register in hex (6 digits); restarts counts the notes started on the
// voice during the tick. A pattern-delay row prints no R line. The run ends at F00, when a row
// is read a second time outside a pattern loop (the song has looped), or after N ticks
// (default 1,000,000); a last line "E <reason> <ticks>" says which.

#include "tools/support/SongTools.h"
#include "engine/paula/ChipMemory.h"
#include "formats/ModImage.h"
#include "engine/paula/Paula.h"
#include "engine/Replayer.h"
#include "song/Song.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

void appendInt(std::string& out, int64_t value, int base = 10, int width = 0)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    const auto length = static_cast<int>(result.ptr - buffer);
    for (int i = length; i < width; ++i)
        out.push_back('0');
    out.append(buffer, result.ptr);
}

bool parseInt(std::string_view text, int64_t& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

struct Rig
{
    vx27::Song song;
    vx27::ChipMemory chip;
    vx27::Paula paula;
    vx27::Replayer replayer;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fputs("usage: trace FILE [--ticks N] [--position P]\n", stderr);
        return 2;
    }
    int64_t maxTicks = 1000000;
    int64_t startPosition = 0;
    for (int i = 2; i < argc; i += 2) // option, value
    {
        const std::string_view arg = argv[i];
        int64_t* target = arg == "--ticks" ? &maxTicks : arg == "--position" ? &startPosition : nullptr;
        if (target == nullptr || i + 1 >= argc || !parseInt(argv[i + 1], *target) || *target < 0)
        {
            std::fputs("trace: bad arguments\n", stderr);
            return 2;
        }
    }

    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
    {
        std::fprintf(stderr, "trace: can't open %s\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto rig = std::make_unique<Rig>();
    std::string error = vx27::readMod31(bytes.data(), bytes.size(), rig->song);
    if (!error.empty())
    {
        // Perhaps a 15-sample SoundTracker module.
        const std::vector<uint8_t> wide = vx27tools::widenSoundTracker(bytes);
        if (!wide.empty() && vx27::readMod31(wide.data(), wide.size(), rig->song).empty())
            error.clear();
    }
    if (!error.empty())
    {
        std::fprintf(stderr, "trace: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::copy(rig->song.highPlane.begin(), rig->song.highPlane.end(), rig->chip.high.begin());
    std::copy(rig->song.lowPlane.begin(), rig->song.lowPlane.end(), rig->chip.low.begin());
    rig->paula.chip = &rig->chip;

    vx27::Replayer& rep = rig->replayer;
    rep.song = &rig->song;
    rep.paula = &rig->paula;
    rep.chip = &rig->chip;
    std::array<int, vx27::kTrackCount> restarts{};
    rep.onTrigger = [&restarts](const vx27::TrigEvent& e) { restarts[static_cast<std::size_t>(e.track & 3)] += 1; };
    rep.reset(static_cast<int>(std::min<int64_t>(startPosition, 127)), 0, 255);

    std::vector<uint8_t> visited(vx27::kOrderCount * vx27::kRowsPerPattern, 0);
    std::string line;
    std::string out;
    const char* reason = "ticks";
    int64_t ticks = 0;
    for (; ticks < maxTicks; ++ticks)
    {
        if (rep.stopped != 0)
        {
            reason = "stopped";
            break;
        }
        // The row this tick reads, if it reads one: detect the song looping before playing it.
        const bool readsRow = rep.currentTick + 1 >= rep.speed && rep.delayCount == 0;
        if (readsRow)
        {
            const std::size_t key = static_cast<std::size_t>(rep.position & 127) * vx27::kRowsPerPattern + (rep.row & 63);
            bool inLoop = false;
            for (const auto& ch : rep.channels)
                inLoop = inLoop || ch.loopCount != 0 || rep.loopFlag != 0;
            if (visited[key] != 0 && !inLoop)
            {
                reason = "looped";
                break;
            }
            visited[key] = 1;
        }

        restarts.fill(0);
        rep.tick();

        line.clear();
        if (readsRow)
        {
            line += "R ";
            appendInt(line, rep.playedPosition);
            line += ' ';
            appendInt(line, rep.playedPattern);
            line += ' ';
            appendInt(line, rep.playedRow);
            line += '\n';
        }
        line += "T ";
        appendInt(line, rep.currentTick);
        for (int v = 0; v < vx27::kTrackCount; ++v)
        {
            const vx27::PaulaVoice& pv = rig->paula.voices[v];
            line += " | ";
            appendInt(line, pv.period);
            line += ' ';
            appendInt(line, pv.volume);
            line += ' ';
            appendInt(line, pv.start, 16, 6);
            line += ' ';
            appendInt(line, pv.length);
            line += ' ';
            appendInt(line, restarts[static_cast<std::size_t>(v)]);
        }
        line += '\n';
        out += line;
        if (out.size() > (1 << 16))
        {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
    out += "E ";
    out += reason;
    out += ' ';
    appendInt(out, ticks);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
