#include "support/ModuleBuilder.h"

#include <algorithm>
#include <cstring>

namespace vx27test {

namespace {

void put8(std::vector<uint8_t>& b, std::size_t at, uint8_t v)
{
    if (b.size() < at + 1)
        b.resize(at + 1);
    b[at] = v;
}

void put16(std::vector<uint8_t>& b, std::size_t at, uint32_t v)
{
    put8(b, at, static_cast<uint8_t>(v));
    put8(b, at + 1, static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

void putText(std::vector<uint8_t>& b, std::size_t at, const std::string& text, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        put8(b, at + i, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void append(std::vector<uint8_t>& b, const std::vector<uint8_t>& more)
{
    b.insert(b.end(), more.begin(), more.end());
}

void alignTo16(std::vector<uint8_t>& b)
{
    b.resize((b.size() + 15) / 16 * 16, 0);
}

} // namespace

std::vector<uint8_t> pcm8(const std::vector<int>& values, bool isSigned)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(isSigned ? v : v + 128));
    return out;
}

std::vector<uint8_t> pcm16(const std::vector<int>& values, bool isSigned)
{
    std::vector<uint8_t> out;
    for (int v : values)
    {
        const uint16_t w = static_cast<uint16_t>(isSigned ? v : v + 32768);
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
    }
    return out;
}

std::vector<uint8_t> xmDeltas8(const std::vector<int>& values)
{
    std::vector<uint8_t> out;
    int prev = 0;
    for (int v : values)
    {
        out.push_back(static_cast<uint8_t>(v - prev));
        prev = v;
    }
    return out;
}

std::vector<uint8_t> xmDeltas16(const std::vector<int>& values)
{
    std::vector<int> deltas;
    int prev = 0;
    for (int v : values)
    {
        deltas.push_back(static_cast<int16_t>(static_cast<uint16_t>(v - prev)));
        prev = v;
    }
    return pcm16(deltas);
}

std::vector<uint8_t> adpcm4(const std::array<int8_t, 16>& table, const std::vector<uint8_t>& nibbles)
{
    std::vector<uint8_t> out;
    for (int8_t t : table)
        out.push_back(static_cast<uint8_t>(t));
    for (std::size_t i = 0; i < nibbles.size(); i += 2)
    {
        const uint8_t lo = nibbles[i] & 15;
        const uint8_t hi = i + 1 < nibbles.size() ? nibbles[i + 1] & 15 : 0;
        out.push_back(static_cast<uint8_t>(lo | hi << 4));
    }
    return out;
}

std::vector<uint8_t> itCompress(const std::vector<int>& values, bool is16, bool delta)
{
    const std::size_t perBlock = is16 ? 16384 : 32768;
    const int width = is16 ? 17 : 9;
    const uint32_t mask = is16 ? 0xFFFF : 0xFF;
    std::vector<uint8_t> out;
    for (std::size_t start = 0; start < values.size(); start += perBlock)
    {
        const std::size_t end = std::min(values.size(), start + perBlock);
        std::vector<uint8_t> block;
        uint64_t bit = 0;
        int prevOut = 0;
        int prevFirst = 0;
        for (std::size_t i = start; i < end; ++i)
        {
            // Decoder: first += v; second += first; output second (delta) or first.
            const int first = delta ? values[i] - prevOut : values[i];
            const uint32_t v = static_cast<uint32_t>(first - prevFirst) & mask;
            prevFirst = first;
            prevOut = values[i];
            for (int k = 0; k < width; ++k, ++bit)
            {
                if (block.size() <= bit / 8)
                    block.push_back(0);
                if ((v >> k) & 1)
                    block[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            }
        }
        out.push_back(static_cast<uint8_t>(block.size()));
        out.push_back(static_cast<uint8_t>(block.size() >> 8));
        append(out, block);
    }
    return out;
}

// ---- XM ----

std::vector<uint8_t> xmPack(int rows, int channels, const std::vector<XmCellDesc>& cells)
{
    std::vector<XmCellDesc> grid(static_cast<std::size_t>(rows * channels));
    for (const XmCellDesc& c : cells)
        grid[static_cast<std::size_t>(c.row * channels + c.ch)] = c;
    std::vector<uint8_t> out;
    for (const XmCellDesc& c : grid)
    {
        uint8_t mask = 0x80;
        if (c.note) mask |= 0x01;
        if (c.instrument) mask |= 0x02;
        if (c.volume) mask |= 0x04;
        if (c.type) mask |= 0x08;
        if (c.param) mask |= 0x10;
        out.push_back(mask);
        if (c.note) out.push_back(c.note);
        if (c.instrument) out.push_back(c.instrument);
        if (c.volume) out.push_back(c.volume);
        if (c.type) out.push_back(c.type);
        if (c.param) out.push_back(c.param);
    }
    return out;
}

std::vector<uint8_t> buildXm(const XmDesc& desc)
{
    std::vector<uint8_t> b;
    putText(b, 0, "Extended Module: ", 17);
    putText(b, 17, desc.name, 20);
    put8(b, 37, 0x1A);
    putText(b, 38, desc.tracker, 20);
    put16(b, 58, desc.version);
    put32(b, 60, 276);
    put16(b, 64, desc.songLength.value_or(static_cast<uint16_t>(desc.orders.size())));
    put16(b, 68, desc.channels);
    put16(b, 70, desc.patternCount.value_or(static_cast<uint16_t>(desc.patterns.size())));
    put16(b, 72, desc.instrumentCount.value_or(static_cast<uint16_t>(desc.instruments.size())));
    put16(b, 74, 1);
    put16(b, 76, desc.speed);
    put16(b, 78, desc.tempo);
    for (std::size_t i = 0; i < 256; ++i)
        put8(b, 80 + i, i < desc.orders.size() ? desc.orders[i] : 0);

    auto writePatterns = [&] {
        for (const XmPattern& p : desc.patterns)
        {
            const std::size_t at = b.size();
            if (desc.version == 0x0102)
            {
                put32(b, at, 8);
                put8(b, at + 4, 0);
                put8(b, at + 5, static_cast<uint8_t>(p.rows - 1));
                put16(b, at + 6, static_cast<uint32_t>(p.packed.size()));
            }
            else
            {
                put32(b, at, 9);
                put8(b, at + 4, 0);
                put16(b, at + 5, static_cast<uint32_t>(p.rows));
                put16(b, at + 7, static_cast<uint32_t>(p.packed.size()));
            }
            append(b, p.packed);
        }
    };

    std::vector<const XmSample*> later;
    auto writeInstruments = [&] {
        for (const XmInstrument& ins : desc.instruments)
        {
            const std::size_t at = b.size();
            const uint16_t count = ins.sampleCount.value_or(static_cast<uint16_t>(ins.samples.size()));
            put32(b, at, ins.headerSize);
            putText(b, at + 4, ins.name, 22);
            put16(b, at + 27, count);
            if (count > 0)
            {
                put32(b, at + 29, ins.sampleHeaderSizeField.value_or(ins.sampleHeaderSize));
                for (std::size_t k = 0; k < 96; ++k)
                    put8(b, at + 33 + k, k < ins.keyMap.size() ? ins.keyMap[k] : 0);
                put8(b, at + 225, ins.envelopePoints);
                put8(b, at + 233, ins.envelopeFlags);
            }
            b.resize(at + (ins.headerSize == 0 ? 29 : ins.headerSize));
            for (const XmSample& s : ins.samples)
            {
                const std::size_t h = b.size();
                put32(b, h, s.length.value_or(static_cast<uint32_t>(s.data.size())));
                put32(b, h + 4, s.loopStart);
                put32(b, h + 8, s.loopLength);
                put8(b, h + 12, s.volume);
                put8(b, h + 13, static_cast<uint8_t>(s.finetune));
                put8(b, h + 14, s.type);
                put8(b, h + 15, 128);
                put8(b, h + 16, static_cast<uint8_t>(s.relativeNote));
                put8(b, h + 17, s.adpcm ? 0xAD : 0);
                putText(b, h + 18, s.name, 22);
                b.resize(h + ins.sampleHeaderSize, 0);
            }
            for (const XmSample& s : ins.samples)
            {
                if (desc.version >= 0x0104)
                    append(b, s.data);
                else
                    later.push_back(&s);
            }
        }
    };

    if (desc.version >= 0x0104)
    {
        writePatterns();
        writeInstruments();
    }
    else
    {
        writeInstruments();
        writePatterns();
        for (const XmSample* s : later)
            append(b, s->data);
    }
    append(b, desc.tail);
    return b;
}

// ---- S3M ----

std::vector<uint8_t> s3mPack(const std::vector<S3mCellDesc>& cells)
{
    std::vector<uint8_t> out;
    for (int row = 0; row < 64; ++row)
    {
        for (const S3mCellDesc& c : cells)
        {
            if (c.row != row)
                continue;
            uint8_t what = static_cast<uint8_t>(c.ch & 31);
            if (c.note >= 0) what |= 0x20;
            if (c.volume >= 0) what |= 0x40;
            if (c.command >= 0) what |= 0x80;
            out.push_back(what);
            if (c.note >= 0)
            {
                out.push_back(static_cast<uint8_t>(c.note));
                out.push_back(c.instrument);
            }
            if (c.volume >= 0)
                out.push_back(static_cast<uint8_t>(c.volume));
            if (c.command >= 0)
            {
                out.push_back(static_cast<uint8_t>(c.command));
                out.push_back(c.info);
            }
        }
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> buildS3m(const S3mDesc& desc)
{
    std::vector<uint8_t> b;
    putText(b, 0, desc.name, 28);
    put8(b, 28, 0x1A);
    put8(b, 29, 16);
    const uint16_t orderCount = desc.orderCount.value_or(static_cast<uint16_t>(desc.orders.size()));
    const uint16_t insCount = desc.instrumentCount.value_or(static_cast<uint16_t>(desc.samples.size()));
    const uint16_t patCount = desc.patternCount.value_or(static_cast<uint16_t>(desc.patterns.size()));
    put16(b, 32, orderCount);
    put16(b, 34, insCount);
    put16(b, 36, patCount);
    put16(b, 40, desc.trackerVersion);
    put16(b, 42, desc.sampleFormat);
    putText(b, 44, "SCRM", 4);
    put8(b, 48, 64);
    put8(b, 49, desc.speed);
    put8(b, 50, desc.tempo);
    put8(b, 51, 0xB0);
    for (std::size_t i = 0; i < 32; ++i)
        put8(b, 64 + i, desc.channelSettings[i]);
    for (std::size_t i = 0; i < desc.orders.size(); ++i)
        put8(b, 96 + i, desc.orders[i]);
    const std::size_t insTable = 96 + orderCount;
    const std::size_t patTable = insTable + 2u * insCount;
    b.resize(std::max(b.size(), patTable + 2u * patCount), 0);

    for (std::size_t i = 0; i < desc.samples.size(); ++i)
    {
        const S3mSample& s = desc.samples[i];
        if (s.zeroPointer)
            continue;
        alignTo16(b);
        const std::size_t h = b.size();
        put16(b, insTable + 2 * i, static_cast<uint32_t>(h / 16));
        put8(b, h, s.type);
        putText(b, h + 1, s.fileName, 12);
        const uint32_t unit = ((s.flags & 4) ? 2 : 1) * ((s.flags & 2) ? 2 : 1);
        put32(b, h + 16, s.length.value_or(static_cast<uint32_t>(s.data.size() / unit)));
        put32(b, h + 20, s.loopBegin);
        put32(b, h + 24, s.loopEnd);
        put8(b, h + 28, s.volume);
        put8(b, h + 30, s.packing);
        put8(b, h + 31, s.flags);
        put32(b, h + 32, s.c2spd);
        putText(b, h + 48, s.name, 28);
        putText(b, h + 76, "SCRS", 4);
        alignTo16(b);
        const std::size_t data = b.size();
        put8(b, h + 13, static_cast<uint8_t>((data / 16) >> 16));
        put16(b, h + 14, static_cast<uint32_t>((data / 16) & 0xFFFF));
        append(b, s.data);
    }
    for (std::size_t i = 0; i < desc.patterns.size(); ++i)
    {
        const S3mPattern& p = desc.patterns[i];
        if (p.absent)
            continue;
        alignTo16(b);
        const std::size_t at = b.size();
        put16(b, patTable + 2 * i, static_cast<uint32_t>(at / 16));
        put16(b, at, static_cast<uint32_t>(p.packed.size() + (p.lengthCountsWord ? 2 : 0)));
        append(b, p.packed);
        if (p.lengthCountsWord)
        {
            b.push_back(0);
            b.push_back(0);
        }
    }
    return b;
}

// ---- IT ----

std::vector<uint8_t> itPack(int rows, const std::vector<ItCellDesc>& cells)
{
    std::vector<uint8_t> out;
    for (int row = 0; row < rows; ++row)
    {
        for (const ItCellDesc& c : cells)
        {
            if (c.row != row)
                continue;
            uint8_t mask = 0;
            if (c.note >= 0) mask |= 0x01;
            if (c.instrument >= 0) mask |= 0x02;
            if (c.volume >= 0) mask |= 0x04;
            if (c.command >= 0) mask |= 0x08;
            out.push_back(static_cast<uint8_t>(((c.ch + 1) & 63) | 0x80));
            out.push_back(mask);
            if (c.note >= 0) out.push_back(static_cast<uint8_t>(c.note));
            if (c.instrument >= 0) out.push_back(static_cast<uint8_t>(c.instrument));
            if (c.volume >= 0) out.push_back(static_cast<uint8_t>(c.volume));
            if (c.command >= 0)
            {
                out.push_back(static_cast<uint8_t>(c.command));
                out.push_back(c.value);
            }
        }
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> buildIt(const ItDesc& desc)
{
    std::vector<uint8_t> b;
    putText(b, 0, "IMPM", 4);
    putText(b, 4, desc.name, 26);
    const uint16_t orderCount = desc.orderCount.value_or(static_cast<uint16_t>(desc.orders.size()));
    const uint16_t insCount = desc.instrumentCount.value_or(static_cast<uint16_t>(desc.instruments.size()));
    const uint16_t smpCount = desc.sampleCount.value_or(static_cast<uint16_t>(desc.samples.size()));
    const uint16_t patCount = desc.patternCount.value_or(static_cast<uint16_t>(desc.patterns.size()));
    put16(b, 32, orderCount);
    put16(b, 34, insCount);
    put16(b, 36, smpCount);
    put16(b, 38, patCount);
    put16(b, 40, desc.trackerVersion);
    put16(b, 42, desc.compatible);
    put16(b, 44, desc.flags);
    put8(b, 48, 128);
    put8(b, 49, 48);
    put8(b, 50, desc.speed);
    put8(b, 51, desc.tempo);
    for (std::size_t i = 0; i < 64; ++i)
    {
        put8(b, 64 + i, desc.pans[i]);
        put8(b, 128 + i, 64);
    }
    for (std::size_t i = 0; i < desc.orders.size(); ++i)
        put8(b, 192 + i, desc.orders[i]);
    const std::size_t insTable = 192 + orderCount;
    const std::size_t smpTable = insTable + 4u * insCount;
    const std::size_t patTable = smpTable + 4u * smpCount;
    b.resize(std::max(b.size(), patTable + 4u * patCount), 0);

    uint32_t lastOffset = 0;
    for (std::size_t i = 0; i < insCount; ++i)
    {
        if (i >= desc.instruments.size())
        {
            put32(b, insTable + 4 * i, lastOffset);
            continue;
        }
        const ItInstrument& ins = desc.instruments[i];
        const std::size_t h = b.size();
        lastOffset = static_cast<uint32_t>(h);
        put32(b, insTable + 4 * i, lastOffset);
        putText(b, h, ins.badSignature ? "XXXX" : "IMPI", 4);
        put8(b, h + 17, ins.oldEnvelopeFlags);
        putText(b, h + 32, ins.name, 26);
        for (std::size_t k = 0; k < 120; ++k)
        {
            const auto entry = k < ins.keyboard.size() ? ins.keyboard[k] : std::pair<uint8_t, uint8_t>{static_cast<uint8_t>(k), 0};
            put8(b, h + 64 + 2 * k, entry.first);
            put8(b, h + 65 + 2 * k, entry.second);
        }
        if (ins.headerBytes > 304)
            put8(b, h + 304, ins.envelopeFlags);
        b.resize(h + ins.headerBytes, 0);
    }

    std::vector<std::size_t> headerAt;
    lastOffset = 0;
    for (std::size_t i = 0; i < smpCount; ++i)
    {
        if (i >= desc.samples.size())
        {
            put32(b, smpTable + 4 * i, lastOffset);
            continue;
        }
        const ItSample& s = desc.samples[i];
        const std::size_t h = b.size();
        lastOffset = static_cast<uint32_t>(h);
        put32(b, smpTable + 4 * i, lastOffset);
        putText(b, h, s.badSignature ? "XXXX" : "IMPS", 4);
        putText(b, h + 4, s.fileName, 12);
        put8(b, h + 17, 64);
        put8(b, h + 18, s.flags);
        put8(b, h + 19, s.volume);
        putText(b, h + 20, s.name, 26);
        put8(b, h + 46, s.convert);
        put32(b, h + 48, s.length);
        put32(b, h + 52, s.loopBegin);
        put32(b, h + 56, s.loopEnd);
        put32(b, h + 60, s.rate);
        put32(b, h + 64, s.sustainBegin);
        put32(b, h + 68, s.sustainEnd);
        b.resize(h + 80, 0);
        headerAt.push_back(h);
    }
    for (std::size_t i = 0; i < headerAt.size(); ++i)
    {
        put32(b, headerAt[i] + 72, static_cast<uint32_t>(b.size()));
        append(b, desc.samples[i].data);
    }

    lastOffset = 0;
    for (std::size_t i = 0; i < patCount; ++i)
    {
        if (i >= desc.patterns.size())
        {
            put32(b, patTable + 4 * i, lastOffset);
            continue;
        }
        const ItPattern& p = desc.patterns[i];
        if (p.absent)
        {
            lastOffset = 0;
            continue;
        }
        const std::size_t at = b.size();
        lastOffset = static_cast<uint32_t>(at);
        put32(b, patTable + 4 * i, lastOffset);
        put16(b, at, static_cast<uint32_t>(p.packed.size()));
        put16(b, at + 2, p.rows);
        put32(b, at + 4, 0);
        append(b, p.packed);
    }
    return b;
}

std::vector<uint8_t> itUnplayedPatterns()
{
    constexpr uint32_t kPatterns = 4000;
    constexpr std::size_t kStride = 274; // bytes between two pattern offsets in the run
    ItDesc it;
    it.samples.push_back({.length = 8, .data = pcm8({0, 40, 80, 40, 0, -40, -80, -40})});
    it.patterns.push_back({.rows = 256, .packed = itPack(256, {{.row = 0, .ch = 63, .note = 60, .instrument = 1}})});
    it.patternCount = kPatterns;
    it.orders = {0, 255};
    std::vector<uint8_t> b = buildIt(it);
    b.resize(b.size() + (b.size() & 1), 0);
    const std::size_t run = b.size();
    // At every even offset of the run the packed length and the row count both read 256.
    for (std::size_t i = 0; i < kPatterns * kStride / 2 + 256; ++i)
        b.insert(b.end(), {0x00, 0x01});
    const std::size_t patternTable = 192 + it.orders.size() + 4 * it.samples.size();
    for (uint32_t i = 1; i < kPatterns; ++i)
        put32(b, patternTable + 4 * i, static_cast<uint32_t>(run + kStride * i));
    return b;
}

} // namespace vx27test
