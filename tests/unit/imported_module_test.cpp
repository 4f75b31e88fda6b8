#include "formats/ImportedModule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vx27;

namespace {

std::vector<uint8_t> withSignature(std::size_t size, std::size_t at, const char* sig)
{
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data() + at, sig, std::strlen(sig));
    return b;
}

} // namespace

TEST(ImportedModule, NewRecordHasItsDefaults)
{
    const ImportedModule m;
    EXPECT_EQ(m.speed, 6);
    EXPECT_EQ(m.tempo, 125);
    EXPECT_EQ(m.channels, 0);
    EXPECT_TRUE(m.error.empty() && m.format.empty() && m.orders.empty() && m.patterns.empty()
                && m.samples.empty() && m.instruments.empty());
    const ImportedSample s;
    EXPECT_EQ(s.rate, 8363.0);
    EXPECT_EQ(s.baseNote, 61);
    EXPECT_EQ(s.volume, 64);
    EXPECT_EQ(s.loopType, 0);
    const ImportedInstrument ins;
    for (int n = 1; n <= 120; ++n)
    {
        EXPECT_EQ(ins.noteMap[n - 1], n);
        EXPECT_EQ(ins.sampleMap[n - 1], 0);
    }
    EXPECT_FALSE(ins.hasEnvelope);
}

TEST(ImportedModule, SignatureAndSizeChooseTheReader)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool multi;
        const char* format; // "" when refused
    };
    auto both = withSignature(400, 0, "IMPM");
    std::memcpy(both.data() + 44, "SCRM", 4);
    const Case cases[] = {
        {"XM at 60 bytes", withSignature(60, 0, "Extended Module: "), true, "XM"},
        {"XM at 59 bytes", withSignature(59, 0, "Extended Module: "), false, ""},
        {"IT at 192 bytes", withSignature(192, 0, "IMPM"), true, "IT"},
        {"IT at 191 bytes", withSignature(191, 0, "IMPM"), false, ""},
        {"S3M at 96 bytes", withSignature(96, 44, "SCRM"), true, "S3M"},
        {"S3M at 95 bytes", withSignature(95, 44, "SCRM"), false, ""},
        {"IMPM and SCRM", both, true, "IT"},
        {"MOD", withSignature(2000, 1080, "M.K."), false, ""},
        {"empty", {}, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isMultiChannelModule(c.bytes.data(), c.bytes.size()), c.multi);
        const ImportedModule m = readMultiChannelModule(c.bytes.data(), c.bytes.size());
        if (*c.format == 0)
        {
            EXPECT_EQ(m.error, "not an XM, S3M or IT module");
            EXPECT_TRUE(m.format.empty());
        }
        else
        {
            EXPECT_EQ(m.format, c.format);
        }
    }
    EXPECT_FALSE(isMultiChannelModule(nullptr, 1000));
    EXPECT_EQ(readMultiChannelModule(nullptr, 1000).error, "not an XM, S3M or IT module");
}

TEST(ImportedModule, BoundedReadersAnswerZeroPastTheEnd)
{
    const uint8_t bytes[] = {'A', 'B', 0x07, 'C', ' ', ' ', 0, 'D', 0x34, 0x12};
    const ByteView in{bytes, sizeof bytes};
    EXPECT_EQ(readFixedText(in, 0, 10), "AB C");
    EXPECT_EQ(readFixedText(in, 7, 10), "D4");
    EXPECT_EQ(readFixedText(in, 3, 2), "C");
    EXPECT_EQ(readFixedText(in, 100, 5), "");
    EXPECT_EQ(readU16le(in, 8), 0x1234);
    EXPECT_EQ(readU32le(in, 8), 0x1234u); // the two last bytes low, 0 above
    EXPECT_EQ(readU16le(in, 9), 0x12);
    EXPECT_EQ(readU8(in, 10), 0);
    EXPECT_EQ(readU32le(in, UINT64_MAX - 1), 0u); // no wrap-around back into the data
    EXPECT_EQ(in.bytesFrom(UINT64_MAX), 0u);
    EXPECT_EQ(in.window(8, UINT64_MAX).size, 2u);
    EXPECT_EQ(in.window(11, 5).size, 0u);
}

