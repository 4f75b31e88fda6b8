// Audio files into one channel: every audio fixture's frame count, rate, imported length and
// level; channel means; only the frames a file holds are read (size fields left at 0xFFFFFFFF,
// WAV, RF64, AIFF and FLAC files cut short, FLAC and Ogg Vorbis lengths declared wrong), and the
// import's length and report follow from them; the longest file is held at 67,108,864 frames;
// metadata chunks that declare gigabytes, millions of entries or a list past the end of the file
// cost no memory or time; 64-bit float WAV, frames the framework cannot read, chunk lists
// beyond any real file and headers the framework would misread (channel counts read as signed,
// frame sizes that wrap, sizes read as negative) are refused; AIFF frame counts are unsigned;
// an Ogg Vorbis file without a valid length gives what its decoder produces.

#include "ui/AudioFileMono.h"

#include "AllocationCounter.h"
#include "document/Document.h"
#include "edit/SampleImport.h"
#include "formats/Resampler.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

juce::File audioFixture(const char* name)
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

// A WAV's format chunk, field by field as stored.
struct WavFormat
{
    int channels;
    int bits;
    int rate;
    int64_t byteRate;
    int blockAlign;
};

// A RIFF WAV with the given format, size fields as given, and `data` after the data chunk's header.
juce::MemoryBlock wavFile(const WavFormat& f, int64_t riffSize, int64_t dataSize, const std::vector<uint8_t>& data)
{
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    put32(out, riffSize);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, f.channels);
    put32(out, f.rate);
    put32(out, f.byteRate);
    put16(out, f.blockAlign);
    put16(out, f.bits);
    out.write("data", 4);
    put32(out, dataSize);
    out.write(data.data(), data.size());
    return out.getMemoryBlock();
}

// A PCM WAV whose header declares `frames` frames of `channels` x `bits`; `data` follows as is.
juce::MemoryBlock wav(int channels, int bits, int rate, int64_t frames, const std::vector<uint8_t>& data)
{
    const int64_t dataBytes = frames * channels * (bits / 8);
    return wavFile({channels, bits, rate, int64_t{rate} * channels * (bits / 8), channels * (bits / 8)},
                   36 + dataBytes, dataBytes, data);
}

juce::MemoryBlock fixtureBytes(const char* name)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE(audioFixture(name).loadFileAsData(bytes)) << name;
    return bytes;
}

void poke32le(juce::MemoryBlock& bytes, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t peek32be(const juce::MemoryBlock& bytes, std::size_t at)
{
    const auto* b = static_cast<const uint8_t*>(bytes.getData()) + at;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

juce::MemoryBlock withByte(juce::MemoryBlock bytes, std::size_t at, uint8_t value)
{
    bytes[at] = static_cast<char>(value);
    return bytes;
}

juce::MemoryBlock head(const juce::MemoryBlock& bytes, std::size_t size)
{
    return juce::MemoryBlock(bytes.getData(), std::min(size, bytes.getSize()));
}

// A canonical 44-byte-header WAV fixture with its RIFF and data sizes left at 0xFFFFFFFF, as a
// recorder or a program writing to a pipe leaves them.
juce::MemoryBlock sizesLeftOpen(const char* name)
{
    juce::MemoryBlock bytes = fixtureBytes(name);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(bytes.getData()) + 36, "data", 4), 0) << name;
    poke32le(bytes, 4, 0xFFFFFFFFu);
    poke32le(bytes, 40, 0xFFFFFFFFu);
    return bytes;
}

// The same frames behind an RF64 header whose ds64 chunk declares every frame, cut after
// `dataBytes` bytes of them.
juce::MemoryBlock rf64Cut(const char* name, std::size_t dataBytes)
{
    const juce::MemoryBlock source = fixtureBytes(name);
    const auto* src = static_cast<const char*>(source.getData());
    const int64_t declared = static_cast<int64_t>(source.getSize()) - 44;
    juce::MemoryOutputStream out;
    out.write("RF64", 4);
    put32(out, 0xFFFFFFFF);
    out.write("WAVEds64", 8);
    put32(out, 28);
    out.writeInt64(declared + 36 + 36); // RIFF size, data size, frame count, no table
    out.writeInt64(declared);
    out.writeInt64(0);
    put32(out, 0);
    out.write(src + 12, 24); // the fixture's fmt chunk
    out.write("data", 4);
    put32(out, 0xFFFFFFFF);
    out.write(src + 44, std::min<std::size_t>(dataBytes, source.getSize() - 44));
    return out.getMemoryBlock();
}

// An AIFF fixture cut `extra` bytes after `frames` whole frames of its sound data.
juce::MemoryBlock aiffCut(const char* name, int64_t frames, int bytesPerFrame, std::size_t extra)
{
    const juce::MemoryBlock bytes = fixtureBytes(name);
    std::size_t at = 12;
    while (at + 16 <= bytes.getSize() && std::memcmp(static_cast<const char*>(bytes.getData()) + at, "SSND", 4) != 0)
        at += 8 + ((peek32be(bytes, at + 4) + 1) & ~1u);
    EXPECT_LE(at + 16, bytes.getSize()) << name << " has no sound data chunk";
    const std::size_t start = at + 16 + peek32be(bytes, at + 8);
    return head(bytes, start + static_cast<std::size_t>(frames * bytesPerFrame) + extra);
}

