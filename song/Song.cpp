/*
 * Implements the song's copy, move and comparison, and small helpers that turn fixed-width bytes
 * and periods into text. Assignment splits a song into two parts. copyFixedFields copies the small
 * fixed fields. The three large buffers are duplicated by the copy and handed over by the move.
 */
#include "song/Song.h"

#include "song/PeriodTables.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace vx27 {

Song::Song()
    : cells(kCellCount), highPlane(kPlaneBytes, 0), lowPlane(kPlaneBytes, 0)
{
}

Song::~Song() = default;

void Song::copyFixedFields(const Song& other)
{
    name = other.name;
    headers = other.headers;
    synths = other.synths;
    slices = other.slices;
    sliceKeys = other.sliceKeys;
    songLength = other.songLength;
    orders = other.orders;
    patternCount = other.patternCount;
    moduleId = other.moduleId;
}

Song::Song(const Song& other) = default;

Song& Song::operator=(const Song& other)
{
    if (this == &other)
        return *this;
    copyFixedFields(other);
    cells = other.cells;
    highPlane = other.highPlane;
    lowPlane = other.lowPlane;
    return *this;
}

Song& Song::operator=(Song&& other) noexcept
{
    if (this == &other)
        return *this;
    copyFixedFields(other);
    cells = std::move(other.cells);
    highPlane = std::move(other.highPlane);
    lowPlane = std::move(other.lowPlane);
    // After this the source holds empty vectors: is14Bit on it reports false, and cellAt must not
    // be used on it.
    other.cells.clear();
    other.highPlane.clear();
    other.lowPlane.clear();
    return *this;
}

bool Song::is14Bit(int slot) const noexcept
{
    if (slot < 0 || slot >= kSlotCount)
        return false;
    const int32_t length = headers[slot].length;
    if (length <= 0)
        return false;
    const std::size_t base = static_cast<std::size_t>(slot) * kSlotBytes;
    // The end is held to the plane's size, so a moved-from song with an empty plane reads nothing.
    // Slot 30 starts at 3,932,160, and its longest sample ends inside the 4 MiB plane.
    const std::size_t end = std::min<std::size_t>(base + static_cast<std::size_t>(length), lowPlane.size());
    for (std::size_t i = base; i < end; ++i)
        if (lowPlane[i] != 0)
            return true;
    return false;
}

bool Song::operator==(const Song& o) const
{
    return name == o.name && headers == o.headers && synths == o.synths && slices == o.slices
        && sliceKeys == o.sliceKeys && songLength == o.songLength && orders == o.orders
        && patternCount == o.patternCount && cells == o.cells && highPlane == o.highPlane
        && lowPlane == o.lowPlane && moduleId == o.moduleId;
}

std::string fixedText(const uint8_t* bytes, std::size_t width)
{
    std::string text;
    for (std::size_t i = 0; i < width && bytes[i] != 0; ++i)
    {
        const uint8_t c = bytes[i];
        text.push_back((c >= 32 && c <= 126) ? static_cast<char>(c) : ' ');
    }
    return text;
}

void appendFixedText(std::vector<uint8_t>& out, std::string_view text, std::size_t width)
{
    // Bytes are written as they are; only fixedText turns unprintable bytes into spaces, and it
    // does so on reading.
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

int periodToNoteIndex(int period) noexcept
{
    if (period <= 0)
        return -1;
    int best = 0;
    int bestDiff = std::abs(period - kPeriodTable[0]);
    for (int i = 1; i < kNoteCount; ++i)
    {
        const int diff = std::abs(period - kPeriodTable[i]);
        // Strictly smaller keeps the earlier entry, so a period halfway between two table entries
        // gets the lower index.
        if (diff < bestDiff)
        {
            best = i;
            bestDiff = diff;
        }
    }
    return best;
}

std::string noteName(int period)
{
    const int index = periodToNoteIndex(period);
    if (index < 0)
        return "---";
    std::string name = kNoteNames[index % 12];
    // Index 14 gives kNoteNames[2] and octave character '1' + 1, that is '2'; indices 0..35 give
    // octaves 1..3.
    name.push_back(static_cast<char>('1' + index / 12));
    return name;
}

} // namespace vx27
