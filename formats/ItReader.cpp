#include "formats/ItReader.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace vx27 {

namespace {

// Reads a block's bits least significant first; bits beyond the block read as 0.
struct BitReader
{
    ByteView block;
    uint64_t bit = 0;

    uint32_t read(int width) noexcept
    {
        // width <= 17 and the shift <= 7, so four bytes hold every bit wanted.
        const uint64_t at = bit >> 3;
        const uint32_t word = static_cast<uint32_t>(readU8(block, at)) | static_cast<uint32_t>(readU8(block, at + 1)) << 8
                            | static_cast<uint32_t>(readU8(block, at + 2)) << 16
                            | static_cast<uint32_t>(readU8(block, at + 3)) << 24;
        const uint32_t v = (word >> (bit & 7)) & ((1u << width) - 1);
        bit += static_cast<uint64_t>(width);
        return v;
    }
};

// Decodes the n values of one block; false when the bit width leaves the rules.
bool decodeItBlock(BitReader& bits, uint64_t n, bool is16, bool delta, int16_t* out) noexcept
{
    const int maxWidth = is16 ? 17 : 9;
    const int valueBits = is16 ? 16 : 8;
    const uint32_t mask = is16 ? 0xFFFFu : 0xFFu;
    int width = maxWidth;
    uint32_t sum1 = 0;
    uint32_t sum2 = 0;
    uint64_t produced = 0;
    while (produced < n)
    {
        if (width < 1 || width > maxWidth)
            return false;
        uint32_t v = bits.read(width);
        if (width <= 6)
        {
            if (v == 1u << (width - 1))
            {
                int next = static_cast<int>(bits.read(is16 ? 4 : 3)) + 1;
                width = next < width ? next : next + 1;
                continue;
            }
        }
        else if (width < maxWidth)
        {
            const uint32_t border = is16 ? (0xFFFFu >> (17 - width)) - 8 : (0xFFu >> (9 - width)) - 4;
            if (v > border && v <= border + (is16 ? 16u : 8u))
            {
                int next = static_cast<int>(v - border);
                width = next < width ? next : next + 1;
                continue;
            }
        }
        else if (v & (1u << valueBits))
        {
            width = static_cast<int>((v + 1) & 0xFF);
            continue;
        }
        if (width < valueBits && (v & (1u << (width - 1))))
            v |= ~((1u << width) - 1); // sign extension
        sum1 = (sum1 + v) & mask;
        sum2 = (sum2 + sum1) & mask;
        const uint32_t outValue = delta ? sum2 : sum1;
        out[produced++] = is16 ? static_cast<int16_t>(outValue) : static_cast<int16_t>(static_cast<int8_t>(outValue));
    }
    return true;
}

} // namespace

bool decompressItSample(const ByteView& in, uint64_t& pos, uint64_t count, bool is16, bool delta,
                        std::span<int16_t> out, ImportChecks* checks)
{
    count = std::min<uint64_t>(count, out.size());
    const uint64_t blockValues = is16 ? 16384 : 32768;
    uint64_t done = 0;
    while (done < count)
    {
        if (in.bytesFrom(pos) < 2 || in.bytesFrom(pos + 2) < readU16le(in, pos))
        {
            if (checks != nullptr)
                ++checks->failedBlocks;
            return false;
        }
        const uint64_t length = readU16le(in, pos);
        BitReader bits{in.window(pos + 2, length)};
        pos += 2 + length;
        const uint64_t n = std::min(blockValues, count - done);
        const bool ok = decodeItBlock(bits, n, is16, delta, out.data() + done);
        if (checks != nullptr)
        {
            ++checks->blocks;
            if (!ok)
                ++checks->failedBlocks;
            // The encoder pads each block to whole bytes, so its bits end in the last byte.
            if (length == 0 || bits.bit <= (length - 1) * 8 || bits.bit > length * 8)
                checks->blockTailOk = false;
        }
        if (!ok)
            return false;
        done += n;
    }
    return true;
}

uint64_t adpcm4Values(const ByteView& in, uint64_t pos, uint64_t count) noexcept
{
    const uint64_t available = in.bytesFrom(pos);
    if (available < 16)
        return 0;
    return std::min(count, (available - 16) * 2);
}

