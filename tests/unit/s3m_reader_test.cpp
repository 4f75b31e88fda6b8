#include "formats/S3mReader.h"
#include "support/ModuleBuilder.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vx27;
using namespace vx27test;

namespace {

ImportedModule read(const std::vector<uint8_t>& bytes, ImportChecks* checks = nullptr)
{
    return readMultiChannelModule(bytes.data(), bytes.size(), checks);
}

std::vector<int> values(const std::vector<int16_t>& v)
{
    return std::vector<int>(v.begin(), v.end());
}

} // namespace

TEST(S3mReader, HeaderFields)
{
    struct Case
    {
        uint16_t trackerVersion;
        uint8_t speed, tempo;
        const char* tracker;
        int wantSpeed, wantTempo;
    };
    const Case cases[] = {
        {0x3216, 0, 31, "Impulse Tracker (S3M)", 6, 125},
        {0x4050, 3, 32, "Schism Tracker (S3M)", 3, 32},
        {0x5000, 6, 200, "OpenMPT (S3M)", 6, 200},
        {0x1320, 6, 125, "Scream Tracker 3", 6, 125},
        {0x2000, 6, 125, "Scream Tracker 3", 6, 125},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tracker);
        S3mDesc desc;
        desc.name = "groove";
        desc.trackerVersion = c.trackerVersion;
        desc.speed = c.speed;
        desc.tempo = c.tempo;
        desc.orders = {0, 1, 254, 2, 255, 3};
        desc.patterns.resize(4);
        const ImportedModule m = read(buildS3m(desc));
        EXPECT_EQ(m.error, "");
        EXPECT_EQ(m.format, "S3M");
        EXPECT_EQ(m.tracker, c.tracker);
        EXPECT_EQ(m.name, "groove");
        EXPECT_EQ(m.speed, c.wantSpeed);
        EXPECT_EQ(m.tempo, c.wantTempo);
        EXPECT_EQ(m.orders, (std::vector<int32_t>{0, 1, 254, 2}));
    }
}

TEST(S3mReader, DamagedHeaders)
{
    std::vector<std::vector<uint8_t>> files;
    for (int i = 0; i < 4; ++i)
    {
        S3mDesc s;
        s.patterns.resize(1);
        if (i == 0) s.orderCount = 1025;
        if (i == 1) s.instrumentCount = 256;
        if (i == 2) s.patternCount = 257;
        std::vector<uint8_t> b = buildS3m(s);
        if (i == 3)
            b.resize(96 + 2 + 1); // the pattern table is cut
        files.push_back(b);
    }
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(read(files[i]).error, "damaged S3M header");
    }
    std::vector<uint8_t> tiny(95, 0);
    EXPECT_EQ(readS3m(tiny.data(), tiny.size()).error, "damaged S3M header");
}

TEST(S3mReader, EnabledChannelsAndCells)
{
    S3mDesc desc;
    desc.channelSettings.fill(255);
    for (int ch : {0, 1, 2, 3, 8})
        desc.channelSettings[ch] = static_cast<uint8_t>(ch);
    desc.patterns.push_back({.packed = s3mPack({
        {.row = 0, .ch = 0, .note = 0x40, .instrument = 1},
        {.row = 0, .ch = 5, .note = 0x41, .instrument = 2, .volume = 30, .command = 1, .info = 3}, // off: skipped
        {.row = 0, .ch = 8, .note = 0x3B, .volume = 64},
        {.row = 1, .ch = 1, .note = 0x4C},             // low nibble 12: no note
        {.row = 1, .ch = 2, .note = 254, .instrument = 7},
        {.row = 1, .ch = 3, .note = 255, .volume = 65},
        {.row = 2, .ch = 0, .note = 0x9B},             // octave 9: note 132, kept
        {.row = 2, .ch = 1, .command = 20, .info = 0x80},
        {.row = 2, .ch = 2, .command = 27, .info = 1},
        {.row = 63, .ch = 3, .note = 0x00},
        {.row = 2, .ch = 20, .note = 0x40}, // beyond the channel count
    })});
    const ImportedModule m = read(buildS3m(desc));
    EXPECT_EQ(m.error, "");
    ASSERT_EQ(m.channels, 9);
    const std::vector<ImportedCell>& c = m.patterns.at(0).cells;
    ASSERT_EQ(c.size(), 64u * 9);
    auto at = [&](int row, int ch) { return c[static_cast<std::size_t>(row * 9 + ch)]; };
    EXPECT_TRUE(at(0, 0) == (ImportedCell{.note = 61, .instrument = 1}));
    EXPECT_TRUE(at(0, 5) == ImportedCell{});
    EXPECT_TRUE(at(0, 8) == (ImportedCell{.note = 60, .volCmd = 'v', .volParam = 64}));
    EXPECT_TRUE(at(1, 1) == ImportedCell{});
    EXPECT_TRUE(at(1, 2) == (ImportedCell{.note = 254, .instrument = 7}));
    EXPECT_TRUE(at(1, 3) == ImportedCell{});
    EXPECT_EQ(at(2, 0).note, 9 * 12 + 11 + 13);
    EXPECT_TRUE(at(2, 1) == (ImportedCell{.effect = 'T', .param = 0x80}));
    EXPECT_TRUE(at(2, 2) == ImportedCell{});
    EXPECT_EQ(at(63, 3).note, 13);
}

