#include "formats/SongImage.h"

#include "formats/ImportedModule.h"
#include "formats/ModImage.h"
#include "formats/ModLayout.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace vx27 {

namespace {

constexpr std::size_t kTagBytes = 8;
constexpr std::size_t kSectionOverhead = 12; // length word and tag
constexpr std::size_t kExtraRecordBytes = 1025;
constexpr int kMinSlicePeriod = 113; // a slice set's playback period, as stored
constexpr int kMaxSlicePeriod = 856;

void appendLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

void closeSection(std::vector<uint8_t>& out, std::size_t start, const char* tag)
{
    appendLe32(out, static_cast<uint32_t>(out.size() - start));
    out.insert(out.end(), tag, tag + kTagBytes);
}

uint32_t readLe32(const uint8_t* p) noexcept
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
         | (static_cast<uint32_t>(p[3]) << 24);
}

bool isDefaultSliceSet(const SliceSet& set) noexcept
{
    return set.markerCount == 0 && set.grid != 0 && set.zero != 0 && set.gate != 0 && set.period == 214;
}

// Byte length a slot's sample has in the MOD image (odd lengths are padded to whole words).
int32_t imageLength(const SampleHeader& h) noexcept
{
    return (std::clamp<int32_t>(h.length, 0, kMaxSampleBytes) + 1) & ~1;
}

struct Section
{
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

} // namespace

std::vector<int> Song::listExtraPatterns() const
{
    std::vector<int> extra;
    for (int p = std::max(patternCount, 0); p < kPatternCapacity; ++p)
    {
        const Cell* first = cellAt(p, 0, 0);
        for (int i = 0; i < kRowsPerPattern * kTrackCount; ++i)
        {
            const Cell& c = first[i];
            if (c.period != 0 || c.sample != 0 || c.effect != 0 || c.param != 0)
            {
                extra.push_back(p);
                break;
            }
        }
    }
    return extra;
}

std::vector<uint8_t> Song::writeImage() const
{
    std::vector<uint8_t> out = writeMod31(*this);
    // The MOD image holds the patterns its orders reach; anything above is carried here.
    const int written = modPatternCount(*this);

    std::size_t start = out.size();
    for (int p = written; p < kPatternCapacity; ++p)
    {
        const Cell* first = cellAt(p, 0, 0);
        const bool used = std::any_of(first, first + kRowsPerPattern * kTrackCount, [](const Cell& c) {
            return c.period != 0 || c.sample != 0 || c.effect != 0 || c.param != 0;
        });
        if (!used)
            continue;
        out.push_back(static_cast<uint8_t>(p));
        for (int i = 0; i < kRowsPerPattern * kTrackCount; ++i)
        {
            uint8_t packed[4];
            packModCell(first[i], packed);
            out.insert(out.end(), packed, packed + 4);
        }
    }
    closeSection(out, start, "VX27XTRA");

    int customSets = 0;
    for (const SliceSet& set : slices)
        customSets += isDefaultSliceSet(set) ? 0 : 1;
    // A slot number outside the song would make the image unloadable: it is written as none.
    const int keys = sliceKeys >= 0 && sliceKeys < kSlotCount ? sliceKeys : -1;
    if (keys >= 0 || customSets > 0)
    {
        start = out.size();
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(keys));
        out.push_back(static_cast<uint8_t>(customSets));
        for (int s = 0; s < kSlotCount; ++s)
        {
            const SliceSet& set = slices[s];
            if (isDefaultSliceSet(set))
                continue;
            const int count = std::clamp<int>(set.markerCount, 0, kMaxSlices);
            out.push_back(static_cast<uint8_t>(s));
            out.push_back(static_cast<uint8_t>((set.grid ? 1 : 0) | (set.zero ? 2 : 0) | (set.gate ? 0 : 4)));
            // The reader refuses periods outside the slice range, so the writer never stores one.
            const int period = std::clamp<int>(set.period, kMinSlicePeriod, kMaxSlicePeriod);
            out.push_back(static_cast<uint8_t>(period & 0xFF));
            out.push_back(static_cast<uint8_t>(period >> 8));
            out.push_back(static_cast<uint8_t>(count));
            for (int m = 0; m < count; ++m)
                appendLe32(out, static_cast<uint32_t>(set.markers[m]));
        }
        closeSection(out, start, "VX27SLC1");
    }

    std::vector<int> fine;
    for (int s = 0; s < kSlotCount; ++s)
        if (is14Bit(s))
            fine.push_back(s);
    if (!fine.empty())
    {
        start = out.size();
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(fine.size()));
        for (int s : fine)
        {
            // The record's length must equal the length the MOD image carries, so an odd
            // length is padded with a zero low byte, as the high plane is.
            const int32_t length = std::clamp<int32_t>(headers[s].length, 0, kMaxSampleBytes);
            const int32_t padded = imageLength(headers[s]);
            out.push_back(static_cast<uint8_t>(s));
            appendLe32(out, static_cast<uint32_t>(padded));
            const uint8_t* low = lowPlane.data() + static_cast<std::size_t>(s) * kSlotBytes;
            out.insert(out.end(), low, low + length);
            if (padded > length)
                out.push_back(0);
        }
        closeSection(out, start, "VX27FIN1");
    }

    std::vector<int> synthSlots;
    for (int s = 0; s < kSlotCount; ++s)
        if (synths[s].on)
            synthSlots.push_back(s);
    if (!synthSlots.empty())
    {
        start = out.size();
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(synthSlots.size()));
        for (int s : synthSlots)
        {
            const std::vector<uint8_t> bytes = encodeSynthIns(synths[s]);
            out.push_back(static_cast<uint8_t>(s));
            out.push_back(static_cast<uint8_t>(bytes.size() & 0xFF));
            out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        closeSection(out, start, "VX27SYN1");
    }
    return out;
}

