#include "formats/XmReader.h"
#include "support/ModuleBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vx27;
using namespace vx27test;

namespace {

ImportedModule read(const std::vector<uint8_t>& bytes, ImportChecks* checks = nullptr)
{
    return readMultiChannelModule(bytes.data(), bytes.size(), checks);
}

XmDesc oneSample(XmSample s, uint16_t version = 0x0104)
{
    XmDesc desc;
    desc.version = version;
    desc.patterns.push_back({.rows = 1, .packed = {}});
    desc.instruments.push_back({.name = "ins", .samples = {std::move(s)}});
    return desc;
}

std::vector<int> values(const std::vector<int16_t>& v)
{
    return std::vector<int>(v.begin(), v.end());
}

} // namespace

TEST(XmReader, HeaderMessagesAndDefaults)
{
    struct Case
    {
        const char* what;
        XmDesc desc;
        const char* error;
    };
    auto with = [](auto change) {
        XmDesc s;
        s.patterns.push_back({});
        change(s);
        return s;
    };
    const Case cases[] = {
        {"1.05", with([](XmDesc& s) { s.version = 0x0105; }), "XM version 1.05 is not supported (1.02 to 1.04)"},
        {"2.00", with([](XmDesc& s) { s.version = 0x0200; }), "XM version 2.00 is not supported (1.02 to 1.04)"},
        {"1.01", with([](XmDesc& s) { s.version = 0x0101; }), "XM version 1.01 is not supported (1.02 to 1.04)"},
        {"1.255", with([](XmDesc& s) { s.version = 0x01FF; }), "XM version 1.255 is not supported (1.02 to 1.04)"},
        {"65 channels", with([](XmDesc& s) { s.channels = 65; }), "damaged XM header"},
        {"0 channels", with([](XmDesc& s) { s.channels = 0; }), "damaged XM header"},
        {"257 patterns", with([](XmDesc& s) { s.patternCount = 257; }), "damaged XM header"},
        {"129 instruments", with([](XmDesc& s) { s.instrumentCount = 129; }), "damaged XM header"},
        {"song length 257", with([](XmDesc& s) { s.songLength = 257; }), "damaged XM header"},
        {"1.02", with([](XmDesc& s) { s.version = 0x0102; }), ""},
        {"64 channels, 256 patterns claimed", with([](XmDesc& s) { s.channels = 64; s.patternCount = 256; }), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ImportedModule m = read(buildXm(c.desc));
        EXPECT_EQ(m.error, c.error);
        EXPECT_EQ(m.format, "XM");
    }

    XmDesc s = with([](XmDesc& x) {
        x.speed = 0;
        x.tempo = 0;
        x.tracker = "";
        x.name = "my song";
        x.channels = 6;
        x.orders = {3, 0, 1};
    });
    const ImportedModule m = read(buildXm(s));
    EXPECT_EQ(m.speed, 6);
    EXPECT_EQ(m.tempo, 125);
    EXPECT_EQ(m.tracker, "FastTracker 2");
    EXPECT_EQ(m.name, "my song");
    EXPECT_EQ(m.channels, 6);
    EXPECT_EQ(m.orders, (std::vector<int32_t>{3, 0, 1}));
}

TEST(XmReader, PatternCells)
{
    struct Case
    {
        const char* what;
        XmCellDesc in;
        ImportedCell want;
    };
    const Case cases[] = {
        {"key off", {.note = 97}, {.note = 255}},
        {"C-4", {.note = 49, .instrument = 3}, {.note = 61, .instrument = 3}},
        {"lowest and highest notes", {.note = 1}, {.note = 13}},
        {"note 98 is none", {.note = 98}, {}},
        {"volume 0x50", {.volume = 0x50}, {.volCmd = 'v', .volParam = 64}},
        {"volume 0x10", {.volume = 0x10}, {.volCmd = 'v', .volParam = 0}},
        {"volume 0x51 is none", {.volume = 0x51}, {}},
        {"volume slide down", {.volume = 0x65}, {.volCmd = 'd', .volParam = 5}},
        {"tone portamento", {.volume = 0xF3}, {.volCmd = 'g', .volParam = 3}},
        {"panning", {.volume = 0xC8}, {.volCmd = 'p', .volParam = 8}},
        {"effect 0 without parameter", {.type = 0, .param = 0}, {}},
        {"arpeggio", {.type = 0, .param = 0x37}, {.effect = '0', .param = 0x37}},
        {"speed", {.type = 15, .param = 6}, {.effect = 'F', .param = 6}},
        {"type 35", {.type = 35, .param = 1}, {.effect = 'Z', .param = 1}},
        {"type 36 dropped", {.type = 36, .param = 1}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        XmDesc desc;
        XmCellDesc cell = c.in;
        cell.row = 1;
        cell.ch = 2;
        desc.patterns.push_back({.rows = 2, .packed = xmPack(2, 4, {cell})});
        const ImportedModule m = read(buildXm(desc));
        ASSERT_EQ(m.patterns.size(), 1u);
        ASSERT_EQ(m.patterns[0].cells.size(), 8u);
        EXPECT_TRUE(m.patterns[0].cells[6] == c.want);
    }

    // Unpacked form: a byte with bit 7 clear is the note, and all four fields follow.
    XmDesc desc;
    desc.channels = 2;
    desc.patterns.push_back({.rows = 1, .packed = {49, 2, 0x20, 12, 0x40, 0x83, 97, 1, 0xA0}});
    const ImportedModule m = read(buildXm(desc));
    EXPECT_TRUE(m.patterns[0].cells[0] == (ImportedCell{61, 2, 'v', 0x10, 'C', 0x40}));
    EXPECT_TRUE(m.patterns[0].cells[1] == (ImportedCell{255, 1, 0, 0, 0, 0}));
}

TEST(XmReader, PatternShapes)
{
    for (uint16_t version : {0x0102, 0x0103, 0x0104})
    {
        SCOPED_TRACE(version);
        XmDesc desc;
        desc.version = version;
        desc.patterns.push_back({.rows = 3, .packed = xmPack(3, 4, {{.row = 2, .ch = 3, .note = 1}})});
        desc.patterns.push_back({.rows = 5, .packed = {}});
        if (version != 0x0102)
        {
            desc.patterns.push_back({.rows = 0, .packed = {}});
            desc.patterns.push_back({.rows = 300, .packed = {}});
        }
        desc.patternCount = static_cast<uint16_t>(desc.patterns.size() + 2); // two missing
        desc.tail = {0, 0, 0, 0}; // a pattern header needs 9 bytes, also in 1.02
        const ImportedModule m = read(buildXm(desc));
        EXPECT_EQ(m.error, "");
        ASSERT_EQ(m.patterns.size(), desc.patterns.size() + 2);
        EXPECT_EQ(m.patterns[0].rows, 3);
        EXPECT_EQ(m.patterns[0].cells[11].note, 13);
        EXPECT_EQ(m.patterns[1].rows, 5);
        EXPECT_EQ(m.patterns[1].cells.size(), 20u);
        for (std::size_t i = 2; i < m.patterns.size(); ++i)
        {
            EXPECT_EQ(m.patterns[i].rows, 64);
            EXPECT_EQ(m.patterns[i].cells.size(), 256u);
        }
    }
}

TEST(XmReader, InstrumentsAndSampleMaps)
{
    XmDesc desc;
    desc.patterns.push_back({.rows = 1});
    XmInstrument a{.name = "kit", .samples = {{.name = "kick", .data = {1}}, {.name = "", .data = {2}}}};
    a.keyMap.assign(96, 0);
    a.keyMap[0] = 1;
    a.keyMap[95] = 1;
    a.keyMap[50] = 2; // not a sample of this instrument
    a.envelopePoints = 2;
    a.envelopeFlags = 1;
    desc.instruments.push_back(a);
    desc.instruments.push_back({.name = "many", .sampleCount = 17});
    desc.instruments.push_back({.name = "none", .headerSize = 0});
    XmInstrument c{.name = "lead", .samples = {{.volume = 99, .finetune = -128, .relativeNote = 12, .data = {3}}}};
    c.envelopePoints = 1;
    c.envelopeFlags = 1;
    desc.instruments.push_back(c);

    const ImportedModule m = read(buildXm(desc));
    EXPECT_EQ(m.error, "");
    ASSERT_EQ(m.instruments.size(), 4u);
    ASSERT_EQ(m.samples.size(), 3u);
    const ImportedInstrument& kit = m.instruments[0];
    EXPECT_EQ(kit.sampleMap[11], 0);
    EXPECT_EQ(kit.sampleMap[12], 2);  // XM note 1 is stored as note 13
    EXPECT_EQ(kit.sampleMap[13], 1);
    EXPECT_EQ(kit.sampleMap[107], 2);
    EXPECT_EQ(kit.sampleMap[62], 0);
    EXPECT_EQ(kit.noteMap[62], 63);
    EXPECT_TRUE(kit.hasEnvelope);
    EXPECT_EQ(m.samples[0].name, "kick");
    EXPECT_EQ(m.samples[1].name, "kit"); // an empty name takes the instrument's
    // 17 samples: an instrument with an empty map and no samples.
    EXPECT_EQ(m.instruments[1].name, "many");
    for (uint16_t s : m.instruments[1].sampleMap)
        EXPECT_EQ(s, 0);
    EXPECT_EQ(m.instruments[2].name, "none");
    // Its samples continue the module's numbering.
    EXPECT_EQ(m.instruments[3].sampleMap[12], 3);
    EXPECT_FALSE(m.instruments[3].hasEnvelope);
    EXPECT_EQ(m.samples[2].volume, 64);
    EXPECT_NEAR(m.samples[2].rate, 8363.0 * std::exp2(11.0 / 12.0), 1e-9);
    EXPECT_EQ(m.samples[2].baseNote, 61);
}

TEST(XmReader, HeaderSizesOfOtherWriters)
{
    // Two instruments of two samples each, in both layouts; the sample-header size field holds
    // what other writers left there, and the headers are still 40 bytes apart.
    struct Case
    {
        const char* what;
        uint32_t field;
        uint16_t version;
    };
    const Case cases[] = {
        {"usual 40", 40, 0x0104},
        {"0, as early Sk@leTracker wrote", 0, 0x0104},
        {"arbitrary", 0x1234, 0x0104},
        {"0 in 1.02", 0, 0x0102},
        {"arbitrary in 1.03", 7, 0x0103},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        XmDesc desc;
        desc.version = c.version;
        desc.patterns.push_back({.rows = 1});
        for (int i = 0; i < 2; ++i)
        {
            XmInstrument ins{.name = "ins",
                             .samples = {{.name = "a", .data = xmDeltas8({10 * i + 1, 10 * i + 2})},
                                         {.name = "b", .data = xmDeltas8({10 * i + 3, 10 * i + 4, 10 * i + 5})}},
                             .sampleHeaderSizeField = c.field};
            ins.keyMap.assign(96, 1);
            desc.instruments.push_back(ins);
        }
        ImportChecks checks;
        const std::vector<uint8_t> bytes = buildXm(desc);
        const ImportedModule m = read(bytes, &checks);
        EXPECT_EQ(m.error, "");
        ASSERT_EQ(m.samples.size(), 4u);
        EXPECT_EQ(values(m.samples[0].data), (std::vector<int>{1, 2}));
        EXPECT_EQ(values(m.samples[1].data), (std::vector<int>{3, 4, 5}));
        EXPECT_EQ(values(m.samples[2].data), (std::vector<int>{11, 12}));
        EXPECT_EQ(values(m.samples[3].data), (std::vector<int>{13, 14, 15}));
        EXPECT_EQ(m.samples[3].name, "b");
        EXPECT_EQ(m.instruments[1].sampleMap[12], 4);
        EXPECT_EQ(checks.endPos, static_cast<int64_t>(bytes.size()));
    }

    // An instrument header that ends before its key map (DigiTrakker writes 29 bytes): the
    // missing fields read as zero, so every note plays the first sample, and the sample headers
    // follow the 29 bytes.
    XmDesc desc;
    desc.patterns.push_back({.rows = 1});
    XmInstrument short29{.name = "short",
                         .samples = {{.name = "one", .data = xmDeltas8({5, 6})}, {.name = "two", .data = xmDeltas8({7})}},
                         .headerSize = 29};
    short29.keyMap.assign(96, 1);
    short29.envelopePoints = 2;
    short29.envelopeFlags = 1;
    desc.instruments.push_back(short29);
    desc.instruments.push_back({.name = "next", .samples = {{.data = xmDeltas8({9})}}});
    const ImportedModule m = read(buildXm(desc));
    EXPECT_EQ(m.error, "");
    ASSERT_EQ(m.instruments.size(), 2u);
    ASSERT_EQ(m.samples.size(), 3u);
    EXPECT_EQ(m.samples[0].name, "one");
    EXPECT_EQ(values(m.samples[0].data), (std::vector<int>{5, 6}));
    EXPECT_EQ(values(m.samples[1].data), (std::vector<int>{7}));
    EXPECT_EQ(values(m.samples[2].data), (std::vector<int>{9}));
    for (int k = 12; k < 108; ++k)
        EXPECT_EQ(m.instruments[0].sampleMap[std::size_t(k)], 1) << k;
    EXPECT_FALSE(m.instruments[0].hasEnvelope);
    EXPECT_EQ(m.instruments[1].sampleMap[12], 3);
}

TEST(XmReader, SampleNumbersAbove255StayInTheMap)
{
    XmDesc desc;
    desc.patterns.push_back({.rows = 1});
    for (int i = 0; i < 17; ++i)
    {
        XmInstrument ins{.name = "i"};
        for (int s = 0; s < 16; ++s)
            ins.samples.push_back({.data = {1}});
        ins.keyMap.assign(96, 0);
        for (int k = 0; k < 96; ++k)
            ins.keyMap[k] = static_cast<uint8_t>(k % 16);
        desc.instruments.push_back(ins);
    }
    const ImportedModule m = read(buildXm(desc));
    ASSERT_EQ(m.samples.size(), 272u);
    EXPECT_EQ(m.instruments[15].sampleMap[12], 241);
    EXPECT_EQ(m.instruments[15].sampleMap[12 + 14], 255);
    EXPECT_EQ(m.instruments[15].sampleMap[12 + 15], 256);
    EXPECT_EQ(m.instruments[16].sampleMap[12], 257);
    EXPECT_EQ(m.instruments[16].sampleMap[12 + 15], 272);
    EXPECT_EQ(m.instruments[16].sampleMap[11], 0);
}

TEST(XmReader, SampleData)
{
    std::vector<int> left(100), right(100);
    for (int i = 0; i < 100; ++i)
    {
        left[i] = i * 300 - 15000;
        right[i] = 20000 - i * 111;
    }
    std::vector<uint8_t> stereo16 = xmDeltas16(left);
    const std::vector<uint8_t> r16 = xmDeltas16(right); // the sum restarts at the right half
    stereo16.insert(stereo16.end(), r16.begin(), r16.end());
    std::vector<int> mean;
    for (int i = 0; i < 100; ++i)
        mean.push_back((left[i] + right[i]) >> 1);
    const std::array<int8_t, 16> table{0, 1, 2, 4, 8, 16, 32, 64, -1, -2, -4, -8, -16, -32, -64, -128};

    struct Case
    {
        const char* what;
        XmSample sample;
        std::vector<int> want;
        int64_t loopStart, loopEnd;
        int loopType;
    };
    const Case cases[] = {
        {"8-bit deltas", {.data = {10, 246, 5}}, {10, 0, 5}, 0, 0, 0},
        {"16-bit deltas", {.type = 0x10, .data = xmDeltas16({1000, -1000, 32767, -32768})}, {1000, -1000, 32767, -32768}, 0, 0, 0},
        // 400 bytes: 200 values, 100 per channel; the 40-byte loop start is frame 10.
        {"16-bit stereo", {.type = 0x31, .loopStart = 40, .loopLength = 200, .data = stereo16}, mean, 10, 60, 1},
        {"odd 16-bit length", {.type = 0x10, .data = {1, 0, 2, 0, 9}}, {1, 3}, 0, 0, 0},
        {"ADPCM", {.adpcm = true, .data = adpcm4(table, {1, 2, 3, 9, 15}), .length = 5}, {1, 3, 7, 5, -123}, 0, 0, 0},
        {"ping-pong loop", {.type = 0x02, .loopStart = 1, .loopLength = 2, .data = {1, 1, 1, 1}}, {1, 2, 3, 4}, 1, 3, 2},
        {"loop bits 3 is forward", {.type = 0x03, .loopStart = 0, .loopLength = 4, .data = {1, 1, 1, 1}}, {1, 2, 3, 4}, 0, 4, 1},
        {"loop cut to the data", {.type = 0x01, .loopStart = 2, .loopLength = 50, .data = {1, 1, 1, 1}}, {1, 2, 3, 4}, 2, 4, 1},
        {"one-frame loop", {.type = 0x01, .loopStart = 2, .loopLength = 1, .data = {1, 1, 1, 1}}, {1, 2, 3, 4}, 0, 0, 0},
        {"loop past the data", {.type = 0x01, .loopStart = 9, .loopLength = 4, .data = {1, 1, 1, 1}}, {1, 2, 3, 4}, 0, 0, 0},
    };
    for (uint16_t version : {0x0104, 0x0102})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.what << " version " << version);
            const ImportedModule m = read(buildXm(oneSample(c.sample, version)));
            ASSERT_EQ(m.samples.size(), 1u);
            EXPECT_EQ(values(m.samples[0].data), c.want);
            EXPECT_EQ(m.samples[0].loopType, c.loopType);
            if (c.loopType != 0)
            {
                EXPECT_EQ(m.samples[0].loopStart, c.loopStart);
                EXPECT_EQ(m.samples[0].loopEnd, c.loopEnd);
            }
        }
}

