#pragma once
// One track's synth voice: runs a SynthIns frame by frame (envelope, hard cut, vibrato,
// performance list, pulse and filter sweeps, extension LFO and filter modulation) and renders
// the track's 640-byte wave (five 128-sample copies of the cycle) from the wave table, its own
// pulse buffer or, with the extension, through the resonant filter and a source wave.
//
// Audio thread (the replayer's voices) or message thread (the instrument renderer's own
// voice). No member allocates, locks or waits. A frame is a few hundred operations;
// a render with the extension active is bounded as documented on renderExtWave.

#include <cstdint>

#include "song/SynthIns.h"

namespace vx27 {

inline constexpr int kSynthWaveBytes = 640;        // five copies of a 128-sample cycle
inline constexpr int kSynthSourceMaxBytes = 0x20000; // a source wave is one sample slot at most

// waveSource values other than wave-table offsets.
inline constexpr int32_t kWaveSourceNone = -1;    // nothing to render yet
inline constexpr int32_t kWaveSourcePulse = -2;   // the voice's pulse buffer
inline constexpr int32_t kWaveSourceExt = -3;     // the extension's source wave

// What the extension step yields: the effective filter position (1..63) and the LFO value.
struct SynthLfoStep
{
    int filter = 32;
    int value = 0;
};

struct SynthVoice
{
    // state
    uint8_t active = 0;

    // envelope (envVolume is volume x 256)
    int32_t envVolume = 0;
    int16_t attackFrames = 0, attackDelta = 0;
    int16_t decayFrames = 0, decayDelta = 0;
    int16_t sustainFrames = 0;
    int16_t releaseFrames = 0, releaseDelta = 0;

    // pitch
    int16_t plistNote = 0, baseNote = 0, vibratoOffset = 0;
    uint8_t fixedNote = 0;

    // wave
    uint16_t waveLength = 0;         // cycle of 4 << waveLength samples
    uint8_t waveform = 0;            // 0 triangle, 1 sawtooth, 2 pulse, 3 noise, 4 extension wave
    uint8_t newWave = 0;             // once set, the wave is rendered after every frame
    uint8_t pulseChanged = 0;
    int32_t waveSource = kWaveSourceNone; // wave-table offset, or kWaveSourcePulse / kWaveSourceExt
    int8_t pulseBuffer[128] = {};
    uint32_t noiseSeed = 640;        // unsigned: the step uses a logical shift
    int32_t noiseOffset = 0;         // 0..1,278 within the noise
    int16_t pulseIndex = 0;          // pulse 0..32 last chosen (0 is read as 1)

    // volume
    int16_t noteVolume = 0;          // 0..64, the track's volume
    uint16_t perfVolume = 0;         // 0..64
    uint8_t masterVolume = 64;       // 0..64
    uint8_t silenced = 0;            // the replayer takes noteVolume back into the track

    // hard cut
    int16_t hardCutFrames = 0;
    uint8_t hardCutRelease = 0;
    int16_t hardCutReleaseFrames = 0;
    uint8_t hardCutCounting = 0;
    int16_t hardCutCountdown = 0;

    // period slide
    int16_t slideSpeed = 0, slideOffset = 0;
    uint8_t slideOn = 0;

    // vibrato
    int16_t vibratoDelay = 0, vibratoSpeed = 0, vibratoPosition = 0, vibratoDepth = 0;

    // pulse-width sweep
    int16_t pulseOn = 0, pulseInit = 0, pulseWait = 0, pulseLower = 0, pulseUpper = 0;
    int16_t pulsePosition = 0, pulseSign = 0, pulseSlidingIn = 0;
    uint8_t skipPulseCommand = 0;    // set by the replayer for a 9xx note: the next command 3 is skipped

    // filter sweep (positions 1..63, 32 unfiltered)
    uint8_t filterOn = 0, filterInit = 0;
    int16_t filterWait = 0, filterSpeed = 0, filterUpper = 0, filterLower = 0;
    int16_t filterPosition = 0, filterSign = 0, filterSlidingIn = 0;

    // performance list
    int16_t plistRow = 0, plistSpeed = 0;
    uint16_t plistWait = 0;
    uint8_t plistOn = 0;

    // output, read by the replayer after each frame
    int16_t period = 0, volume = 0;

    // extension
    uint8_t extOn = 0, extFilterActive = 0, captureVelocity = 0;
    uint8_t velocity = 127;          // 0..127
    uint8_t wheelValue = 0;          // 0..127, set by the replayer before each frame
    uint8_t reso = 0;                // 0..63
    int16_t effectiveFilter = 32;
    uint16_t lfoPhase = 0;           // 0..1023
    int16_t lfoValue = 0, lfoRandom = 0;
    uint32_t randomState = 0x2545F491;
    int32_t wavePosition = 0, wavePositionUsed = 0; // cycle positions x 256
    int8_t scanDirection = 1;
    uint16_t cycleCount = 1;         // 1..256

    // Initial values; also makes sure the wave table is built (so construct voices off the
    // audio thread at least once before the audio thread uses one).
    SynthVoice() noexcept;

    // Starts a note: `note` 1..60 on the 61-note scale; 0 keeps the previous base note.
    void noteOn(const SynthIns& instrument, int note) noexcept;

    // Runs one synth frame and returns the output volume (also left in `volume`; the period is
    // left in `period`). `nextNote`: the track's next row starts a note. `framesPerTick`: the
    // frames in one row as the replayer counts them.
    int frame(const SynthIns& instrument, bool nextNote, int framesPerTick) noexcept;

    // The output volume 0..64 from the envelope and the note, list and master volumes.
    int outputVolume(const SynthIns& instrument) const noexcept;

    // One performance-list command (0..15) with its parameter (0..255).
    void plistCommand(int command, int parameter) noexcept;

    // True when the replayer must render the wave after this frame.
    bool waveChanged() const noexcept { return newWave != 0 && waveSource != kWaveSourceNone; }

    // Fills `out` (kSynthWaveBytes bytes). `source`/`sourceLength`: the extension's source
    // sample (read only for the extension wave; may be null). Leaves `out` untouched while
    // the voice has no wave yet.
    void renderWave(int8_t* out, const int8_t* source, int32_t sourceLength) const noexcept;

    // The extension step of a frame: LFO, filter modulation, wave position and scan.
    SynthLfoStep stepLfo(const SynthExt& extension) noexcept;

    // The extension rendering (resonant filter, filtered noise, source wave) into `out`
    // (kSynthWaveBytes). Bounded: at most 4,097 filter passes over 128 samples, 1,920 noise
    // samples, and at most two source cycles whose averaging reads are capped (see the .cpp).
    void renderExtWave(int8_t* out, const int8_t* source, int32_t sourceLength) const noexcept;

    // The current cycle of the source wave as 128 samples (crossfaded between neighbouring
    // cycles by the fraction of wavePositionUsed).
    void sampleWave(const int8_t* source, int32_t sourceLength, int8_t* out128) const noexcept;

private:
    const int8_t* tables_ = nullptr;
};

// The resonant filter over one cycle of `count` samples at filter position `position`
// (1..63; 32 copies) with resonance `reso` (0..63). `dst` may equal `src`.
void filterWave(const int8_t* src, int count, int position, int reso, int8_t* dst) noexcept;

// Cycle `index` of `cycles` equal cycles of `data` (length bytes) as 128 values x 256.
// Out-of-range arguments give zeros.
void resampleCycle(const int8_t* data, int32_t length, int cycles, int index, int32_t* out128) noexcept;

} // namespace vx27