// A FLAC fixture whose stream information declares `frames` frames (0: not known).
juce::MemoryBlock flacDeclaring(const char* name, uint64_t frames)
{
    juce::MemoryBlock bytes = fixtureBytes(name);
    // "fLaC", then the stream information block; its 36-bit count starts in the low half of byte 21.
    EXPECT_EQ(std::memcmp(bytes.getData(), "fLaC\0\0\0\x22", 8), 0) << name;
    bytes[21] = static_cast<char>((static_cast<uint8_t>(bytes[21]) & 0xF0) | ((frames >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i)
        bytes[22 + static_cast<std::size_t>(i)] = static_cast<char>((frames >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

// A fixture encoded as Ogg Vorbis by the framework's writer.
juce::MemoryBlock oggOf(const char* name)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(audioFixture(name)));
    EXPECT_NE(reader, nullptr) << name;
    if (reader == nullptr)
        return {};
    juce::MemoryBlock bytes;
    {
        juce::OggVorbisAudioFormat ogg;
        const std::unique_ptr<juce::AudioFormatWriter> writer(ogg.createWriterFor(
            new juce::MemoryOutputStream(bytes, false), reader->sampleRate, reader->numChannels, 16, {}, 5));
        EXPECT_NE(writer, nullptr);
        if (writer != nullptr)
        {
            EXPECT_TRUE(writer->writeFromAudioReader(*reader, 0, -1));
        }
    }
    return bytes;
}

struct OggPage
{
    std::size_t at;
    std::size_t size;
    int64_t granule; // -1: no packet ends on the page
};

std::vector<OggPage> oggPages(const juce::MemoryBlock& bytes)
{
    const auto* b = static_cast<const uint8_t*>(bytes.getData());
    std::vector<OggPage> pages;
    std::size_t at = 0;
    while (at + 27 <= bytes.getSize() && std::memcmp(b + at, "OggS", 4) == 0)
    {
        std::size_t size = 27 + b[at + 26];
        for (std::size_t i = 0; i < b[at + 26] && at + 27 + i < bytes.getSize(); ++i)
            size += b[at + 27 + i];
        uint64_t granule = 0;
        for (int i = 7; i >= 0; --i)
            granule = (granule << 8) | b[at + 6 + static_cast<std::size_t>(i)];
        pages.push_back({at, size, static_cast<int64_t>(granule)});
        at += size;
    }
    return pages;
}

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, no reflection, starting at 0.
uint32_t oggChecksum(const uint8_t* data, std::size_t size)
{
    uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
    {
        crc ^= uint32_t{data[i]} << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The same Ogg file with the granule position of one page replaced, its checksum made again.
juce::MemoryBlock withGranule(const juce::MemoryBlock& ogg, const OggPage& page, uint64_t granule)
{
    juce::MemoryBlock bytes(ogg);
    auto* at = static_cast<uint8_t*>(bytes.getData()) + page.at;
    for (int i = 0; i < 8; ++i)
        at[6 + i] = static_cast<uint8_t>((granule >> (8 * i)) & 0xFF);
    std::memset(at + 22, 0, 4);
    const uint32_t crc = oggChecksum(at, page.size);
    for (int i = 0; i < 4; ++i)
        at[22 + i] = static_cast<uint8_t>((crc >> (8 * i)) & 0xFF);
    return bytes;
}

// An AIFF whose format chunk declares the given fields as stored (an AIFC when `compression` is
// given), with `dataBytes` zero bytes of sound data; the format chunk's declared size is its
// true one unless `commSize` is given.
juce::MemoryBlock aiffDeclaring(int channels, uint32_t frames, int bits, std::size_t dataBytes,
                                const char* compression = nullptr, int64_t commSize = -1)
{
    juce::MemoryOutputStream comm;
    comm.writeShortBigEndian(static_cast<short>(channels));
    comm.writeIntBigEndian(static_cast<int>(frames));
    comm.writeShortBigEndian(static_cast<short>(bits));
    const uint8_t rate8000[10] = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0};
    comm.write(rate8000, sizeof rate8000);
    if (compression != nullptr)
    {
        comm.write(compression, 4);
        comm.writeShort(0); // an empty name, padded
    }
    juce::MemoryOutputStream out;
    out.write("FORM", 4);
    out.writeIntBigEndian(0);
    out.write(compression != nullptr ? "AIFC" : "AIFF", 4);
    out.write("COMM", 4);
    out.writeIntBigEndian(static_cast<int>(commSize < 0 ? static_cast<int64_t>(comm.getDataSize()) : commSize));
    out << comm.getMemoryBlock();
    out.write("SSND", 4);
    out.writeIntBigEndian(static_cast<int>(8 + dataBytes));
    out.writeIntBigEndian(0);
    out.writeIntBigEndian(0);
    out.writeRepeatedByte(0, dataBytes);
    juce::MemoryBlock bytes = out.getMemoryBlock();
    const auto formSize = static_cast<uint32_t>(bytes.getSize() - 8);
    for (int i = 0; i < 4; ++i)
        bytes[4 + static_cast<std::size_t>(i)] = static_cast<char>((formSize >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

// A WAV whose format chunk is the extensible one (PCM subformat) with the given channel count
// and mask, holding `dataBytes` zero bytes of 16-bit frames.
juce::MemoryBlock extensibleWav(int channels, uint32_t mask, std::size_t dataBytes)
{
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    put32(out, 4 + 8 + 40 + 8 + static_cast<int64_t>(dataBytes));
    out.write("WAVEfmt ", 8);
    put32(out, 40);
    put16(out, 0xFFFE);
    put16(out, channels);
    put32(out, 8000);
    put32(out, 8000 * 2 * int64_t{channels & 0xFFFF});
    put16(out, 2 * channels);
    put16(out, 16);
    put16(out, 22);
    put16(out, 16);
    put32(out, mask);
    const uint8_t pcm[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    out.write(pcm, sizeof pcm);
    out.write("data", 4);
    put32(out, static_cast<int64_t>(dataBytes));
    out.writeRepeatedByte(0, dataBytes);
    return out.getMemoryBlock();
}

// An RF64 whose ds64 chunk declares `dataSize` bytes of sound data, with the given format and
// `dataBytes` zero bytes of it.
juce::MemoryBlock rf64Declaring(const WavFormat& f, uint64_t dataSize, std::size_t dataBytes)
{
    juce::MemoryOutputStream out;
    out.write("RF64", 4);
    put32(out, 0xFFFFFFFF);
    out.write("WAVEds64", 8);
    put32(out, 28);
    out.writeInt64(static_cast<juce::int64>(4 + 36 + 24 + 8 + dataBytes));
    out.writeInt64(static_cast<juce::int64>(dataSize));
    out.writeInt64(0);
    put32(out, 0);
    out.write("fmt ", 4);
    put32(out, 16);
    put16(out, 1);
    put16(out, f.channels);
    put32(out, f.rate);
    put32(out, f.byteRate);
    put16(out, f.blockAlign);
    put16(out, f.bits);
    out.write("data", 4);
    put32(out, 0xFFFFFFFF);
    out.writeRepeatedByte(0, dataBytes);
    return out.getMemoryBlock();
}

// A chunk: its name, its declared size, and the body bytes given (fewer when it runs past the end
// of the file).
juce::MemoryBlock chunk(const char* name, uint32_t declared, const juce::MemoryBlock& content, bool bigEndian = false)
{
    juce::MemoryOutputStream out;
    out.write(name, 4);
    if (bigEndian)
        out.writeIntBigEndian(static_cast<int>(declared));
    else
        put32(out, declared);
    out << content;
    return out.getMemoryBlock();
}

// Bytes as given, then `zeroBytes` zero bytes.
juce::MemoryBlock body(std::initializer_list<uint8_t> bytes, std::size_t zeroBytes = 0)
{
    juce::MemoryOutputStream out;
    for (uint8_t b : bytes)
        out.writeByte(static_cast<char>(b));
    out.writeRepeatedByte(0, zeroBytes);
    return out.getMemoryBlock();
}

juce::MemoryBlock zeros(std::size_t n)
{
    return juce::MemoryBlock(n, true);
}

juce::MemoryBlock join(std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryOutputStream out;
    for (const auto& p : parts)
        out << p;
    return out.getMemoryBlock();
}

constexpr int kRampFrames = 1000;

int16_t rampValue(int i)
{
    return static_cast<int16_t>(i * 30 - 15000);
}

// A 16-bit mono WAV at 8000 Hz holding a 1,000-frame ramp, with chunks before and after its
// sound data; size fields of -1 are the true ones.
juce::MemoryBlock rampWav(const juce::MemoryBlock& before, const juce::MemoryBlock& after, int64_t riffSize = -1,
                          int64_t dataSize = -1)
{
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    put32(out, 0);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, 8000);
    put32(out, 16000);
    put16(out, 2);
    put16(out, 16);
    out << before;
    out.write("data", 4);
    put32(out, dataSize < 0 ? 2 * kRampFrames : dataSize);
    for (int i = 0; i < kRampFrames; ++i)
        put16(out, rampValue(i));
    out << after;
    juce::MemoryBlock bytes = out.getMemoryBlock();
    poke32le(bytes, 4, static_cast<uint32_t>(riffSize < 0 ? static_cast<int64_t>(bytes.getSize()) - 8 : riffSize));
    return bytes;
}

// The same ramp as a 16-bit mono AIFF.
juce::MemoryBlock rampAiff(const juce::MemoryBlock& before, const juce::MemoryBlock& after)
{
    juce::MemoryOutputStream out;
    out.write("FORM", 4);
    out.writeIntBigEndian(0);
    out.write("AIFFCOMM", 8);
    out.writeIntBigEndian(18);
    out.writeShortBigEndian(1);
    out.writeIntBigEndian(kRampFrames);
    out.writeShortBigEndian(16);
    const uint8_t rate8000[10] = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0};
    out.write(rate8000, sizeof rate8000);
    out << before;
    out.write("SSND", 4);
    out.writeIntBigEndian(8 + 2 * kRampFrames);
    out.writeIntBigEndian(0);
    out.writeIntBigEndian(0);
    for (int i = 0; i < kRampFrames; ++i)
        out.writeShortBigEndian(rampValue(i));
    out << after;
    juce::MemoryBlock bytes = out.getMemoryBlock();
    const auto formSize = static_cast<uint32_t>(bytes.getSize() - 8);
    for (int i = 0; i < 4; ++i)
        bytes[4 + static_cast<std::size_t>(i)] = static_cast<char>((formSize >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

void expectRamp(const std::vector<float>& samples)
{
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(kRampFrames));
    for (int i = 0; i < kRampFrames; ++i)
        ASSERT_EQ(samples[static_cast<std::size_t>(i)], rampValue(i) / 32768.0f) << i;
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
        {"test-44100Hz-le-1ch-4bytes-early-eof.wav", 236, 44100.0, 88, -1.0}, // declares 4,410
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
        ASSERT_TRUE(vx27::readAudioFileMono(audioFixture(r.name), samples, rate));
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
    ASSERT_TRUE(vx27::readAudioFileMono(audioFixture("test-8000Hz-le-3ch-5S-24bit.wav"), ramp, rate));
    ASSERT_EQ(ramp.size(), 5u);
    const double expected[5] = {-1.0, -0.5, 0.0, 0.5, 1.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(ramp[i], expected[i], 1e-6) << i;

    // Cut short inside its data: the 236 whole frames it holds, and they sound.
    std::vector<float> early;
    ASSERT_TRUE(vx27::readAudioFileMono(audioFixture("test-44100Hz-le-1ch-4bytes-early-eof.wav"), early, rate));
    ASSERT_EQ(early.size(), 236u);
    EXPECT_TRUE(std::any_of(early.begin(), early.end(), [](float v) { return v != 0.0f; }));
}

// The small files of every kind that seed the sample-file fuzz target: each reads as its 32
// frames of a ramp from -0.5 (the mean of the two channels for stereo, the second at half the
// first's level) at 8000 Hz, within the precision of its samples; the Ogg Vorbis ones as their
// 256 frames.
TEST(AudioFileMono, EveryKindOfSampleFile)
{
    struct Row
    {
        const char* name;
        int channels;
        int bits; // 0: lossy, frames and rate only
        std::size_t frames;
    };
    const Row rows[] = {
        {"wav8-mono.wav", 1, 8, 32},
        {"wav8-stereo.wav", 2, 8, 32},
        {"wav16-mono.wav", 1, 16, 32},
        {"wav16-stereo.wav", 2, 16, 32},
        {"wav24-mono.wav", 1, 24, 32},
        {"wav24-stereo.wav", 2, 24, 32},
        {"wav32-mono.wav", 1, 32, 32},
        {"wav32-stereo.wav", 2, 32, 32},
        {"wavfloat-mono.wav", 1, 32, 32},
        {"wavfloat-stereo.wav", 2, 32, 32},
        {"wav16-extensible.wav", 2, 16, 32},
        {"rf64-16-stereo.wav", 2, 16, 32},
        {"aiff16-mono.aiff", 1, 16, 32},
        {"aiff8-stereo.aiff", 2, 8, 32},
        {"aiff24-stereo.aiff", 2, 24, 32},
        {"aifc-none.aif", 2, 16, 32},
        {"aifc-sowt.aif", 2, 16, 32},
        {"aifc-fl32.aif", 1, 32, 32},
        {"flac16-stereo.flac", 2, 16, 32},
        {"flac8-mono.flac", 1, 8, 32},
        {"vorbis-mono.ogg", 1, 0, 256},
        {"vorbis-stereo.ogg", 2, 0, 256},
    };
    const juce::File folder = juce::File(VX27_SOURCE_DIR).getChildFile("tests/fuzz/sample_files");
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::vector<float> samples;
        double rate = 0.0;
        ASSERT_TRUE(vx27::readAudioFileMono(folder.getChildFile(r.name), samples, rate));
        ASSERT_EQ(samples.size(), r.frames);
        EXPECT_EQ(rate, 8000.0);
        if (r.bits == 0)
            continue;
        const double step = 2.0 / static_cast<double>(int64_t{1} << (r.bits - 1));
        for (std::size_t i = 0; i < r.frames; ++i)
        {
            const double level = (static_cast<double>(i) - 16.0) / 32.0;
            ASSERT_NEAR(samples[i], r.channels == 1 ? level : 0.75 * level, step) << i;
        }
    }
}

// Size fields left open, files cut short and lengths declared wrong: exactly the frames held,
// each as the intact fixture has it, memory asked for them alone, and the import's seconds and
// bytes follow from them.
TEST(AudioFileMono, OnlyTheFramesAFileHolds)
{
    if (!vx27host::AllocationCounter::available())
        GTEST_SKIP() << vx27host::AllocationCounter::kUnavailable;
    struct Row
    {
        const char* label;
        juce::MemoryBlock bytes;
        const char* ext;
        const char* intact; // the fixture the frames come from
        int64_t frames;
        const char* seconds; // in the import's reply
        int32_t length;      // the imported sample's bytes at period 214
    };
    const Row rows[] = {
        {"sizes 0xFFFFFFFF, stereo 16-bit", sizesLeftOpen("teeter1.wav"), ".wav", "teeter1.wav", 12736, "0.578", 9574},
        {"sizes 0xFFFFFFFF, last frame cut", head(sizesLeftOpen("teeter1.wav"), 50988 - 3), ".wav", "teeter1.wav",
         12735, "0.578", 9572},
        {"sizes 0xFFFFFFFF, unsigned 8-bit", sizesLeftOpen("wav_u8.wav"), ".wav", "wav_u8.wav", 44100, "1.000", 16574},
        {"RF64 cut short", rf64Cut("teeter1.wav", 40002), ".wav", "teeter1.wav", 10000, "0.454", 7516},
        {"AIFF cut short", aiffCut("bell.aiff", 100000, 2, 1), ".aiff", "bell.aiff", 100000, "2.268", 37584},
        // Its blocks hold 4,096 frames each; the second one is cut.
        {"FLAC cut in its second frame", head(fixtureBytes("perc_swash.flac"), 28000), ".flac", "perc_swash.flac", 4096,
         "0.093", 1540},
        {"FLAC without its last byte", head(fixtureBytes("perc_swash.flac"), 56000), ".flac", "perc_swash.flac", 12288,
         "0.279", 4618},
        {"FLAC declaring 10,000,000 frames", flacDeclaring("perc_swash.flac", 10000000), ".flac", "perc_swash.flac",
         14090, "0.320", 5296},
        {"FLAC of unknown length", flacDeclaring("perc_swash.flac", 0), ".flac", "perc_swash.flac", 14090, "0.320", 5296},
        {"FLAC declaring 5,000 frames", flacDeclaring("perc_swash.flac", 5000), ".flac", "perc_swash.flac", 5000,
         "0.113", 1880},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.label);
        std::vector<float> intact;
        double intactRate = 0.0;
        ASSERT_TRUE(vx27::readAudioFileMono(audioFixture(r.intact), intact, intactRate));
        TempFile file(r.bytes, r.ext);
        std::vector<float> samples;
        double rate = 0.0;
        bool read = false;
        unsigned long long largest = 0;
        {
            vx27host::AllocationCounter counter;
            read = vx27::readAudioFileMono(file.file, samples, rate);
            largest = counter.largest();
        }
        ASSERT_TRUE(read);
        ASSERT_EQ(static_cast<int64_t>(samples.size()), r.frames);
        EXPECT_EQ(rate, intactRate);
        // Memory for the frames held, not for those declared.
        EXPECT_LT(largest, 8u * static_cast<unsigned long long>(r.frames) + (1u << 20));
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), intact.begin()));

        auto doc = std::make_unique<vx27::Document>();
        std::string delta;
        ASSERT_EQ(doc->importSampleAudio(1, std::move(samples), rate, defaultImport(), "x", &delta), "");
        EXPECT_NE(delta.find(std::string(R"("info":{"op":"import","seconds":)") + r.seconds + ","), std::string::npos)
            << delta.substr(0, 300);
        EXPECT_NE(delta.find(R"("cut":false)"), std::string::npos);
        EXPECT_EQ(doc->song.headers[0].length, r.length);
        ASSERT_NE(doc->importSource, nullptr);
        EXPECT_EQ(static_cast<int64_t>(doc->importSource->audio.size()), r.frames);
    }

    // A header that declares 100,000,000 frames and nothing after it holds none; so does a FLAC
    // file cut inside its first frame.
    TempFile bare(wav(1, 8, 8000, 100000000, {}));
    std::vector<float> none{1.0f};
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(bare.file, none, rate));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(rate, 8000.0);
    TempFile firstFrameCut(head(fixtureBytes("perc_swash.flac"), 14000), ".flac");
    none = {1.0f};
    ASSERT_TRUE(vx27::readAudioFileMono(firstFrameCut.file, none, rate));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(rate, 44100.0);
}

// Ogg Vorbis cut short gives the frames of its whole pages (the position its last whole page
// ends at), each as the whole file has them, and no silence; a last page that claims 10,000,000
// frames gives the frames its packets decode to, and memory for those alone.
TEST(AudioFileMono, OggVorbisGivesTheFramesOfItsWholePages)
{
    if (!vx27host::AllocationCounter::available())
        GTEST_SKIP() << vx27host::AllocationCounter::kUnavailable;
    const juce::MemoryBlock ogg = oggOf("bell.aiff");
    const std::vector<OggPage> pages = oggPages(ogg);
    ASSERT_GT(pages.size(), 6u);
    ASSERT_EQ(pages.back().at + pages.back().size, ogg.getSize());
    TempFile whole(ogg, ".ogg");
    std::vector<float> intact;
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(whole.file, intact, rate));
    ASSERT_EQ(static_cast<int64_t>(intact.size()), 155944);
    EXPECT_EQ(rate, 44100.0);

    for (const std::size_t cut : {ogg.getSize() / 2, ogg.getSize() * 3 / 4, ogg.getSize() - 10, pages[3].at + 100})
    {
        SCOPED_TRACE(cut);
        int64_t held = 0;
        for (const OggPage& p : pages)
            if (p.at + p.size <= cut && p.granule >= 0)
                held = p.granule;
        TempFile file(head(ogg, cut), ".ogg");
        std::vector<float> samples;
        ASSERT_TRUE(vx27::readAudioFileMono(file.file, samples, rate));
        ASSERT_EQ(static_cast<int64_t>(samples.size()), held);
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), intact.begin()));
        if (held > 0)
        {
            EXPECT_NE(samples.back(), 0.0f);
        }
        EXPECT_EQ(rate, 44100.0);
    }

    TempFile claimed(withGranule(ogg, pages.back(), 10000000), ".ogg");
    std::vector<float> samples;
    unsigned long long largest = 0;
    {
        vx27host::AllocationCounter counter;
        ASSERT_TRUE(vx27::readAudioFileMono(claimed.file, samples, rate));
        largest = counter.largest();
    }
    EXPECT_LT(largest, 8u * intact.size() + (1u << 20));
    EXPECT_GE(samples.size(), intact.size());
    EXPECT_LT(samples.size(), intact.size() + 4096);
    EXPECT_TRUE(std::equal(intact.begin(), intact.end(), samples.begin()));
}

