// LOAD WAV: the cycle layout by frame count, the windows, DC removal and the shared
// normalisation, bad frames, the choice of the wave slot, the instrument's update, the reply,
// the single undo step and every error.

#include "dispatcher_fixture.h"

#include "document/Document.h"
#include "edit/Json.h"
#include "edit/SynthWave.h"
#include "song/Song.h"
#include "song/SynthIns.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace vx27;
using vx27test::opType;

// Zero frames that cost memory only where written: the long files are mostly silence.
struct LazyFrames
{
    float* data = nullptr;
    std::size_t bytes = 0;
    explicit LazyFrames(int64_t count) : bytes(std::size_t(count) * sizeof(float))
    {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<float*>(p);
    }
    ~LazyFrames()
    {
        if (data != nullptr)
            munmap(data, bytes);
    }
};

TEST(SynthWave, CyclesByFrameCount)
{
    struct Row { int64_t count; int cycles; int bytes; };
    const Row rows[] = {
        {0, 0, 0},          {1, 0, 0},          {2, 1, 1024},       {1000, 1, 1024},
        {3000, 1, 1024},    {4096, 1, 1024},    {4097, 2, 1024},    {10000, 4, 1024},
        {262143, 127, 1024}, {262144, 127, 1024}, // 128 x 1,024 would not fit a MOD header
        {264191, 127, 1024}, {264192, 129, 512}, {300000, 146, 512}, {524287, 255, 512},
        {524288, 255, 512}, {1000000, 255, 512}, {67108864, 255, 512}, {int64_t(1) << 40, 255, 512},
    };
    for (const Row& row : rows)
    {
        const SynthWaveLayout layout = synthWaveLayout(row.count);
        EXPECT_EQ(layout.cycles, row.cycles) << row.count;
        if (row.cycles > 0)
        {
            EXPECT_EQ(layout.cycleBytes, row.bytes) << row.count;
        }
        EXPECT_LE(int64_t(layout.cycles) * layout.cycleBytes, kMaxSampleBytes);
    }
}

// One period of a sine in a file shorter than a cycle is interpolated to 1,024 points; a
// longer one averaged over windows of two or three frames.
TEST(SynthWave, OneSinePeriodComesOutAsASine)
{
    for (int count : {1000, 3000, 257, 4096})
    {
        SCOPED_TRACE(count);
        std::vector<float> audio(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            audio[std::size_t(i)] = float(0.8 * std::sin(2.0 * std::numbers::pi * i / count));
        const std::vector<int8_t> wave = buildSynthWave(audio.data(), count);
        ASSERT_EQ(wave.size(), 1024u);
        for (int i = 0; i < 1024; ++i)
        {
            const double expected = std::round(127.0 * std::sin(2.0 * std::numbers::pi * i / 1024));
            ASSERT_NEAR(wave[std::size_t(i)], expected, 1.0) << i;
        }
    }
}

// Two frames interpolate across the wrap: half of the cycle climbs, half falls back.
TEST(SynthWave, ShortFileWrapsToItsStart)
{
    const float audio[2] = {-1.0f, 1.0f};
    const std::vector<int8_t> wave = buildSynthWave(audio, 2);
    ASSERT_EQ(wave.size(), 1024u);
    EXPECT_EQ(wave[0], -127);
    EXPECT_EQ(wave[512], 127);
    EXPECT_EQ(wave[256], 0);
    EXPECT_EQ(wave[768], 0);
}

TEST(SynthWave, WindowsDcAndSharedNormalisation)
{
    // 10,000 frames: four cycles from windows at 0, 2,048, 4,096 and 6,144; 0.5 then -0.25.
    std::vector<float> audio(10000);
    for (int i = 0; i < 10000; ++i)
        audio[std::size_t(i)] = i % 2048 < 1024 ? 0.5f : -0.25f;
    for (int i = 8192; i < 10000; ++i)
        audio[std::size_t(i)] = 1000.0f; // after the last window: never read
    std::vector<int8_t> wave = buildSynthWave(audio.data(), 10000);
    ASSERT_EQ(wave.size(), 4096u);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(wave[std::size_t(i)], i % 1024 < 512 ? 127 : -127) << i;

    // One normalisation for all cycles: a cycle at half the level comes out at half.
    for (int i = 2048; i < 4096; ++i)
        audio[std::size_t(i)] *= 0.5f;
    wave = buildSynthWave(audio.data(), 10000);
    EXPECT_EQ(wave[0], 127);
    EXPECT_EQ(wave[1024], 64); // 63.5 rounds away from zero
    EXPECT_EQ(wave[1024 + 600], -64);
}

// Impulses at the start of every window of a long file: byte 127 at the start of each cycle,
// 0 elsewhere. The windows are spread from the start to the last 2,048 frames.
void expectImpulses(int64_t count, const float* silent, float* audio, int64_t lastStart)
{
    for (int64_t t = 0; t < 255; ++t)
        audio[(count - 2048) * t / 255] = 1.0f;
    EXPECT_EQ((count - 2048) * 254 / 255, lastStart);
    const std::vector<int8_t> wave = buildSynthWave(silent, count);
    ASSERT_EQ(wave.size(), 255u * 512u);
    for (std::size_t i = 0; i < wave.size(); ++i)
        ASSERT_EQ(wave[i], i % 512 == 0 ? 127 : 0) << "byte " << i << " of " << count << " frames";
}

TEST(SynthWave, LongFilesSpreadTheirWindows)
{
    std::vector<float> audio(1000000);
    expectImpulses(1000000, audio.data(), audio.data(), 994038);

    const int64_t huge = 67108864; // offsets past 2^31 / 255 need 64-bit arithmetic
    LazyFrames frames(huge);
    ASSERT_NE(frames.data, nullptr);
    expectImpulses(huge, frames.data, frames.data, 66843652);
}

TEST(SynthWave, BadFramesAreSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {0.0f, nan, inf, -inf})
    {
        const std::vector<float> audio(5000, bad);
        const std::vector<int8_t> wave = buildSynthWave(audio.data(), 5000);
        ASSERT_EQ(wave.size(), 2048u);
        for (int8_t v : wave)
            ASSERT_EQ(v, 0);
    }
    // Finite extremes sum without overflow; a NaN among them reads as 0.
    std::vector<float> audio(10000);
    for (int i = 0; i < 10000; ++i)
        audio[std::size_t(i)] = i % 2048 < 1024 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    audio[5] = nan;
    const std::vector<int8_t> wave = buildSynthWave(audio.data(), 10000);
    EXPECT_EQ(wave[100], 127);
    EXPECT_EQ(wave[600], -127);
    EXPECT_EQ(wave[2], 64); // frames 4 and 5, the maximum and a NaN read as 0: half the level
}

