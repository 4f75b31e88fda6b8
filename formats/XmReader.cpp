#include "formats/XmReader.h"

#include "formats/ItReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vx27 {

namespace {

constexpr char kEffectChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kSampleHeaderBytes = 40;

ImportedCell xmCell(uint8_t note, uint8_t instrument, uint8_t volume, uint8_t type, uint8_t param) noexcept
{
    ImportedCell c;
    if (note >= 1 && note <= 96)
        c.note = static_cast<uint8_t>(note + 12);
    else if (note == 97)
        c.note = 255;
    c.instrument = instrument;
    if (volume >= 0x10 && volume <= 0x50)
    {
        c.volCmd = 'v';
        c.volParam = static_cast<uint8_t>(volume - 0x10);
    }
    else if (volume >= 0x60)
    {
        c.volCmd = static_cast<uint8_t>("dcbauhplrg"[(volume >> 4) - 6]);
        c.volParam = static_cast<uint8_t>(volume & 0x0F);
    }
    if (type < 36 && (type != 0 || param != 0))
    {
        c.effect = static_cast<uint8_t>(kEffectChars[type]);
        c.param = param;
    }
    return c;
}

std::string versionMessage(unsigned major, unsigned minor)
{
    char buf[96];
    char* p = buf;
    std::string text = "XM version ";
    p = std::to_chars(buf, buf + sizeof buf, major).ptr;
    text.append(buf, p);
    text += '.';
    if (minor < 10)
        text += '0';
    p = std::to_chars(buf, buf + sizeof buf, minor).ptr;
    text.append(buf, p);
    text += " is not supported (1.02 to 1.04)";
    return text;
}

} // namespace

void readXmPatterns(XmReadState& st, ImportedModule& m, uint32_t count)
{
    const ByteView& in = st.in;
    const std::size_t channels = static_cast<std::size_t>(m.channels);
    for (uint32_t i = 0; i < count; ++i)
    {
        ImportedPattern pat;
        if (in.bytesFrom(st.pos) < 9)
        {
            for (; i < count; ++i)
            {
                pat.rows = 64;
                pat.cells.assign(64 * channels, ImportedCell{});
                m.patterns.push_back(pat);
            }
            return;
        }
        const uint64_t headerLength = readU32le(in, st.pos);
        int rows;
        uint64_t packed;
        if (st.version == 0x0102)
        {
            rows = readU8(in, st.pos + 5) + 1;
            packed = readU16le(in, st.pos + 6);
        }
        else
        {
            rows = readU16le(in, st.pos + 5);
            packed = readU16le(in, st.pos + 7);
        }
        if (rows < 1 || rows > 256)
            rows = 64;
        pat.rows = rows;
        pat.cells.assign(static_cast<std::size_t>(rows) * channels, ImportedCell{});

        const ByteView data = in.window(st.pos + headerLength, packed);
        uint64_t p = 0;
        for (ImportedCell& cell : pat.cells)
        {
            if (p >= data.size)
                break;
            const uint8_t b = readU8(data, p++);
            uint8_t note = 0, instrument = 0, volume = 0, type = 0, param = 0;
            if (b & 0x80)
            {
                if (b & 0x01) note = readU8(data, p++);
                if (b & 0x02) instrument = readU8(data, p++);
                if (b & 0x04) volume = readU8(data, p++);
                if (b & 0x08) type = readU8(data, p++);
                if (b & 0x10) param = readU8(data, p++);
            }
            else
            {
                note = b;
                instrument = readU8(data, p++);
                volume = readU8(data, p++);
                type = readU8(data, p++);
                param = readU8(data, p++);
            }
            cell = xmCell(note, instrument, volume, type, param);
        }
        m.patterns.push_back(std::move(pat));
        st.pos += headerLength + packed;
    }
}