bool endsWithSongTrailer(const uint8_t* bytes, std::size_t size) noexcept
{
    if (bytes == nullptr || size < kSectionOverhead)
        return false;
    const uint8_t* tag = bytes + size - kTagBytes;
    for (const char* known : {"VX27XTRA", "VX27SLC1", "VX27FIN1", "VX27SYN1"})
        if (std::memcmp(tag, known, kTagBytes) == 0)
            return true;
    return false;
}

bool takeAsMultiChannelModule(const uint8_t* bytes, std::size_t size)
{
    return isMultiChannelModule(bytes, size) && !endsWithSongTrailer(bytes, size)
        && !modLayoutFillsFile(bytes, size);
}

std::string loadSongImage(const uint8_t* bytes, std::size_t size, Song& scratch)
{
    if (bytes == nullptr)
        size = 0;

    // Walk the trailer from the end: the three optional sections in any order, each once,
    // then the section of extra patterns.
    std::optional<Section> slc, fin, syn, xtra;
    uint64_t rest = size;
    while (rest >= kSectionOverhead)
    {
        const uint8_t* tag = bytes + rest - kTagBytes;
        std::optional<Section>* slot = nullptr;
        if (std::memcmp(tag, "VX27FIN1", kTagBytes) == 0)
            slot = &fin;
        else if (std::memcmp(tag, "VX27SLC1", kTagBytes) == 0)
            slot = &slc;
        else if (std::memcmp(tag, "VX27SYN1", kTagBytes) == 0)
            slot = &syn;
        else
            break;
        const uint64_t length = readLe32(bytes + rest - kSectionOverhead);
        if (length + kSectionOverhead > rest || length < 2 || slot->has_value() || (slot == &slc && length < 3))
            return kDamagedStateMessage;
        const uint64_t dataStart = rest - kSectionOverhead - length;
        *slot = Section{bytes + dataStart, static_cast<std::size_t>(length)};
        rest = dataStart;
    }
    if (rest >= kSectionOverhead && std::memcmp(bytes + rest - kTagBytes, "VX27XTRA", kTagBytes) == 0)
    {
        const uint64_t length = readLe32(bytes + rest - kSectionOverhead);
        if (length + kSectionOverhead > rest || length % kExtraRecordBytes != 0)
            return kDamagedStateMessage;
        const uint64_t dataStart = rest - kSectionOverhead - length;
        xtra = Section{bytes + dataStart, static_cast<std::size_t>(length)};
        rest = dataStart;
    }

    const std::size_t modSize = static_cast<std::size_t>(rest);
    const std::string modError = readMod31(bytes, modSize, scratch);
    if (!modError.empty())
    {
        // Four-channel files of other IDs are rebuilt into a plain MOD image first.
        const ModLayout layout = scanModLayout(bytes, modSize);
        if (!layout.error.empty() || layout.channels != 4)
            return modError;
        const ChannelPick picks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
        std::vector<uint8_t> image;
        if (!buildFourChannelMod(bytes, modSize, picks, image).empty())
            return modError;
        const std::string rebuiltError = readMod31(image.data(), image.size(), scratch);
        if (!rebuiltError.empty())
            return rebuiltError;
    }

    if (xtra)
    {
        for (std::size_t off = 0; off + kExtraRecordBytes <= xtra->size; off += kExtraRecordBytes)
        {
            const uint8_t* rec = xtra->data + off;
            const int index = rec[0];
            if (index < scratch.patternCount || index >= kPatternCapacity)
                return kDamagedStateMessage;
            Cell* cells = scratch.cellAt(index, 0, 0);
            for (int i = 0; i < kRowsPerPattern * kTrackCount; ++i)
            {
                const uint8_t* b = rec + 1 + 4 * i;
                Cell c;
                c.period = static_cast<uint16_t>((b[0] & 0x0F) * 256 + b[1]);
                // Slots are 1..31: only bit 4 of the high nibble can be ours, as in a MOD.
                c.sample = static_cast<uint8_t>((b[0] & 0x10) | (b[2] >> 4));
                c.effect = b[2] & 0x0F;
                c.param = b[3];
                cells[i] = c;
            }
        }
    }

    if (slc)
    {
        const uint8_t* d = slc->data;
        const std::size_t n = slc->size;
        if (d[0] != 1)
            return kNewerStateMessage;
        const int keys = static_cast<int8_t>(d[1]);
        if (keys < -1 || keys > 30)
            return kDamagedStateMessage;
        scratch.sliceKeys = static_cast<int8_t>(keys);
        const int records = d[2];
        std::size_t off = 3;
        for (int r = 0; r < records; ++r)
        {
            if (n - off < 5)
                return kDamagedStateMessage;
            const int slot = d[off];
            if (slot > 30)
                return kDamagedStateMessage;
            const uint8_t flags = d[off + 1];
            const int period = static_cast<int16_t>(d[off + 2] | (d[off + 3] << 8));
            const int count = d[off + 4];
            off += 5;
            if (count > kMaxSlices || n - off < 4u * static_cast<std::size_t>(count) || period < kMinSlicePeriod
                || period > kMaxSlicePeriod)
                return kDamagedStateMessage;
            SliceSet& set = scratch.slices[slot];
            set.grid = flags & 1;
            set.zero = (flags >> 1) & 1;
            set.gate = (flags & 4) ? 0 : 1;
            set.period = static_cast<uint16_t>(period);
            // Keep only markers inside the sample, sorted and without repeats.
            const int32_t length = scratch.headers[slot].length;
            std::array<int32_t, kMaxSlices> kept{};
            int keptCount = 0;
            for (int m = 0; m < count; ++m)
            {
                const int32_t marker = static_cast<int32_t>(readLe32(d + off + 4u * static_cast<std::size_t>(m)));
                if (marker >= 0 && marker < length)
                    kept[static_cast<std::size_t>(keptCount++)] = marker;
            }
            off += 4u * static_cast<std::size_t>(count);
            std::sort(kept.begin(), kept.begin() + keptCount);
            keptCount = static_cast<int>(std::unique(kept.begin(), kept.begin() + keptCount) - kept.begin());
            set.markers.fill(0);
            std::copy(kept.begin(), kept.begin() + keptCount, set.markers.begin());
            set.markerCount = static_cast<int16_t>(keptCount);
            set.resolve(scratch.highPlane.data() + static_cast<std::size_t>(slot) * kSlotBytes, length);
        }
    }
    if (scratch.sliceKeys >= 0 && scratch.slices[scratch.sliceKeys].startCount == 0)
        scratch.sliceKeys = -1;

    if (fin)
    {
        const uint8_t* d = fin->data;
        const std::size_t n = fin->size;
        if (d[0] != 1)
            return kNewerStateMessage;
        const int records = d[1];
        std::size_t off = 2;
        for (int r = 0; r < records; ++r)
        {
            if (n - off < 5)
                return kDamagedStateMessage;
            const int slot = d[off];
            const uint64_t length = readLe32(d + off + 1);
            off += 5;
            if (slot > 30 || length != static_cast<uint64_t>(scratch.headers[slot > 30 ? 0 : slot].length) || n - off < length)
                return kDamagedStateMessage;
            std::memcpy(scratch.lowPlane.data() + static_cast<std::size_t>(slot) * kSlotBytes, d + off,
                        static_cast<std::size_t>(length));
            off += static_cast<std::size_t>(length);
        }
    }

    if (syn)
    {
        const uint8_t* d = syn->data;
        const std::size_t n = syn->size;
        if (d[0] != 1)
            return kNewerStateMessage;
        const int records = d[1];
        std::size_t off = 2;
        for (int r = 0; r < records; ++r)
        {
            if (n - off < 3)
                return kDamagedStateMessage;
            const int slot = d[off];
            const std::size_t bytesIn = static_cast<std::size_t>(d[off + 1] | (d[off + 2] << 8));
            off += 3;
            if (slot > 30 || n - off < bytesIn)
                return kDamagedStateMessage;
            SynthIns instrument;
            if (!decodeSynthIns(d + off, bytesIn, instrument))
                return kDamagedStateMessage;
            off += bytesIn;
            scratch.synths[slot] = instrument;
            scratch.slices[slot] = SliceSet{};
            if (scratch.sliceKeys == slot)
                scratch.sliceKeys = -1;
        }
    }
    return {};
}

} // namespace vx27
