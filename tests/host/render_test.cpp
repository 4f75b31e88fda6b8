// The render mode against the offline renderer (tools/render): the same song and settings give
// the same samples on all eight output channels, whatever the rate and the host's block split.

#include "HostSupport.h"
#include "RenderMode.h"
#include "WavFile.h"

#include "song/Song.h"
#include "formats/SongImage.h"
#include "plugin/StateChunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace vx27host;

namespace {

// The whole file is copied into a byte vector. A read failure is recorded as a test failure, and
// whatever the block holds is returned.
std::vector<uint8_t> fileBytes(const juce::File& file)
{
    juce::MemoryBlock block;
    EXPECT_TRUE(file.loadFileAsData(block)) << file.getFullPathName();
    const auto* data = static_cast<const uint8_t*>(block.getData());
    return std::vector<uint8_t>(data, data + block.getSize());
}

juce::File demoSong()
{
    // Fixtures are found through the source tree path given at build time.
    return juce::File(VX27_SOURCE_DIR).getChildFile("assets/demo.mod");
}

// Runs tools/render; false when it fails.
bool offlineRender(const juce::File& song, const juce::File& wav, const juce::StringArray& options)
{
    // The tool takes the song path and the output WAV path first, then the option flags.
    juce::StringArray args{VX27_RENDER_TOOL, song.getFullPathName(), wav.getFullPathName()};
    args.addArray(options);
    juce::ChildProcess child;
    // Only stderr is captured, and it is reported as the message if the exit code is not 0.
    if (!child.start(args, juce::ChildProcess::wantStdErr))
        return false;
    // Reading all output waits until the child ends, which makes the exit code read afterwards
    // valid.
    const auto errors = child.readAllProcessOutput();
    EXPECT_EQ(child.getExitCode(), 0u) << errors;
    return child.getExitCode() == 0;
}

// The index of the first sample that differs, or -1.
int64_t firstDifference(const WavData& a, const WavData& b)
{
    // Interleaved samples are compared up to the shorter length. If the prefixes match but the
    // lengths differ, the first missing index is returned; sizes 16 and 24 give 16.
    const auto n = std::min(a.samples.size(), b.samples.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a.samples[i] != b.samples[i])
            return static_cast<int64_t>(i);
    return a.samples.size() == b.samples.size() ? -1 : static_cast<int64_t>(n);
}

// When randomMax is 0, blocks have the fixed size block. Otherwise block sizes are drawn at random
// up to randomMax with seed 7 on both sides, so the host and the tool split the song alike.
struct Setting
{
    double rate;
    int block;
    int randomMax;
    bool songSync;
    double bpm;
};

// The song is rendered through the plug-in in a host, then through the offline tool with matching
// options, and the two WAVs must match sample for sample. A negative sample count renders the
// whole song.
void expectSameAsOffline(const Sandbox& sandbox, const juce::File& song, const Setting& s, int64_t samples,
                         const juce::File& bundle = bundleDir())
{
    RenderRequest request;
    request.bundle = bundle;
    request.song = fileBytes(song);
    request.wavOut = sandbox.root().getChildFile("host.wav");
    request.midiOut = sandbox.root().getChildFile("host.midi.txt");
    request.rate = s.rate;
    request.block = s.block;
    request.randomBlocksMax = s.randomMax;
    request.seed = 7;
    request.songSync = s.songSync;
    request.bpm = s.bpm;
    request.samples = samples;
    const auto result = renderSong(request);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.channels, 8);

    // These flags mirror the request field by field. The random block split and the fixed block
    // size are mutually exclusive.
    juce::StringArray options{"--rate", juce::String(static_cast<int>(s.rate)), "--sync", s.songSync ? "song" : "free",
                              "--bpm", juce::String(s.bpm)};
    if (s.randomMax > 0)
        options.addArray({"--random-blocks", juce::String(s.randomMax), "--seed", "7"});
    else
        options.addArray({"--block", juce::String(s.block)});
    // The count is passed only when it is non-negative; otherwise both sides render the song's
    // full length.
    if (samples >= 0)
        options.addArray({"--samples", juce::String(samples)});
    const auto offlineWav = sandbox.root().getChildFile("offline.wav");
    ASSERT_TRUE(offlineRender(song, offlineWav, options));

