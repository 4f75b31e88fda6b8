/*
 * Tests the byte form of a synth instrument: encodeSynthIns writes a 22-byte header, five bytes
 * per performance-list row and, when the extension is set, a tagged block; decodeSynthIns reads it
 * back and sets on. sanitize clamps fields into the ranges the packed form can hold, so the random
 * round trip depends on calling it before encoding.
 */
#include "song/SynthIns.h"

#include <gtest/gtest.h>

#include <random>

using namespace vx27;

TEST(SynthIns, DefaultEncodesToTheHivelyHeader)
{
    const SynthIns def;
    const std::vector<uint8_t> bytes = encodeSynthIns(def);
    // 22 bytes and no more: no rows and an unset extension add nothing.
    const std::vector<uint8_t> expected = {64, 3, 1, 64, 1, 64, 1, 1, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(bytes, expected);
    EXPECT_FALSE(def.ext.isSet());

    SynthIns decoded;
    // Decoding overwrites every field, so this volume of 3 must not survive.
    decoded.volume = 3;
    ASSERT_TRUE(decodeSynthIns(bytes.data(), bytes.size(), decoded));
    SynthIns want;
    // A successful decode marks the instrument on, which a default one is not.
    want.on = 1;
    EXPECT_EQ(decoded, want);
}

TEST(SynthIns, BitPackedFieldsSurviveTheByteForm)
{
    SynthIns ins;
    ins.filter[2] = 63;
    ins.filter[0] = 127;
    ins.filter[1] = 63;
    ins.hardCut[0] = 1;
    ins.hardCut[1] = 7;
    ins.vibrato[2] = 15;
    ins.plistLength = 1;
    ins.plist[0] = PlistEntry{60, 1, 5, 15, 15, 0xAB, 0xCD};
    const std::vector<uint8_t> b = encodeSynthIns(ins);
    // One row adds five bytes to the 22-byte header.
    ASSERT_EQ(b.size(), 27u);
    EXPECT_EQ(b[1] & 0xF8, 0xF8);
    EXPECT_EQ(b[12], 0x80 | 127);
    EXPECT_EQ(b[14], 0x80 | 0x70 | 0x0F);
    EXPECT_EQ(b[19], 63);
    EXPECT_EQ(b[22], 15);
    EXPECT_EQ(b[23], 0x7D); // fx2 15, waveform 5
    EXPECT_EQ(b[24], 0x40 | 60);

    SynthIns back;
    ASSERT_TRUE(decodeSynthIns(b.data(), b.size(), back));
    // The encoder ignores on and the decoder sets it, so the comparison needs it set here.
    ins.on = 1;
    EXPECT_EQ(back, ins);
}

TEST(SynthIns, ExtensionBlock)
{
    SynthIns ins;
    ins.ext.waveCycles = 8;
    ASSERT_TRUE(ins.ext.isSet());
    std::vector<uint8_t> b = encodeSynthIns(ins);
    // 21 extra bytes: the four-letter tag, a length byte of 16 and the 16 bytes it counts.
    ASSERT_EQ(b.size(), 22u + 21u);
    EXPECT_EQ(std::string(b.begin() + 22, b.begin() + 26), "VXX1");
    EXPECT_EQ(b[26], 16);
    // waveCycles is stored less one: 8 cycles becomes byte 7.
    EXPECT_EQ(b[27 + 12], 7);
    SynthIns back;
    ASSERT_TRUE(decodeSynthIns(b.data(), b.size(), back));
    EXPECT_EQ(back.ext.waveCycles, 8);

    // A block cut short: the missing fields read as 0 (so one cycle).
    SynthIns full;
    full.ext.clock = 2;
    full.ext.reso = 40;
    full.ext.waveCycles = 100;
    full.ext.waveScan = -20;
    b = encodeSynthIns(full);
    // Keeps 29 bytes: header, tag, length byte, then clock and reso.
    b.resize(22 + 5 + 2); // tag, length, clock and reso only
    ASSERT_TRUE(decodeSynthIns(b.data(), b.size(), back));
    EXPECT_EQ(back.ext.clock, 2);
    EXPECT_EQ(back.ext.reso, 40);
    // The stored byte reads as 0, and one is added back, giving one cycle.
    EXPECT_EQ(back.ext.waveCycles, 1);
    EXPECT_EQ(back.ext.waveScan, 0);

    // A length byte smaller than the block limits what is read.
    b = encodeSynthIns(full);
    // A length of 1 lets only clock be read, though the reso byte is still present.
    b[26] = 1;
    ASSERT_TRUE(decodeSynthIns(b.data(), b.size(), back));
    EXPECT_EQ(back.ext.clock, 2);
    EXPECT_EQ(back.ext.reso, 0);
}

TEST(SynthIns, ShortInputFails)
{
    SynthIns target;
    target.volume = 7;
    const std::vector<uint8_t> b(21, 0x55);
    // 21 bytes are one short of a header: the decode fails before touching the target.
    EXPECT_FALSE(decodeSynthIns(b.data(), b.size(), target));
    EXPECT_EQ(target.volume, 7) << "too short for a header: untouched";

    // A header that promises 2 rows with only one present: the header is unpacked, on stays 0.
    SynthIns ins;
    ins.plistLength = 2;
    ins.volume = 40;
    std::vector<uint8_t> enc = encodeSynthIns(ins);
    enc.resize(22 + 5);
    // The header parses, so volume is copied; the missing second row makes it fail with on left at
    // 0.
    EXPECT_FALSE(decodeSynthIns(enc.data(), enc.size(), target));
    EXPECT_EQ(target.volume, 40);
    EXPECT_EQ(target.on, 0);
    EXPECT_FALSE(decodeSynthIns(nullptr, 0, target));
}

TEST(SynthIns, SanitizeClampsAndMasks)
{
    SynthIns ins;
    ins.volume = 200;
    ins.waveLength = 9;
    ins.filter[0] = 0xFF;
    ins.filter[1] = 0xFF;
    ins.hardCut[1] = 0xFF;
    ins.vibrato[2] = 0x3F;
    ins.ext.envFilter = -100;
    ins.ext.velFilter = 100;
    ins.ext.waveCycles = 0;
    ins.ext.clock = 9;
    ins.ext.lfoRate = 250;
    ins.plistLength = 1;
    ins.plist[0] = PlistEntry{0xFF, 3, 0xFF, 0xFF, 0xFF, 1, 2};
    ins.plist[1].note = 5; // beyond the length
    // Each field is clamped to its packed width, and rows past plistLength are reset to the
    // default entry.
    ins.sanitize();
    EXPECT_EQ(ins.volume, 64);
    EXPECT_EQ(ins.waveLength, 5);
    EXPECT_EQ(ins.filter[0], 127);
    EXPECT_EQ(ins.filter[1], 63);
    EXPECT_EQ(ins.hardCut[1], 7);
    EXPECT_EQ(ins.vibrato[2], 15);
    EXPECT_EQ(ins.ext.envFilter, -63);
    EXPECT_EQ(ins.ext.velFilter, 63);
    EXPECT_EQ(ins.ext.waveCycles, 1);
    EXPECT_EQ(ins.ext.clock, 4);
    // The rate fits its byte whole, so no clamp applies.
    EXPECT_EQ(ins.ext.lfoRate, 250) << "rate is not clamped";
    EXPECT_EQ(ins.plist[0], (PlistEntry{63, 1, 7, 15, 15, 1, 2}));
    EXPECT_EQ(ins.plist[1], PlistEntry{});
}

TEST(SynthIns, RandomInstrumentsRoundTrip)
{
    // A fixed seed keeps the 500 instruments the same on every run.
    std::mt19937 rng(1234);
    auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
    for (int n = 0; n < 500; ++n)
    {
        SynthIns ins;
        ins.on = 1;
        ins.volume = byte();
        ins.waveLength = byte();
        for (auto* arr : {ins.filter, ins.square, ins.vibrato})
            for (int i = 0; i < 3; ++i)
                arr[i] = byte();
        ins.hardCut[0] = byte();
        ins.hardCut[1] = byte();
        for (uint8_t& e : ins.env)
            e = byte();
        ins.plSpeed = byte();
        ins.plistLength = byte();
        for (PlistEntry& r : ins.plist)
            r = PlistEntry{byte(), byte(), byte(), byte(), byte(), byte(), byte()};
        // Odd instruments also fill every byte of the extension, so the tagged block is encoded
        // too.
        if (n % 2)
        {
            uint8_t* e = reinterpret_cast<uint8_t*>(&ins.ext);
            for (std::size_t i = 0; i < sizeof(SynthExt); ++i)
                e[i] = byte();
        }
        ins.sanitize();
        const std::vector<uint8_t> b = encodeSynthIns(ins);
        SynthIns back;
        ASSERT_TRUE(decodeSynthIns(b.data(), b.size(), back));
        ASSERT_EQ(back, ins) << "instrument " << n;
        // Re-encoding the decoded copy must match byte for byte, not only compare equal.
        ASSERT_EQ(encodeSynthIns(back), b);
    }
}

TEST(SynthIns, ClearPlistKeepsTheLength)
{
    SynthIns ins;
    ins.plistLength = 3;
    ins.plist[0].note = 12;
    ins.plist[200].fx1 = 4;
    // clearPlist resets every row, including the unused row 200, but leaves the length alone.
    clearPlist(ins);
    EXPECT_EQ(ins.plistLength, 3);
    for (const PlistEntry& r : ins.plist)
        EXPECT_EQ(r, PlistEntry{});
}