void readXmInstruments(XmReadState& st, ImportedModule& m, uint32_t count)
{
    const ByteView& in = st.in;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint64_t start = st.pos;
        if (in.bytesFrom(start) < 29)
        {
            st.pos = in.size;
            return;
        }
        ImportedInstrument ins;
        ins.name = readFixedText(in, start + 4, 22);
        uint64_t headerSize = readU32le(in, start);
        if (headerSize == 0)
            headerSize = 29;
        const uint32_t sampleCount = readU16le(in, start + 27);
        if (sampleCount == 0 || sampleCount > 16)
        {
            st.pos = start + headerSize;
            m.instruments.push_back(std::move(ins));
            continue;
        }

        // Fields past the header's own size are not stored (DigiTrakker writes 29-byte headers
        // before its sample headers): they read as 0, as FastTracker 2 takes them.
        const ByteView header = in.window(start, headerSize);
        const std::size_t base = m.samples.size();
        for (uint64_t k = 0; k < 96; ++k)
        {
            const uint8_t key = readU8(header, 33 + k);
            if (key < sampleCount)
                ins.sampleMap[12 + k] = static_cast<uint16_t>(base + key + 1); // at most 128 x 16
        }
        ins.hasEnvelope = (readU8(header, 233) & 0x01) != 0 && readU8(header, 225) >= 2;

        // The sample-header size field (+29) is not used: FastTracker 2 ignores it, and writers
        // left 0 or arbitrary values there, while the headers are always 40 bytes apart.
        const uint64_t sampleHeaderSize = kSampleHeaderBytes;
        const uint64_t firstHeader = start + headerSize;
        for (uint32_t s = 0; s < sampleCount; ++s)
            if (in.bytesFrom(firstHeader + s * sampleHeaderSize) < kSampleHeaderBytes)
            {
                st.pos = in.size;
                m.instruments.push_back(std::move(ins));
                return;
            }
        st.pos = firstHeader + sampleCount * sampleHeaderSize;

        for (uint32_t s = 0; s < sampleCount; ++s)
        {
            const uint64_t h = firstHeader + s * sampleHeaderSize;
            ImportedSample sample;
            sample.name = readFixedText(in, h + 18, 22);
            if (sample.name.empty())
                sample.name = ins.name;
            const uint8_t type = readU8(in, h + 14);
            sample.is16 = (type & 0x10) != 0;
            sample.volume = std::min<int32_t>(readU8(in, h + 12), 64);
            const int finetune = static_cast<int8_t>(readU8(in, h + 13));
            const int relative = static_cast<int8_t>(readU8(in, h + 16));
            sample.rate = 8363.0 * std::exp2((relative + finetune / 128.0) / 12.0);
            sample.baseNote = 61;
            if (st.version >= 0x0104)
                readXmSampleData(st, sample, h);
            else
                st.pendingData.emplace_back(m.samples.size(), h);
            m.samples.push_back(std::move(sample));
        }
        m.instruments.push_back(std::move(ins));
    }
}

