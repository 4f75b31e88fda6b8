// Renders a four-channel MOD file through the engine to a WAV file, with a simulated host.
//
//   render IN.mod OUT.wav [options]
//
// Output: 32-bit float WAV, 8 channels (buses 1..4, left and right each) or, with --main, the
// main bus only. The host plays from --ppq at --bpm unless told otherwise; the length is the
// song's own length in FREE timing (until it loops or stops) unless --seconds or --samples.
//
// Options:
//   --rate HZ            output rate (48000)          --block N       block size (512)
//   --random-blocks MAX  random block sizes 1..MAX    --seed N        for --random-blocks (1)
//   --max-block N        the engine's maxBlock (4096)
//   --seconds S | --samples N                         length of the render
//   --main               write the main bus only
//   --model a500|a1200|raw   --voicing schematic|measured   --led song|off|on   --ntsc
//   --sync free|song|pattern --lpb N   --start-bar N   --stereo amiga|pc   --separation X
//   --route T:MASK  --pan BUS:amiga|mono  --mute T  --solo T  --out T:audio|midi|both  --14bit
//   host:  --bpm X (125)  --ppq P (0)  --no-position  --host-stopped  --panel-play
//          --jump AT:PPQ  --tempo AT:BPM  --stop AT:LENGTH   (AT and LENGTH in samples; repeatable)
// Tracks T are 0..3 and buses BUS 1..4. Events fall on block boundaries: blocks are cut there.

#include "engine/Engine.h"
#include "engine/Mod31.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool parseInt(std::string_view text, int64_t& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool parseDouble(std::string_view text, double& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size() && std::isfinite(value);
}

// "A:B" into its two halves.
bool splitPair(std::string_view text, std::string_view& a, std::string_view& b)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    a = text.substr(0, colon);
    b = text.substr(colon + 1);
    return true;
}

// The song's length in samples when played free-running from its start: until F00, or until a
// row is read a second time outside a pattern loop.
int64_t songLengthSamples(const vx27::Song& source, int rate, bool ntsc)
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
    const double clock = ntsc ? vx27::kPaulaClockNtsc : vx27::kPaulaClockPal;
    std::vector<uint8_t> visited(vx27::kOrderCount * vx27::kRowsPerPattern, 0);
    double accumulator = 0.0;
    for (int64_t ticks = 0; ticks < 10000000; ++ticks)
    {
        if (rep->stopped != 0)
            break;
        if (rep->currentTick + 1 >= rep->speed && rep->delayCount == 0)
        {
            const std::size_t key = static_cast<std::size_t>(rep->position & 127) * vx27::kRowsPerPattern + (rep->row & 63);
            bool inLoop = rep->loopFlag != 0;
            for (const auto& ch : rep->channels)
                inLoop = inLoop || ch.loopCount != 0;
            if (visited[key] != 0 && !inLoop)
                break;
            visited[key] = 1;
        }
        rep->tick();
        const int tempo = rep->tempo < 1 ? 125 : rep->tempo;
        accumulator += static_cast<double>(vx27::kCiaTicksPerTempo / tempo + 1) * 5.0 * rate / clock;
    }
    return static_cast<int64_t>(std::ceil(accumulator));
}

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

// A 32-bit float WAV header (extensible format for more than two channels).
std::vector<uint8_t> wavHeader(int channels, int rate, uint64_t frames)
{
    const uint64_t dataBytes = frames * static_cast<uint64_t>(channels) * 4;
    const bool extensible = channels > 2;
    const uint32_t fmtBytes = extensible ? 40 : 16;
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, 4 + 8 + fmtBytes + 8 + dataBytes)));
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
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
        // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
        const uint8_t guid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.insert(h.end(), guid, guid + 16);
    }
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, dataBytes)));
    return h;
}

struct HostEvent
{
    int64_t at = 0;
    int kind = 0; // 0 jump, 1 tempo, 2 stop
    double value = 0.0;
};