// --- the document side ------------------------------------------------------------------------

std::unique_ptr<Document> songWithSynth(int slotNumber)
{
    auto doc = std::make_unique<Document>();
    EXPECT_EQ(doc->applySongEdit(opType("synth", "\"slot\":" + std::to_string(slotNumber) + ",\"action\":\"new\"")), "");
    return doc;
}

std::vector<float> squareFrames(int64_t count, float level = 0.5f)
{
    std::vector<float> audio(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        audio[std::size_t(i)] = i % 2048 < 1024 ? level : -level;
    return audio;
}

TEST(SynthWave, LoadIntoANewSynth)
{
    auto doc = songWithSynth(1);
    const std::vector<float> audio = squareFrames(10000);
    std::string delta;
    ASSERT_EQ(doc->loadSynthWave(0, 1, audio.data(), 10000, 44100.0, "bell", &delta), "");
    const Song& song = doc->song;
    EXPECT_EQ(song.headers[1], (SampleHeader{"WAVE bell", 4096, 0, 4096, 0, 64}));
    EXPECT_EQ(song.synths[1].on, 0);
    EXPECT_EQ(song.highPlane[kSlotBytes], 127);
    EXPECT_EQ(song.highPlane[kSlotBytes + 512], -127);

    const SynthIns& s = song.synths[0];
    EXPECT_EQ(s.ext.waveSource, 2);
    EXPECT_EQ(s.ext.waveCycles, 4);
    EXPECT_EQ(s.ext.waveFirst, 0);
    ASSERT_EQ(s.plistLength, 1);
    EXPECT_EQ(s.plist[0].waveform, 5); // the square of "new" now plays the wave
    EXPECT_EQ(s.plist[0].fx1, 4);
    EXPECT_EQ(song.headers[0].name, "synth");

    // The synth slot holds the instrument rendered against the new wave.
    std::vector<int8_t> expected;
    int32_t loopStart = 0, loopLength = 0;
    s.render(expected, loopStart, loopLength, song.highPlane.data() + kSlotBytes, 4096);
    ASSERT_EQ(song.headers[0].length, int32_t(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), song.highPlane.begin()));

    EXPECT_NE(delta.find("\"info\":{\"op\":\"importWave\",\"slot\":2,\"synthSlot\":1,\"frames\":4}"),
              std::string::npos)
        << delta;
    JsonValue parsed;
    EXPECT_TRUE(parseJson(delta, parsed)) << delta;
}