TEST(S3mReader, PatternDataShapes)
{
    S3mDesc desc;
    // Ends before row 63: the remaining rows stay empty.
    desc.patterns.push_back({.packed = {0x20, 0x40, 1, 0, 0x20, 0x41, 1}});
    desc.patterns.push_back({.absent = true});
    desc.patterns.push_back({.packed = s3mPack({{.row = 63, .ch = 1, .note = 0x50}}), .lengthCountsWord = true});
    // A volume byte beyond the end of the data reads as v 0.
    desc.patterns.push_back({.packed = {0x42}});
    ImportChecks checks;
    const std::vector<uint8_t> bytes = buildS3m(desc);
    const ImportedModule m = read(bytes, &checks);
    ASSERT_EQ(m.patterns.size(), 4u);
    for (const ImportedPattern& p : m.patterns)
    {
        EXPECT_EQ(p.rows, 64);
        EXPECT_EQ(p.cells.size(), 64u * 4);
    }
    EXPECT_EQ(m.patterns[0].cells[0].note, 61);
    EXPECT_EQ(m.patterns[0].cells[4].note, 62);
    EXPECT_EQ(m.patterns[2].cells[63 * 4 + 1].note, 73);
    EXPECT_TRUE(m.patterns[3].cells[2] == (ImportedCell{.volCmd = 'v', .volParam = 0}));
    EXPECT_EQ(checks.slack, (std::vector<int64_t>{-1, -1, 2, -1}));
    EXPECT_EQ(checks.cutCells, 1); // only the last pattern's volume byte lies beyond its data
}