void readXmSampleData(XmReadState& st, ImportedSample& sample, uint64_t headerOffset)
{
    const ByteView& in = st.in;
    const uint64_t length = readU32le(in, headerOffset);
    const uint64_t loopStart = readU32le(in, headerOffset + 4);
    const uint64_t loopLength = readU32le(in, headerOffset + 8);
    const uint8_t type = readU8(in, headerOffset + 14);
    const bool is16 = (type & 0x10) != 0;
    const bool stereo = (type & 0x20) != 0;

    if (readU8(in, headerOffset + 17) == 0xAD && !is16)
    {
        if (st.budget.take(adpcm4Values(in, st.pos, length)))
            decodeAdpcm4(in, st.pos, length, sample.data);
        st.pos += (length + 1) / 2 + 16;
    }
    else
    {
        const uint64_t unit = is16 ? 2 : 1;
        const uint64_t n = length / unit;
        const uint64_t count = std::min(n, in.bytesFrom(st.pos) / unit);
        const uint64_t half = n / 2;
        const uint64_t frames = stereo ? std::min(count, half) : count;
        if (st.budget.take(frames))
        {
            const uint64_t at = st.pos;
            auto value = [&](uint64_t i) -> uint32_t {
                return is16 ? readU16le(in, at + 2 * i) : readU8(in, at + i);
            };
            const uint32_t mask = is16 ? 0xFFFF : 0xFF;
            auto asSigned = [&](uint32_t v) -> int32_t {
                return is16 ? static_cast<int16_t>(v) : static_cast<int8_t>(v);
            };
            sample.data.assign(frames, 0);
            uint32_t left = 0;
            uint32_t right = 0;
            for (uint64_t i = 0; i < frames; ++i)
            {
                left = (left + value(i)) & mask;
                if (!stereo)
                {
                    sample.data[i] = static_cast<int16_t>(asSigned(left));
                    continue;
                }
                // The right channel's deltas restart from 0 where its half begins.
                int32_t r = 0;
                if (half + i < count)
                {
                    right = (right + value(half + i)) & mask;
                    r = asSigned(right);
                }
                sample.data[i] = static_cast<int16_t>((asSigned(left) + r) >> 1);
            }
        }
        st.pos += length;
    }

    // Loop points are in bytes, stereo pairs included.
    const uint64_t bytesPerFrame = (stereo ? 2 : 1) * (is16 ? 2 : 1);
    sample.loopStart = static_cast<int64_t>(loopStart / bytesPerFrame);
    sample.loopEnd = static_cast<int64_t>(std::min<uint64_t>((loopStart + loopLength) / bytesPerFrame, sample.data.size()));
    const int loopBits = type & 0x03;
    sample.loopType = loopBits == 2 ? 2 : (loopBits != 0 ? 1 : 0);
    // Signed: the end may have been cut below the start.
    if (sample.loopEnd - sample.loopStart < 2)
        sample.loopType = 0;
}

ImportedModule readXm(const uint8_t* bytes, std::size_t size, ImportChecks* checks)
{
    ImportedModule m;
    m.format = "XM";
    const ByteView in{bytes, bytes != nullptr ? size : 0};
    m.name = readFixedText(in, 17, 20);
    m.tracker = readFixedText(in, 38, 20);
    if (m.tracker.empty())
        m.tracker = "FastTracker 2";

    const unsigned minor = readU8(in, 58);
    const unsigned major = readU8(in, 59);
    const uint32_t version = major * 256 + minor;
    if (version < 0x0102 || version > 0x0104)
    {
        m.error = versionMessage(major, minor);
        return m;
    }
    const uint16_t speed = readU16le(in, 76);
    const uint16_t tempo = readU16le(in, 78);
    m.speed = speed != 0 ? speed : 6;
    m.tempo = tempo != 0 ? tempo : 125;

    const uint32_t songLength = readU16le(in, 64);
    const uint32_t channels = readU16le(in, 68);
    const uint32_t patterns = readU16le(in, 70);
    const uint32_t instruments = readU16le(in, 72);
    if (channels == 0 || channels > 64 || patterns > 256 || instruments > 128 || songLength > 256)
    {
        m.error = "damaged XM header";
        return m;
    }
    m.channels = static_cast<int32_t>(channels);
    for (uint32_t i = 0; i < songLength; ++i)
        m.orders.push_back(readU8(in, 80 + uint64_t{i}));

    XmReadState st;
    st.in = in;
    st.pos = 60 + uint64_t{readU32le(in, 60)};
    st.version = version;
    st.budget = FrameBudget(in.size);
    if (version >= 0x0104)
    {
        readXmPatterns(st, m, patterns);
        readXmInstruments(st, m, instruments);
    }
    else
    {
        readXmInstruments(st, m, instruments);
        readXmPatterns(st, m, patterns);
        for (const auto& [index, header] : st.pendingData)
            readXmSampleData(st, m.samples[index], header);
    }
    if (checks != nullptr)
        checks->endPos = static_cast<int64_t>(st.pos);
    return m;
}

} // namespace vx27
