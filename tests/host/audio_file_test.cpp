// Audio files into one channel: every audio fixture's frame count, rate, imported length and
// level; channel means; files cut short read as silence past their end; the longest file is
// held at 67,108,864 frames without a second full-size buffer; 64-bit float WAV is refused.

#include "ui/AudioFileMono.h"

#include "document/Document.h"
#include "edit/SampleImport.h"
#include "formats/Resampler.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

juce::File fixture(const char* name)
{
    return juce::File(VX27_FIXTURE_DIR).getChildFile("audio").getChildFile(name);
}

// The options the editor's import uses when the page gives none.
vx27::ResampleOptions defaultImport()
{
    vx27::ResampleOptions o;
    o.period = 214;
    o.ntsc = false;
    o.noCap = true;
    o.gainDb = 0.0;
    o.normalise = false;
    o.limit = 131070;
    return o;
}

void put16(juce::MemoryOutputStream& out, int v) { out.writeShort(static_cast<short>(v)); }
void put32(juce::MemoryOutputStream& out, int64_t v) { out.writeInt(static_cast<int>(static_cast<uint32_t>(v))); }

// A PCM WAV whose header declares `frames` frames of `channels` x `bits`; `data` follows as is.
juce::MemoryBlock wav(int channels, int bits, int rate, int64_t frames, const std::vector<uint8_t>& data)
{
    juce::MemoryOutputStream out;
    const int64_t dataBytes = frames * channels * (bits / 8);
    out.write("RIFF", 4);
    put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, channels);
    put32(out, rate);
    put32(out, int64_t{rate} * channels * (bits / 8));
    put16(out, channels * (bits / 8));
    put16(out, bits);
    out.write("data", 4);
    put32(out, dataBytes);
    out.write(data.data(), data.size());
    return out.getMemoryBlock();
}

struct TempFile
{
    juce::File file;
    explicit TempFile(const juce::MemoryBlock& bytes, const char* ext = ".wav")
        : file(juce::File::createTempFile(ext))
    {
        file.replaceWithData(bytes.getData(), bytes.getSize());
    }
    ~TempFile() { file.deleteFile(); }
};

int32_t importedLength(std::vector<float>& samples, double rate)
{
    auto doc = std::make_unique<vx27::Document>();
    EXPECT_EQ(doc->importSampleAudio(1, samples.data(), samples.size(), rate, defaultImport(), "x"), "");
    return doc->song.headers[0].length;
}

double sumOfAbs(const std::vector<float>& samples)
{
    double sum = 0.0;
    for (float s : samples)
        sum += std::fabs(static_cast<double>(s));
    return sum;
}

} // namespace

TEST(AudioFileMono, Fixtures)
{
    struct Row
    {
        const char* name;
        int64_t frames;
        double rate;
        int32_t imported;
        double absSum; // < 0: not checked
    };
    const Row rows[] = {
        {"wav_u8.wav", 44100, 44100.0, 16574, 7009.930},
        {"wav_s24.wav", 44100, 44100.0, 16574, -1.0},
        {"test-8000Hz-le-2ch-1byteu.wav", 800, 8000.0, 1658, -1.0},
        {"teeter1.wav", 12736, 22050.0, 9574, 334.014},
        {"test-8000Hz-le-3ch-5S-24bit.wav", 5, 8000.0, 10, -1.0},
        {"test-44100Hz-le-1ch-4bytes-early-eof.wav", 4410, 44100.0, 1658, -1.0},
        {"bell.aiff", 155944, 44100.0, 58610, 15920.338},
        {"saw1.flac", 221, 96000.0, 38, -1.0},
        {"tabla_ke1.flac", 1915, 44100.0, 720, -1.0},
        {"perc_swash.flac", 14090, 44100.0, 5296, 878.622},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::vector<float> samples;
        double rate = 0.0;
        ASSERT_TRUE(vx27::readAudioFileMono(fixture(r.name), samples, rate));
        EXPECT_EQ(static_cast<int64_t>(samples.size()), r.frames);
        EXPECT_EQ(rate, r.rate);
        if (r.absSum >= 0.0)
        {
            EXPECT_NEAR(sumOfAbs(samples), r.absSum, 1e-3);
        }
        EXPECT_EQ(importedLength(samples, rate), r.imported);
    }

    // Three 24-bit channels: the mean of the first two is a ramp from -1 to 1.
    std::vector<float> ramp;
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(fixture("test-8000Hz-le-3ch-5S-24bit.wav"), ramp, rate));
    ASSERT_EQ(ramp.size(), 5u);
    const double expected[5] = {-1.0, -0.5, 0.0, 0.5, 1.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(ramp[i], expected[i], 1e-6) << i;

    // Cut short inside its data: silence from the first frame the file does not hold.
    std::vector<float> early;
    ASSERT_TRUE(vx27::readAudioFileMono(fixture("test-44100Hz-le-1ch-4bytes-early-eof.wav"), early, rate));
    ASSERT_EQ(early.size(), 4410u);
    bool soundBefore = false;
    for (int i = 0; i < 236; ++i)
        soundBefore = soundBefore || early[static_cast<std::size_t>(i)] != 0.0f;
    EXPECT_TRUE(soundBefore);
    for (std::size_t i = 236; i < early.size(); ++i)
        ASSERT_EQ(early[i], 0.0f) << i;
}

