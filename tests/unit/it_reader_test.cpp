#include "formats/ImportSummary.h"
#include "formats/ItReader.h"
#include "support/ModuleBuilder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vx27;
using namespace vx27test;

namespace {

struct Decoded
{
    std::vector<int16_t> values;
    bool ok = false;
    uint64_t pos = 0;
    ImportChecks checks;
};

Decoded decompress(const std::vector<uint8_t>& bytes, uint64_t count, bool is16, bool delta)
{
    Decoded d;
    d.values.assign(count, 0);
    const ByteView in{bytes.data(), bytes.size()};
    d.ok = decompressItSample(in, d.pos, count, is16, delta, d.values, &d.checks);
    return d;
}

ImportedModule read(const std::vector<uint8_t>& bytes)
{
    return readIt(bytes.data(), bytes.size());
}

// One sample-mode module holding the given sample headers.
ImportedModule readSamples(std::vector<ItSample> samples)
{
    ItDesc desc;
    desc.samples = std::move(samples);
    desc.patterns.push_back({});
    return read(buildIt(desc));
}

std::vector<int> values(const std::vector<int16_t>& v)
{
    return std::vector<int>(v.begin(), v.end());
}

} // namespace

TEST(ItDecompress, KnownBlocksDecode)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t count;
        bool is16;
        std::vector<int> plain, delta; // without and with IT 2.15 delta
        bool ok;
    };
    const Case cases[] = {
        // Width 9 to 4, width-4 escape to 7, width-7 border to 2, width-2 escape to 3.
        {"8-bit width changes", {0x07, 0x00, 0x05, 0x06, 0x36, 0x56, 0xd1, 0x6b, 0x33}, 6, false,
         {5, 2, 12, 13, 12, 15}, {5, 7, 19, 32, 44, 59}, true},
        {"16-bit", {0x0a, 0x00, 0xfe, 0xff, 0x08, 0x00, 0x1e, 0x98, 0x9c, 0xd7, 0xdf, 0x00}, 4, true,
         {-2, 5, -95, -92}, {-2, 3, -92, -184}, true},
        // v = 511 at width 9 asks for width 0, which no rule covers.
        {"width 0 fails the block", {0x04, 0x00, 0x07, 0xfe, 0x03, 0x00}, 4, false, {7, 0, 0, 0}, {7, 0, 0, 0}, false},
        {"ones at width 9", {0x04, 0x00, 0x01, 0x02, 0x04, 0x00}, 3, false, {1, 2, 3}, {1, 3, 6}, true},
        {"empty block gives zeros", {0x00, 0x00}, 5, false, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, true},
        {"block header cut", {0x03}, 2, false, {0, 0}, {0, 0}, false},
        {"block longer than the file", {0x09, 0x00, 0x05, 0x06}, 2, false, {0, 0}, {0, 0}, false},
        {"second block missing", {0x00, 0x00}, 32769, false, {}, {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (bool delta : {false, true})
        {
            const Decoded d = decompress(c.bytes, c.count, c.is16, delta);
            EXPECT_EQ(d.ok, c.ok);
            const std::vector<int>& want = delta ? c.delta : c.plain;
            if (!want.empty())
            {
                EXPECT_EQ(values(d.values), want);
            }
        }
    }
}

TEST(ItDecompress, RoundTripsAcrossBlocksAndMovesThePosition)
{
    std::mt19937 rng(7);
    for (bool is16 : {false, true})
        for (bool delta : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "is16 " << is16 << " delta " << delta);
            std::vector<int> v(40000);
            std::uniform_int_distribution<int> dist(is16 ? -32768 : -128, is16 ? 32767 : 127);
            for (int& x : v)
                x = dist(rng);
            std::vector<uint8_t> bytes = itCompress(v, is16, delta);
            const std::size_t encoded = bytes.size();
            bytes.insert(bytes.end(), {0xAA, 0xBB}); // what follows is not consumed
            const Decoded d = decompress(bytes, v.size(), is16, delta);
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(values(d.values), v);
            EXPECT_EQ(d.pos, encoded);
            EXPECT_EQ(d.checks.blocks, is16 ? 3 : 2);
            EXPECT_EQ(d.checks.failedBlocks, 0);
            EXPECT_TRUE(d.checks.blockTailOk);
        }
}