int fail(const char* text)
{
    std::fprintf(stderr, "render: %s\n", text);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fputs("usage: render IN.mod OUT.wav [options]\n", stderr);
        return 2;
    }
    int64_t rate = 48000, block = 512, randomMax = 0, seed = 1, maxBlock = 4096, samples = -1;
    bool mainOnly = false, hasPosition = true, hostStopped = false, panelPlay = false;
    double bpm = 125.0, ppq = 0.0;
    std::vector<HostEvent> events;
    vx27::EngineSettings s;
    s.syncMode = vx27::kSyncFree;

    for (int i = 3; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string_view value = hasValue ? std::string_view(argv[i + 1]) : std::string_view();
        int64_t n = 0;
        double x = 0.0;
        std::string_view a, b;
        auto track = [&](std::string_view t, int64_t& out) { return parseInt(t, out) && out >= 0 && out < 4; };
        if (arg == "--main") { mainOnly = true; continue; }
        if (arg == "--ntsc") { s.ntsc = 1; continue; }
        if (arg == "--14bit") { s.paula14Bit = 1; continue; }
        if (arg == "--no-position") { hasPosition = false; continue; }
        if (arg == "--host-stopped") { hostStopped = true; continue; }
        if (arg == "--panel-play") { panelPlay = true; hostStopped = true; continue; }
        if (!hasValue)
            return fail("option needs a value");
        ++i;
        if (arg == "--rate" && parseInt(value, n) && n > 0 && n <= 1000000) rate = n;
        else if (arg == "--block" && parseInt(value, n) && n > 0) block = n;
        else if (arg == "--random-blocks" && parseInt(value, n) && n > 0) randomMax = n;
        else if (arg == "--seed" && parseInt(value, n)) seed = n;
        else if (arg == "--max-block" && parseInt(value, n) && n > 0 && n <= 1 << 20) maxBlock = n;
        else if (arg == "--samples" && parseInt(value, n) && n >= 0) samples = n;
        else if (arg == "--seconds" && parseDouble(value, x) && x >= 0) samples = -2 - static_cast<int64_t>(x * 1000000.0);
        else if (arg == "--model" && (value == "a500" || value == "a1200" || value == "raw"))
            s.model = value == "a500" ? 0 : value == "a1200" ? 1 : 2;
        else if (arg == "--voicing" && (value == "schematic" || value == "measured"))
            s.voicing = value == "schematic" ? 0 : 1;
        else if (arg == "--led" && (value == "song" || value == "off" || value == "on"))
            s.ledMode = value == "song" ? 0 : value == "off" ? 1 : 2;
        else if (arg == "--sync" && (value == "free" || value == "song" || value == "pattern"))
            s.syncMode = value == "free" ? 0 : value == "song" ? 1 : 2;
        else if (arg == "--lpb" && parseInt(value, n)) s.linesPerBeat = static_cast<int32_t>(std::clamp<int64_t>(n, 1, 16));
        else if (arg == "--start-bar" && parseInt(value, n)) s.startBar = static_cast<int32_t>(std::clamp<int64_t>(n, 1, 999));
        else if (arg == "--stereo" && (value == "amiga" || value == "pc")) s.stereoMode = value == "pc" ? 1 : 0;
        else if (arg == "--separation" && parseDouble(value, x)) s.separation = x;
        else if (arg == "--bpm" && parseDouble(value, x) && x > 0) bpm = x;
        else if (arg == "--ppq" && parseDouble(value, x)) ppq = x;
        else if (arg == "--mute" && track(value, n)) s.mute[static_cast<std::size_t>(n)] = 1;
        else if (arg == "--solo" && track(value, n)) s.solo[static_cast<std::size_t>(n)] = 1;
        else if (splitPair(value, a, b))
        {
            int64_t m = 0;
            if (arg == "--route" && track(a, n) && parseInt(b, m) && m >= 0 && m <= 15)
                s.route[static_cast<std::size_t>(n)] = static_cast<uint8_t>(m);
            else if (arg == "--pan" && parseInt(a, n) && n >= 1 && n <= 4 && (b == "amiga" || b == "mono"))
                s.panMode[static_cast<std::size_t>(n - 1)] = b == "mono" ? 1 : 0;
            else if (arg == "--out" && track(a, n) && (b == "audio" || b == "midi" || b == "both"))
                s.outMode[static_cast<std::size_t>(n)] = b == "audio" ? 0 : b == "midi" ? 1 : 2;
            else if ((arg == "--jump" || arg == "--tempo" || arg == "--stop") && parseInt(a, n) && n >= 0 && parseDouble(b, x))
                events.push_back({n, arg == "--jump" ? 0 : arg == "--tempo" ? 1 : 2, x});
            else
                return fail("bad option");
        }
        else
            return fail("bad option");
    }

    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
        return fail("can't open the input");
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    vx27::EnginePtr engine = vx27::createEngine();
    const std::string error = vx27::readMod31(bytes.data(), bytes.size(), engine->song);
    if (!error.empty())
    {
        std::fprintf(stderr, "render: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    engine->settings = s;
    engine->chipDirty = 1;
    engine->prepare(static_cast<int32_t>(rate), static_cast<int32_t>(maxBlock));
    if (samples == -1)
        samples = songLengthSamples(engine->song, static_cast<int>(rate), s.ntsc != 0);
    else if (samples <= -2)
        samples = static_cast<int64_t>(std::llround(static_cast<double>(-2 - samples) / 1000000.0 * static_cast<double>(rate)));
    if (panelPlay)
    {
        vx27::EngineMsg play;
        play.type = vx27::kMsgTransport;
        play.a = 1;
        vx27::EngineMsg commit;
        commit.type = vx27::kMsgCommit;
        engine->rings.messages.push(play);
        engine->rings.messages.push(commit);
    }

    const int channels = mainOnly ? 2 : 8;
    std::array<std::vector<float>, 8> planes;
    const int64_t chunk = std::max<int64_t>(block, randomMax);
    for (auto& p : planes)
        p.assign(static_cast<std::size_t>(chunk), 0.0f);
    vx27::EngineBuses buses;
    for (int j = 0; j < 4; ++j)
    {
        buses.left[static_cast<std::size_t>(j)] = planes[static_cast<std::size_t>(2 * j)].data();
        buses.right[static_cast<std::size_t>(j)] = planes[static_cast<std::size_t>(2 * j + 1)].data();
    }

    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr)
        return fail("can't open the output");
    const std::vector<uint8_t> header = wavHeader(channels, static_cast<int>(rate), static_cast<uint64_t>(samples));
    std::fwrite(header.data(), 1, header.size(), out);

    std::sort(events.begin(), events.end(), [](const HostEvent& x, const HostEvent& y) { return x.at < y.at; });
    std::mt19937_64 random(static_cast<uint64_t>(seed));
    std::vector<float> interleaved;
    int64_t done = 0;
    std::size_t nextEvent = 0;
    int64_t stoppedUntil = -1;
    while (done < samples)
    {
        while (nextEvent < events.size() && events[nextEvent].at <= done)
        {
            const HostEvent& e = events[nextEvent++];
            if (e.kind == 0)
                ppq = e.value;
            else if (e.kind == 1)
                bpm = std::max(1e-3, e.value);
            else
                stoppedUntil = done + static_cast<int64_t>(e.value);
        }
        int64_t n = randomMax > 0 ? static_cast<int64_t>(random() % static_cast<uint64_t>(randomMax)) + 1 : block;
        n = std::min(n, samples - done);
        if (nextEvent < events.size())
            n = std::min(n, events[nextEvent].at - done);
        if (stoppedUntil > done)
            n = std::min(n, stoppedUntil - done);
        n = std::max<int64_t>(n, 1);
        const bool playing = !hostStopped && !(stoppedUntil > done);

        vx27::HostTransport transport;
        transport.hasPosition = hasPosition ? 1 : 0;
        transport.playing = playing ? 1 : 0;
        transport.bpm = bpm;
        transport.ppq = ppq;
        engine->process(transport, static_cast<vx27::SampleCount>(n), buses, nullptr, 0);
        if (playing)
            ppq += static_cast<double>(n) * bpm / (static_cast<double>(rate) * 60.0);

        interleaved.resize(static_cast<std::size_t>(n * channels));
        for (int64_t k = 0; k < n; ++k)
            for (int c = 0; c < channels; ++c)
                interleaved[static_cast<std::size_t>(k * channels + c)] = planes[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
        std::fwrite(interleaved.data(), sizeof(float), interleaved.size(), out);
        done += n;

        // Free the buffers the engine handed back, as the message thread would.
        vx27::ReturnedBuffers returned;
        while (engine->rings.returns.pop(returned))
            vx27::freeReturnedBuffers(returned);
    }
    const bool ok = std::fclose(out) == 0;
    return ok ? 0 : 1;
}
