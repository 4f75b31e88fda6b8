#pragma once
// Paula's four DMA sound voices, rendered at the output rate without aliasing: every change
// of a voice's output level enters the output as a band-limited step kept in a 64-entry ring,
// centred kPaulaLatency output samples after the sample event.

#include "engine/paula/ChipMemory.h"
#include "song/PeriodTables.h"
#include "engine/paula/StepTable.h"

#include <cstdint>

namespace vx27 {

inline constexpr int kPaulaVoices = 4;
inline constexpr int kStepRingSize = 64;                 // ring entries per cycle of output samples
inline constexpr int kStepRingSpill = 2 * kStepHalfWidth; // entries past the cycle a step may reach
inline constexpr int kPaulaLatency = kStepHalfWidth;      // every voice runs 16 samples late
inline constexpr int32_t kPaulaDefaultRate = 48000;
inline constexpr double kPaulaLevelScale = 1.9073486328125e-6; // 2^-19: level = volume x value x this

// One DMA voice: the registers the replayer writes, the DMA state and the step ring.
struct PaulaVoice
{
    uint32_t start = 0;        // location register: chip address where DMA (re)starts
    uint16_t length = 1;       // length register in words; 0 means 65,536
    int32_t period = 428;      // clock ticks per byte; re-read at every sample event
    uint16_t volume = 0;       // 0..64; takes effect at the next sample event
    uint8_t dmaOn = 0;         // the voice's DMA runs
    uint8_t restart = 0;       // the next fetch is the first after a DMA start
    uint32_t address = 0;      // address of the next word to fetch
    uint16_t remaining = 0;    // words left before the registers are reloaded; 0 means 65,536
    int16_t current = 0;       // the sample value being output
    int16_t next = 0;          // the second sample of the fetched word
    int32_t buffered = 0;      // samples of the fetched word not yet output, 0..2
    int64_t counter = 0;       // clock counter, in clock ticks x output rate
    int64_t threshold = 1;     // period x output rate: counter value at which the next sample starts
    double level = 0.0;        // current output level
    // Band-limited step residues for the coming output samples: entry ringPos (0..63) is the
    // current sample. A step is added to 32 consecutive entries without wrapping, so entries
    // 64..95 hold what belongs to entries 0..31 of the next cycle; they are moved there when the
    // position wraps.
    double ring[kStepRingSize + kStepRingSpill] = {};
    int32_t ringPos = 0;       // ring entry of the current output sample
    double ringLevel = 0.0;    // sum of all step heights added to the ring
    int32_t oneWordLoops = 0;  // times the registers were reloaded with a length of one word
    int32_t lastEvent = 0;     // output-sample index of the latest sample event in this render call
    int32_t firstOneWordLoop = -1; // output-sample index of the first one-word reload, -1 = none
};

// Adds one band-limited step of `height` to the voice's ring; `offset` (0 <= offset < 1) is how
// far, in output samples, the level change lies before the current output sample.
// Audio thread. Never allocates, never waits; 32 ring updates.
void addBlepStep(PaulaVoice& voice, double height, double offset) noexcept;

// The four voices and what they share: chip memory, the 14-bit flag, the output rate and the
// Paula clock. The engine owns the only one and uses it on the audio thread only. Voice
// indices are taken modulo 4.
struct Paula
{
    PaulaVoice voices[kPaulaVoices];
    const ChipMemory* chip = nullptr;    // reads as silence while none is set
    uint8_t fourteenBit = 0;             // 1: samples are high x 64 + low (one flag for all voices)
    int32_t rate = kPaulaDefaultRate;    // output rate in Hz
    int64_t clock = static_cast<int64_t>(kPaulaClockPal); // Paula clock in Hz (set by the engine)

    // Voices in their initial state, no chip memory, 8-bit, 48,000 Hz, PAL clock. Makes sure the
    // step table is built. Message thread.
    Paula() noexcept;

    // Restarts the voices whose bits are set in `mask` (bit 0 voice 0 ... bit 3 voice 3); the
    // first fetch happens on the very next output sample. Audio thread. O(1).
    void restartDma(int mask) noexcept;

    // Writes `count` float samples of voice `voice` (0..3) to `out`. Audio thread. Never
    // allocates; one add and compare per sample, plus a fetch per sample event and a 32-point
    // step per level change.
    void renderVoice(int voice, float* out, int count) noexcept;

    // Steps each voice's ring to the voice's current level (after a seek). Audio thread. O(1).
    void settle() noexcept;

    // One sample event of voice `voice` without output: fetch, level, period re-read; the step is
    // added at `offset` only when `withStep` is set. The counter is not touched. Audio thread. O(1).
    void stepVoice(int voice, double offset, bool withStep) noexcept;

    // Advances voice `voice` by `events` sample events at once, without output; the result
    // equals that many calls of stepVoice without steps. Audio thread. O(1).
    void skipVoice(int voice, int64_t events) noexcept;

    // The threshold (period x rate) that a voice uses for `period`, clamped so that no register
    // value can make the catch-up loop run without end: period and rate count as at least 1 and
    // at most kMaxEventsPerSample events fall into one output sample. Any thread. O(1).
    int64_t thresholdFor(int32_t period) const noexcept;

    // The clock as the voices use it: at least 1 tick (so offsets never divide by 0) and at most
    // 2^40 (so the counter cannot overflow). Any thread. O(1).
    int64_t effectiveClock() const noexcept;

    // Sample value at chip address `address` (masked), 8- or 14-bit by the flag. Audio thread.
    int sampleAt(uint32_t address) const noexcept;

    static constexpr int64_t kMaxEventsPerSample = 256;

private:
    void fetchWord(PaulaVoice& v, int32_t eventIndex) noexcept;
};

} // namespace vx27