TEST(ItDecompress, BlockTailCheckSeesUnusedBytes)
{
    std::vector<uint8_t> bytes = itCompress({1, 2, 3}, false, false);
    bytes[0] += 1; // one byte more than the bits use
    bytes.push_back(0);
    const Decoded d = decompress(bytes, 3, false, false);
    EXPECT_TRUE(d.ok);
    EXPECT_FALSE(d.checks.blockTailOk);
}

TEST(ItAdpcm, DecodesNibblesThroughTheTable)
{
    std::array<int8_t, 16> table{};
    for (int i = 0; i < 16; ++i)
        table[i] = static_cast<int8_t>(i < 8 ? i * 10 : (i - 16) * 10);
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t pos, count;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"low nibble first", adpcm4(table, {1, 2, 15, 0, 3}), 0, 5, {10, 30, 20, 20, 50}},
        {"wraps as a signed byte", adpcm4(table, {7, 7}), 0, 2, {70, -116}},
        {"cut where the data ends", adpcm4(table, {1, 1, 1}), 0, 9, {10, 20, 30, 30}},
        {"a claim of 0xFFFFFFFF over two bytes", adpcm4(table, {1, 1, 1, 1}), 0, 0xFFFFFFFFu, {10, 20, 30, 40}},
        {"table cut", {1, 2, 3}, 0, 4, {}},
        {"start past the end", adpcm4(table, {1}), 1000, 4, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ByteView in{c.bytes.data(), c.bytes.size()};
        std::vector<int16_t> out;
        decodeAdpcm4(in, c.pos, c.count, out);
        EXPECT_EQ(values(out), c.want);
        EXPECT_EQ(adpcm4Values(in, c.pos, c.count), c.want.size());
    }
}

TEST(ItReader, HeaderFields)
{
    struct Case
    {
        uint16_t trackerVersion;
        uint8_t speed, tempo;
        const char* tracker;
        int wantSpeed, wantTempo;
    };
    const Case cases[] = {
        {0x1050, 6, 125, "Schism Tracker", 6, 125},
        {0x5112, 0, 31, "OpenMPT", 6, 125},
        {0x0214, 3, 32, "Impulse Tracker", 3, 32},
        {0x7000, 255, 255, "Impulse Tracker", 255, 255},
    };
    for (const Case& c : cases)
    {
        ItDesc desc;
        desc.name = "tune\x01name";
        desc.trackerVersion = c.trackerVersion;
        desc.speed = c.speed;
        desc.tempo = c.tempo;
        desc.orders = {0, 1, 254, 2, 255, 3};
        desc.patterns.resize(3);
        const ImportedModule m = read(buildIt(desc));
        EXPECT_EQ(m.error, "");
        EXPECT_EQ(m.format, "IT");
        EXPECT_EQ(m.tracker, c.tracker);
        EXPECT_EQ(m.name, "tune name");
        EXPECT_EQ(m.speed, c.wantSpeed);
        EXPECT_EQ(m.tempo, c.wantTempo);
        EXPECT_EQ(m.orders, (std::vector<int32_t>{0, 1, 254, 2}));
    }
}

TEST(ItReader, DamagedHeaders)
{
    auto base = [] {
        ItDesc desc;
        desc.patterns.resize(1);
        return desc;
    };
    std::vector<std::vector<uint8_t>> files;
    {
        ItDesc s = base();
        s.sampleCount = 4001;
        files.push_back(buildIt(s));
    }
    {
        ItDesc s = base();
        s.patternCount = 4001;
        files.push_back(buildIt(s));
    }
    {
        ItDesc s = base();
        s.instrumentCount = 256;
        files.push_back(buildIt(s));
    }
    {
        ItDesc s = base();
        s.orderCount = 1025;
        files.push_back(buildIt(s));
    }
    {
        // The offset tables run past the end of the file.
        ItDesc s = base();
        std::vector<uint8_t> b = buildIt(s);
        b[38] = 200;
        files.push_back(b);
    }
    {
        std::vector<uint8_t> b = buildIt(base());
        b.resize(191);
        b[32] = b[34] = b[36] = b[38] = 0;
        files.push_back(b);
    }
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(read(files[i]).error, "damaged IT header");
    }
    ItDesc s = base();
    s.sampleCount = 4000; // all at offset 0: default samples
    const ImportedModule m = read(buildIt(s));
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.samples.size(), 4000u);
}

