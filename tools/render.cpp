// Renders a song (a MOD file, a native song image, or an XM, S3M or IT module, loaded as the
// plug-in loads it) through the engine to a WAV file, with a simulated host.
//
//   render IN OUT.wav [options]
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
//   MIDI:  --midi-out FILE|-     write every MIDI event the engine sends, one per line
//          --midi-in FILE        MIDI events to feed in (format below)
//          --c2-note N (60)  --bend-range N (12)  --volume-cc N (7; 128 none)
//          --midi-channel T:CH (CH 0..15)  --pattern-channel CH (15)
// Tracks T are 0..3 and buses BUS 1..4. Host events fall on block boundaries: blocks are cut
// there. MIDI-in events keep their exact samples inside the blocks.
//
// MIDI text, in and out: one event per line, four whole numbers separated by spaces or tabs:
//   SAMPLE STATUS DATA1 DATA2
// SAMPLE counts from the first rendered sample; STATUS, DATA1 and DATA2 are bytes (0..255),
// decimal or 0x-prefixed hex (the trace writes decimal). In an input file, blank lines and
// lines starting with '#' are skipped and events are taken in order of SAMPLE (ties keep their
// order), e.g.  "1000 0x90 60 127"  then  "20000 0x80 60 0".

#include "tools/support/SongTools.h"
#include "engine/Engine.h"
#include "document/Document.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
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

// One whole number, decimal or 0x hex.
bool parseByteOrCount(std::string_view text, int64_t& value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        const auto result = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
        return result.ec == std::errc{} && result.ptr == text.data() + text.size();
    }
    return parseInt(text, value);
}

// A MIDI text file (see the usage above), events with absolute sample offsets, ordered.
// Returns an error text, empty on success.
std::string readMidiText(const char* path, std::vector<std::pair<int64_t, vx27::MidiEvent>>& events)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "can't open the MIDI input";
    std::string line;
    int64_t number = 0;
    while (std::getline(in, line))
    {
        ++number;
        std::string_view rest(line);
        std::array<int64_t, 4> v{};
        int fields = 0;
        bool bad = false;
        while (true)
        {
            const auto start = rest.find_first_not_of(" \t\r");
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            if (fields == 0 && rest[0] == '#')
                break;
            const auto end = std::min(rest.find_first_of(" \t\r"), rest.size());
            if (fields == 4 || !parseByteOrCount(rest.substr(0, end), v[static_cast<std::size_t>(fields)]))
            {
                bad = true;
                break;
            }
            ++fields;
            rest.remove_prefix(end);
        }
        if (fields == 0 && !bad)
            continue;
        const bool inRange = v[0] >= 0 && v[0] <= (int64_t{1} << 50) && v[1] >= 0 && v[1] <= 255 && v[2] >= 0
            && v[2] <= 255 && v[3] >= 0 && v[3] <= 255;
        if (bad || fields != 4 || !inRange)
            return "MIDI input line " + std::to_string(number) + ": expected SAMPLE STATUS DATA1 DATA2";
        vx27::MidiEvent e;
        e.status = static_cast<uint8_t>(v[1]);
        e.data1 = static_cast<uint8_t>(v[2]);
        e.data2 = static_cast<uint8_t>(v[3]);
        events.emplace_back(v[0], e);
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return {};
}

