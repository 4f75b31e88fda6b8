#include "formats/ModLayout.h"

#include "formats/FlowCommands.h"
#include "formats/ModImage.h"

#include <algorithm>
#include <cstring>

namespace vx27 {

namespace {

constexpr std::size_t kIdOffset = 1080;
constexpr std::size_t kHeaderBytes = 1084;
constexpr int kMaxPatterns = 100;

bool isDigit(uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// Fills channels, tracker and layout from the ID; false when the ID is not one of ours.
bool identify(const uint8_t* id, ModLayout& layout)
{
    auto is = [id](const char* s) { return std::memcmp(id, s, 4) == 0; };
    for (const char* four : {"M.K.", "M!K!", "PATT", "NSMS", "LARD", "4CHN", "FLT4", "N.T.", "M&K!", "FEST"})
        if (is(four))
        {
            layout.channels = 4;
            layout.tracker = "ProTracker or compatible";
            return true;
        }
    if (is("EXO4"))
    {
        layout.channels = 4;
        layout.tracker = "StarTrekker";
        return true;
    }
    if (is("FLT8") || is("EXO8"))
    {
        layout.channels = 8;
        layout.tracker = "StarTrekker (8 channels)";
        layout.pairedBlocks = true;
        return true;
    }
    if (is("OKTA") || is("OCTA"))
    {
        layout.channels = 8;
        layout.tracker = "Oktalyzer";
        return true;
    }
    if (is("CD81") || is("CD61"))
    {
        layout.channels = is("CD81") ? 8 : 6;
        layout.tracker = "Octalyser (Atari)";
        return true;
    }
    if (std::memcmp(id, "FA0", 3) == 0 && id[3] >= '4' && id[3] <= '8')
    {
        layout.channels = id[3] - '0';
        layout.tracker = "Digital Tracker";
        layout.dataOffset = 1088;
        return true;
    }
    if (std::memcmp(id, "TDZ", 3) == 0 && id[3] >= '1' && id[3] <= '9')
    {
        layout.channels = id[3] - '0';
        layout.tracker = "TakeTracker";
        return true;
    }
    if (id[0] >= '1' && id[0] <= '9' && std::memcmp(id + 1, "CHN", 3) == 0)
    {
        layout.channels = id[0] - '0';
        layout.tracker = "multi-channel MOD tracker";
        return true;
    }
    if (id[0] >= '1' && id[0] <= '9' && isDigit(id[1]) && id[2] == 'C' && (id[3] == 'H' || id[3] == 'N'))
    {
        layout.channels = (id[0] - '0') * 10 + (id[1] - '0');
        layout.tracker = "multi-channel MOD tracker";
        return true;
    }
    return false;
}

struct OrderCounts
{
    uint64_t all = 0;    // highest entry below 128, plus one
    uint64_t inSong = 0; // the same over the first song-length entries
};

OrderCounts countOrders(const uint8_t* bytes) noexcept
{
    OrderCounts counts;
    const int songLength = bytes[950];
    for (int i = 0; i < 128; ++i)
    {
        const uint64_t entry = bytes[952 + i];
        if (entry >= 128)
            continue;
        counts.all = std::max(counts.all, entry + 1);
        if (i < songLength)
            counts.inSong = std::max(counts.inSong, entry + 1);
    }
    return counts;
}

uint64_t sampleDataBytes(const uint8_t* bytes) noexcept
{
    uint64_t total = 0;
    for (int i = 0; i < 31; ++i)
    {
        const uint8_t* w = bytes + 42 + 30 * i;
        total += 2u * static_cast<uint64_t>((w[0] << 8) | w[1]);
    }
    return total;
}

uint64_t blockBytes(const ModLayout& layout) noexcept
{
    return layout.pairedBlocks ? 1024u : static_cast<uint64_t>(layout.channels) * 256u;
}

Cell readSourceCell(const uint8_t* bytes, const ModLayout& layout, int pattern, int row, int channel)
{
    uint64_t entry;
    if (layout.pairedBlocks)
    {
        const uint64_t block = 2u * static_cast<uint64_t>(pattern) + (channel < 4 ? 0u : 1u);
        entry = block * 256u + static_cast<uint64_t>(row) * 4u + static_cast<uint64_t>(channel & 3);
    }
    else
    {
        entry = (static_cast<uint64_t>(pattern) * 64u + static_cast<uint64_t>(row)) * static_cast<uint64_t>(layout.channels)
              + static_cast<uint64_t>(channel);
    }
    const uint8_t* b = bytes + layout.dataOffset + 4u * entry;
    Cell c;
    c.period = static_cast<uint16_t>((b[0] & 0x0F) * 256 + b[1]);
    c.sample = static_cast<uint8_t>((b[0] & 0xF0) | (b[2] >> 4));
    c.effect = b[2] & 0x0F;
    c.param = b[3];
    return c;
}

bool isEmpty(const Cell& c) noexcept
{
    return c.period == 0 && c.sample == 0 && c.effect == 0 && c.param == 0;
}

} // namespace

ModLayout scanModLayout(const uint8_t* bytes, std::size_t size)
{
    ModLayout layout;
    if (bytes == nullptr || size < kHeaderBytes)
    {
        layout.error = "file too small for a 31-sample MOD";
        return layout;
    }
    const uint8_t* id = bytes + kIdOffset;
    layout.id.assign(reinterpret_cast<const char*>(id), 4);
    if (!identify(id, layout))
    {
        layout.error = "unsupported module ID '" + quotedModuleId(id) + "'";
        return layout;
    }
    if (layout.channels == 4 && !layout.pairedBlocks && layout.dataOffset == kHeaderBytes
        && fourChannelIdHoldsEight(bytes, size))
    {
        layout.channels = 8;
        layout.tracker = "multi-channel MOD tracker";
    }
    if (layout.channels < 1 || layout.channels > 32)
    {
        layout.error = "bad channel count";
        return layout;
    }

    const OrderCounts counts = countOrders(bytes);
    const int all = static_cast<int>(counts.all);
    const int inSong = static_cast<int>(counts.inSong);
    const uint64_t sampleBytes = sampleDataBytes(bytes);

    const uint64_t block = blockBytes(layout);
    const uint64_t offset = static_cast<uint64_t>(layout.dataOffset);
    if (layout.pairedBlocks)
    {
        layout.patternSlots = all + 1;
        layout.patternCount = layout.patternSlots / 2;
    }
    else
    {
        layout.patternSlots = layout.patternCount = all;
        // Order entries beyond the song length sometimes point past the real patterns; trust
        // the song's own entries when they account for the file's size exactly.
        if (inSong != all && block * static_cast<uint64_t>(inSong) + offset + sampleBytes == (static_cast<uint64_t>(size) & ~uint64_t{1}))
            layout.patternSlots = layout.patternCount = inSong;
    }

    if (layout.patternCount > kMaxPatterns)
        layout.error = "more than 100 patterns";
    else if (static_cast<uint64_t>(size) < block * static_cast<uint64_t>(layout.patternSlots) + offset)
        layout.error = "file is cut short inside the pattern data";
    return layout;
}

bool fourChannelIdHoldsEight(const uint8_t* bytes, std::size_t size) noexcept
{
    if (bytes == nullptr || size < kHeaderBytes)
        return false;
    const OrderCounts counts = countOrders(bytes);
    const uint64_t samples = sampleDataBytes(bytes);
    const uint64_t fileSize = size;
    // Pattern counts a reader may take: from all 128 entries (the plain reader counts every
    // byte), or from the song's own entries.
    uint64_t highestByte = 0;
    for (int i = 0; i < 128; ++i)
        highestByte = std::max<uint64_t>(highestByte, bytes[952 + i]);
    for (const uint64_t n : {counts.all, counts.inSong, highestByte + 1})
    {
        const uint64_t four = kHeaderBytes + n * 1024u + samples;
        if (four == fileSize || four == (fileSize & ~uint64_t{1}))
            return false;
    }
    for (const uint64_t n : {counts.all, counts.inSong})
        if (n > 0 && kHeaderBytes + n * 2048u + samples == fileSize)
            return true;
    return false;
}

bool modLayoutFillsFile(const uint8_t* bytes, std::size_t size)
{
    const ModLayout layout = scanModLayout(bytes, size);
    if (!layout.error.empty())
        return false;
    const uint64_t total = static_cast<uint64_t>(layout.dataOffset)
        + blockBytes(layout) * static_cast<uint64_t>(layout.patternSlots) + sampleDataBytes(bytes);
    const uint64_t fileSize = size;
    return total == fileSize || total == (fileSize & ~uint64_t{1});
}

bool channelPicksValid(const ChannelPick picks[4], int channels) noexcept
{
    for (int t = 0; t < 4; ++t)
    {
        const ChannelPick& p = picks[t];
        if (p.main >= channels || p.fold >= channels)
            return false;
        if (!(p.fold < 0 || (p.main >= 0 && p.main != p.fold)))
            return false;
    }
    return true;
}

std::string buildFourChannelMod(const uint8_t* bytes, std::size_t size, const ChannelPick picks[4],
                                std::vector<uint8_t>& image, int* conflicts)
{
    const ModLayout layout = scanModLayout(bytes, size);
    if (!layout.error.empty())
        return layout.error;
    if (picks == nullptr || !channelPicksValid(picks, layout.channels))
        return "bad channel pick";

    const std::string& id = layout.id;
    const bool starTrekker = layout.pairedBlocks || id == "EXO4" || id == "FLT4";
    const bool noiseTracker = id == "N.T." || id == "M&K!" || id == "FEST";

    image.assign(bytes, bytes + kIdOffset);
    for (int i = 0; i < 128; ++i)
    {
        uint8_t& entry = image[952 + i];
        if (layout.pairedBlocks)
            entry = static_cast<uint8_t>(entry >> 1);
        if (entry >= layout.patternCount)
            entry = 0;
    }

    const char* outId = "M.K.";
    if (layout.patternCount > 64)
        outId = "M!K!";
    else if (id == "EXO4" || id == "FLT4")
        outId = "FLT4";
    else if (noiseTracker)
        outId = id.c_str();
    image.insert(image.end(), outId, outId + 4);

    // The clean-up of effects by the file's ID group.
    auto cleanUp = [&](Cell& cell) {
        if (starTrekker)
        {
            if (cell.effect == 0x0E)
            {
                cell.effect = 0;
                cell.param = 0;
            }
            if (cell.effect == 0x0F && cell.param > 31)
                cell.param = 31;
        }
        else if (noiseTracker)
        {
            if (cell.effect == 0x0D)
                cell.param = 0;
            if (cell.effect == 0x0F && cell.param == 0)
                cell.effect = 0;
        }
        if ((starTrekker || noiseTracker) && cell.effect == 0x0E && ((cell.param >> 4) == 0x8 || (cell.param >> 4) == 0xF))
        {
            cell.effect = 0;
            cell.param = 0;
        }
    };

    int conflictCount = 0;
    std::vector<bool> played(static_cast<std::size_t>(layout.channels));
    image.reserve(image.size() + static_cast<std::size_t>(layout.patternCount) * kModPatternBytes);
    for (int p = 0; p < layout.patternCount; ++p)
        for (int r = 0; r < 64; ++r)
        {
            Cell row[4];
            std::fill(played.begin(), played.end(), false);
            for (int t = 0; t < 4; ++t)
            {
                const ChannelPick& pick = picks[t];
                if (pick.main < 0)
                    continue;
                Cell& cell = row[t];
                int channel = pick.main;
                cell = readSourceCell(bytes, layout, p, r, pick.main);
                if (pick.fold >= 0)
                {
                    const Cell folded = readSourceCell(bytes, layout, p, r, pick.fold);
                    if (isEmpty(cell))
                    {
                        cell = folded;
                        channel = pick.fold;
                    }
                    else if (!isEmpty(folded))
                        ++conflictCount;
                }
                played[static_cast<std::size_t>(channel)] = true;
                cleanUp(cell);
            }
            // Speed, tempo, jumps, breaks and pattern delays of channels no track plays on this
            // row keep the song's timing: they join the row where it has room.
            Cell* const cells[4] = {&row[0], &row[1], &row[2], &row[3]};
            for (int c = 0; c < layout.channels; ++c)
            {
                if (played[static_cast<std::size_t>(c)])
                    continue;
                Cell source = readSourceCell(bytes, layout, p, r, c);
                cleanUp(source);
                const FlowKind kind = flowKind(source.effect, source.param);
                if (kind != FlowKind::none && !rowHoldsKind(cells, kind))
                    placeFlowCommand(cells, source.effect, source.param);
            }
            for (const Cell& cell : row)
            {
                uint8_t packed[4];
                packModCell(cell, packed);
                image.insert(image.end(), packed, packed + 4);
            }
        }

    const uint64_t sampleStart = static_cast<uint64_t>(layout.dataOffset) + blockBytes(layout) * static_cast<uint64_t>(layout.patternSlots);
    if (sampleStart < size)
        image.insert(image.end(), bytes + sampleStart, bytes + size);

    if (conflicts != nullptr)
        *conflicts = conflictCount;
    if (image.size() < kModHeaderBytes + kModPatternBytes)
        image.resize(kModHeaderBytes + kModPatternBytes, 0);
    return {};
}

} // namespace vx27
