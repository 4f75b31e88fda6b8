#pragma once
// Writes small XM, S3M and IT images for table tests, and the sample encodings they carry
// (delta PCM, 4-bit ADPCM, IT-compressed blocks).
//
//   vx27test::XmDesc xm;
//   xm.patterns.push_back({.packed = vx27test::xmPack(64, 4, {{.row = 0, .ch = 1, .note = 49}})});
//   xm.instruments.push_back({.samples = {{.data = vx27test::xmDeltas8({0, 10, 20})}}});
//   std::vector<uint8_t> bytes = vx27test::buildXm(xm);
//
// Header fields are written raw and counts can be overridden so that tests can give the
// readers values a writer would never produce. The builder shares our reading of the formats,
// so the real files in the fixtures folder stay the outside check.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx27test {

// ---- sample encodings ----

// 8-bit or 16-bit little-endian PCM, signed or offset by half the range (unsigned).
std::vector<uint8_t> pcm8(const std::vector<int>& values, bool isSigned = true);
std::vector<uint8_t> pcm16(const std::vector<int>& values, bool isSigned = true);
// XM delta coding of signed values.
std::vector<uint8_t> xmDeltas8(const std::vector<int>& values);
std::vector<uint8_t> xmDeltas16(const std::vector<int>& values);
// 4-bit ADPCM: the 16-byte step table, then the nibbles two a byte (low nibble first).
std::vector<uint8_t> adpcm4(const std::array<int8_t, 16>& table, const std::vector<uint8_t>& nibbles);
// IT-compressed blocks for the values (IT 2.15 when delta); every value at the full width.
std::vector<uint8_t> itCompress(const std::vector<int>& values, bool is16, bool delta);

// ---- XM ----

struct XmCellDesc
{
    int row = 0;
    int ch = 0;
    uint8_t note = 0, instrument = 0, volume = 0, type = 0, param = 0;
};

// Packed pattern data (mask form for every cell, a lone 0x80 for empty ones).
std::vector<uint8_t> xmPack(int rows, int channels, const std::vector<XmCellDesc>& cells);

struct XmSample
{
    std::string name;
    uint8_t volume = 64;
    int8_t finetune = 0;
    int8_t relativeNote = 0;
    uint8_t type = 0; // loop bits 0-1, 0x10 16-bit, 0x20 stereo
    uint32_t loopStart = 0;  // bytes
    uint32_t loopLength = 0; // bytes
    bool adpcm = false;      // reserved byte 0xAD
    std::vector<uint8_t> data;      // as stored
    std::optional<uint32_t> length; // header's length; default: the data's size
};

struct XmInstrument
{
    std::string name;
    std::vector<XmSample> samples;
    std::vector<uint8_t> keyMap;            // 96 entries; missing ones 0
    uint8_t envelopePoints = 0;             // +225
    uint8_t envelopeFlags = 0;              // +233
    std::optional<uint16_t> sampleCount;    // default: samples.size()
    uint32_t headerSize = 263;              // as written (0 allowed)
    uint32_t sampleHeaderSize = 40;                   // bytes each sample header takes
    std::optional<uint32_t> sampleHeaderSizeField;    // written at +29; default sampleHeaderSize
};

struct XmPattern
{
    int rows = 64;
    std::vector<uint8_t> packed;
};

struct XmDesc
{
    uint16_t version = 0x0104;
    std::string name = "test";
    std::string tracker = "FastTracker v2.00";
    uint16_t channels = 4;
    uint16_t speed = 6;
    uint16_t tempo = 125;
    std::vector<uint8_t> orders = {0};
    std::optional<uint16_t> songLength, patternCount, instrumentCount;
    std::vector<XmPattern> patterns;
    std::vector<XmInstrument> instruments;
    std::vector<uint8_t> tail; // appended after everything
};

std::vector<uint8_t> buildXm(const XmDesc& desc);

// ---- S3M ----

struct S3mCellDesc
{
    int row = 0;
    int ch = 0;
    int note = -1; // note byte; -1 leaves note and instrument out
    uint8_t instrument = 0;
    int volume = -1;  // -1 leaves it out
    int command = -1; // -1 leaves command and info out
    uint8_t info = 0;
};