TEST(XmReader, OldVersionsReadSampleDataAfterThePatterns)
{
    for (uint16_t version : {0x0102, 0x0103, 0x0104})
    {
        SCOPED_TRACE(version);
        XmDesc desc;
        desc.version = version;
        desc.patterns.push_back({.rows = 2, .packed = xmPack(2, 4, {{.row = 1, .ch = 0, .note = 49}})});
        desc.patterns.push_back({.rows = 1, .packed = xmPack(1, 4, {{.row = 0, .ch = 1, .note = 50}})});
        desc.instruments.push_back({.samples = {{.data = {5, 1}}, {.type = 0x10, .data = xmDeltas16({-300, 300})}}});
        desc.instruments.push_back({.samples = {{.data = {7}}}});
        desc.tail = {1, 2, 3};
        const std::vector<uint8_t> bytes = buildXm(desc);
        ImportChecks checks;
        const ImportedModule m = read(bytes, &checks);
        EXPECT_EQ(m.error, "");
        ASSERT_EQ(m.samples.size(), 3u);
        EXPECT_EQ(values(m.samples[0].data), (std::vector<int>{5, 6}));
        EXPECT_EQ(values(m.samples[1].data), (std::vector<int>{-300, 300}));
        EXPECT_EQ(values(m.samples[2].data), (std::vector<int>{7}));
        EXPECT_EQ(m.patterns[0].cells[4].note, 61);
        EXPECT_EQ(m.patterns[1].cells[1].note, 62);
        EXPECT_EQ(checks.endPos, static_cast<int64_t>(bytes.size() - 3));
    }
}

