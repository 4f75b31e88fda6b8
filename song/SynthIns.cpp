/*
 * Converts a synth instrument to and from its packed byte form and clamps its fields into range.
 * encodeSynthIns writes a 22-byte header, then five bytes per performance-list row in use. It adds
 * a 21-byte block tagged "VXX1" only when the extension differs from its defaults. decodeSynthIns
 * unpacks the header through decodeSynthHeader, reads the rows and, if the tag follows them, the
 * extension block. It then marks the instrument on and calls sanitize, so every decoded instrument
 * holds values in range.
 */
#include "song/SynthIns.h"

#include <algorithm>
#include <cstring>

namespace vx27 {

namespace {

// Widens to int before clamping, so -128 comes back as -63 and 100 as 63.
int8_t clampSigned63(int8_t v) noexcept
{
    return static_cast<int8_t>(std::clamp<int>(v, -63, 63));
}

} // namespace

bool SynthExt::isSet() const noexcept
{
    // Compares against a default-built block, whose waveCycles is 1, not 0. A block equal to it is
    // left out of the byte form and decodes back to those same defaults.
    return !(*this == SynthExt{});
}

void SynthIns::sanitize() noexcept
{
    // These masks match the bit widths the byte form packs each field into.
    waveLength = std::min<uint8_t>(waveLength, 5);
    volume = std::min<uint8_t>(volume, 64);
    filter[0] &= 0x7F;
    filter[1] &= 0x3F;
    filter[2] &= 0x3F;
    hardCut[0] &= 1;
    hardCut[1] &= 7;
    vibrato[2] &= 0x0F;
    for (int i = 0; i < kPlistRows; ++i)
    {
        PlistEntry& row = plist[i];
        if (i < plistLength)
        {
            row.note &= 0x3F;
            row.fixed &= 1;
            row.waveform &= 7;
            row.fx1 &= 0x0F;
            row.fx2 &= 0x0F;
        }
        else
        {
            // Rows past plistLength go back to defaults, so the defaulted operator==, which
            // compares all 255 rows, ignores whatever unused rows once held.
            row = PlistEntry{};
        }
    }
    ext.clock = std::min<uint8_t>(ext.clock, 4);
    ext.reso = std::min<uint8_t>(ext.reso, 63);
    ext.wheelTarget = std::min<uint8_t>(ext.wheelTarget, 3);
    ext.lfoShape = std::min<uint8_t>(ext.lfoShape, 4);
    ext.waveSource = std::min<uint8_t>(ext.waveSource, 31);
    // The byte form stores waveCycles in one byte as the count minus one, hence the range 1..256.
    ext.waveCycles = std::clamp<uint16_t>(ext.waveCycles, 1, 256);
    ext.envFilter = clampSigned63(ext.envFilter);
    ext.velFilter = clampSigned63(ext.velFilter);
    ext.wheelAmount = clampSigned63(ext.wheelAmount);
    ext.lfoFilter = clampSigned63(ext.lfoFilter);
    ext.lfoPulse = clampSigned63(ext.lfoPulse);
    ext.lfoWave = clampSigned63(ext.lfoWave);
    ext.waveScan = clampSigned63(ext.waveScan);
}

std::vector<uint8_t> encodeSynthIns(const SynthIns& in)
{
    const std::size_t rows = in.plistLength;
    const bool withExt = in.ext.isSet();
    // The size is 22 + 5 x rows, plus 21 with the extension: 3 rows and a set extension give 58
    // bytes. Header bytes 9 to 11 stay zero.
    std::vector<uint8_t> out(kSynthHeaderBytes + kSynthRowBytes * rows + (withExt ? kSynthExtBytes : 0), 0);

    const uint8_t filterSpeed = in.filter[2];
    out[0] = in.volume;
    // The six-bit filter speed is split: bits 0..4 go above the wave length in byte 1, and bit 5
    // goes to the top bit of byte 12. Speed 37 (0x25) puts 5 << 3 in byte 1 and 0x80 in byte 12.
    out[1] = static_cast<uint8_t>(((filterSpeed & 0x1F) << 3) | (in.waveLength & 7));
    for (int i = 0; i < 7; ++i)
        out[2 + i] = in.env[i];
    out[12] = static_cast<uint8_t>(((filterSpeed & 0x20) << 2) | (in.filter[0] & 0x7F));
    out[13] = in.vibrato[0];
    out[14] = static_cast<uint8_t>(((in.hardCut[0] & 1) << 7) | ((in.hardCut[1] & 7) << 4) | (in.vibrato[2] & 0x0F));
    out[15] = in.vibrato[1];
    out[16] = in.square[0];
    out[17] = in.square[1];
    out[18] = in.square[2];
    out[19] = static_cast<uint8_t>(in.filter[1] & 0x3F);
    out[20] = in.plSpeed;
    out[21] = in.plistLength;

    // p moves past each row, so after the loop it points where the extension block starts.
    uint8_t* p = out.data() + kSynthHeaderBytes;
    for (std::size_t i = 0; i < rows; ++i, p += kSynthRowBytes)
    {
        const PlistEntry& row = in.plist[i];
        p[0] = static_cast<uint8_t>(row.fx1 & 0x0F);
        // fx2 takes bits 3..6 above the waveform's bits 0..2. Byte 2 holds the fixed flag in bit 6
        // and the note in bits 0..5.
        p[1] = static_cast<uint8_t>(((row.fx2 & 0x0F) << 3) | (row.waveform & 7));
        p[2] = static_cast<uint8_t>(((row.fixed & 1) << 6) | (row.note & 0x3F));
        p[3] = row.param1;
        p[4] = row.param2;
    }

    if (withExt)
    {
        const SynthExt& e = in.ext;
        // Holds the tag, a length byte of 16, the 15 fields in the order decodeSynthIns reads
        // them, then one zero pad byte: 21 bytes.
        const uint8_t block[kSynthExtBytes] = {
            'V', 'X', 'X', '1', 16,
            e.clock, e.reso, static_cast<uint8_t>(e.envFilter), static_cast<uint8_t>(e.velFilter),
            e.wheelTarget, static_cast<uint8_t>(e.wheelAmount),
            e.lfoShape, e.lfoRate, static_cast<uint8_t>(e.lfoFilter), static_cast<uint8_t>(e.lfoPulse),
            static_cast<uint8_t>(e.lfoWave),
            e.waveSource, static_cast<uint8_t>(std::clamp<int>(e.waveCycles, 1, 256) - 1), e.waveFirst,
            static_cast<uint8_t>(e.waveScan), 0};
        std::memcpy(p, block, kSynthExtBytes);
    }
    return out;
}

void decodeSynthHeader(const uint8_t* b, SynthIns& in)
{
    in.volume = b[0];
    in.waveLength = b[1] & 7;
    for (int i = 0; i < 7; ++i)
        in.env[i] = b[2 + i];
    in.filter[0] = b[12] & 0x7F;
    in.filter[1] = b[19] & 0x3F;
    // Rejoins the split speed: byte 1 >> 3 gives bits 0..4 and the top bit of byte 12 gives bit 5.
    // Byte 1 = 0x2B and byte 12 = 0x80 give 5 | 32 = 37.
    in.filter[2] = static_cast<uint8_t>((b[1] >> 3) | ((b[12] >> 7) << 5));
    in.vibrato[0] = b[13];
    in.vibrato[1] = b[15];
    in.vibrato[2] = b[14] & 0x0F;
    in.hardCut[0] = b[14] >> 7;
    in.hardCut[1] = (b[14] >> 4) & 7;
    in.square[0] = b[16];
    in.square[1] = b[17];
    in.square[2] = b[18];
    in.plSpeed = b[20];
    in.plistLength = b[21];
}

bool decodeSynthIns(const uint8_t* bytes, std::size_t count, SynthIns& in)
{
    if (bytes == nullptr || count <= kSynthHeaderBytes - 1)
        return false;
    in = SynthIns{};
    decodeSynthHeader(bytes, in);
    const uint64_t rows = in.plistLength;
    const uint64_t rowsEnd = kSynthHeaderBytes + kSynthRowBytes * rows;
    if (static_cast<uint64_t>(count) < rowsEnd)
        return false;

    const uint8_t* p = bytes + kSynthHeaderBytes;
    for (uint64_t i = 0; i < rows; ++i, p += kSynthRowBytes)
    {
        PlistEntry& row = in.plist[i];
        row.fx1 = p[0] & 0x0F;
        row.fx2 = (p[1] >> 3) & 0x0F;
        row.waveform = p[1] & 7;
        row.fixed = (p[2] >> 6) & 1;
        row.note = p[2] & 0x3F;
        row.param1 = p[3];
        row.param2 = p[4];
    }

    // Trailing bytes that are fewer than five or lack the "VXX1" tag are ignored, and the
    // extension keeps its defaults.
    const uint64_t left = count - rowsEnd;
    if (left >= 5 && std::memcmp(p, "VXX1", 4) == 0)
    {
        uint8_t block[16] = {};
        // Copies the declared length, capped by the bytes present and by 16. Because block starts
        // zeroed, a length byte of 8 leaves the fields from lfoFilter on at zero and waveCycles at
        // 1.
        const uint64_t take = std::min<uint64_t>({p[4], left - 5, 16});
        std::memcpy(block, p + 5, static_cast<std::size_t>(take));
        SynthExt& e = in.ext;
        e.clock = block[0];
        e.reso = block[1];
        e.envFilter = static_cast<int8_t>(block[2]);
        e.velFilter = static_cast<int8_t>(block[3]);
        e.wheelTarget = block[4];
        e.wheelAmount = static_cast<int8_t>(block[5]);
        e.lfoShape = block[6];
        e.lfoRate = block[7];
        e.lfoFilter = static_cast<int8_t>(block[8]);
        e.lfoPulse = static_cast<int8_t>(block[9]);
        e.lfoWave = static_cast<int8_t>(block[10]);
        e.waveSource = block[11];
        e.waveCycles = static_cast<uint16_t>(block[12] + 1);
        e.waveFirst = block[13];
        e.waveScan = static_cast<int8_t>(block[14]);
    }

    in.on = 1;
    // Clamps whatever bytes were read, so running sanitize again on the result changes nothing.
    in.sanitize();
    return true;
}

void clearPlist(SynthIns& in)
{
    // plistLength is left as it was, so it now covers zeroed rows.
    for (PlistEntry& row : in.plist)
        row = PlistEntry{};
}

} // namespace vx27