// Packed pattern data of 64 rows (without the length word).
std::vector<uint8_t> s3mPack(const std::vector<S3mCellDesc>& cells);

struct S3mSample
{
    uint8_t type = 1;
    std::string fileName;
    std::string name;
    uint8_t volume = 64;
    uint8_t packing = 0;
    uint8_t flags = 0; // bit 0 loop, bit 1 stereo, bit 2 16-bit
    uint32_t c2spd = 8363;
    uint32_t loopBegin = 0, loopEnd = 0;
    std::vector<uint8_t> data;
    std::optional<uint32_t> length; // frames; default from the data's size and flags
    bool zeroPointer = false;       // parapointer 0 instead of a header
};

struct S3mPattern
{
    std::vector<uint8_t> packed;
    bool lengthCountsWord = false; // the length word counts its own two bytes
    bool absent = false;           // parapointer 0
};

struct S3mDesc
{
    std::string name = "test";
    uint16_t trackerVersion = 0x1320;
    uint16_t sampleFormat = 2; // 1 signed, 2 unsigned
    uint8_t speed = 6;
    uint8_t tempo = 125;
    std::array<uint8_t, 32> channelSettings = {0, 1, 2, 3, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                               255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    std::vector<uint8_t> orders = {0, 255};
    std::vector<S3mSample> samples;
    std::vector<S3mPattern> patterns;
    std::optional<uint16_t> orderCount, instrumentCount, patternCount;
};

std::vector<uint8_t> buildS3m(const S3mDesc& desc);

// ---- IT ----

struct ItCellDesc
{
    int row = 0;
    int ch = 0;
    int note = -1; // note byte; -1 leaves it out
    int instrument = -1;
    int volume = -1;
    int command = -1; // -1 leaves command and value out
    uint8_t value = 0;
};

// Packed pattern data: every cell with a fresh mask (channel byte with bit 7).
std::vector<uint8_t> itPack(int rows, const std::vector<ItCellDesc>& cells);

struct ItSample
{
    std::string name;
    std::string fileName;
    uint8_t flags = 0x01;  // bit 0 data, 1 16-bit, 2 stereo, 3 compressed, 4 loop, 5 sustain, 6/7 ping-pong
    uint8_t volume = 64;
    uint8_t convert = 0x01; // bit 0 signed, bit 2 delta; 255 ADPCM
    uint32_t length = 0;    // frames
    uint32_t loopBegin = 0, loopEnd = 0, rate = 8363, sustainBegin = 0, sustainEnd = 0;
    std::vector<uint8_t> data;
    bool badSignature = false;
};

struct ItInstrument
{
    std::string name;
    std::vector<std::pair<uint8_t, uint8_t>> keyboard; // (note, sample); default (k, 0)
    uint8_t envelopeFlags = 0;    // byte at 304
    uint8_t oldEnvelopeFlags = 0; // byte at 17 (old-style instruments)
    bool badSignature = false;
    uint32_t headerBytes = 554;
};

struct ItPattern
{
    uint16_t rows = 64;
    std::vector<uint8_t> packed;
    bool absent = false; // offset 0
};

struct ItDesc
{
    std::string name = "test";
    uint16_t trackerVersion = 0x0214;
    uint16_t compatible = 0x0214;
    uint16_t flags = 0; // bit 2: instruments
    uint8_t speed = 6;
    uint8_t tempo = 125;
    std::array<uint8_t, 64> pans = [] { std::array<uint8_t, 64> p{}; p.fill(32); return p; }();
    std::vector<uint8_t> orders = {0, 255};
    std::vector<ItSample> samples;
    std::vector<ItInstrument> instruments;
    std::vector<ItPattern> patterns;
    // Counts above the lists repeat the last entry's offset (headers sharing their data).
    std::optional<uint16_t> orderCount, instrumentCount, sampleCount, patternCount;
};

std::vector<uint8_t> buildIt(const ItDesc& desc);

// An IT of about 1.1 MB whose 4,000 patterns lie at distinct offsets into one run of the bytes
// 00 01 (each reads as 256 packed bytes of 256 rows), laid out 64 channels wide by a note in
// channel 64 of pattern 0, which order 0, the only order, plays.
std::vector<uint8_t> itUnplayedPatterns();

} // namespace vx27test
