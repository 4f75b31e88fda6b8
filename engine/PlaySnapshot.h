#pragma once
// What the panel shows of playback, published by the engine at the end of every processing
// segment and taken by the editor's timer: where the replayer is, the four tracks' levels and
// waveforms, the tempo and the pattern-sync state.
//
// The hand-over is a triple buffer: three slots and one atomic exchange word. The writer (audio
// thread) fills its own slot and exchanges it for the word's; the reader (message thread)
// exchanges its slot for the word's only when the word holds a fresh one. The writer never
// waits and never writes the slot the reader holds; the reader always sees the latest complete
// snapshot. One writer and one reader; neither allocates, locks or waits.

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace vx27 {

inline constexpr int kSnapshotTracks = 4;
inline constexpr int kScopePoints = 128;   // points per track in a snapshot
inline constexpr int kScopeStride = 8;     // every eighth sample of the last 1,024
inline constexpr int kSnapshotSlots = 3;

// One snapshot, 600 bytes, plain data.
struct PlaySnapshot
{
    uint8_t playing = 0;        // 1 when the engine plays (host, panel or free)
    int32_t position = 0;       // order position of the latest row read
    int32_t pattern = 0;        // its pattern
    int32_t row = 0;            // its row
    int32_t tick = 0;           // tick within the row
    int32_t speed = 6;          // ticks per row
    std::array<float, kSnapshotTracks> peak{};  // largest absolute voice sample of the segment
    std::array<std::array<int8_t, kScopePoints>, kSnapshotTracks> scope{}; // oldest first, x127
    int64_t sampleClock = 0;    // samples rendered since the engine was built
    uint8_t patternSync = 0;    // 1 in PATTERN sync
    int32_t selected = 0;       // selected pattern
    int32_t queued = -1;        // queued pattern, -1 none
    int32_t slice = -1;         // last slice played, -1 none
    int32_t sliceHits = 0;      // slices played so far (a running count)
    double bpm = 125.0;         // host tempo when synced, the song's tempo in FREE sync
    int32_t lpb = 4;            // lines per beat; 4 in FREE sync
};
static_assert(sizeof(PlaySnapshot) == 600);
static_assert(std::is_trivially_copyable_v<PlaySnapshot>);

// A scope point from a voice sample: x127, held to -127..127, truncated toward zero.
// Inline: the audio thread calls it for every point of every snapshot.
inline int8_t scopePoint(float sample) noexcept
{
    // NaN compares false everywhere and lands on 0.
    const float scaled = sample * 127.0f;
    if (!(scaled > -127.0f))
        return scaled <= -127.0f ? int8_t{-127} : int8_t{0};
    if (!(scaled < 127.0f))
        return 127;
    return static_cast<int8_t>(scaled); // truncation toward zero
}

// The three slots and the exchange word. Word bits 0-1: the slot most recently handed over;
// bit 2: that slot has not been taken yet. At the start the word is 1 (slot 1, not fresh), the
// writer holds slot 0 and the reader slot 2.
class SnapshotExchange
{
public:
    static constexpr int32_t kFresh = 4;
    static constexpr int32_t kSlotMask = 3;

    // Writer side (audio thread): the slot to fill, then its hand-over. One atomic exchange.
    PlaySnapshot& writeSlot() noexcept { return slots_[static_cast<std::size_t>(writer_)]; }
    void publish() noexcept;

    // Reader side (message thread): takes the latest snapshot when one is fresh and returns true;
    // otherwise keeps its slot and returns false. One atomic load, and one exchange when fresh.
    bool take() noexcept;
    // The slot the reader holds (valid after a successful take; defaults before).
    const PlaySnapshot& readSlot() const noexcept { return slots_[static_cast<std::size_t>(reader_)]; }

    // Back to the start state. Only while neither side runs.
    void reset() noexcept;

    // For tests: the raw word and the two private indices.
    int32_t word() const noexcept { return word_.load(); }
    int32_t writerSlot() const noexcept { return writer_; }
    int32_t readerSlot() const noexcept { return reader_; }

private:
    std::array<PlaySnapshot, kSnapshotSlots> slots_{};
    alignas(64) std::atomic<int32_t> word_{1};
    alignas(64) int32_t writer_ = 0; // touched only by the writer
    alignas(64) int32_t reader_ = 2; // touched only by the reader
};

} // namespace vx27