TEST(S3mReader, Samples)
{
    const std::vector<int> wave = {0, 50, 100, -128, 127, -1};
    std::vector<int> stereo = wave;
    const std::vector<int> right = {10, 10, 10, 10, 10, 10};
    stereo.insert(stereo.end(), right.begin(), right.end());
    const std::array<int8_t, 16> table{0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};
    struct Case
    {
        const char* what;
        S3mSample sample;
        uint16_t sampleFormat;
        std::vector<int> want;
        int64_t loopStart, loopEnd;
        int loopType;
    };
    const Case cases[] = {
        {"unsigned 8-bit", {.data = pcm8(wave, false)}, 2, wave, 0, 0, 0},
        {"signed 8-bit", {.data = pcm8(wave)}, 1, wave, 0, 0, 0},
        {"signed 16-bit", {.flags = 4, .data = pcm16({0, -32768, 32767})}, 1, {0, -32768, 32767}, 0, 0, 0},
        {"stereo", {.flags = 2, .data = pcm8(stereo, false)}, 2, {5, 30, 55, -59, 68, 4}, 0, 0, 0},
        {"ADPCM", {.packing = 4, .data = adpcm4(table, {1, 1, 15}), .length = 3}, 2, {1, 2, 1}, 0, 0, 0},
        {"loop", {.flags = 1, .loopBegin = 1, .loopEnd = 5, .data = pcm8(wave)}, 1, wave, 1, 5, 1},
        {"loop of one frame", {.flags = 1, .loopBegin = 100, .loopEnd = 101, .data = std::vector<uint8_t>(200, 0x80)}, 2,
         std::vector<int>(200, 0), 100, 101, 0},
        {"loop cut to the data", {.flags = 1, .loopBegin = 2, .loopEnd = 600, .data = pcm8(wave)}, 1, wave, 2, 6, 1},
        {"loop end before start", {.flags = 1, .loopBegin = 5, .loopEnd = 3, .data = pcm8(wave)}, 1, wave, 5, 3, 0},
        {"too long keeps no data", {.data = pcm8(wave), .length = 0x4000001}, 1, {}, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        S3mDesc desc;
        desc.sampleFormat = c.sampleFormat;
        desc.samples.push_back(c.sample);
        desc.patterns.resize(1);
        const ImportedModule m = read(buildS3m(desc));
        ASSERT_EQ(m.samples.size(), 1u);
        const ImportedSample& s = m.samples[0];
        EXPECT_EQ(values(s.data), c.want);
        EXPECT_EQ(s.loopType, c.loopType);
        if (c.sample.flags & 1)
        {
            EXPECT_EQ(s.loopStart, c.loopStart);
            EXPECT_EQ(s.loopEnd, c.loopEnd);
        }
    }
}

TEST(S3mReader, InstrumentSlots)
{
    S3mDesc desc;
    desc.patterns.resize(1);
    desc.samples.push_back({.type = 2, .fileName = "organ.ins", .name = ""});
    desc.samples.push_back({.zeroPointer = true});
    desc.samples.push_back({.type = 1, .name = "snare", .volume = 70, .flags = 4, .c2spd = 0, .data = pcm16({5})});
    desc.samples.push_back({.type = 0, .name = "empty", .volume = 20});
    const ImportedModule m = read(buildS3m(desc));
    ASSERT_EQ(m.samples.size(), 4u);
    EXPECT_EQ(m.samples[0].name, "organ.ins");
    EXPECT_EQ(m.samples[0].unsupported, 1);
    EXPECT_TRUE(m.samples[0].data.empty());
    // Parapointer 0: the default sample, never the file header read as one.
    EXPECT_EQ(m.samples[1].name, "");
    EXPECT_EQ(m.samples[1].unsupported, 0);
    EXPECT_EQ(m.samples[2].name, "snare");
    EXPECT_EQ(m.samples[2].volume, 64);
    EXPECT_EQ(m.samples[2].rate, 8363.0);
    EXPECT_TRUE(m.samples[2].is16);
    EXPECT_EQ(values(m.samples[2].data), (std::vector<int>{5 - 32768}));
    EXPECT_EQ(m.samples[3].unsupported, 0);
    EXPECT_EQ(m.samples[3].volume, 64);
    ASSERT_EQ(m.instruments.size(), 4u);
    EXPECT_EQ(m.instruments[2].name, "snare");
    EXPECT_EQ(m.instruments[2].sampleMap[119], 3);
}

TEST(S3mReader, HugeStereoClaimStaysWithinTheFile)
{
    // A 16-bit stereo sample claiming 0x4000000 frames.
    S3mDesc desc;
    desc.sampleFormat = 1;
    desc.patterns.resize(1);
    desc.samples.push_back({.flags = 6, .data = pcm16(std::vector<int>(64, 1000)), .length = 0x4000000});
    const std::vector<uint8_t> bytes = buildS3m(desc);
    const ImportedModule m = read(bytes);
    EXPECT_EQ(m.error, "");
    ASSERT_EQ(m.samples.size(), 1u);
    // Frames run to the end of the file (the pattern after the sample included), never to
    // the claim; the right block lies beyond it.
    EXPECT_EQ(m.samples[0].data.size(), (bytes.size() - 192) / 2);
    EXPECT_EQ(m.samples[0].data[0], 500);
    EXPECT_LE(m.samples[0].data.size(), 16 * bytes.size());
}
