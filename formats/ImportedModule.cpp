#include "formats/ImportedModule.h"

#include "formats/ItReader.h"
#include "formats/S3mReader.h"
#include "formats/XmReader.h"

#include <algorithm>
#include <cstring>

namespace vx27 {

ImportedInstrument::ImportedInstrument()
{
    for (std::size_t i = 0; i < noteMap.size(); ++i)
        noteMap[i] = static_cast<uint8_t>(i + 1);
}

void ImportedModule::instrumentsFromSamples()
{
    instruments.clear();
    instruments.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        ImportedInstrument ins;
        ins.name = samples[i].name;
        // An IT file in sample mode may hold 4,000 samples; the map's entries hold them all.
        ins.sampleMap.fill(static_cast<uint16_t>(std::min<std::size_t>(i + 1, UINT16_MAX)));
        instruments.push_back(std::move(ins));
    }
}

const ImportedPattern& ImportedModule::heldPattern(std::size_t index) const noexcept
{
    const ImportedPattern& p = patterns[index];
    if (p.sharedWith >= 0 && static_cast<std::size_t>(p.sharedWith) < index
        && patterns[static_cast<std::size_t>(p.sharedWith)].sharedWith < 0)
        return patterns[static_cast<std::size_t>(p.sharedWith)];
    return p;
}

namespace {

bool isXm(const uint8_t* bytes, std::size_t size) noexcept
{
    return size >= 60 && std::memcmp(bytes, "Extended Module: ", 17) == 0;
}

bool isIt(const uint8_t* bytes, std::size_t size) noexcept
{
    return size >= 192 && std::memcmp(bytes, "IMPM", 4) == 0;
}

bool isS3m(const uint8_t* bytes, std::size_t size) noexcept
{
    return size >= 96 && std::memcmp(bytes + 44, "SCRM", 4) == 0;
}

} // namespace

bool isMultiChannelModule(const uint8_t* bytes, std::size_t size) noexcept
{
    if (bytes == nullptr)
        return false;
    return isXm(bytes, size) || isIt(bytes, size) || isS3m(bytes, size);
}

ImportedModule readMultiChannelModule(const uint8_t* bytes, std::size_t size, ImportChecks* checks)
{
    if (bytes != nullptr)
    {
        if (isXm(bytes, size))
            return readXm(bytes, size, checks);
        if (isIt(bytes, size))
            return readIt(bytes, size, checks);
        if (isS3m(bytes, size))
            return readS3m(bytes, size, checks);
    }
    ImportedModule m;
    m.error = "not an XM, S3M or IT module";
    return m;
}

ByteView ByteView::window(uint64_t pos, uint64_t count) const noexcept
{
    const uint64_t n = std::min(count, bytesFrom(pos));
    return n == 0 ? ByteView{} : ByteView{bytes + pos, n};
}

uint8_t readU8(const ByteView& in, uint64_t pos) noexcept
{
    return pos < in.size ? in.bytes[pos] : 0;
}

namespace {

// The byte k after pos, without letting pos + k wrap around into the data.
uint32_t byteAfter(const ByteView& in, uint64_t pos, uint64_t k) noexcept
{
    return k < in.size && pos < in.size - k ? in.bytes[pos + k] : 0;
}

} // namespace

uint16_t readU16le(const ByteView& in, uint64_t pos) noexcept
{
    return static_cast<uint16_t>(byteAfter(in, pos, 0) | byteAfter(in, pos, 1) << 8);
}

uint32_t readU32le(const ByteView& in, uint64_t pos) noexcept
{
    return byteAfter(in, pos, 0) | byteAfter(in, pos, 1) << 8 | byteAfter(in, pos, 2) << 16 | byteAfter(in, pos, 3) << 24;
}

std::string readFixedText(const ByteView& in, uint64_t pos, uint64_t count)
{
    std::string text;
    const uint64_t n = std::min(count, in.bytesFrom(pos));
    for (uint64_t i = 0; i < n; ++i)
    {
        const uint8_t c = in.bytes[pos + i];
        if (c == 0)
            break;
        text += (c >= 32 && c <= 126) ? static_cast<char>(c) : ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

uint64_t pcmFrames(const ByteView& in, uint64_t start, uint64_t count, bool is16) noexcept
{
    // Stereo frames beyond the left block's data would all be 0, so both forms stop there.
    const uint64_t available = in.bytesFrom(start) / (is16 ? 2 : 1);
    return std::min(count, available);
}

namespace {

int32_t pcmValue(const ByteView& in, uint64_t start, uint64_t index, bool is16, bool isSigned) noexcept
{
    if (is16)
    {
        const uint16_t w = readU16le(in, start + index * 2);
        return isSigned ? static_cast<int16_t>(w) : static_cast<int32_t>(w) - 32768;
    }
    const uint8_t b = readU8(in, start + index);
    return isSigned ? static_cast<int8_t>(b) : static_cast<int32_t>(b) - 128;
}

} // namespace

void readPcm(const ByteView& in, uint64_t start, uint64_t count, bool is16, bool isSigned, bool stereo,
             std::vector<int16_t>& out)
{
    const uint64_t available = in.bytesFrom(start) / (is16 ? 2 : 1);
    const uint64_t frames = std::min(count, available);
    out.assign(frames, 0);
    for (uint64_t i = 0; i < frames; ++i)
    {
        int32_t v = pcmValue(in, start, i, is16, isSigned);
        if (stereo)
        {
            // The right block follows all count values of the left one.
            const uint64_t r = count + i;
            const int32_t right = r < available ? pcmValue(in, start, r, is16, isSigned) : 0;
            v = (v + right) >> 1;
        }
        out[i] = static_cast<int16_t>(v);
    }
}

bool FrameBudget::take(uint64_t frames) noexcept
{
    if (frames > limit - used)
        return false;
    used += frames;
    return true;
}

} // namespace vx27