// "SAMPLE STATUS DATA1 DATA2\n", locale-independent.
void writeMidiLine(std::FILE* out, int64_t sample, const vx27::MidiEvent& e)
{
    char text[96];
    char* p = text;
    char* const end = text + sizeof text;
    const int64_t values[4] = {sample, e.status, e.data1, e.data2};
    for (int k = 0; k < 4; ++k)
    {
        if (k > 0)
            *p++ = ' ';
        p = std::to_chars(p, end, values[k]).ptr;
    }
    *p++ = '\n';
    std::fwrite(text, 1, static_cast<std::size_t>(p - text), out);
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
        std::fputs("usage: render IN.mod OUT.wav [options]\n"
                   "  --midi-out FILE|-  trace of MIDI out, one event a line: SAMPLE STATUS DATA1 DATA2\n"
                   "  --midi-in FILE     MIDI in, same format: SAMPLE STATUS DATA1 DATA2 a line\n"
                   "                     (decimal or 0x hex; '#' lines and blank lines skipped;\n"
                   "                     SAMPLE from the first rendered sample)\n"
                   "  see the comment at the top of tools/render.cpp for every option\n", stderr);
        return 2;
    }
    int64_t rate = 48000, block = 512, randomMax = 0, seed = 1, maxBlock = 4096, samples = -1;
    bool mainOnly = false, hasPosition = true, hostStopped = false, panelPlay = false;
    double bpm = 125.0, ppq = 0.0;
    std::vector<HostEvent> events;
    const char* midiOutPath = nullptr;
    const char* midiInPath = nullptr;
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
        else if (arg == "--midi-out") midiOutPath = argv[i];
        else if (arg == "--midi-in") midiInPath = argv[i];
        else if (arg == "--c2-note" && parseInt(value, n) && n >= 0 && n <= 127) s.c2Note = static_cast<int32_t>(n);
        else if (arg == "--bend-range" && parseInt(value, n) && n >= 1 && n <= 24) s.bendRange = static_cast<int32_t>(n);
        else if (arg == "--volume-cc" && parseInt(value, n) && n >= 0 && n <= 128) s.volumeCc = static_cast<int32_t>(n);
        else if (arg == "--pattern-channel" && parseInt(value, n) && n >= 0 && n <= 15) s.patternChannel = static_cast<uint8_t>(n);
        else if (arg == "--mute" && track(value, n)) s.mute[static_cast<std::size_t>(n)] = 1;
        else if (arg == "--solo" && track(value, n)) s.solo[static_cast<std::size_t>(n)] = 1;
        else if (splitPair(value, a, b))
        {
            int64_t m = 0;
            if (arg == "--route" && track(a, n) && parseInt(b, m) && m >= 0 && m <= 15)
                s.route[static_cast<std::size_t>(n)] = static_cast<uint8_t>(m);
            else if (arg == "--pan" && parseInt(a, n) && n >= 1 && n <= 4 && (b == "amiga" || b == "mono"))
                s.panMode[static_cast<std::size_t>(n - 1)] = b == "mono" ? 1 : 0;
            else if (arg == "--midi-channel" && track(a, n) && parseInt(b, m) && m >= 0 && m <= 15)
                s.midiChannel[static_cast<std::size_t>(n)] = static_cast<uint8_t>(m);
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

    std::vector<std::pair<int64_t, vx27::MidiEvent>> midiIn;
    if (midiInPath != nullptr)
    {
        const std::string midiError = readMidiText(midiInPath, midiIn);
        if (!midiError.empty())
            return fail(midiError.c_str());
    }
    std::FILE* midiOut = nullptr;
    if (midiOutPath != nullptr)
    {
        midiOut = std::string_view(midiOutPath) == "-" ? stdout : std::fopen(midiOutPath, "wb");
        if (midiOut == nullptr)
            return fail("can't open the MIDI output");
    }

    vx27::EnginePtr engine = vx27::createEngine();
    {
        // The document's loader: MOD files, native song images and XM, S3M and IT modules.
        auto document = std::make_unique<vx27::Document>();
        const std::string error = document->loadSongData(bytes.data(), bytes.size());
        if (!error.empty())
        {
            std::fprintf(stderr, "render: %s: %s\n", argv[1], error.c_str());
            return 1;
        }
        engine->song = document->song;
    }
    engine->settings = s;
    engine->chipDirty = 1;
    engine->prepare(static_cast<int32_t>(rate), static_cast<int32_t>(maxBlock));
    if (samples == -1)
        samples = vx27tools::songLengthSamples(engine->song, static_cast<int>(rate), s.ntsc != 0 ? vx27::kPaulaClockNtsc : vx27::kPaulaClockPal);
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
    const std::vector<uint8_t> header = vx27tools::floatWavHeader(channels, static_cast<int>(rate), static_cast<uint64_t>(samples));
    std::fwrite(header.data(), 1, header.size(), out);

    std::sort(events.begin(), events.end(), [](const HostEvent& x, const HostEvent& y) { return x.at < y.at; });
    std::mt19937_64 random(static_cast<uint64_t>(seed));
    std::vector<float> interleaved;
    std::vector<vx27::MidiEvent> midiPiece;
    std::size_t nextMidi = 0;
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
        midiPiece.clear();
        while (nextMidi < midiIn.size() && midiIn[nextMidi].first < done + n)
        {
            vx27::MidiEvent e = midiIn[nextMidi++].second;
            e.offset = static_cast<int32_t>(std::max<int64_t>(0, midiIn[nextMidi - 1].first - done));
            midiPiece.push_back(e);
        }
        engine->process(transport, static_cast<vx27::SampleCount>(n), buses, midiPiece.data(), static_cast<int>(midiPiece.size()));
        if (midiOut != nullptr)
            for (const vx27::MidiEvent& e : engine->midiOut)
                writeMidiLine(midiOut, done + e.offset, e);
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
    bool ok = std::fclose(out) == 0;
    if (midiOut != nullptr)
    {
        const int32_t dropped = engine->midiDropped.load();
        if (dropped > 0)
            std::fprintf(stderr, "render: %d MIDI events dropped (more than 4096 in one block)\n", static_cast<int>(dropped));
        ok = (midiOut == stdout ? std::fflush(stdout) : std::fclose(midiOut)) == 0 && ok;
    }
    return ok ? 0 : 1;
}