TEST(SynthWave, OneUndoRestoresBothSlots)
{
    auto doc = songWithSynth(4);
    vx27test::fillSample(doc->song, 6, 300, false, 9); // the wave slot chosen by the caller
    doc->song.synths[6] = doc->song.synths[3];          // and a synth there too
    const Song before = doc->song;
    const std::vector<float> audio = squareFrames(5000);
    ASSERT_EQ(doc->loadSynthWave(7, 4, audio.data(), 5000, 48000.0, "x"), "");
    EXPECT_EQ(doc->song.synths[6], SynthIns{}); // the wave slot is a plain sample now
    EXPECT_EQ(doc->song.headers[6].length, 2048);
    EXPECT_EQ(doc->undoHistory.size(), 2u);
    ASSERT_TRUE(doc->undo(nullptr));
    EXPECT_TRUE(doc->song == before);
}

TEST(SynthWave, SecondLoadReusesTheWaveSlotAndSearchWraps)
{
    auto doc = songWithSynth(31);
    const std::vector<float> audio = squareFrames(3000);
    std::string delta;
    ASSERT_EQ(doc->loadSynthWave(0, 31, audio.data(), 3000, 1.0, "a", &delta), "");
    EXPECT_NE(delta.find("\"slot\":1,\"synthSlot\":31,\"frames\":1}"), std::string::npos) << delta;
    EXPECT_EQ(doc->song.headers[0].name, "WAVE a");
    ASSERT_EQ(doc->loadSynthWave(0, 31, audio.data(), 3000, 1.0, "b", &delta), "");
    EXPECT_NE(delta.find("\"slot\":1,\"synthSlot\":31,\"frames\":1}"), std::string::npos) << delta;
    EXPECT_EQ(doc->song.headers[0].name, "WAVE b");
    EXPECT_EQ(doc->song.headers[1].length, 0);

    // A wave slot that became a synth slot is not reused: the search finds the next free slot.
    ASSERT_EQ(doc->applySongEdit(opType("synth", "\"slot\":1,\"action\":\"new\"")), "");
    ASSERT_EQ(doc->loadSynthWave(0, 31, audio.data(), 3000, 1.0, "c", &delta), "");
    EXPECT_EQ(doc->song.headers[1].name, "WAVE c");
}

TEST(SynthWave, PerformanceListUpdate)
{
    struct Row
    {
        const char* plist;
        std::vector<PlistEntry> expected;
    };
    const Row rows[] = {
        {"[]", {PlistEntry{.note = 1, .waveform = 5}}},
        {"[[3,0,2,1,9,0,0],[0,0,1,0,0,0,0]]",
         {PlistEntry{.note = 3, .waveform = 5, .fx1 = 1, .param1 = 9}, PlistEntry{.waveform = 1}}},
        {"[[3,0,2,1,9,0,0],[0,0,5,0,0,0,0]]",
         {PlistEntry{.note = 3, .waveform = 2, .fx1 = 1, .param1 = 9}, PlistEntry{.waveform = 5}}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.plist);
        auto doc = std::make_unique<Document>();
        ASSERT_EQ(doc->applySongEdit(opType("synth", std::string("\"slot\":2,\"action\":\"set\",\"ins\":{\"plist\":")
                                                         + row.plist + ",\"ext\":{\"wave\":[9,1,7,-5]}}")),
                  "");
        const std::vector<float> audio = squareFrames(3000);
        ASSERT_EQ(doc->loadSynthWave(0, 2, audio.data(), 3000, 1.0, "w"), "");
        const SynthIns& s = doc->song.synths[1];
        ASSERT_EQ(s.plistLength, row.expected.size());
        for (std::size_t i = 0; i < row.expected.size(); ++i)
            EXPECT_EQ(s.plist[i], row.expected[i]) << i;
        EXPECT_EQ(s.ext.waveSource, 9); // slot 9 was the instrument's wave slot, free: reused
        EXPECT_EQ(s.ext.waveFirst, 0);
        EXPECT_EQ(s.ext.waveScan, -5);  // kept
    }
}

// The longest wave: 127 cycles of 1,024 bytes, which a saved song reads back whole.
TEST(SynthWave, LongestWaveSurvivesASavedSong)
{
    auto doc = songWithSynth(1);
    const std::vector<float> audio = squareFrames(262144);
    std::string delta;
    ASSERT_EQ(doc->loadSynthWave(0, 1, audio.data(), 262144, 1.0, "long", &delta), "");
    EXPECT_NE(delta.find("\"frames\":127}"), std::string::npos) << delta;
    EXPECT_EQ(doc->song.headers[1].length, 130048);
    EXPECT_EQ(doc->song.headers[1].loopLength, 130048);
    EXPECT_EQ(doc->song.synths[0].ext.waveCycles, 127);

    const std::vector<uint8_t> image = doc->song.writeImage();
    auto loaded = std::make_unique<Document>();
    ASSERT_EQ(loaded->loadSongData(image.data(), image.size()), "");
    EXPECT_EQ(loaded->song.headers[1], doc->song.headers[1]);
    EXPECT_EQ(loaded->song.synths[0], doc->song.synths[0]);
}

