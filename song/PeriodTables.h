#pragma once
// ProTracker's period and finetune tables, the note names and the Paula clocks.
// Defined once here; everything else refers to these.

#include <array>
#include <cstdint>

namespace vx27 {

inline constexpr int kNoteCount = 36;          // C-1 .. B-3
inline constexpr int kFinetuneRowLength = 37;  // 36 periods and a closing 0

// Paula's clocks in Hz.
inline constexpr double kPaulaClockPal = 3546895.0;
inline constexpr double kPaulaClockNtsc = 3579545.0;

// Periods of C-1 .. B-3 at finetune 0.
extern const std::array<uint16_t, kNoteCount> kPeriodTable;

// Sixteen finetune rows (finetune 0..7, then -8..-1) of 37 entries each, kept as one flat
// array: row f starts at f * kFinetuneRowLength. The arpeggio reads on past a row's end on
// purpose, so the rows must be contiguous.
extern const std::array<uint16_t, 16 * kFinetuneRowLength> kFinetuneTable;

// "C-", "C#", ... "B-".
extern const std::array<const char*, 12> kNoteNames;

// Pointer to the start of finetune row `finetune` (0..15; higher bits are ignored).
inline const uint16_t* finetuneRow(int finetune) noexcept
{
    return kFinetuneTable.data() + (finetune & 15) * kFinetuneRowLength;
}

} // namespace vx27