    const auto host = readFloatWav(request.wavOut);
    const auto offline = readFloatWav(offlineWav);
    ASSERT_EQ(host.error, "");
    ASSERT_EQ(offline.error, "");
    EXPECT_EQ(host.channels, 8);
    EXPECT_EQ(offline.channels, 8);
    EXPECT_EQ(host.rate, static_cast<int>(s.rate));
    EXPECT_EQ(host.samples.size(), offline.samples.size());
    const auto at = firstDifference(host, offline);
    // Samples hold eight channels per frame, so index 17 is frame 2, channel 1.
    EXPECT_EQ(at, -1) << "first difference at frame " << at / 8 << ", channel " << at % 8;

    // Something was heard on the main bus.
    double energy = 0.0;
    // Stepping by 8 adds up channel 0 of each frame only.
    for (std::size_t i = 0; i < host.samples.size(); i += 8)
        energy += std::abs(host.samples[i]);
    EXPECT_GT(energy, 0.0);
}

} // namespace

// The run script's default: the demo song, FREE sync, its whole length at 48 kHz in 512-sample
// blocks, through the product bundle (the one without probes) as the run script plays it.
TEST(Render, DemoSongMatchesTheOfflineRendererOverItsWholeLength)
{
    Sandbox sandbox;
    const auto bytes = fileBytes(demoSong());
    const auto length = songLengthSamples(bytes, 48000);
    // The song must last more than one second at 48 kHz for a whole-length comparison to mean
    // much.
    ASSERT_GT(length, 48000);
    expectSameAsOffline(sandbox, demoSong(), {48000.0, 512, 0, false, 125.0}, -1, productBundleDir());
}

TEST(Render, RatesBlockSplitsAndSyncModesMatchTheOfflineRenderer)
{
    Sandbox sandbox;
    const Setting settings[] = {
        {44100.0, 1024, 0, false, 125.0},
        {48000.0, 1, 0, false, 125.0},
        {48000.0, 0, 700, false, 125.0},
        {96000.0, 0, 4096, false, 125.0},
        {22050.0, 0, 37, false, 125.0},
        {48000.0, 480, 0, true, 140.0},
        {44100.0, 0, 300, true, 97.5},
    };
    for (const auto& s : settings)
    {
        SCOPED_TRACE(juce::String(s.rate) + " Hz, block " + juce::String(s.block) + ", random " + juce::String(s.randomMax)
                     + (s.songSync ? ", SONG sync" : ", FREE sync"));
        // The render length is six seconds of audio, or 1.5 seconds when blocks are a single
        // sample; at 44100 Hz that is 264600 or 66150 samples.
        expectSameAsOffline(sandbox, demoSong(), s, static_cast<int64_t>(s.rate * (s.block == 1 ? 1.5 : 6.0)));
    }
}

TEST(Render, EveryFixtureModMatchesTheOfflineRenderer)
{
    Sandbox sandbox;
    // Only the top folder is searched, for both extension cases.
    const auto files = juce::File(VX27_FIXTURE_DIR).getChildFile("mod").findChildFiles(juce::File::findFiles, false, "*.mod;*.MOD");
    ASSERT_FALSE(files.isEmpty());
    int rendered = 0;
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.getFileName().toStdString());
        const auto bytes = fileBytes(file);
        auto song = std::make_unique<vx27::Song>();
        // The song is loaded here first, so the host refusal can be compared with the loader's own
        // message.
        if (const auto error = vx27::loadSongImage(bytes.data(), bytes.size(), *song); !error.empty())
        {
            // Not a four-channel song (it needs the channel picker): refused with the loader's
            // message, file bytes outside printable ASCII shown as "?".
            RenderRequest request;
            request.bundle = bundleDir();
            request.song = bytes;
            request.wavOut = sandbox.root().getChildFile("refused.wav");
            EXPECT_EQ(renderSong(request).error, vx27::logSafeText(error).toStdString());
            continue;
        }
        // Four seconds are rendered with random blocks of up to 2048 samples.
        expectSameAsOffline(sandbox, file, {48000.0, 0, 2048, false, 125.0}, 48000 * 4);
        ++rendered;
    }
    // Refused files do not count, so at least five fixtures must actually be compared.
    EXPECT_GE(rendered, 5);
}

