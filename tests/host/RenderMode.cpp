/*
 * Renders a song through the built VST3 plug-in into an eight-channel WAV file and, optionally, a
 * text list of the MIDI events the plug-in emits. renderMain parses the command line into a
 * RenderRequest and hands it to renderSong. renderSong loads the bundle, requires four stereo
 * output buses and drives the plug-in with a fixed-tempo HostClock. It then restores a state chunk
 * from songStateChunk that carries the song bytes and parameter values. Whether the plug-in took
 * the song is read back from the "[STATE]" line it appends to its host log during that restore.
 * The render length is either the requested sample count or the song length from
 * songLengthSamples, and it is cut into fixed-size or seeded random-size blocks.
 */
#include "RenderMode.h"

#include "tools/support/SongTools.h"

#include "HostSupport.h"
#include "StateSupport.h"
#include "WavFile.h"

#include "engine/paula/ChipMemory.h"
#include "engine/paula/Paula.h"
#include "song/PeriodTables.h"
#include "engine/Replayer.h"
#include "song/Song.h"
#include "document/Document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string_view>

namespace vx27host {

namespace {

constexpr int kRenderChannels = 8;          // four stereo buses
constexpr int64_t kCiaTicksPerTempo = 1773447; // CIA timer ticks x tempo per replayer tick
constexpr int kParamSyncFree = 2;           // the Sync/Mode parameter's choices: SONG, PATTERN, FREE
constexpr int kParamSyncSong = 0;

// The host's transport: playing from quarter note 0, advanced after every block.
class HostClock : public juce::AudioPlayHead
{
public:
    // renderSong sets bpm and rate once, sets time to the first sample of each block before
    // processing it, and advances ppq after each block.
    double bpm = 125.0;
    double ppq = 0.0;
    int64_t time = 0;
    double rate = 48000.0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm(bpm);
        info.setPpqPosition(ppq);
        // Assumes 4/4 as reported below, so for example ppq 9.5 gives floor(2.375) * 4 = 8.0 as
        // the last bar start.
        info.setPpqPositionOfLastBarStart(std::floor(ppq / 4.0) * 4.0);
        info.setTimeSignature(TimeSignature{4, 4});
        info.setTimeInSamples(time);
        info.setTimeInSeconds(static_cast<double>(time) / rate);
        info.setIsPlaying(true);
        info.setIsRecording(false);
        info.setIsLooping(false);
        return info;
    }
};

juce::File hostLogFile()
{
    // TMPDIR is used only when it is set and non-empty; otherwise the log is looked for under
    // /tmp.
    const char* tmp = std::getenv("TMPDIR");
    const juce::File base(tmp != nullptr && *tmp != '\0' ? juce::String(tmp) : juce::String("/tmp"));
    return base.getChildFile("Quorvane_Vexilo27").getChildFile("host.log");
}

// The last "[STATE]" line the plug-in logged after `offset` bytes of its host log.
std::string stateLineSince(const juce::File& log, juce::int64 offset)
{
    juce::FileInputStream in(log);
    if (!in.openedOk())
        return {};
    // Clamped, so a log now shorter than the offset is read from its end and yields no line.
    in.setPosition(std::min(offset, in.getTotalLength()));
    juce::StringArray lines;
    lines.addLines(in.readEntireStreamAsString());
    // Walks backwards so that the newest "[STATE]" line after the offset wins.
    for (int i = lines.size(); --i >= 0;)
        if (lines[i].startsWith("[STATE]"))
            return lines[i].toStdString();
    return {};
}

// The plug-in's reason for not taking the song, or "" when it took it.
std::string songRefusal(const std::string& stateLine)
{
    // Returns the text between "song NOT loaded (" and "), current song kept", or the rest of the
    // line when the closing text is missing.
    const std::string notLoaded = "song NOT loaded (";
    if (const auto at = stateLine.find(notLoaded); at != std::string::npos)
    {
        const auto start = at + notLoaded.size();
        const auto end = stateLine.find("), current song kept", start);
        return stateLine.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (stateLine.find("ignored: not a Vexilo '27 state") != std::string::npos)
        return "the plug-in did not take the state";
    if (stateLine.find(", no song") != std::string::npos)
        return "the plug-in found no song in the state";
    // An empty state line also counts as taken; renderSong tells that case apart later by checking
    // whether the line is empty.
    return {};
}

// The whole text must be consumed, so "12x" and "" fail, and out-of-range values fail through ec.
bool parseInt(std::string_view text, int64_t& value)
{
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

bool parseDouble(std::string_view text, double& value)
{
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // The isfinite check rejects "inf" and "nan", which from_chars would otherwise accept.
    return r.ec == std::errc{} && r.ptr == text.data() + text.size() && std::isfinite(value);
}

// "m:ss.mmm", whatever the locale.
std::string lengthText(int64_t samples, int64_t rate)
{
    // Rounds to the nearest millisecond: 2890000 samples at 48000 Hz give (2890000000 + 24000) /
    // 48000 = 60208 ms, printed as "1:00.208".
    const int64_t millis = (samples * 1000 + rate / 2) / rate;
    const int64_t m = millis / 60000, s = (millis / 1000) % 60, ms = millis % 1000;
    auto digits = [](int64_t v, int width) {
        std::string t = std::to_string(v);
        // Left-pads with zeros up to width and never truncates a longer number.
        return std::string(static_cast<std::size_t>(std::max<int>(0, width - static_cast<int>(t.size()))), '0') + t;
    };
    return std::to_string(m) + ":" + digits(s, 2) + "." + digits(ms, 3);
}

} // namespace

juce::File defaultBundle()
{
    const auto installed = juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                               .getChildFile(".vst3")
                               .getChildFile("Vexilo27.vst3");
    // Uses the copy installed under ~/.vst3 when it is a directory, and productBundleDir()
    // otherwise.
    return installed.isDirectory() ? installed : productBundleDir();
}

juce::MemoryBlock songStateChunk(const std::vector<uint8_t>& image, bool songSync,
                                 const std::vector<std::pair<std::string, double>>& params)
{
    juce::XmlElement root("Vexilo27State");
    root.setAttribute("stateVersion", 1);
    root.setAttribute("engineVersion", 801);
    root.setAttribute("patternSelected", 0);
    root.createNewChildElement("Song")->addTextElement(juce::Base64::toBase64(image.data(), image.size()));
    auto* tree = root.createNewChildElement("Vexilo27");
    auto* sync = tree->createNewChildElement("PARAM");
    sync->setAttribute("id", "/Vexilo27/Sync/Mode");
    // This Sync/Mode entry comes before the caller's params, so a --param for the same id adds a
    // second PARAM element after it.
    sync->setAttribute("value", songSync ? kParamSyncSong : kParamSyncFree);
    for (const auto& [id, value] : params)
    {
        auto* param = tree->createNewChildElement("PARAM");
        // Ids are given without the "/Vexilo27/" prefix, which is added here.
        param->setAttribute("id", "/Vexilo27/" + juce::String(id));
        param->setAttribute("value", value);
    }
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary(root, chunk);
    return chunk;
}

int64_t songLengthSamples(const std::vector<uint8_t>& bytes, int rate, double songSyncBpm)
{
    // Loaded as the plug-in loads it, so modules are converted the same way.
    auto document = std::make_unique<vx27::Document>();
    // Any non-empty message from loadSongData counts as failure and is reported as -1.
    if (!document->loadSongData(bytes.data(), bytes.size()).empty())
        return -1;
    return vx27tools::songLengthSamples(document->song, rate, vx27::kPaulaClockPal, songSyncBpm);
}

RenderResult renderSong(const RenderRequest& request)
{
    RenderResult result;
    result.bundle = request.bundle == juce::File() ? defaultBundle() : request.bundle;
    // The plug-in and the sample buffer are sized for the larger of the fixed block and the random
    // maximum, because random blocks can reach randomBlocksMax.
    const int maxBlock = std::max(request.block, request.randomBlocksMax);
    if (maxBlock < 1 || request.rate < 8000.0 || request.rate > 384000.0)
    {
        result.error = "bad rate or block size";
        return result;
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, result.bundle.getFullPathName());
    if (found.isEmpty())
    {
        result.error = "no plug-in in " + result.bundle.getFullPathName().toStdString();
        return result;
    }
    juce::String createError;
    // Only the first description found in the bundle is used.
    auto plugin = format.createInstanceFromDescription(*found[0], request.rate, maxBlock, createError);
    if (plugin == nullptr)
    {
        result.error = "can't create the plug-in: " + createError.toStdString();
        return result;
    }

    // Every output bus on, so each one reaches the file.
    plugin->enableAllBuses();
    result.channels = plugin->getTotalNumOutputChannels();
    // Exactly eight channels are required, because the WAV layout and the printed summary assume
    // four stereo buses.
    if (result.channels != kRenderChannels)
    {
        result.error = "the plug-in did not take four stereo outputs";
        return result;
    }
    HostClock clock;
    clock.bpm = request.bpm;
    clock.rate = request.rate;
    plugin->setPlayHead(&clock);
    plugin->setNonRealtime(true);
    plugin->prepareToPlay(request.rate, maxBlock);

    const auto log = hostLogFile();
    // The log size is taken before the restore, so stateLineSince reads only what this restore
    // wrote.
    const auto logSize = log.getSize();
    restoreChunk(*plugin, songStateChunk(request.song, request.songSync, request.params));
    result.stateLine = stateLineSince(log, logSize);
    if (auto refusal = songRefusal(result.stateLine); !refusal.empty())
    {
        result.error = refusal;
        return result;
    }

    int64_t samples = request.samples;
    if (samples < 0)
        samples = songLengthSamples(request.song, static_cast<int>(request.rate), request.songSync ? request.bpm : 0.0);
    if (samples < 0)
    {
        // An empty state line means the plug-in logged nothing, so the failure is blamed on
        // loading rather than on the length calculation.
        result.error = result.stateLine.empty() ? "the song can't be loaded" : "the song's length can't be worked out";
        return result;
    }

    WavWriter wav(request.wavOut, result.channels, static_cast<int>(request.rate));
    if (!wav.ok())
    {
        result.error = "can't write " + request.wavOut.getFullPathName().toStdString();
        return result;
    }
    std::unique_ptr<juce::FileOutputStream> midiText;
    if (request.midiOut != juce::File())
    {
        // Deleted first so that the new stream does not append to an older file.
        request.midiOut.deleteFile();
        midiText = std::make_unique<juce::FileOutputStream>(request.midiOut);
        if (!midiText->openedOk())
        {
            result.error = "can't write " + request.midiOut.getFullPathName().toStdString();
            return result;
        }
    }

    juce::AudioBuffer<float> storage(result.channels, maxBlock);
    juce::MidiBuffer midi;
    // The same seed always gives the same sequence of block sizes, so a render with random blocks
    // can be repeated exactly.
    std::mt19937_64 random(request.seed);
    std::vector<float> interleaved;
    int64_t done = 0;
    while (done < samples)
    {
        // random() % max + 1 gives sizes from 1 to max; for example, max 512 gives blocks of 1 to
        // 512 samples.
        int64_t n = request.randomBlocksMax > 0
                      ? static_cast<int64_t>(random() % static_cast<uint64_t>(request.randomBlocksMax)) + 1
                      : request.block;
        // The last block is cut to the samples that remain, and the max keeps every block at least
        // one sample long.
        n = std::max<int64_t>(1, std::min(n, samples - done));
        const int count = static_cast<int>(n);
        // Wraps storage without allocating, with its length set to count samples.
        juce::AudioBuffer<float> block(storage.getArrayOfWritePointers(), result.channels, count);
        // The plug-in writes its output in place, so the block starts silent; the MIDI buffer is
        // emptied so that the previous block's output events are not fed back as input.
        block.clear();
        midi.clear();
        clock.time = done;
        plugin->processBlock(block, midi);

        interleaved.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(result.channels));
        // Converts per-channel buffers to frames: sample k of channel c goes to index k * channels
        // + c.
        for (int k = 0; k < count; ++k)
            for (int c = 0; c < result.channels; ++c)
                interleaved[static_cast<std::size_t>(k * result.channels + c)] = block.getSample(c, k);
        wav.write(interleaved.data(), static_cast<std::size_t>(count));
        for (const auto meta : midi)
        {
            const auto message = meta.getMessage();
            const auto* raw = message.getRawData();
            const int size = message.getRawDataSize();
            if (midiText != nullptr)
                *midiText << juce::String(done + meta.samplePosition) << ' ' << (size > 0 ? raw[0] : 0) << ' '
                          << (size > 1 ? raw[1] : 0) << ' ' << (size > 2 ? raw[2] : 0) << '\n';
            // Counted whether or not a MIDI file is being written.
            ++result.midiEvents;
        }
        done += n;
        // Advances by n samples' worth of quarter notes: 480 samples at 125 bpm and 48000 Hz add
        // 480 * 125 / 2880000 ≈ 0.0208.
        clock.ppq += static_cast<double>(n) * clock.bpm / (request.rate * 60.0);
    }
    plugin->releaseResources();
    if (!wav.finish())
    {
        result.error = "can't write " + request.wavOut.getFullPathName().toStdString();
        return result;
    }
    if (midiText != nullptr)
        midiText->flush();
    // done ends equal to samples, since every block is cut to the remainder.
    result.samples = done;
    return result;
}

int renderMain(int argc, char** argv)
{
    // Usage and option errors exit with 2; read and render failures exit with 1.
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "render: %s\n", text.c_str());
        return 2;
    };
    if (argc < 3)
        return fail("usage: vx27_plugin_host render SONG OUT.wav [--midi OUT.txt] [--bundle DIR] [--sync free|song] "
                    "[--bpm X] [--rate HZ] [--block N | --random-blocks MAX [--seed N]] [--samples N]");
    RenderRequest request;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    // Relative paths are resolved against the current working directory.
    const auto songFile = cwd.getChildFile(juce::String::fromUTF8(argv[1]));
    request.wavOut = cwd.getChildFile(juce::String::fromUTF8(argv[2]));
    for (int i = 3; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        // Every option takes a value, so an option with nothing after it fails here.
        if (i + 1 >= argc)
            return fail("option " + std::string(arg) + " needs a value");
        const std::string_view value = argv[++i];
        int64_t n = 0;
        double x = 0.0;
        // Each branch checks both the option name and its value, so a known option with an invalid
        // value falls through to the final "bad option" failure.
        if (arg == "--midi")
            request.midiOut = cwd.getChildFile(juce::String(std::string(value)));
        else if (arg == "--bundle")
            request.bundle = cwd.getChildFile(juce::String(std::string(value)));
        else if (arg == "--sync" && (value == "free" || value == "song"))
            request.songSync = value == "song";
        else if (arg == "--bpm" && parseDouble(value, x) && x >= 1.0 && x <= 999.0)
            request.bpm = x;
        else if (arg == "--rate" && parseInt(value, n) && n >= 8000 && n <= 384000)
            request.rate = static_cast<double>(n);
        else if (arg == "--block" && parseInt(value, n) && n >= 1 && n <= 65536)
            request.block = static_cast<int>(n);
        else if (arg == "--random-blocks" && parseInt(value, n) && n >= 1 && n <= 65536)
            request.randomBlocksMax = static_cast<int>(n);
        else if (arg == "--seed" && parseInt(value, n))
            request.seed = static_cast<uint64_t>(n);
        else if (arg == "--samples" && parseInt(value, n) && n >= 0)
            request.samples = n;
        else if (const auto eq = value.find('='); arg == "--param" && eq != std::string_view::npos && eq > 0
                 && parseDouble(value.substr(eq + 1), x))
            request.params.emplace_back(std::string(value.substr(0, eq)), x);
        else
            return fail("bad option " + std::string(arg) + " " + std::string(value));
    }

    juce::MemoryBlock bytes;
    if (!songFile.existsAsFile() || !songFile.loadFileAsData(bytes))
    {
        std::fprintf(stderr, "render: can't read %s\n", songFile.getFullPathName().toRawUTF8());
        return 1;
    }
    const auto* data = static_cast<const uint8_t*>(bytes.getData());
    request.song.assign(data, data + bytes.getSize());

    const auto result = renderSong(request);
    if (!result.error.empty())
    {
        std::fprintf(stderr, "render: %s: %s\n", songFile.getFullPathName().toRawUTF8(), result.error.c_str());
        return 1;
    }
    std::printf("plug-in: %s\n", result.bundle.getFullPathName().toRawUTF8());
    std::printf("song: %s\n", songFile.getFullPathName().toRawUTF8());
    // The length is derived from the samples actually rendered, so it reflects --samples when that
    // option was given.
    std::printf("length: %s (%lld samples at %d Hz, %s sync)\n",
                lengthText(result.samples, static_cast<int64_t>(request.rate)).c_str(),
                static_cast<long long>(result.samples), static_cast<int>(request.rate),
                request.songSync ? "SONG" : "FREE");
    std::printf("wav: %s (%d channels: buses 1-4, left and right)\n", request.wavOut.getFullPathName().toRawUTF8(),
                result.channels);
    if (request.midiOut != juce::File())
        std::printf("midi: %s (%lld events)\n", request.midiOut.getFullPathName().toRawUTF8(),
                    static_cast<long long>(result.midiEvents));
    return 0;
}

} // namespace vx27host
