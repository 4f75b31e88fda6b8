#include "formats/S3mReader.h"

#include "formats/ItReader.h"

#include <algorithm>

namespace vx27 {

namespace {

ImportedSample readS3mSample(const ByteView& in, uint64_t off, bool signedData, FrameBudget& budget)
{
    ImportedSample s;
    if (in.bytesFrom(off) < 80)
        return s;
    s.name = readFixedText(in, off + 48, 28);
    if (s.name.empty())
        s.name = readFixedText(in, off + 1, 12);
    const uint8_t type = readU8(in, off);
    if (type != 1)
    {
        s.unsupported = type >= 2 ? 1 : 0;
        return s;
    }
    const uint8_t flags = readU8(in, off + 31);
    s.volume = std::min<int32_t>(readU8(in, off + 28), 64);
    s.is16 = (flags & 0x04) != 0;
    const uint32_t rate = readU32le(in, off + 32);
    s.rate = rate != 0 ? static_cast<double>(rate) : 8363.0;
    s.baseNote = 61;
    const uint64_t dataOffset = (uint64_t{readU8(in, off + 13)} * 65536 + readU16le(in, off + 14)) * 16;
    const uint64_t length = readU32le(in, off + 16);
    if (length <= kMaxImportFrames)
    {
        if (readU8(in, off + 30) == 4 && !s.is16)
        {
            if (budget.take(adpcm4Values(in, dataOffset, length)))
                decodeAdpcm4(in, dataOffset, length, s.data);
        }
        else if (budget.take(pcmFrames(in, dataOffset, length, s.is16)))
        {
            readPcm(in, dataOffset, length, s.is16, signedData, (flags & 0x02) != 0, s.data);
        }
    }
    if (flags & 0x01)
    {
        const int64_t frames = static_cast<int64_t>(s.data.size());
        s.loopStart = std::min<int64_t>(frames, readU32le(in, off + 20));
        s.loopEnd = std::min<int64_t>(frames, readU32le(in, off + 24));
        s.loopType = s.loopEnd - s.loopStart > 1 ? 1 : 0;
    }
    return s;
}

// S3M note byte: high nibble octave, low nibble semitone.
uint8_t s3mNote(uint8_t b) noexcept
{
    if (b == 254)
        return 254;
    if (b == 255 || (b & 15) >= 12)
        return 0;
    // Octaves 10..15 give notes 121..204; they are kept here and refused where notes are used.
    return static_cast<uint8_t>((b >> 4) * 12 + (b & 15) + 13);
}

} // namespace

ImportedModule readS3m(const uint8_t* bytes, std::size_t size, ImportChecks* checks)
{
    ImportedModule m;
    m.format = "S3M";
    m.tracker = "Scream Tracker 3";
    const ByteView in{bytes, bytes != nullptr ? size : 0};
    m.name = readFixedText(in, 0, 28);

    const uint32_t orderCount = readU16le(in, 32);
    const uint32_t instrumentCount = readU16le(in, 34);
    const uint32_t patternCount = readU16le(in, 36);
    switch (readU16le(in, 40) >> 12)
    {
    case 3: m.tracker = "Impulse Tracker (S3M)"; break;
    case 4: m.tracker = "Schism Tracker (S3M)"; break;
    case 5: m.tracker = "OpenMPT (S3M)"; break;
    default: break;
    }
    const bool signedData = readU16le(in, 42) == 1;
    const uint8_t speed = readU8(in, 49);
    const uint8_t tempo = readU8(in, 50);
    m.speed = speed != 0 ? speed : 6;
    m.tempo = tempo >= 32 ? tempo : 125;

    if (orderCount > 1024 || instrumentCount > 255 || patternCount > 256 || in.size < 96
        || in.bytesFrom(96) < orderCount + 2ull * instrumentCount + 2ull * patternCount)
    {
        m.error = "damaged S3M header";
        return m;
    }

    bool channelOn[32];
    int channels = 0;
    for (int ch = 0; ch < 32; ++ch)
    {
        channelOn[ch] = readU8(in, 64 + static_cast<uint64_t>(ch)) < 128;
        if (channelOn[ch])
            channels = ch + 1;
    }
    m.channels = std::max(channels, 1);

    for (uint32_t i = 0; i < orderCount; ++i)
    {
        const uint8_t order = readU8(in, 96 + uint64_t{i});
        if (order == 255)
            break;
        m.orders.push_back(order);
    }

    const uint64_t instrumentTable = 96 + uint64_t{orderCount};
    const uint64_t patternTable = instrumentTable + 2ull * instrumentCount;
    FrameBudget budget(in.size);
    m.samples.reserve(instrumentCount);
    for (uint32_t i = 0; i < instrumentCount; ++i)
    {
        const uint64_t para = readU16le(in, instrumentTable + 2ull * i);
        // Parapointer 0 would read the file header as an instrument.
        m.samples.push_back(para == 0 ? ImportedSample{} : readS3mSample(in, para * 16, signedData, budget));
    }
    m.instrumentsFromSamples();

    const std::size_t width = static_cast<std::size_t>(m.channels);
    m.patterns.resize(patternCount);
    for (uint32_t i = 0; i < patternCount; ++i)
    {
        ImportedPattern& pat = m.patterns[i];
        pat.rows = 64;
        pat.cells.assign(64 * width, ImportedCell{});
        const uint64_t off = uint64_t{readU16le(in, patternTable + 2ull * i)} * 16;
        int64_t slack = -1;
        if (off != 0 && in.bytesFrom(off) >= 2)
        {
            const uint64_t packed = readU16le(in, off);
            const ByteView data = in.window(off + 2, packed);
            uint64_t p = 0;
            int row = 0;
            while (row < 64 && p < data.size)
            {
                const uint8_t b = readU8(data, p++);
                if (b == 0)
                {
                    ++row;
                    continue;
                }
                const int ch = b & 31;
                ImportedCell c;
                if (b & 0x20)
                {
                    c.note = s3mNote(readU8(data, p++));
                    c.instrument = readU8(data, p++);
                }
                if (b & 0x40)
                {
                    const uint8_t v = readU8(data, p++);
                    if (v <= 64)
                    {
                        c.volCmd = 'v';
                        c.volParam = v;
                    }
                }
                if (b & 0x80)
                {
                    const uint8_t command = readU8(data, p++);
                    const uint8_t info = readU8(data, p++);
                    if (command >= 1 && command <= 26)
                    {
                        c.effect = static_cast<uint8_t>('A' + command - 1);
                        c.param = info;
                    }
                }
                if (p > data.size && checks != nullptr)
                    ++checks->cutCells;
                // Cells of disabled channels are read and dropped.
                if (ch < m.channels && channelOn[ch])
                    pat.cells[static_cast<std::size_t>(row) * width + static_cast<std::size_t>(ch)] = c;
            }
            if (row == 64 && p <= packed)
                slack = static_cast<int64_t>(packed - p);
        }
        if (checks != nullptr)
            checks->slack.push_back(slack);
    }
    return m;
}

} // namespace vx27