void decodeAdpcm4(const ByteView& in, uint64_t pos, uint64_t count, std::vector<int16_t>& out)
{
    // Sized to what the data holds: a header may claim far more than the file carries.
    const uint64_t n = adpcm4Values(in, pos, count);
    out.assign(n, 0);
    int8_t table[16];
    for (int i = 0; i < 16; ++i)
        table[i] = static_cast<int8_t>(readU8(in, pos + static_cast<uint64_t>(i)));
    const uint8_t* data = in.bytes + pos + 16;
    uint8_t sum = 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const uint8_t b = data[i >> 1];
        const int nibble = (i & 1) ? b >> 4 : b & 15;
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(table[nibble]));
        out[i] = static_cast<int8_t>(sum);
    }
}

namespace {

struct ItHeader
{
    uint32_t orderCount = 0;
    uint32_t instrumentCount = 0;
    uint32_t sampleCount = 0;
    uint32_t patternCount = 0;
    uint16_t compatible = 0;
    uint16_t flags = 0;
    uint64_t instrumentTable = 0;
    uint64_t sampleTable = 0;
    uint64_t patternTable = 0;
};

ImportedSample readItSample(const ByteView& in, uint64_t off, FrameBudget& budget, ImportChecks* checks)
{
    ImportedSample s;
    if (in.bytesFrom(off) < 80 || std::memcmp(in.bytes + off, "IMPS", 4) != 0)
        return s;
    s.name = readFixedText(in, off + 20, 26);
    if (s.name.empty())
        s.name = readFixedText(in, off + 4, 12);
    const uint8_t flags = readU8(in, off + 18);
    s.volume = std::min<int32_t>(readU8(in, off + 19), 64);
    s.is16 = (flags & 0x02) != 0;
    const uint8_t convert = readU8(in, off + 46);
    const uint64_t length = readU32le(in, off + 48);
    const uint32_t loopBegin = readU32le(in, off + 52);
    const uint32_t loopEnd = readU32le(in, off + 56);
    const uint32_t rate = readU32le(in, off + 60);
    const uint32_t sustainBegin = readU32le(in, off + 64);
    const uint32_t sustainEnd = readU32le(in, off + 68);
    const uint64_t dataOffset = readU32le(in, off + 72);
    s.rate = rate != 0 ? static_cast<double>(rate) : 8363.0;

    const bool stereo = (flags & 0x04) != 0;
    if ((flags & 0x01) != 0 && length >= 1 && length <= kMaxImportFrames)
    {
        if (convert == 255 && !s.is16)
        {
            if (budget.take(adpcm4Values(in, dataOffset, length)))
                decodeAdpcm4(in, dataOffset, length, s.data);
        }
        else if ((flags & 0x08) != 0)
        {
            // Empty blocks give 32,768 values per 2 bytes, so the length alone is checked.
            if (budget.take(length))
            {
                const bool delta = (convert & 0x04) != 0;
                uint64_t pos = dataOffset;
                s.data.assign(length, 0);
                const bool leftOk = decompressItSample(in, pos, length, s.is16, delta, s.data, checks);
                if (stereo && leftOk)
                {
                    // The right channel's blocks start where the left channel's ended.
                    std::vector<int16_t> right(length, 0);
                    decompressItSample(in, pos, length, s.is16, delta, right, checks);
                    for (uint64_t i = 0; i < length; ++i)
                        s.data[i] = static_cast<int16_t>((s.data[i] + right[i]) >> 1);
                }
                else if (stereo)
                {
                    for (auto& v : s.data)
                        v = static_cast<int16_t>(v >> 1);
                }
            }
        }
        else if (budget.take(pcmFrames(in, dataOffset, length, s.is16)))
        {
            readPcm(in, dataOffset, length, s.is16, (convert & 0x01) != 0, stereo, s.data);
        }
    }

    if (!s.data.empty())
    {
        const int64_t frames = static_cast<int64_t>(s.data.size());
        if ((flags & 0x10) != 0 && loopBegin < loopEnd)
        {
            s.loopStart = loopBegin;
            s.loopEnd = std::min<int64_t>(loopEnd, frames);
            s.loopType = (flags & 0x40) != 0 ? 2 : 1;
        }
        else if ((flags & 0x20) != 0 && sustainBegin < sustainEnd)
        {
            s.loopStart = sustainBegin;
            s.loopEnd = std::min<int64_t>(sustainEnd, frames);
            s.loopType = (flags & 0x80) != 0 ? 2 : 1;
        }
        // Signed: the end may have been cut below the start.
        if (s.loopType != 0 && s.loopEnd - s.loopStart < 2)
        {
            s.loopStart = 0;
            s.loopEnd = 0;
            s.loopType = 0;
        }
    }
    return s;
}

ImportedInstrument readItInstrument(const ByteView& in, uint64_t off, const ItHeader& h)
{
    ImportedInstrument ins;
    if (in.bytesFrom(off) < 304 || std::memcmp(in.bytes + off, "IMPI", 4) != 0)
        return ins;
    ins.name = readFixedText(in, off + 32, 26);
    for (uint64_t k = 0; k < 120; ++k)
    {
        const uint8_t note = readU8(in, off + 64 + 2 * k);
        const uint8_t sample = readU8(in, off + 65 + 2 * k);
        ins.noteMap[k] = static_cast<uint8_t>((note < 120 ? note : k) + 1);
        ins.sampleMap[k] = sample > h.sampleCount ? 0 : sample;
    }
    // Old-style instruments keep their envelope flag in the header; the byte at 304 may lie
    // past the checked bytes, hence the bounded read.
    const uint8_t envelope = h.compatible < 0x200 ? readU8(in, off + 17) : readU8(in, off + 304);
    ins.hasEnvelope = (envelope & 0x01) != 0;
    return ins;
}

// Converts an IT volume-column byte.
void itVolume(uint8_t b, ImportedCell& c) noexcept
{
    struct Range
    {
        uint8_t first, last;
        char cmd;
    };
    static constexpr Range ranges[] = {{0, 64, 'v'},     {65, 74, 'a'},    {75, 84, 'b'},    {85, 94, 'c'},
                                       {95, 104, 'd'},   {105, 114, 'e'},  {115, 124, 'f'},  {128, 192, 'p'},
                                       {193, 202, 'g'},  {203, 212, 'h'}};
    c.volCmd = 0;
    c.volParam = 0;
    for (const Range& r : ranges)
        if (b >= r.first && b <= r.last)
        {
            c.volCmd = static_cast<uint8_t>(r.cmd);
            c.volParam = static_cast<uint8_t>(b - r.first);
            return;
        }
}

// True for an effect that sets the song's speed, tempo or flow: A, B, C, T, and SEx (pattern delay).
bool setsTiming(const ImportedCell& c) noexcept
{
    return c.effect == 'A' || c.effect == 'B' || c.effect == 'C' || c.effect == 'T'
        || (c.effect == 'S' && (c.param >> 4) == 0xE);
}

// Unpacks one pattern, handing each stored cell to store(row, channel, cell).
template <class Store>
void unpackItPattern(const ByteView& in, uint64_t off, int rows, const bool (&channelOn)[64], Store&& store)
{
    const ByteView data = in.window(off + 8, readU16le(in, off));
    uint8_t masks[64] = {};
    ImportedCell last[64] = {};
    uint64_t p = 0;
    int row = 0;
    while (row < rows && p < data.size)
    {
        const uint8_t b = readU8(data, p++);
        if (b == 0)
        {
            ++row;
            continue;
        }
        const int ch = (b - 1) & 63;
        if (b & 0x80)
            masks[ch] = readU8(data, p++);
        const uint8_t mask = masks[ch];
        ImportedCell c;
        ImportedCell& mem = last[ch];
        if (mask & 0x01)
        {
            const uint8_t n = readU8(data, p++);
            c.note = n < 120 ? static_cast<uint8_t>(n + 1) : (n == 255 ? 255 : (n == 254 ? 254 : 253));
            mem.note = c.note;
        }
        if (mask & 0x02)
        {
            c.instrument = readU8(data, p++);
            mem.instrument = c.instrument;
        }
        if (mask & 0x04)
        {
            itVolume(readU8(data, p++), c);
            mem.volCmd = c.volCmd;
            mem.volParam = c.volParam;
        }
        if (mask & 0x08)
        {
            const uint8_t cmd = readU8(data, p++);
            const uint8_t value = readU8(data, p++);
            if (cmd >= 1 && cmd <= 26)
            {
                c.effect = static_cast<uint8_t>('A' + cmd - 1);
                c.param = value;
            }
            mem.effect = c.effect;
            mem.param = c.param;
        }
        if (mask & 0x10)
            c.note = mem.note;
        if (mask & 0x20)
            c.instrument = mem.instrument;
        if (mask & 0x40)
        {
            c.volCmd = mem.volCmd;
            c.volParam = mem.volParam;
        }
        if (mask & 0x80)
        {
            c.effect = mem.effect;
            c.param = mem.param;
        }
        if (channelOn[ch])
        {
            if (c.note != 0 || c.instrument != 0 || c.volCmd != 0 || c.effect != 0)
                store(row, ch, c);
        }
        else if (setsTiming(c))
        {
            // Impulse Tracker plays no notes on a disabled channel but still processes its
            // effects: its speed, tempo, jumps, breaks and pattern delays are kept, alone.
            ImportedCell timing;
            timing.effect = c.effect;
            timing.param = c.param;
            store(row, ch, timing);
        }
    }
}

// Cells the held patterns of one IT file may take: 64 per byte of the file, and never less
// than 64 whole 64-row patterns of 64 channels. Real patterns need a byte per row at least, so
// only offsets that reuse one another's bytes reach the limit; past it a pattern reads as
// missing (64 empty rows).
uint64_t itCellLimit(uint64_t fileSize) noexcept
{
    return 64 * fileSize + 64ull * 64 * 64;
}

void readItPatterns(const ByteView& in, const ItHeader& h, ImportedModule& m)
{
    bool channelOn[64];
    for (int ch = 0; ch < 64; ++ch)
        channelOn[ch] = readU8(in, 64 + static_cast<uint64_t>(ch)) < 128;

    // Only the patterns the order list reaches can sound: they are unpacked, in the order the
    // song first plays them; a pattern no order names keeps no cells and is never looked at past
    // its offset (a file may name 4,000 patterns on a few bytes).
    const uint32_t count = h.patternCount;
    std::vector<uint32_t> reached;
    std::vector<bool> isReached(count, false);
    for (int32_t order : m.orders)
        if (order >= 0 && static_cast<uint32_t>(order) < count && !isReached[static_cast<std::size_t>(order)])
        {
            isReached[static_cast<std::size_t>(order)] = true;
            reached.push_back(static_cast<uint32_t>(order));
        }

    std::vector<uint64_t> offsets(count, 0);
    std::vector<int> rows(count, 64);
    for (uint32_t i : reached)
    {
        const uint64_t off = readU32le(in, h.patternTable + 4ull * i);
        if (off == 0 || in.bytesFrom(off) < 8)
            continue;
        offsets[i] = off;
        const int r = readU16le(in, off + 2);
        rows[i] = (r >= 1 && r <= 256) ? r : 64;
    }

    // Each offset is unpacked once: the lowest-numbered reached pattern naming it holds the cells
    // and the others share them (a share always names an earlier pattern). The channels are
    // counted first so that no pattern is laid out 64 wide.
    std::unordered_map<uint64_t, uint32_t> holder;
    for (uint32_t i : reached)
        if (offsets[i] != 0)
        {
            auto [at, fresh] = holder.emplace(offsets[i], i);
            if (!fresh && i < at->second)
                at->second = i;
        }
    int channels = 0;
    for (const auto& [off, i] : holder)
        unpackItPattern(in, off, rows[i], channelOn,
                        [&](int, int ch, const ImportedCell&) { channels = std::max(channels, ch + 1); });
    channels = std::max(channels, 1);
    m.channels = channels;
    const std::size_t width = static_cast<std::size_t>(channels);

    // Which offsets fit the cell limit, in play order, beside the empty pattern that missing ones
    // share: a pattern played late gives way first.
    const uint64_t limit = itCellLimit(in.size);
    uint64_t cells = 64 * width;
    std::vector<bool> budgeted(count, false);
    for (uint32_t i : reached)
    {
        if (offsets[i] == 0)
            continue;
        const auto at = holder.find(offsets[i]);
        if (at == holder.end() || budgeted[at->second])
            continue; // over the limit already, or counted
        const uint32_t held = at->second;
        const uint64_t need = static_cast<uint64_t>(rows[held]) * width;
        if (need > limit - cells)
        {
            holder.erase(at);
            continue;
        }
        budgeted[held] = true;
        cells += need;
    }

    m.patterns.resize(count);
    int32_t empty = -1; // the pattern holding the 64 empty rows that missing patterns share
    for (uint32_t i = 0; i < count; ++i)
    {
        ImportedPattern& pat = m.patterns[i];
        if (!isReached[i])
            continue; // 64 rows, no cells: read as empty, never played
        const auto held = offsets[i] != 0 ? holder.find(offsets[i]) : holder.end();
        if (held == holder.end())
        {
            pat.rows = 64;
            if (empty >= 0)
                pat.sharedWith = empty;
            else
            {
                empty = static_cast<int32_t>(i);
                pat.cells.assign(64 * width, ImportedCell{});
            }
            continue;
        }
        pat.rows = rows[i];
        if (held->second != i)
        {
            pat.sharedWith = static_cast<int32_t>(held->second);
            continue;
        }
        pat.cells.assign(static_cast<std::size_t>(pat.rows) * width, ImportedCell{});
        unpackItPattern(in, offsets[i], rows[i], channelOn, [&](int row, int ch, const ImportedCell& c) {
            pat.cells[static_cast<std::size_t>(row) * width + static_cast<std::size_t>(ch)] = c;
        });
    }
}

} // namespace