// The frames of a 16-bit mono AIFF file as floats (just enough of the format for the fixture;
// the product reads audio files through the framework). Empty when it isn't one.
std::vector<float> readAiff16Mono(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto be32 = [&](std::size_t at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    };
    std::vector<float> frames;
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "FORM" || std::string(b.begin() + 8, b.begin() + 12) != "AIFF")
        return frames;
    int channels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();)
    {
        const std::string id(b.begin() + at, b.begin() + at + 4);
        const uint64_t size = be32(at + 4);
        const std::size_t body = at + 8;
        if (body + size > b.size())
            break;
        if (id == "COMM" && size >= 8)
        {
            channels = b[body] << 8 | b[body + 1];
            bits = b[body + 6] << 8 | b[body + 7];
        }
        if (id == "SSND" && size >= 8 && channels == 1 && bits == 16)
        {
            const std::size_t start = body + 8 + be32(body);
            for (std::size_t i = start; i + 1 < body + size; i += 2)
                frames.push_back(float(int16_t(uint16_t(b[i] << 8 | b[i + 1]))) / 32768.0f);
        }
        at = body + size + (size & 1);
    }
    return frames;
}

// The real file of the file-action check: bell.aiff into synth slot 1 of a new song.
TEST(SynthWave, BellIntoANewSong)
{
    const std::vector<float> bell = readAiff16Mono(std::string(VX27_FIXTURE_DIR) + "/audio/bell.aiff");
    ASSERT_EQ(bell.size(), 155944u);
    auto doc = songWithSynth(1);
    std::string delta;
    ASSERT_EQ(doc->loadSynthWave(0, 1, bell.data(), int64_t(bell.size()), 44100.0, "bell", &delta), "");
    EXPECT_NE(delta.find("\"info\":{\"op\":\"importWave\",\"slot\":2,\"synthSlot\":1,\"frames\":76}"),
              std::string::npos)
        << delta;
    EXPECT_EQ(doc->song.headers[1].name, "WAVE bell");
    EXPECT_EQ(doc->song.headers[1].length, 77824);
}

TEST(SynthWave, EveryErrorLeavesTheSongAlone)
{
    const std::vector<float> audio = squareFrames(3000);
    struct Row
    {
        const char* label;
        int waveSlot, synthSlot;
        const float* audio;
        int64_t count;
        const char* error;
        std::function<void(Document&)> setup = {};
    };
    const Row rows[] = {
        {"synth slot 0", 0, 0, audio.data(), 3000, "bad slot"},
        {"synth slot 32", 0, 32, audio.data(), 3000, "bad slot"},
        {"sample slot", 0, 4, audio.data(), 3000, "LOAD WAV is for a synth slot: NEW SYNTH first"},
        {"no audio", 0, 3, nullptr, 3000, "the file has no audio"},
        {"one frame", 0, 3, audio.data(), 1, "the file has no audio"},
        {"no empty slot", 0, 3, audio.data(), 3000, "no empty slot for the wave",
         [](Document& d) {
             for (int s = 0; s < kSlotCount; ++s)
                 if (d.song.headers[s].length == 0)
                     d.song.headers[s].length = 2;
         }},
        {"own slot", 3, 3, audio.data(), 3000, "the wave needs a slot of its own"},
        {"slot 32", 32, 3, audio.data(), 3000, "the wave needs a slot of its own"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.label);
        auto doc = std::make_unique<Document>();
        vx27test::buildRichSong(doc->song);
        if (row.setup)
            row.setup(*doc);
        const Song before = doc->song;
        const uint64_t revision = doc->revision;
        std::string delta = "stale";
        EXPECT_EQ(doc->loadSynthWave(row.waveSlot, row.synthSlot, row.audio, row.count, 1.0, "n", &delta),
                  row.error);
        EXPECT_TRUE(doc->song == before);
        EXPECT_EQ(doc->revision, revision);
        EXPECT_TRUE(doc->undoHistory.empty());
        EXPECT_TRUE(doc->overflow.empty());
        EXPECT_EQ(delta, "");
    }
}

TEST(SynthWave, SilenceStillPointsTheSynthAtTheWave)
{
    auto doc = songWithSynth(5);
    const std::vector<float> audio(20000, 0.0f);
    ASSERT_EQ(doc->loadSynthWave(0, 5, audio.data(), 20000, 1.0, "a very long file name here"), "");
    EXPECT_EQ(doc->song.headers[5].name, "WAVE a very long file ");
    EXPECT_EQ(doc->song.headers[5].length, 9 * 1024);
    EXPECT_EQ(doc->song.synths[4].ext.waveSource, 6);
    for (int i = 0; i < 9 * 1024; ++i)
        ASSERT_EQ(doc->song.highPlane[5 * kSlotBytes + i], 0);
}

} // namespace