TEST(AudioFileMono, RefusedFilesChangeNothing)
{
    std::vector<float> samples{1.0f, 2.0f};
    double rate = 123.0;
    // 64-bit float WAV: the framework has no reader for it.
    EXPECT_FALSE(vx27::readAudioFileMono(fixture("test-48000Hz-2ch-64bit-float-le-wavex.wav"), samples, rate));
    EXPECT_FALSE(vx27::readAudioFileMono(fixture("missing.wav"), samples, rate));
    EXPECT_FALSE(vx27::readAudioFileMono(juce::File(VX27_FIXTURE_DIR).getChildFile("mod"), samples, rate));
    TempFile junk(juce::MemoryBlock("not audio at all", 16));
    EXPECT_FALSE(vx27::readAudioFileMono(junk.file, samples, rate));
    EXPECT_EQ(samples, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(rate, 123.0);
}

// Unsigned 8-bit data cut short: the missing frames are 0, not the -1 that zero bytes decode to.
TEST(AudioFileMono, TruncatedUnsignedBytesEndInSilence)
{
    std::vector<uint8_t> data(301);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(128 + 100 * std::sin(static_cast<double>(i) * 0.1));
    // 1,000 mono frames declared, 301 held; and the same as stereo, 150 whole frames held.
    struct Row
    {
        int channels;
        std::size_t held;
    };
    for (const Row r : {Row{1, 301}, Row{2, 150}})
    {
        TempFile file(wav(r.channels, 8, 8000, 1000, data));
        std::vector<float> samples;
        double rate = 0.0;
        ASSERT_TRUE(vx27::readAudioFileMono(file.file, samples, rate));
        ASSERT_EQ(samples.size(), 1000u);
        EXPECT_EQ(rate, 8000.0);
        EXPECT_NE(samples[r.held - 1], 0.0f);
        for (std::size_t i = r.held; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], 0.0f) << r.channels << " channels, frame " << i;
    }
}

// Six 16-bit channels: the mean of the first two; the others are not heard.
TEST(AudioFileMono, MeanOfTheFirstTwoChannels)
{
    std::vector<uint8_t> data;
    const int16_t frame[6] = {16384, -8192, 32767, -32768, 32767, 1000};
    for (int n = 0; n < 4; ++n)
        for (int16_t v : frame)
        {
            data.push_back(static_cast<uint8_t>(v & 0xFF));
            data.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        }
    TempFile file(wav(6, 16, 22050, 4, data));
    std::vector<float> samples;
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(file.file, samples, rate));
    ASSERT_EQ(samples.size(), 4u);
    for (float s : samples)
        EXPECT_FLOAT_EQ(s, 0.5f / 2.0f + -0.25f / 2.0f);
}

// A 44-byte WAV that declares 100,000,000 frames: 67,108,864 silent samples, and the import's
// report of that length.
TEST(AudioFileMono, LongestDeclaredFile)
{
    TempFile file(wav(1, 8, 8000, 100000000, {}));
    ASSERT_EQ(file.file.getSize(), 44);
    std::vector<float> samples;
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(file.file, samples, rate));
    ASSERT_EQ(samples.size(), 67108864u);
    EXPECT_EQ(samples.front(), 0.0f);
    EXPECT_EQ(samples.back(), 0.0f);
    auto doc = std::make_unique<vx27::Document>();
    std::string delta;
    ASSERT_EQ(doc->importSampleAudio(1, std::move(samples), rate, defaultImport(), "long", &delta), "");
    EXPECT_NE(delta.find(R"("info":{"op":"import","seconds":8388.608,"kept":7.908,"cut":true,"fitsAt":null})"),
              std::string::npos) << delta.substr(0, 200);
    EXPECT_EQ(doc->song.headers[0].length, 131070);
    ASSERT_NE(doc->importSource, nullptr);
    EXPECT_EQ(doc->importSource->audio.size(), 67108864u);
}