TEST(XmReader, DamagedInstrumentsEndReading)
{
    // A sample header cut by the end of the file: the instrument is added without samples.
    XmDesc desc = oneSample({.data = {1, 2, 3}});
    desc.instruments[0].samples.push_back({.data = {}});
    std::vector<uint8_t> bytes = buildXm(desc);
    bytes.resize(bytes.size() - 3 - 20);
    ImportChecks checks;
    const ImportedModule m = read(bytes, &checks);
    EXPECT_EQ(m.error, "");
    EXPECT_EQ(m.instruments.size(), 1u);
    EXPECT_EQ(m.samples.size(), 0u);
    EXPECT_EQ(checks.endPos, static_cast<int64_t>(bytes.size()));

    // Sample data cut short keeps what is there, and the position still moves on by the length.
    desc = oneSample({.data = {1, 1, 1, 1, 1, 1}});
    bytes = buildXm(desc);
    bytes.resize(bytes.size() - 2);
    const ImportedModule cut = read(bytes, &checks);
    EXPECT_EQ(values(cut.samples[0].data), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(checks.endPos, static_cast<int64_t>(bytes.size() + 2));
}

TEST(XmReader, HugeClaimsStayWithinTheFile)
{
    // An ADPCM sample claiming 0xFFFFFFFF bytes in a file under 1 KB.
    const std::array<int8_t, 16> table{0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1};
    XmDesc desc = oneSample({.adpcm = true, .data = adpcm4(table, std::vector<uint8_t>(40, 1)), .length = 0xFFFFFFFFu});
    desc.instruments[0].samples.push_back({.type = 0x30, .data = {1, 2, 3, 4}, .length = 0xFFFFFFFFu});
    const std::vector<uint8_t> bytes = buildXm(desc);
    ASSERT_LT(bytes.size(), 1024u);
    ImportChecks checks;
    const ImportedModule m = read(bytes, &checks);
    EXPECT_EQ(m.error, "");
    ASSERT_EQ(m.samples.size(), 2u);
    // Two values a byte up to the end of the file, the next sample's bytes included.
    EXPECT_EQ(m.samples[0].data.size(), 48u);
    EXPECT_EQ(m.samples[0].data[39], 40);
    EXPECT_LE(m.samples[0].data.size() + m.samples[1].data.size(), 16 * bytes.size());
    EXPECT_GT(checks.endPos, static_cast<int64_t>(bytes.size()));
}