ImportedModule readIt(const uint8_t* bytes, std::size_t size, ImportChecks* checks)
{
    ImportedModule m;
    m.format = "IT";
    m.tracker = "Impulse Tracker";
    const ByteView in{bytes, bytes != nullptr ? size : 0};
    m.name = readFixedText(in, 4, 26);
    switch (readU16le(in, 40) >> 12)
    {
    case 1: m.tracker = "Schism Tracker"; break;
    case 5: m.tracker = "OpenMPT"; break;
    default: break;
    }
    const uint8_t speed = readU8(in, 50);
    const uint8_t tempo = readU8(in, 51);
    m.speed = speed != 0 ? speed : 6;
    m.tempo = tempo >= 32 ? tempo : 125;

    ItHeader h;
    h.orderCount = readU16le(in, 32);
    h.instrumentCount = readU16le(in, 34);
    h.sampleCount = readU16le(in, 36);
    h.patternCount = readU16le(in, 38);
    h.compatible = readU16le(in, 42);
    h.flags = readU16le(in, 44);
    const uint64_t tables = 4ull * (uint64_t{h.instrumentCount} + h.sampleCount + h.patternCount);
    if (h.orderCount > 1024 || h.instrumentCount > 255 || h.sampleCount > 4000 || h.patternCount > 4000
        || in.size < 192 || in.bytesFrom(192) < h.orderCount + tables)
    {
        m.error = "damaged IT header";
        return m;
    }

    for (uint32_t i = 0; i < h.orderCount; ++i)
    {
        const uint8_t order = readU8(in, 192 + uint64_t{i});
        if (order == 255)
            break;
        m.orders.push_back(order);
    }
    h.instrumentTable = 192 + uint64_t{h.orderCount};
    h.sampleTable = h.instrumentTable + 4ull * h.instrumentCount;
    h.patternTable = h.sampleTable + 4ull * h.sampleCount;

    FrameBudget budget(in.size);
    m.samples.reserve(h.sampleCount);
    for (uint32_t i = 0; i < h.sampleCount; ++i)
        m.samples.push_back(readItSample(in, readU32le(in, h.sampleTable + 4ull * i), budget, checks));

    if (h.flags & 0x04)
    {
        m.instruments.reserve(h.instrumentCount);
        for (uint32_t i = 0; i < h.instrumentCount; ++i)
            m.instruments.push_back(readItInstrument(in, readU32le(in, h.instrumentTable + 4ull * i), h));
    }
    else
    {
        m.instrumentsFromSamples();
    }

    readItPatterns(in, h, m);
    return m;
}

} // namespace vx27