// XM, S3M and IT files are imported by the plug-in's loader (channels 1 to 4 on the four
// tracks) and play as the offline renderer plays the same import.
TEST(Render, ModuleFixturesMatchTheOfflineRenderer)
{
    Sandbox sandbox;
    const auto fixtures = juce::File(VX27_FIXTURE_DIR);
    for (const char* name : {"xm/bit_loader.xm", "s3m/music.s3m", "it/gd-matth.it"})
    {
        SCOPED_TRACE(name);
        expectSameAsOffline(sandbox, fixtures.getChildFile(name), {48000.0, 0, 2048, false, 125.0}, 48000 * 3);
    }
}

TEST(Render, FileThatIsNoSongIsRefusedWithTheLoadersMessage)
{
    Sandbox sandbox;
    RenderRequest request;
    request.bundle = productBundleDir();
    // 3000 bytes of a single value form no known module ID. The message quotes the four ID bytes
    // the loader read.
    request.song.assign(3000, 0x41);
    request.wavOut = sandbox.root().getChildFile("none.wav");
    const auto result = renderSong(request);
    EXPECT_EQ(result.error, "unsupported module ID 'AAAA' (needs the channel picker)");
}

// Tracks set to send MIDI as well: the text file lists the notes the plug-in sent, in order, and
// the audio is still the offline renderer's.
TEST(Render, MidiOutputGoesToTheTextFile)
{
    Sandbox sandbox;
    RenderRequest request;
    request.bundle = bundleDir();
    request.song = fileBytes(demoSong());
    request.wavOut = sandbox.root().getChildFile("midi.wav");
    request.midiOut = sandbox.root().getChildFile("midi.txt");
    request.samples = 48000 * 5;
    // The plain value 2 selects BOTH, the third Out_Mode choice, on every track.
    for (int t = 1; t <= 4; ++t)
        request.params.emplace_back(("T" + juce::String(t) + "/Out_Mode").toStdString(), 2.0);
    const auto result = renderSong(request);
    ASSERT_EQ(result.error, "");
    EXPECT_GT(result.midiEvents, 10);

    juce::StringArray lines;
    request.midiOut.readLines(lines);
    lines.removeEmptyStrings();
    // The file must hold exactly one non-empty line per reported event.
    ASSERT_EQ(lines.size(), result.midiEvents);
    int64_t last = 0;
    int noteOns = 0;
    for (const auto& line : lines)
    {
        juce::StringArray fields;
        // Each line holds a sample position, a status byte and two data bytes. Positions never
        // decrease and stay within the rendered length.
        fields.addTokens(line, " ", "");
        ASSERT_EQ(fields.size(), 4) << line;
        const int64_t at = fields[0].getLargeIntValue();
        EXPECT_GE(at, last) << line;
        EXPECT_LT(at, request.samples);
        last = at;
        const int status = fields[1].getIntValue();
        EXPECT_GE(status, 0x80);
        // A note-on with velocity 0 counts as a note-off, so only velocities above 0 are counted.
        noteOns += (status & 0xF0) == 0x90 && fields[3].getIntValue() > 0 ? 1 : 0;
    }
    EXPECT_GT(noteOns, 0);

    const auto offlineWav = sandbox.root().getChildFile("midi-offline.wav");
    // "--out t:both" on tracks 0 to 3 matches the T1 to T4 Out_Mode settings above, so both
    // renders are asked for the same outputs.
    ASSERT_TRUE(offlineRender(demoSong(), offlineWav,
                              {"--samples", juce::String(request.samples), "--out", "0:both", "--out", "1:both",
                               "--out", "2:both", "--out", "3:both"}));
    EXPECT_EQ(firstDifference(readFloatWav(request.wavOut), readFloatWav(offlineWav)), -1);
}