TEST(ItReader, SampleDataForms)
{
    const std::vector<int> wave = {0, 40, 80, 120, -128, -60, 5, 127};
    const std::vector<int> wave16 = {0, 4000, -32768, 32767, 12, -12};
    const std::vector<int> right = {10, 20, 30, 40, 50, 60, 70, 80};
    std::vector<int> stereoBytes = wave;
    stereoBytes.insert(stereoBytes.end(), right.begin(), right.end());
    std::vector<int16_t> mean;
    for (std::size_t i = 0; i < wave.size(); ++i)
        mean.push_back(static_cast<int16_t>((wave[i] + right[i]) >> 1));
    std::array<int8_t, 16> table{0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};

    std::vector<uint8_t> compressedStereo = itCompress(wave, false, true);
    const std::vector<uint8_t> rightBlocks = itCompress(right, false, true);
    compressedStereo.insert(compressedStereo.end(), rightBlocks.begin(), rightBlocks.end());

    struct Case
    {
        const char* what;
        ItSample sample;
        std::vector<int16_t> want;
        bool is16;
    };
    const Case cases[] = {
        {"signed 8-bit PCM", {.flags = 0x01, .convert = 0x01, .length = 8, .data = pcm8(wave)},
         {0, 40, 80, 120, -128, -60, 5, 127}, false},
        {"unsigned 8-bit PCM", {.flags = 0x01, .convert = 0x00, .length = 8, .data = pcm8(wave, false)},
         {0, 40, 80, 120, -128, -60, 5, 127}, false},
        {"signed 16-bit PCM", {.flags = 0x03, .convert = 0x01, .length = 6, .data = pcm16(wave16)},
         {0, 4000, -32768, 32767, 12, -12}, true},
        {"stereo PCM, two blocks", {.flags = 0x05, .convert = 0x01, .length = 8, .data = pcm8(stereoBytes)}, mean, false},
        {"compressed 2.14", {.flags = 0x09, .convert = 0x01, .length = 8, .data = itCompress(wave, false, false)},
         {0, 40, 80, 120, -128, -60, 5, 127}, false},
        {"compressed 16-bit 2.15", {.flags = 0x0B, .convert = 0x05, .length = 6, .data = itCompress(wave16, true, true)},
         {0, 4000, -32768, 32767, 12, -12}, true},
        // The right channel's blocks start where the left channel's ended.
        {"compressed stereo", {.flags = 0x0D, .convert = 0x05, .length = 8, .data = compressedStereo}, mean, false},
        {"ADPCM", {.flags = 0x01, .convert = 255, .length = 3, .data = adpcm4(table, {1, 1, 15})}, {1, 2, 1}, false},
        {"no data flag", {.flags = 0x00, .convert = 0x01, .length = 8, .data = pcm8(wave)}, {}, false},
        {"length 0", {.flags = 0x01, .convert = 0x01, .length = 0, .data = pcm8(wave)}, {}, false},
        {"length above 0x4000000", {.flags = 0x01, .convert = 0x01, .length = 0x4000001, .data = pcm8(wave)}, {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ImportedModule m = readSamples({c.sample});
        ASSERT_EQ(m.samples.size(), 1u);
        EXPECT_EQ(m.samples[0].data, c.want);
        EXPECT_EQ(m.samples[0].is16, c.is16);
    }
}

TEST(ItReader, SampleHeaderFieldsAndLoops)
{
    const std::vector<uint8_t> data = pcm8(std::vector<int>(100, 1));
    struct Case
    {
        const char* what;
        ItSample sample;
        int64_t loopStart, loopEnd;
        int loopType;
    };
    const Case cases[] = {
        {"forward loop", {.flags = 0x11, .length = 100, .loopBegin = 10, .loopEnd = 50, .data = data}, 10, 50, 1},
        {"ping-pong loop", {.flags = 0x51, .length = 100, .loopBegin = 10, .loopEnd = 50, .data = data}, 10, 50, 2},
        {"loop end cut to the data", {.flags = 0x11, .length = 100, .loopBegin = 10, .loopEnd = 500, .data = data}, 10, 100, 1},
        {"empty loop takes the sustain loop",
         {.flags = 0x31, .length = 100, .loopBegin = 10, .loopEnd = 10, .sustainBegin = 4, .sustainEnd = 20, .data = data}, 4, 20, 1},
        {"ping-pong sustain loop", {.flags = 0xA1, .length = 100, .sustainBegin = 4, .sustainEnd = 20, .data = data}, 4, 20, 2},
        {"ping-pong sustain bit without sustain loop", {.flags = 0x81, .length = 100, .sustainBegin = 4, .sustainEnd = 20, .data = data}, 0, 0, 0},
        {"one frame loop", {.flags = 0x11, .length = 100, .loopBegin = 10, .loopEnd = 11, .data = data}, 0, 0, 0},
        {"loop beyond the data", {.flags = 0x11, .length = 100, .loopBegin = 150, .loopEnd = 200, .data = data}, 0, 0, 0},
        {"loop without data", {.flags = 0x10, .length = 100, .loopBegin = 10, .loopEnd = 50, .data = data}, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ImportedModule m = readSamples({c.sample});
        const ImportedSample& s = m.samples.at(0);
        EXPECT_EQ(s.loopType, c.loopType);
        if (c.loopType != 0)
        {
            EXPECT_EQ(s.loopStart, c.loopStart);
            EXPECT_EQ(s.loopEnd, c.loopEnd);
        }
    }

    const ImportedModule m = readSamples({
        {.name = "", .fileName = "file.wav", .volume = 80, .rate = 0},
        {.name = "lead", .fileName = "lead.wav", .volume = 30, .rate = 22050, .badSignature = true},
        {.name = "pad", .volume = 30, .rate = 44100},
    });
    ASSERT_EQ(m.samples.size(), 3u);
    EXPECT_EQ(m.samples[0].name, "file.wav");
    EXPECT_EQ(m.samples[0].volume, 64);
    EXPECT_EQ(m.samples[0].rate, 8363.0);
    // A header without its signature leaves a default sample in its place.
    EXPECT_EQ(m.samples[1].name, "");
    EXPECT_EQ(m.samples[1].rate, 8363.0);
    EXPECT_EQ(m.samples[2].name, "pad");
    EXPECT_EQ(m.samples[2].volume, 30);
    EXPECT_EQ(m.samples[2].rate, 44100.0);
    EXPECT_EQ(m.samples[2].baseNote, 61);
    ASSERT_EQ(m.instruments.size(), 3u); // sample mode
    EXPECT_EQ(m.instruments[2].sampleMap[0], 3);
}

TEST(ItReader, Instruments)
{
    ItDesc desc;
    desc.flags = 0x04;
    desc.samples.resize(3);
    desc.patterns.push_back({});
    ItInstrument a{.name = "piano", .envelopeFlags = 0x01};
    for (int k = 0; k < 120; ++k)
        a.keyboard.push_back({static_cast<uint8_t>(k), 2});
    a.keyboard[10] = {130, 4}; // note out of range plays itself; sample 4 doesn't exist
    a.keyboard[11] = {60, 3};
    desc.instruments.push_back(a);
    desc.instruments.push_back({.name = "bad", .envelopeFlags = 0x01, .badSignature = true});
    desc.instruments.push_back({.name = "old", .envelopeFlags = 0x00, .oldEnvelopeFlags = 0x01});
    // Its header ends at 304 bytes: the envelope byte lies past it and reads as 0.
    desc.instruments.push_back({.name = "short", .headerBytes = 304});

    const ImportedModule m = read(buildIt(desc));
    ASSERT_EQ(m.instruments.size(), 4u);
    EXPECT_EQ(m.instruments[0].name, "piano");
    EXPECT_EQ(m.instruments[0].noteMap[0], 1);
    EXPECT_EQ(m.instruments[0].sampleMap[0], 2);
    EXPECT_EQ(m.instruments[0].noteMap[10], 11);
    EXPECT_EQ(m.instruments[0].sampleMap[10], 0);
    EXPECT_EQ(m.instruments[0].noteMap[11], 61);
    EXPECT_EQ(m.instruments[0].sampleMap[11], 3);
    EXPECT_TRUE(m.instruments[0].hasEnvelope);
    EXPECT_EQ(m.instruments[1].name, "");
    EXPECT_EQ(m.instruments[1].sampleMap[0], 0);
    EXPECT_FALSE(m.instruments[1].hasEnvelope);
    EXPECT_FALSE(m.instruments[2].hasEnvelope);
    EXPECT_EQ(m.instruments[3].name, "short");

    // An instrument of 304 bytes at the very end of the file: its envelope byte lies past the
    // end and reads as 0.
    ItDesc tail;
    tail.flags = 0x04;
    tail.patterns.push_back({.absent = true});
    tail.instruments.push_back({.name = "last", .headerBytes = 304});
    const std::vector<uint8_t> tailBytes = buildIt(tail);
    const ImportedModule last = read(tailBytes);
    ASSERT_EQ(last.instruments.size(), 1u);
    EXPECT_EQ(last.instruments[0].name, "last");
    EXPECT_FALSE(last.instruments[0].hasEnvelope);
    std::vector<uint8_t> cut(tailBytes.begin(), tailBytes.end() - 1); // 303 bytes: not read
    EXPECT_EQ(read(cut).instruments.at(0).name, "");

    // Below compatible version 0x200 the flag sits at 17.
    desc.compatible = 0x0100;
    const ImportedModule old = read(buildIt(desc));
    EXPECT_FALSE(old.instruments[0].hasEnvelope);
    EXPECT_TRUE(old.instruments[2].hasEnvelope);
}

TEST(ItReader, PatternCells)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> packed;
        std::vector<ImportedCell> row0; // channels 0..1 of row 0
        std::vector<ImportedCell> row1;
    };
    const ImportedCell none{};
    const Case cases[] = {
        {"mask byte then reuse", {0x81, 0x01, 60, 0, 0x01, 62, 0},
         {{.note = 61}, none}, {{.note = 63}, none}},
        {"note forms", {0x81, 0x01, 255, 0x82, 0x01, 254, 0, 0x81, 0x01, 200, 0x82, 0x01, 119, 0},
         {{.note = 255}, {.note = 254}}, {{.note = 253}, {.note = 120}}},
        {"volume column", {0x81, 0x04, 70, 0x82, 0x04, 130, 0, 0x81, 0x04, 200, 0x82, 0x04, 125, 0},
         {{.volCmd = 'a', .volParam = 5}, {.volCmd = 'p', .volParam = 2}}, {{.volCmd = 'g', .volParam = 7}, none}},
        {"effects", {0x81, 0x08, 1, 0x10, 0x82, 0x0A, 3, 26, 0x33, 0, 0x81, 0x08, 27, 0x44, 0},
         {{.effect = 'A', .param = 0x10}, {.instrument = 3, .effect = 'Z', .param = 0x33}}, {none, none}},
        // Bits 4..7 take the remembered note, instrument, volume and effect.
        {"remembered fields", {0x81, 0x0F, 10, 2, 30, 4, 0x21, 0, 0x81, 0xF0, 0},
         {{.note = 11, .instrument = 2, .volCmd = 'v', .volParam = 30, .effect = 'D', .param = 0x21}, none},
         {{.note = 11, .instrument = 2, .volCmd = 'v', .volParam = 30, .effect = 'D', .param = 0x21}, none}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ItDesc desc;
        desc.patterns.push_back({.rows = 2, .packed = c.packed});
        const ImportedModule m = read(buildIt(desc));
        ASSERT_EQ(m.patterns.size(), 1u);
        const ImportedPattern& p = m.patterns[0];
        ASSERT_EQ(p.rows, 2);
        const std::size_t ch = static_cast<std::size_t>(m.channels);
        ASSERT_EQ(p.cells.size(), 2 * ch);
        for (std::size_t i = 0; i < 2; ++i)
        {
            const ImportedCell got0 = i < ch ? p.cells[i] : none;
            const ImportedCell got1 = i < ch ? p.cells[ch + i] : none;
            EXPECT_TRUE(got0 == c.row0[i]) << "row 0 channel " << i;
            EXPECT_TRUE(got1 == c.row1[i]) << "row 1 channel " << i;
        }
    }
}

TEST(ItReader, PatternShapesAndChannelCount)
{
    ItDesc desc;
    desc.pans[7] = 160; // off
    desc.patterns.push_back({.rows = 0, .packed = itPack(64, {{.row = 63, .ch = 5, .note = 60}})});
    desc.patterns.push_back({.absent = true});
    desc.patterns.push_back({.rows = 300, .packed = itPack(64, {{.row = 2, .ch = 7, .note = 60}})});
    // Masks are per pattern: this pattern's 0x03 without bit 7 has no mask yet.
    desc.patterns.push_back({.rows = 256, .packed = {0x03, 0x81, 0x01, 50, 0}});
    desc.orders = {0, 1, 2, 3, 255};
    const ImportedModule m = read(buildIt(desc));
    EXPECT_EQ(m.channels, 6); // channel 7 is off, so 5 is the highest stored
    ASSERT_EQ(m.patterns.size(), 4u);
    EXPECT_EQ(m.patterns[0].rows, 64);
    EXPECT_EQ(m.patterns[0].cells.size(), 64u * 6);
    EXPECT_EQ(m.patterns[0].cells[63 * 6 + 5].note, 61);
    EXPECT_EQ(m.patterns[1].rows, 64);
    EXPECT_EQ(m.patterns[1].cells.size(), 64u * 6);
    EXPECT_EQ(m.patterns[2].rows, 64);
    for (const ImportedCell& c : m.patterns[2].cells)
        EXPECT_EQ(c.note, 0);
    EXPECT_EQ(m.patterns[3].rows, 256);
    EXPECT_EQ(m.patterns[3].cells.size(), 256u * 6);
    EXPECT_EQ(m.patterns[3].cells[0].note, 51);
    EXPECT_EQ(m.patterns[3].cells[2].note, 0);
}

// A disabled channel (pan byte 128 or more) plays no notes, but Impulse Tracker still processes
// its effects: the ones that set speed, tempo or flow are kept, alone, and count as data.
TEST(ItReader, DisabledChannelsKeepTheirTiming)
{
    struct Case
    {
        const char* what;
        int command;
        uint8_t value;
        bool kept;
    };
    const Case cases[] = {
        {"speed", 1, 3, true},           {"jump", 2, 4, true},           {"break", 3, 0, true},
        {"tempo", 20, 140, true},        {"pattern delay", 19, 0xE2, true},
        {"pattern loop", 19, 0xB2, false}, {"vibrato", 8, 0x44, false}, {"volume slide", 4, 0x0F, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ItDesc desc;
        desc.pans[9] = 32 + 128;
        desc.patterns.push_back({.rows = 64,
                                 .packed = itPack(64, {{.row = 0, .ch = 1, .note = 60},
                                                       {.row = 5, .ch = 9, .note = 60, .instrument = 1, .volume = 20,
                                                        .command = c.command, .value = c.value}})});
        const ImportedModule m = read(buildIt(desc));
        ASSERT_EQ(m.error, "");
        if (!c.kept)
        {
            EXPECT_EQ(m.channels, 2);
            continue;
        }
        ASSERT_EQ(m.channels, 10);
        const ImportedCell& cell = m.patterns[0].cells[5 * 10 + 9];
        EXPECT_TRUE(cell == (ImportedCell{.effect = uint8_t('A' + c.command - 1), .param = c.value}));
    }
}

TEST(ItReader, SharedPatternsStayNarrow)
{
    // 4,000 pattern offsets share one 256-row pattern with data in channel 0 only.
    std::vector<ItCellDesc> cells;
    for (int r = 0; r < 256; ++r)
        cells.push_back({.row = r, .ch = 0, .note = r % 120});
    ItDesc desc;
    desc.patterns.push_back({.rows = 256, .packed = itPack(256, cells)});
    desc.patternCount = 4000;
    desc.orders = {0, 1, 2, 3, 99, 253, 255};
    const std::vector<uint8_t> bytes = buildIt(desc);
    const ImportedModule m = read(bytes);
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.channels, 1);
    ASSERT_EQ(m.patterns.size(), 4000u);
    EXPECT_EQ(m.patterns[0].sharedWith, -1);
    for (std::size_t i : {0, 1, 2, 3, 99, 253})
    {
        // Held once: every later number shares pattern 0's cells.
        EXPECT_EQ(m.patterns[i].cells.empty(), i != 0);
        const ImportedPattern& p = m.heldPattern(i);
        EXPECT_EQ(&p, &m.patterns[0]);
        ASSERT_EQ(p.cells.size(), 256u);
        EXPECT_EQ(p.cells[255].note, 255 % 120 + 1);
    }
}

// Only the patterns the order list reaches are unpacked: the others hold no cells, and their
// data neither widens the module nor is read. Of reached patterns sharing an offset, the lowest
// number holds the cells, whatever order plays first.
TEST(ItReader, PatternsNoOrderReachesAreNotUnpacked)
{
    ItDesc desc;
    desc.patterns.push_back({.packed = itPack(64, {{.row = 1, .ch = 1, .note = 60}})});
    desc.patterns.push_back({.packed = itPack(64, {{.row = 2, .ch = 9, .note = 60}})});
    desc.patterns.push_back({.rows = 32, .packed = itPack(32, {{.row = 3, .ch = 3, .note = 48}})});
    desc.patternCount = 5; // 3 and 4 share pattern 2's offset
    desc.orders = {4, 0, 254, 3, 0, 255, 1};
    const ImportedModule m = read(buildIt(desc));
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.channels, 4); // pattern 1's channel 10 is never read
    ASSERT_EQ(m.patterns.size(), 5u);
    EXPECT_TRUE(m.patterns[1].cells.empty());
    EXPECT_TRUE(m.patterns[2].cells.empty());
    EXPECT_EQ(m.patterns[0].cells.size(), 64u * 4);
    EXPECT_EQ(m.patterns[0].cells[1 * 4 + 1].note, 61);
    EXPECT_EQ(m.patterns[3].sharedWith, -1);
    EXPECT_EQ(m.patterns[3].rows, 32);
    ASSERT_EQ(m.patterns[3].cells.size(), 32u * 4);
    EXPECT_EQ(m.patterns[3].cells[3 * 4 + 3].note, 49);
    EXPECT_EQ(m.patterns[4].sharedWith, 3);
    EXPECT_EQ(&m.heldPattern(4), &m.patterns[3]);

    // The summary counts the reached patterns, shared cells once for each number naming them.
    const ImportSummary s = summarizeImportedModule(m);
    EXPECT_EQ(s.patternCount, 5);
    EXPECT_EQ(s.notes, (std::vector<int32_t>{0, 1, 0, 2}));
}

TEST(ItReader, SharedHugeCompressedSampleKeepsNoData)
{
    // 4,000 sample headers share one compressed 0x4000000-frame sample of empty blocks: 2
    // bytes give 32,768 frames, so the file under 24 KB claims 2^26 frames 4,000 times.
    ItSample s{.flags = 0x09, .length = 0x4000000};
    for (int i = 0; i < 2048; ++i)
        s.data.insert(s.data.end(), {0, 0});
    ItDesc desc;
    desc.samples.push_back(s);
    desc.sampleCount = 4000;
    desc.patterns.push_back({});
    const std::vector<uint8_t> bytes = buildIt(desc);
    ASSERT_LT(bytes.size(), 24u * 1024);
    const ImportedModule m = read(bytes);
    EXPECT_EQ(m.error, "");
    ASSERT_EQ(m.samples.size(), 4000u);
    uint64_t frames = 0;
    for (const ImportedSample& x : m.samples)
        frames += x.data.size();
    EXPECT_LE(frames, 16 * bytes.size());

    // Shorter copies decode until the budget of 16 frames a byte is spent.
    desc.samples[0].length = 4096;
    desc.samples[0].data.resize(2);
    desc.sampleCount = 100;
    const std::vector<uint8_t> small = buildIt(desc);
    const ImportedModule m2 = read(small);
    frames = 0;
    int withData = 0;
    for (const ImportedSample& x : m2.samples)
    {
        frames += x.data.size();
        withData += x.data.empty() ? 0 : 1;
    }
    EXPECT_EQ(m2.samples[0].data.size(), 4096u);
    EXPECT_LE(frames, 16 * small.size());
    EXPECT_EQ(withData, static_cast<int>(16 * small.size() / 4096));
}