TEST(ImportedModule, ReadPcmConvertsEachForm)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t start, count;
        bool is16, isSigned, stereo;
        std::vector<int16_t> want;
    };
    const Case cases[] = {
        {"unsigned 8-bit", {0x80, 0x00, 0xFF}, 0, 3, false, false, false, {0, -128, 127}},
        {"signed 8-bit", {0x80, 0x7F, 0x01}, 0, 3, false, true, false, {-128, 127, 1}},
        {"unsigned 16-bit", {0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}, 0, 3, true, false, false, {0, -32768, 32767}},
        {"signed 16-bit", {0x00, 0x80, 0x34, 0x12}, 0, 2, true, true, false, {-32768, 0x1234}},
        {"odd trailing byte of 16-bit data", {0x01, 0x00, 0x02}, 0, 5, true, true, false, {1}},
        {"start offset", {9, 9, 1, 2}, 2, 9, false, true, false, {1, 2}},
        {"start past the end", {1, 2}, 5, 9, false, true, false, {}},
        // Stereo: all left values, then all right values; each frame is their mean.
        {"stereo 8-bit", {10, 20, 30, 40}, 0, 2, false, true, true, {20, 30}},
        {"stereo, arithmetic shift", {0xFD, 0x00}, 0, 1, false, true, true, {-2}},
        {"stereo 16-bit unsigned", {0x00, 0x90, 0x00, 0x70, 0x00, 0x80, 0x00, 0x80}, 0, 2, true, false, true, {0x0800, -0x0800}},
        {"stereo, right block cut", {10, 20, 30, 40, 50}, 0, 4, false, true, true, {30, 10, 15, 20}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ByteView in{c.bytes.data(), c.bytes.size()};
        std::vector<int16_t> out{7, 7};
        readPcm(in, c.start, c.count, c.is16, c.isSigned, c.stereo, out);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(pcmFrames(in, c.start, c.count, c.is16), c.want.size());
    }
}

TEST(ImportedModule, ReadPcmAnswersOnlyTheFramesTheDataHolds)
{
    std::vector<uint8_t> bytes(40, 0x90);
    const ByteView in{bytes.data(), bytes.size()};
    std::vector<int16_t> out;
    readPcm(in, 0, 100, false, false, false, out);
    EXPECT_EQ(out.size(), 40u);
    // A stereo header claiming 0x4000000 frames of 16-bit data over 40 bytes: 20 frames, not
    // 0x4000000 (the rest would all be 0).
    readPcm(in, 0, 0x4000000, true, true, true, out);
    EXPECT_EQ(out.size(), 20u);
    EXPECT_EQ(out[0], static_cast<int16_t>(0x9090) >> 1);
}

TEST(ImportedModule, InstrumentsFromSamplesMapEveryNote)
{
    ImportedModule m;
    m.samples.resize(300);
    m.samples[1].name = "bass";
    m.instruments.resize(2);
    m.instrumentsFromSamples();
    ASSERT_EQ(m.instruments.size(), 300u);
    EXPECT_EQ(m.instruments[1].name, "bass");
    for (int k = 0; k < 120; ++k)
    {
        EXPECT_EQ(m.instruments[1].sampleMap[k], 2);
        EXPECT_EQ(m.instruments[1].noteMap[k], k + 1);
        EXPECT_EQ(m.instruments[254].sampleMap[k], 255);
        EXPECT_EQ(m.instruments[255].sampleMap[k], 256);
        EXPECT_EQ(m.instruments[299].sampleMap[k], 300);
    }
}

TEST(ImportedModule, FrameBudgetAllowsSixteenFramesAByte)
{
    FrameBudget budget(100);
    EXPECT_TRUE(budget.take(1000));
    EXPECT_TRUE(budget.take(600));
    EXPECT_FALSE(budget.take(1));
    EXPECT_TRUE(budget.take(0));
    FrameBudget huge(UINT64_MAX / 32);
    EXPECT_FALSE(huge.take(UINT64_MAX));
    // Past 20 million frames, 4 a byte: a 2 MB file holds 28,388,608 frames, not 33,554,432.
    FrameBudget large(2u << 20);
    EXPECT_FALSE(large.take(28388609));
    EXPECT_TRUE(large.take(28388608));
}