// A last page whose granule position is 0 (before the stream's first) leaves the decoder with a
// total length of 0, which is no length at all: the file gives the frames the decoder
// produces, every page's before the last, each as the whole file has them.
TEST(AudioFileMono, OggVorbisWithoutValidLengthGivesWhatItDecodes)
{
    const juce::MemoryBlock ogg = oggOf("bell.aiff");
    const std::vector<OggPage> pages = oggPages(ogg);
    ASSERT_GT(pages.size(), 6u);
    TempFile whole(ogg, ".ogg");
    std::vector<float> intact;
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(whole.file, intact, rate));
    int64_t beforeLast = 0;
    for (std::size_t i = 0; i + 1 < pages.size(); ++i)
        if (pages[i].granule >= 0)
            beforeLast = pages[i].granule;
    ASSERT_GT(beforeLast, 100000);

    TempFile file(withGranule(ogg, pages.back(), 0), ".ogg");
    std::vector<float> samples;
    rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(file.file, samples, rate));
    EXPECT_EQ(rate, 44100.0);
    EXPECT_GE(static_cast<int64_t>(samples.size()), beforeLast);
    ASSERT_LE(samples.size(), intact.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), intact.begin()));
}

// Metadata chunks are never parsed: one that declares 4 GB, one that claims 2^31 - 1 loops or cue
// points, a list that runs past the end of the file, a marker or comment chunk that claims 65,535
// entries. Each file reads as its frames, with no more than 1 MiB asked of the allocator in all
// and at once (the framework would ask for 4 GB at once, or build maps of hundreds of megabytes,
// or never finish).
TEST(AudioFileMono, MetadataChunksCostNothing)
{
    if (!vx27host::AllocationCounter::available())
        GTEST_SKIP() << vx27host::AllocationCounter::kUnavailable;
    alarm(120); // a parse that never finishes ends the test
    const uint32_t fourGB = 0xFFFFFFF0u;
    const juce::MemoryBlock megabyte = zeros(std::size_t{1} << 20);
    struct Row
    {
        const char* label;
        juce::MemoryBlock bytes;
        const char* ext;
    };
    const Row rows[] = {
        {"bext declaring 4 GB after the data", rampWav({}, chunk("bext", fourGB, zeros(700))), ".wav"},
        {"smpl declaring 4 GB after the data", rampWav({}, chunk("smpl", fourGB, zeros(100))), ".wav"},
        {"inst declaring 4 GB after the data", rampWav({}, chunk("inst", fourGB, zeros(100))), ".wav"},
        {"cue declaring 4 GB after the data", rampWav({}, chunk("cue ", fourGB, zeros(100))), ".wav"},
        {"LIST INFO declaring 4 GB after the data",
         rampWav({}, chunk("LIST", fourGB, body({'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 0xF0, 0xFF, 0xFF, 0x7F}, 20))),
         ".wav"},
        {"LIST adtl running past the end of the file",
         rampWav({}, chunk("LIST", 1000, body({'a', 'd', 't', 'l', 'l', 'a', 'b', 'l', 8, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c', 0}))),
         ".wav"},
        {"smpl of 1 MB claiming 2^31 - 1 loops",
         rampWav(chunk("smpl", 36 + (1u << 20), join({body({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}),
                                                       megabyte})),
                 {}),
         ".wav"},
        {"cue of 1 MB claiming 2^31 - 1 points",
         rampWav(chunk("cue ", 4 + (1u << 20), join({body({0xFF, 0xFF, 0xFF, 0x7F}), megabyte})), {}), ".wav"},
        {"sizes left at 0xFFFFFFFF, a list and a bext before the data",
         rampWav(join({chunk("LIST", 16, body({'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 4, 0, 0, 0, 'r', 'a', 'm', 'p'})),
                       chunk("bext", 602, zeros(602))}),
                 {}, 0xFFFFFFFF, 0xFFFFFFFF),
         ".wav"},
        {"INST declaring 4 GB after the sound data", rampAiff({}, chunk("INST", fourGB, zeros(100), true)), ".aiff"},
        {"MARK claiming 65,535 markers", rampAiff(chunk("MARK", 2, body({0xFF, 0xFF}), true), {}), ".aiff"},
        {"COMT claiming 65,535 comments", rampAiff(chunk("COMT", 2, body({0xFF, 0xFF}), true), {}), ".aiff"},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.label);
        TempFile file(r.bytes, r.ext);
        std::vector<float> samples;
        double rate = 0.0;
        bool read = false;
        unsigned long long bytes = 0;
        unsigned long long largest = 0;
        {
            vx27host::AllocationCounter counter;
            read = vx27::readAudioFileMono(file.file, samples, rate);
            bytes = counter.bytes();
            largest = counter.largest();
        }
        ASSERT_TRUE(read);
        expectRamp(samples);
        EXPECT_EQ(rate, 8000.0);
        EXPECT_LT(bytes, 1u << 20);
        EXPECT_LT(largest, 1u << 20);
    }
    alarm(0);
}

// More chunks than any real file has (4,096 read, 4,097 are refused), and an RF64 sound data size
// the framework's arithmetic would overflow.
TEST(AudioFileMono, ChunkListsBeyondAnyRealFileAreRefused)
{
    juce::MemoryOutputStream pads;
    for (int i = 0; i < 4094; ++i)
        pads << chunk("PAD ", 2, zeros(2));
    TempFile most(rampWav(pads.getMemoryBlock(), {}));
    std::vector<float> samples;
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(most.file, samples, rate));
    expectRamp(samples);

    pads << chunk("PAD ", 2, zeros(2));
    TempFile tooMany(rampWav(pads.getMemoryBlock(), {}));
    samples = {1.0f};
    rate = 123.0;
    EXPECT_FALSE(vx27::readAudioFileMono(tooMany.file, samples, rate));

    juce::MemoryBlock rf64 = rampWav({}, {});
    rf64.removeSection(0, 12);
    juce::MemoryOutputStream out;
    out.write("RF64", 4);
    put32(out, 0xFFFFFFFF);
    out.write("WAVEds64", 8);
    put32(out, 28);
    out.writeInt64(0x7FFFFFFFFFFFFFFF); // RIFF size
    out.writeInt64(0x7FFFFFFFFFFFFFFF); // sound data size
    out.writeInt64(0);
    put32(out, 0);
    out << rf64;
    TempFile overflowing(out.getMemoryBlock());
    EXPECT_FALSE(vx27::readAudioFileMono(overflowing.file, samples, rate));
    EXPECT_EQ(samples, std::vector<float>{1.0f});
    EXPECT_EQ(rate, 123.0);
}

TEST(AudioFileMono, RefusedFilesChangeNothing)
{
    std::vector<float> samples{1.0f, 2.0f};
    double rate = 123.0;
    // 64-bit float WAV: the framework has no reader for it.
    EXPECT_FALSE(vx27::readAudioFileMono(audioFixture("test-48000Hz-2ch-64bit-float-le-wavex.wav"), samples, rate));
    EXPECT_FALSE(vx27::readAudioFileMono(audioFixture("missing.wav"), samples, rate));
    EXPECT_FALSE(vx27::readAudioFileMono(juce::File(VX27_FIXTURE_DIR).getChildFile("mod"), samples, rate));
    TempFile junk(juce::MemoryBlock("not audio at all", 16));
    EXPECT_FALSE(vx27::readAudioFileMono(junk.file, samples, rate));

    // Frames the framework's readers would never finish reading (one larger than their copy
    // buffer) or would divide by (none of zero bytes): refused at once.
    const std::vector<uint8_t> frameOfSilence(8000);
    TempFile wide(wavFile({2000, 32, 8000, 64000000, 8000}, 36 + 80000, 80000, frameOfSilence));
    EXPECT_FALSE(vx27::readAudioFileMono(wide.file, samples, rate));
    // A bit depth above 64 makes the framework take the frame size from the byte rate:
    // 536,870,913 bytes a frame at 1 Hz.
    TempFile huge(wavFile({1, 100, 1, 0x20000001, 1}, 0xFFFFFFFF, 0xFFFFFFFF, frameOfSilence));
    EXPECT_FALSE(vx27::readAudioFileMono(huge.file, samples, rate));
    {
        // AIFF, 0 bits a sample, its sound data before its format chunk.
        juce::MemoryOutputStream out;
        out.write("FORM", 4);
        out.writeIntBigEndian(4 + 8 + 8 + 100 + 8 + 18);
        out.write("AIFFSSND", 8);
        out.writeIntBigEndian(8 + 100);
        out.writeIntBigEndian(0);
        out.writeIntBigEndian(0);
        out.writeRepeatedByte(0, 100);
        out.write("COMM", 4);
        out.writeIntBigEndian(18);
        out.writeShortBigEndian(1);
        out.writeIntBigEndian(100);
        out.writeShortBigEndian(0);
        const uint8_t rate8000[10] = {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0};
        out.write(rate8000, sizeof rate8000);
        TempFile zeroBits(out.getMemoryBlock(), ".aiff");
        EXPECT_FALSE(vx27::readAudioFileMono(zeroBits.file, samples, rate));
    }
    EXPECT_EQ(samples, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(rate, 123.0);
}

// Headers the framework would misread, each refused before any of its frames is read, with the
// result left as it was: channel counts it reads as signed (0x8000 and up become four billion
// channels, through which its read writes before its channel array: a 46-byte WAV ended the
// host), frame sizes that wrap or lie, a frame size it divides out of an overflowing quotient,
// a sound data size read as negative, samples it does not convert, more channels than it can
// name, and an AIFF frame count it would read as signed from a chunk too short to hold one.
TEST(AudioFileMono, HeadersTheFrameworkWouldMisreadAreRefused)
{
    alarm(120); // a parse that never finishes ends the test
    const std::vector<uint8_t> twoBytes(2);
    const std::vector<uint8_t> someFrames(2000);
    struct Row
    {
        const char* label;
        juce::MemoryBlock bytes;
        const char* ext;
    };
    const Row rows[] = {
        // Above 64 bits a sample the frame size is taken from the byte rate over the rate.
        {"WAV, 0x8001 channels of 100 bits, 2-byte frames (46 bytes)", wavFile({0x8001, 100, 8000, 16000, 2}, 38, 2, twoBytes),
         ".wav"},
        {"WAV, 0xC000 channels of 65 bits, 2-byte frames", wavFile({0xC000, 65, 8000, 16000, 2}, 2036, 2000, someFrames),
         ".wav"},
        {"WAV, 0xFFFF channels of 0xFFFF bits, 4-byte frames", wavFile({0xFFFF, 0xFFFF, 8000, 32000, 4}, 2036, 2000, someFrames),
         ".wav"},
        {"WAV, 0x8000 channels of 16 bits (the frame size wraps)", wavFile({0x8000, 16, 8000, 16000, 2}, 2036, 2000, someFrames),
         ".wav"},
        {"WAV, 0x7FFF channels of 100 bits (samples of 0 bits)", wavFile({0x7FFF, 100, 8000, 16000, 2}, 2036, 2000, someFrames),
         ".wav"},
        {"WAV, 100 bits at rate -1 and byte rate -2^31", wavFile({1, 100, -1, 0x80000000, 2}, 2036, 2000, someFrames), ".wav"},
        {"WAV, 12-bit samples", wavFile({1, 12, 8000, 16000, 2}, 2036, 2000, someFrames), ".wav"},
        {"WAV extensible, 129 channels", extensibleWav(129, 0, 2 * 129 * 4), ".wav"},
        {"WAV extensible, 0x8001 channels", extensibleWav(0x8001, 0, 2000), ".wav"},
        {"RF64, sound data of 2^63 bytes", rf64Declaring({1, 16, 8000, 16000, 2}, uint64_t{1} << 63, 2000), ".wav"},
        {"RF64, sound data of 2^63 bytes in frames of -1 byte",
         rf64Declaring({1, 100, 8000, -8000, 2}, uint64_t{1} << 63, 2000), ".wav"},
        // The product of channels and bits wraps to a 2-byte frame.
        {"AIFF, 0xFFFF channels of 0xFFF0 bits", aiffDeclaring(0xFFFF, 1000, 0xFFF0, 2000), ".aiff"},
        {"AIFF, 0x8000 channels of 16 bits", aiffDeclaring(0x8000, 1000, 16, 2000), ".aiff"},
        {"AIFC, 16-bit samples said to be floats", aiffDeclaring(1, 1000, 16, 2000, "fl32"), ".aiff"},
        {"AIFF, 0xFFFFFFFF frames in a 4-byte format chunk", aiffDeclaring(1, 0xFFFFFFFF, 16, 2000, nullptr, 4), ".aiff"},
        // Format tag 3: IEEE float.
        {"WAV, 16-bit samples said to be floats", withByte(wavFile({1, 16, 8000, 16000, 2}, 2036, 2000, someFrames), 20, 3),
         ".wav"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.label);
        TempFile file(row.bytes, row.ext);
        std::vector<float> samples{1.0f, 2.0f};
        double rate = 123.0;
        EXPECT_FALSE(vx27::readAudioFileMono(file.file, samples, rate));
        EXPECT_EQ(samples, (std::vector<float>{1.0f, 2.0f}));
        EXPECT_EQ(rate, 123.0);
    }
    alarm(0);
}

// Frame counts are unsigned: an AIFF that declares 2^31 frames or more (the framework reads the
// count as signed, so 0xFFFFFFFF would be -1 and no frame at all) gives the frames it holds.
TEST(AudioFileMono, AiffFrameCountsAreUnsigned)
{
    for (const uint32_t declared : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu})
    {
        SCOPED_TRACE(declared);
        juce::MemoryBlock bytes = rampAiff({}, {});
        // FORM, its size, AIFF, COMM, its size, the channel count: then the frame count.
        for (int i = 0; i < 4; ++i)
            bytes[22 + static_cast<std::size_t>(i)] = static_cast<char>((declared >> (24 - 8 * i)) & 0xFF);
        TempFile file(bytes, ".aiff");
        std::vector<float> samples;
        double rate = 0.0;
        ASSERT_TRUE(vx27::readAudioFileMono(file.file, samples, rate));
        expectRamp(samples);
        EXPECT_EQ(rate, 8000.0);
    }
}

// Unsigned 8-bit data cut short: the whole frames held, each as stored, and nothing after them
// (zero bytes past the end would decode to -1).
TEST(AudioFileMono, TruncatedUnsignedBytesEndAtTheLastWholeFrame)
{
    std::vector<uint8_t> data(301);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(128 + 100 * std::sin(static_cast<double>(i) * 0.1));
    const auto level = [&](std::size_t i) { return (static_cast<double>(data[i]) - 128.0) / 128.0; };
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
        ASSERT_EQ(samples.size(), r.held);
        EXPECT_EQ(rate, 8000.0);
        for (std::size_t i = 0; i < r.held; ++i)
        {
            const double expected = r.channels == 1 ? level(i) : (level(2 * i) + level(2 * i + 1)) / 2.0;
            ASSERT_NEAR(samples[i], expected, 1e-6) << r.channels << " channels, frame " << i;
        }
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

// A WAV that holds 100,000,000 frames (a sparse file of zero bytes): 67,108,864 samples, and
// the import's report of that length.
TEST(AudioFileMono, LongestFile)
{
    TempFile file(wav(1, 8, 8000, 100000000, {}));
    std::filesystem::resize_file(file.file.getFullPathName().toStdString(), 44 + 100000000);
    std::vector<float> samples;
    double rate = 0.0;
    ASSERT_TRUE(vx27::readAudioFileMono(file.file, samples, rate));
    ASSERT_EQ(samples.size(), 67108864u);
    EXPECT_EQ(samples.front(), -1.0f); // unsigned 8-bit zero
    EXPECT_EQ(samples.back(), -1.0f);
    auto doc = std::make_unique<vx27::Document>();
    std::string delta;
    ASSERT_EQ(doc->importSampleAudio(1, std::move(samples), rate, defaultImport(), "long", &delta), "");
    EXPECT_NE(delta.find(R"("info":{"op":"import","seconds":8388.608,"kept":7.908,"cut":true,"fitsAt":null})"),
              std::string::npos) << delta.substr(0, 200);
    EXPECT_EQ(doc->song.headers[0].length, 131070);
    ASSERT_NE(doc->importSource, nullptr);
    EXPECT_EQ(doc->importSource->audio.size(), 67108864u);
}
