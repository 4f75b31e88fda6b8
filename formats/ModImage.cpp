#include "formats/ModImage.h"

#include "formats/ModLayout.h"

#include <algorithm>
#include <cstring>

namespace vx27 {

namespace {

constexpr std::size_t kMinModBytes = kModHeaderBytes + kModPatternBytes; // 2,108
constexpr std::size_t kSampleRecordBytes = 30;
constexpr std::size_t kSongLengthOffset = 950;
constexpr std::size_t kOrdersOffset = 952;
constexpr std::size_t kIdOffset = 1080;

// Which clean-up of effects an ID selects; -1 for an ID this reader does not take.
int idKind(const uint8_t* id)
{
    struct Entry { const char* id; int kind; };
    static constexpr Entry kIds[] = {
        {"M.K.", 0}, {"M!K!", 0}, {"NSMS", 0}, {"LARD", 0}, {"PATT", 0}, {"TDZ4", 0}, {"4CHN", 0},
        {"FLT4", 1}, {"EXO4", 1},
        {"N.T.", 2},
        {"M&K!", 3}, {"FEST", 3},
    };
    for (const Entry& e : kIds)
        if (std::memcmp(id, e.id, 4) == 0)
            return e.kind;
    return -1;
}

uint16_t readWord(const uint8_t* p) noexcept
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void appendWord(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

void cleanUpEffects(Song& song, int kind)
{
    if (kind == 0)
        return;
    for (Cell& c : song.cells)
    {
        if (kind == 2 || kind == 3)
        {
            if (c.effect == 0x0D)
                c.param = 0;
            if (c.effect == 0x0F && c.param == 0)
                c.effect = 0;
        }
        if (kind == 1)
        {
            if (c.effect == 0x0E)
            {
                c.effect = 0;
                c.param = 0;
            }
            if (c.effect == 0x0F && c.param > 31)
                c.param = 31;
        }
        const int high = c.param >> 4;
        if (c.effect == 0x0E && (high == 0x8 || high == 0xF))
        {
            c.effect = 0;
            c.param = 0;
        }
    }
}

// Brings the song back to the empty song in place: the same result as assigning a new Song,
// without allocating 8 MiB again for every file read.
void resetSong(Song& song)
{
    song.name.clear();
    song.headers.fill(SampleHeader{});
    song.synths.fill(SynthIns{});
    song.slices.fill(SliceSet{});
    song.sliceKeys = -1;
    song.songLength = 1;
    song.orders.fill(0);
    song.patternCount = 1;
    song.cells.assign(kCellCount, Cell{});
    song.highPlane.assign(kPlaneBytes, 0);
    song.lowPlane.assign(kPlaneBytes, 0);
    song.moduleId = "M.K.";
}

// Length as the writer stores it: odd lengths are padded to whole words, so the data of
// every following slot starts where the header words say.
int32_t writtenLength(const SampleHeader& h) noexcept
{
    const int32_t length = std::clamp<int32_t>(h.length, 0, kMaxSampleBytes);
    return (length + 1) & ~1;
}

} // namespace

void packModCell(const Cell& c, uint8_t* out) noexcept
{
    out[0] = static_cast<uint8_t>((c.sample & 0xF0) | ((c.period >> 8) & 0x0F));
    out[1] = static_cast<uint8_t>(c.period & 0xFF);
    out[2] = static_cast<uint8_t>(((c.sample << 4) | (c.effect & 0x0F)) & 0xFF);
    out[3] = c.param;
}

Cell unpackModCell(const uint8_t* in) noexcept
{
    Cell c;
    c.period = static_cast<uint16_t>((in[0] & 0x0F) * 256 + in[1]);
    c.sample = static_cast<uint8_t>((in[0] & 0x10) + (in[2] >> 4));
    c.effect = in[2] & 0x0F;
    c.param = in[3];
    return c;
}

int modPatternCount(const Song& song) noexcept
{
    int highest = 0;
    for (uint8_t entry : song.orders)
        highest = std::max<int>(highest, std::min<int>(entry, kPatternCapacity - 1));
    return highest + 1;
}

std::string quotedModuleId(const uint8_t* id, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += id[i] >= 32 && id[i] <= 126 ? static_cast<char>(id[i]) : '?';
    return text;
}

std::string readMod31(const uint8_t* bytes, std::size_t size, Song& song)
{
    if (bytes == nullptr || size < kMinModBytes)
        return "file too small for a 31-sample MOD";

    const uint8_t* id = bytes + kIdOffset;
    const int kind = idKind(id);
    // A four-channel ID on a file whose size fits eight channels: its patterns would play as
    // sample data, so it goes through the channel picker like any eight-channel file.
    if (kind < 0 || fourChannelIdHoldsEight(bytes, size))
        return "unsupported module ID '" + quotedModuleId(id) + "' (needs the channel picker)";

    resetSong(song);
    song.moduleId.assign(reinterpret_cast<const char*>(id), 4);
    song.name = fixedText(bytes, 20);

    std::array<int32_t, kSlotCount> storedLength{};
    for (int i = 0; i < kSlotCount; ++i)
    {
        const uint8_t* rec = bytes + 20 + kSampleRecordBytes * static_cast<std::size_t>(i);
        SampleHeader& h = song.headers[i];
        h.name = fixedText(rec, 22);
        h.length = readWord(rec + 22) * 2;
        h.finetune = rec[24] & 0x0F;
        h.volume = rec[25];
        const int32_t loopStartWords = readWord(rec + 26);
        h.loopStart = loopStartWords * 2;
        h.loopLength = readWord(rec + 28) * 2;
        // Some trackers stored the loop start in bytes; take it as such when only that fits.
        if (h.loopLength > 2 && h.loopStart + h.loopLength > h.length
            && h.loopStart / 2 + h.loopLength <= h.length)
            h.loopStart = loopStartWords & ~1;
        storedLength[i] = h.length;
    }

    const int lengthByte = bytes[kSongLengthOffset];
    if (kind == 0 && lengthByte == 129)
        song.songLength = 127;
    else if (lengthByte < 1 || lengthByte > kOrderCount)
        return "bad song length";
    else
        song.songLength = static_cast<int16_t>(lengthByte);

    int highest = 0;
    for (int i = 0; i < kOrderCount; ++i)
    {
        song.orders[i] = bytes[kOrdersOffset + i];
        highest = std::max<int>(highest, song.orders[i]);
    }
    const int patterns = highest + 1;
    if (patterns > kPatternCapacity)
        return "more than 100 patterns";
    song.patternCount = patterns;

    const uint64_t patternEnd = kModHeaderBytes + static_cast<uint64_t>(kModPatternBytes) * patterns;
    if (static_cast<uint64_t>(size) < patternEnd)
        return "truncated pattern data";

    std::fill(song.cells.begin(), song.cells.end(), Cell{});
    const uint8_t* p = bytes + kModHeaderBytes;
    for (int pat = 0; pat < patterns; ++pat)
        for (int row = 0; row < kRowsPerPattern; ++row)
            for (int track = 0; track < kTrackCount; ++track, p += 4)
                *song.cellAt(pat, row, track) = unpackModCell(p);

    cleanUpEffects(song, kind);

    uint64_t offset = patternEnd;
    for (int i = 0; i < kSlotCount; ++i)
    {
        SampleHeader& h = song.headers[i];
        const uint64_t left = static_cast<uint64_t>(size) - std::min<uint64_t>(offset, size);
        const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(storedLength[i]), left);
        int8_t* slot = song.highPlane.data() + static_cast<std::size_t>(i) * kSlotBytes;
        if (take > 0)
            std::memcpy(slot, bytes + offset, static_cast<std::size_t>(take));
        offset += take;

        if (h.volume > 64)
            h.volume = 64;
        if (h.loopLength < 2)
            h.loopLength = 2;
        if (h.loopStart > kMaxSampleBytes || h.loopStart + h.loopLength > kMaxSampleBytes)
        {
            h.loopStart = 0;
            h.loopLength = 2;
        }
        if (h.length > 0 && h.loopLength > 2 && h.loopStart + h.loopLength > h.length)
            h.length = h.loopStart + h.loopLength;
        if (h.length >= 2 && h.loopStart + h.loopLength <= 2)
        {
            slot[0] = 0;
            slot[1] = 0;
        }
    }
    return {};
}

std::vector<uint8_t> writeMod31(const Song& song)
{
    const int patterns = modPatternCount(song);
    std::size_t sampleBytes = 0;
    for (const SampleHeader& h : song.headers)
        sampleBytes += static_cast<std::size_t>(writtenLength(h));

    std::vector<uint8_t> out;
    out.reserve(kModHeaderBytes + kModPatternBytes * static_cast<std::size_t>(patterns) + sampleBytes);

    appendFixedText(out, song.name, 20);
    for (const SampleHeader& h : song.headers)
    {
        appendFixedText(out, h.name, 22);
        appendWord(out, static_cast<uint32_t>(writtenLength(h) / 2));
        out.push_back(h.finetune & 0x0F);
        out.push_back(h.volume);
        appendWord(out, static_cast<uint32_t>(std::clamp<int32_t>(h.loopStart, 0, kMaxSampleBytes) / 2));
        appendWord(out, static_cast<uint32_t>(std::clamp<int32_t>(h.loopLength, 0, kMaxSampleBytes) / 2));
    }
    out.push_back(static_cast<uint8_t>(std::clamp<int>(song.songLength, 1, kOrderCount)));
    out.push_back(127);
    for (uint8_t entry : song.orders)
        out.push_back(static_cast<uint8_t>(std::min<int>(entry, kPatternCapacity - 1)));
    const char* id = patterns > 64 ? "M!K!" : "M.K.";
    out.insert(out.end(), id, id + 4);

    for (int pat = 0; pat < patterns; ++pat)
        for (int row = 0; row < kRowsPerPattern; ++row)
            for (int track = 0; track < kTrackCount; ++track)
            {
                uint8_t cell[4];
                packModCell(*song.cellAt(pat, row, track), cell);
                out.insert(out.end(), cell, cell + 4);
            }

    for (int i = 0; i < kSlotCount; ++i)
    {
        const SampleHeader& h = song.headers[i];
        const int32_t length = std::clamp<int32_t>(h.length, 0, kMaxSampleBytes);
        const int8_t* data = song.highPlane.data() + static_cast<std::size_t>(i) * kSlotBytes;
        for (int32_t b = 0; b < length; ++b)
            out.push_back(static_cast<uint8_t>(data[b]));
        if (writtenLength(h) > length)
            out.push_back(0);
    }
    return out;
}

} // namespace vx27
