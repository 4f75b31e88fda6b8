#include "formats/AhxReader.h"

#include <cstring>

namespace vx27 {

namespace {

constexpr std::size_t kHeaderBytes = 22;
constexpr std::size_t kInsFileHeader = 26;
constexpr std::size_t kMaxNameChars = 127;

// AHX stores commands 12 and 15 in three bits as 6 and 7.
uint8_t ahxCommand(unsigned threeBits) noexcept
{
    if (threeBits == 6)
        return 12;
    if (threeBits == 7)
        return 15;
    return static_cast<uint8_t>(threeBits);
}

void decodeHvlPlistEntry(const uint8_t* b, PlistEntry& out) noexcept
{
    out.fx1 = b[0] & 0x0F;
    out.fx2 = (b[1] >> 3) & 0x0F;
    out.waveform = b[1] & 7;
    out.fixed = (b[2] >> 6) & 1;
    out.note = b[2] & 0x3F;
    out.param1 = b[3];
    out.param2 = b[4];
}

// Reads one instrument whose header starts at `at`; the caller has checked that the header
// and all of its entries lie inside the data.
SynthIns readInstrument(const uint8_t* bytes, std::size_t at, bool hively, bool versionZero)
{
    SynthIns ins;
    decodeSynthHeader(bytes + at, ins);
    const std::size_t entryBytes = hively ? 5 : 4;
    const uint8_t* e = bytes + at + kHeaderBytes;
    for (int i = 0; i < ins.plistLength; ++i, e += entryBytes)
    {
        if (hively)
            decodeHvlPlistEntry(e, ins.plist[i]);
        else
            decodeAhxPlistEntry(e, ins.plist[i], versionZero);
    }
    ins.on = 1;
    ins.sanitize();
    return ins;
}

uint64_t bytesLeft(uint64_t pos, std::size_t size) noexcept
{
    return pos < size ? static_cast<uint64_t>(size) - pos : 0;
}

std::string readInstrumentFile(const uint8_t* bytes, std::size_t size, bool hively,
                               std::vector<SynthIns>& instruments, std::vector<std::string>& names,
                               int& ringMod)
{
    const uint64_t entryBytes = hively ? 5 : 4;
    const uint64_t n = bytes[4 + 21];
    const uint64_t end = kInsFileHeader + n * entryBytes;
    if (end > size)
        return "damaged instrument file";
    // Header bytes 4..25 have the same layout as a song's instrument header.
    SynthIns ins = readInstrument(bytes, 4, hively, false);
    if (usesRingModulation(ins))
        ++ringMod;
    instruments.push_back(ins);
    names.push_back(readAhxName(bytes, size, end));
    return {};
}

std::string readSong(const uint8_t* bytes, std::size_t size, bool hively,
                     std::vector<SynthIns>& instruments, std::vector<std::string>& names, int& ringMod)
{
    const bool versionZero = !hively && bytes[3] == 0;
    const uint64_t songLength = (bytes[6] & 0x0F) * 256u + bytes[7];
    const bool track0Stored = (bytes[6] & 0x80) == 0;
    const uint64_t rows = bytes[10];
    const uint64_t highestTrack = bytes[11];
    const uint64_t insCount = bytes[12];
    const uint64_t subsongs = bytes[13];
    const uint64_t channels = hively ? bytes[8] / 4u + 4u : 4u;
    if (!(insCount < 65 && rows < 65 && songLength <= 1000 && channels <= 16))
        return "damaged song file";

    uint64_t pos = (hively ? 16u : 14u) + 2u * subsongs + 2u * songLength * channels;
    if (!hively)
    {
        pos += highestTrack * rows * 3u;
        if (track0Stored)
            pos += rows * 3u;
    }
    else
    {
        for (uint64_t t = track0Stored ? 0 : 1; t <= highestTrack; ++t)
            for (uint64_t r = 0; r < rows; ++r)
            {
                if (pos >= size)
                    return "damaged song file";
                pos += bytes[pos] == 0x3F ? 1u : 5u;
            }
    }

    uint64_t namePos = (static_cast<uint64_t>(bytes[4]) << 8) | bytes[5];
    if (namePos >= size)
        namePos = size;
    while (namePos < size && bytes[namePos] != 0)
        ++namePos;
    if (namePos < size)
        ++namePos; // the title's zero byte

    if (insCount == 0)
        return "the song has no instruments";

    const uint64_t entryBytes = hively ? 5 : 4;
    for (uint64_t i = 0; i < insCount; ++i)
    {
        const uint64_t left = bytesLeft(pos, size);
        if (left < kHeaderBytes)
            return "damaged song file";
        const uint64_t n = bytes[pos + 21];
        const uint64_t insBytes = kHeaderBytes + n * entryBytes;
        if (left < insBytes)
            return "damaged song file";
        SynthIns ins = readInstrument(bytes, static_cast<std::size_t>(pos), hively, versionZero);
        if (usesRingModulation(ins))
            ++ringMod;
        instruments.push_back(ins);
        names.push_back(readAhxName(bytes, size, namePos));
        while (namePos < size && bytes[namePos] != 0)
            ++namePos;
        if (namePos < size)
            ++namePos;
        pos += insBytes;
    }
    return {};
}

} // namespace

bool usesRingModulation(const SynthIns& ins) noexcept
{
    for (int i = 0; i < ins.plistLength; ++i)
    {
        const PlistEntry& e = ins.plist[i];
        if (e.fx1 == 7 || e.fx1 == 8 || e.fx2 == 7 || e.fx2 == 8)
            return true;
    }
    return false;
}

void decodeAhxPlistEntry(const uint8_t* b, PlistEntry& out, bool versionZero) noexcept
{
    out.fx2 = ahxCommand(b[0] >> 5);
    out.fx1 = ahxCommand((b[0] >> 2) & 7);
    out.waveform = static_cast<uint8_t>((b[0] & 3) * 2 + (b[1] >> 7));
    out.fixed = (b[1] >> 6) & 1;
    out.note = b[1] & 0x3F;
    out.param1 = b[2];
    out.param2 = b[3];
    if (versionZero)
    {
        // The first AHX replayer read only the low nibble of a command 4 parameter.
        if (out.fx1 == 4 && out.param1 > 15)
            out.param1 &= 0x0F;
        if (out.fx2 == 4 && out.param2 > 15)
            out.param2 &= 0x0F;
    }
}

std::string readAhxName(const uint8_t* bytes, std::size_t size, uint64_t start)
{
    std::string name;
    if (bytes == nullptr)
        return name;
    for (uint64_t p = start; p < size && bytes[p] != 0 && name.size() < kMaxNameChars; ++p)
        name.push_back(static_cast<char>(bytes[p]));
    return name;
}

std::string readAhx(const uint8_t* bytes, std::size_t size, std::vector<SynthIns>& instruments,
                    std::vector<std::string>& names, int* ringModCount)
{
    instruments.clear();
    names.clear();
    int ringMod = 0;
    std::string error = "not an AHX or HivelyTracker file";
    if (bytes != nullptr)
    {
        auto startsWith = [&](const char* tag, std::size_t n) { return size >= n && std::memcmp(bytes, tag, n) == 0; };
        if (size >= kInsFileHeader && (startsWith("THXI", 4) || startsWith("HVLI", 4)))
            error = readInstrumentFile(bytes, size, bytes[0] == 'H', instruments, names, ringMod);
        else if (size > 13 && startsWith("THX", 3) && bytes[3] < 3)
            error = readSong(bytes, size, false, instruments, names, ringMod);
        else if (size > 15 && startsWith("HVL", 3) && bytes[3] < 2)
            error = readSong(bytes, size, true, instruments, names, ringMod);
    }
    if (ringModCount != nullptr)
        *ringModCount = ringMod;
    return error;
}

} // namespace vx27
