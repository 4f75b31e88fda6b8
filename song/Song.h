#pragma once
// The whole song: 31 sample slots (header, synth instrument, slice set), 100 patterns of
// 64 rows x 4 tracks, 128 order positions, two 4 MiB sample planes and the module ID.
// All storage is allocated at construction; nothing grows later.

#include "song/SynthIns.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx27 {

inline constexpr int kSlotCount = 31;
inline constexpr int kPatternCapacity = 100;
inline constexpr int kRowsPerPattern = 64;
inline constexpr int kTrackCount = 4;
inline constexpr int kOrderCount = 128;
inline constexpr int kCellCount = kPatternCapacity * kRowsPerPattern * kTrackCount; // 25,600
inline constexpr int kSlotBytes = 0x20000;       // each slot's area in the planes
inline constexpr int kMaxSampleBytes = 131070;   // 65,535 words
inline constexpr int kPlaneBytes = 0x400000;     // 4 MiB
inline constexpr int kMaxSlices = 64;

struct Cell
{
    uint16_t period = 0; // 12 bits used; 0 = no note
    uint8_t sample = 0;  // 1..31; 0 = none
    uint8_t effect = 0;  // 0..15
    uint8_t param = 0;
    uint8_t spare = 0;

    void clear() noexcept { period = 0; sample = 0; effect = 0; param = 0; }
    bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 6);

struct SampleHeader
{
    std::string name;        // 22 characters in a MOD file
    int32_t length = 0;      // bytes, 0..131,070
    int32_t loopStart = 0;   // bytes
    int32_t loopLength = 2;  // bytes; 2 = no loop
    uint8_t finetune = 0;    // 0..7 = 0..+7, 8..15 = -8..-1
    uint8_t volume = 0;      // 0..64

    bool operator==(const SampleHeader&) const = default;
};

struct SliceSet
{
    int16_t markerCount = 0;
    std::array<int32_t, kMaxSlices> markers{};
    int16_t startCount = 0;
    std::array<int32_t, kMaxSlices> starts{};
    uint8_t grid = 1;
    uint8_t zero = 1;
    uint16_t period = 214;
    uint8_t gate = 1;

    // Rebuilds startCount and starts from the markers and the grid and zero settings against a
    // slot's high-plane bytes (`data` may be null: no zero snapping). engine/Slices.h.
    void resolve(const int8_t* data, int32_t length) noexcept;

    bool operator==(const SliceSet&) const = default;
};

struct Song
{
    std::string name;
    std::array<SampleHeader, kSlotCount> headers;
    std::array<SynthIns, kSlotCount> synths;
    std::array<SliceSet, kSlotCount> slices;
    int8_t sliceKeys = -1;   // slot 0..30 whose slices the keyboard plays; -1 none
    int16_t songLength = 1;  // 1..128
    std::array<uint8_t, kOrderCount> orders{};
    int32_t patternCount = 1; // 1..100
    std::vector<Cell> cells;         // 25,600
    std::vector<int8_t> highPlane;   // signed 8-bit sample bytes, 4 MiB
    std::vector<uint8_t> lowPlane;   // low bits of 14-bit samples, 4 MiB
    std::string moduleId = "M.K.";

    Song();
    ~Song();
    Song(const Song& other);
    // Full deep copy; self-assignment is a no-op. Copies more than 8 MB.
    Song& operator=(const Song& other);
    // Copies the small fields and takes over the cells and both planes; `other` is left
    // without them and may then only be destroyed or assigned to.
    Song& operator=(Song&& other) noexcept;

    // Cell of pattern 0..99, row 0..63, track 0..3. No range check.
    Cell* cellAt(int pattern, int row, int track) noexcept
    {
        return cells.data() + pattern * 256 + row * 4 + track;
    }
    const Cell* cellAt(int pattern, int row, int track) const noexcept
    {
        return cells.data() + pattern * 256 + row * 4 + track;
    }

    // True when slot 0..30 has a length above 0 and one of its first `length` low-plane
    // bytes is non-zero.
    bool is14Bit(int slot) const noexcept;

    // Every field equal, the planes byte for byte.
    bool operator==(const Song& other) const;

    // Patterns at or above the pattern count (up to 99) that hold anything, ascending.
    std::vector<int> listExtraPatterns() const;

    // The native song image: the MOD image followed by the trailer sections that carry what a
    // MOD can't (extra patterns, slices, 14-bit low bytes, synth instruments).
    // formats/SongImage.h.
    std::vector<uint8_t> writeImage() const;

    // What a ProTracker MOD export would lose or change, as JSON:
    // {"safe":..,"issues":[..],"notes":[..]}. `fourteenBit`: the Paula output is set to 14 bits,
    // so 14-bit sample data counts as an issue. Message thread. formats/PtSafeReport.cpp.
    std::string ptSafeReport(bool fourteenBit) const;

private:
    // Everything but the cells and the two planes.
    void copyFixedFields(const Song& other);
};

// Text from a fixed-width byte field: at most `width` bytes, up to the first 0; bytes
// outside 32..126 become spaces.
std::string fixedText(const uint8_t* bytes, std::size_t width);

// Appends exactly `width` bytes: the text's bytes, cut or padded with 0.
void appendFixedText(std::vector<uint8_t>& out, std::string_view text, std::size_t width);

// Note index 0..35 of the nearest period-table entry (ties go to the lower index);
// -1 for a period of 0 or less.
int periodToNoteIndex(int period) noexcept;

// Three-character name of the note nearest to `period` ("C-2"), "---" for no note.
std::string noteName(int period);

} // namespace vx27
