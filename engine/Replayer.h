#pragma once
// The song player: ProTracker 2.3D's row and tick sequencing, note triggers and effect
// commands, driving the four Paula voices, plus synth slots played through the tracks' synth
// voices and notes started from outside the song (jam, slices, MIDI).
//
// Threads: every member function runs on the audio thread (or on a test/tool thread that owns
// the replayer alone). None allocates, waits or makes a system call; the callbacks are called
// synchronously and must keep to the same rules.
//
// The replayer only knows ticks; the engine decides when they happen and calls `tick`.
//
// ProTracker's quirks are kept on purpose and marked where they happen. Song data is taken as
// untrusted: order entries, pattern counts, sample numbers and header lengths are limited
// before use, and every chip-memory write is masked, so no song reaches outside the song or
// chip memory.

#include "engine/paula/ChipMemory.h"
#include "engine/paula/Paula.h"
#include "song/Song.h"
#include "engine/synth/SynthVoice.h"

#include <array>
#include <cstdint>
#include <functional>

namespace vx27 {

// What the trigger callback receives for every started note.
struct TrigEvent
{
    int32_t track = 0;
    uint16_t period = 0;
    uint8_t slot = 0;   // 0..30
    uint8_t volume = 0; // 0..64
    bool jam = false;   // started by `Replayer::trigger`, not by the song
};

// The state of one track, in ProTracker's channel-record terms.
struct ReplayerChannel
{
    int32_t start = -1;       // chip address of the sample's start; -1 none
    int32_t funkPointer = -1; // the funk repeat's write position
    int32_t loopStart = -1;   // chip address of the loop; -1 none
    int8_t volume = 0;        // 0..64
    int8_t portaDown = 0;     // 1 when the tone-portamento target lies below the period
    uint8_t loopRow = 0;      // E6x loop row
    uint8_t loopCount = 0;    // E6x repeats left
    uint8_t dmaBit = 0;       // 1, 2, 4, 8 for tracks 0..3
    uint8_t waveControl = 0;  // bits 0-1 vibrato wave, 2 keep vibrato position; 4-5 tremolo, 6 keep
    uint8_t glissFunk = 0;    // low nibble glissando, high nibble funk speed
    uint8_t offsetMemory = 0; // last non-zero 9xx parameter
    uint8_t portaSpeed = 0;
    uint8_t vibratoCmd = 0;   // high nibble speed, low nibble depth
    uint8_t tremoloCmd = 0;   // high nibble speed, low nibble depth
    uint8_t finetune = 0;     // 0..15
    uint8_t funkAccumulator = 0;
    uint8_t slot = 0;         // sample slot 0..30 last selected
    uint8_t vibratoPos = 0;
    uint8_t tremoloPos = 0;
    uint16_t period = 0;      // the channel's current period
    uint16_t note = 0;        // the cell's period as read
    uint16_t portaTarget = 0; // 0 none
    uint16_t command = 0;     // effect in bits 8-11, parameter in bits 0-7
    uint16_t length = 0;      // sample length in words
    uint16_t loopLength = 0;  // loop length in words
    int32_t index = 0;        // track 0..3
};

class Replayer
{
public:
    // Every field at its documented start value; not wired to a song, Paula or chip memory.
    // Message thread (construction). Does not touch chip memory.
    Replayer();

    // Start of playback at (position, row, pattern): clears the channels, stops the voices,
    // resets the synth voices and clears their wave areas in chip memory. A pattern of 100
    // or more takes the order entry at the position. Audio thread; about 8 KiB of writes.
    void reset(int startPosition, int startRow, int startPattern);

    // One replayer tick: a row on every `speed`-th tick, tick effects in between, then the
    // per-tick synth step. Audio thread; never allocates. Four channels' work plus the synth
    // frames due (one per synth track, or the frames a fixed-rate clock still owes).
    void tick();

    // Starts a note on `track` outside the song (jam, slice, MIDI): sample 1..31 (other values
    // keep the slot), volume -1 keeps the slot's volume, offset in bytes. Audio thread.
    void trigger(int track, int period, int sample, int volume, int offset);

    // Synth clocking (`track` 0..3, not checked). Audio thread; each costs at most the synth
    // frames due and their wave renders.
    void setTiming(double seconds);     // stores tickSeconds, derives framesPerTick
    void runSynthFrames(double phase);  // frames due up to `phase` (0..1) of the tick
    void catchUpSynths();               // frames still owed for the tick just ended
    void tickSynths();                  // the per-tick synth step
    void synthFrame(int track);         // one synth frame on the track
    void renderSynthWave(int track);    // the track's synth wave into chip memory

    // Steps of row playing (public for the engine and tests). `track` is 0..3 and is not
    // checked here. Audio thread, O(1).
    void selectSample(int track, int slot);
    void playRowChannel(int track);
    void setPeriod(int track);
    void nextPosition();
    void restartChannel(int track);
    void noteStarted(int track);

    // Effects (`track` 0..3, not checked). Audio thread, O(1).
    void rowCommand(int track);
    void tickCommand(int track);
    void tickChannel(int track);
    void extendedCommand(int track);
    void portaUp(int track);
    void portaDown(int track);
    void tonePorta(int track);
    void vibrato(int track);
    void funkRepeat(int track);

    // Wiring (set by the engine).
    Song* song = nullptr;
    Paula* paula = nullptr;
    ChipMemory* chip = nullptr;

    std::array<ReplayerChannel, kTrackCount> channels{};
    int32_t currentTick = 0;   // tick counter within the row (named apart from the `tick` call)
    int32_t speed = 6;         // ticks per row
    int32_t tempo = 125;
    uint8_t row = 0;           // 0..63, the row read next
    int16_t position = 0;      // order position
    uint8_t pattern = 0;       // current pattern
    uint8_t stopped = 0;       // set by F00
    uint8_t led = 0;           // the song's LED filter state (E0x)
    int32_t pendingTempo = -1; // -1 none
    uint8_t patternMode = 0;   // stay on one pattern
    int16_t playedPosition = 0;
    uint8_t playedPattern = 0;
    uint8_t playedRow = 0;
    uint8_t jam = 0;           // set while a jam trigger runs
    uint8_t chipChanged = 0;   // set when EFx wrote chip memory

    std::function<void(const TrigEvent&)> onTrigger;
    std::function<void(int track, int tick)> onNoteCut;
    uint8_t queuedPattern = 255; // 255 none
    std::function<void(int pattern)> onPatternStart;

    std::array<SynthVoice, kTrackCount> synths{};
    std::array<uint8_t, kTrackCount> synthOn{};
    std::array<uint8_t, kTrackCount> synthSlot{};
    std::array<int32_t, kTrackCount> shadowPeriod{};  // last period written to each voice
    std::array<int32_t, kTrackCount> shadowVolume{};  // last volume written to each voice
    std::array<uint16_t, kTrackCount> notePeriod{};   // finetune-0 period of the synth note
    std::array<double, kTrackCount> framePos{};
    std::array<double, kTrackCount> framesPerTick{};
    std::array<uint8_t, kTrackCount> frameClocked{};  // a fresh fixed-rate synth note owes its first frame
    std::array<uint8_t, kTrackCount> wheel{};         // modulation wheel 0..127
    double tickSeconds = 0.02;
    double tickPhase = 0.0;    // part of the current tick already rendered, set by the engine
    uint8_t seeking = 0;       // ticks run silently; no synth wave is rendered
    uint8_t jamOnly = 0;       // no song playing; ticks are 0.02 s

    uint8_t newPattern = 0;    // the next row starts a pattern
    uint8_t breakRow = 0;
    uint8_t jumpFlag = 0;
    uint8_t loopFlag = 0;
    uint8_t delayRequest = 0;
    uint8_t delayCount = 0;
    uint8_t fineMask = 255;    // 15 while E1x/E2x slide
    uint8_t dmaMask = 0;       // voices to restart at the end of the row

    // Period rule for every period written to a voice: 0 -> 65,536, 1..112 -> 113.
    static int32_t paulaPeriod(uint32_t period) noexcept;
    // Volume rule for every volume written to a voice: (v & 0x7F), at most 64.
    static int32_t paulaVolume(int volume) noexcept;

private:
    bool wired() const noexcept { return song != nullptr && paula != nullptr && chip != nullptr; }
    PaulaVoice& voice(int track) noexcept;
    void writePeriod(int track, uint32_t period) noexcept;
    void writeVolume(int track, int volume) noexcept;
    void loadLoopRegisters() noexcept;
    void clearChannels() noexcept;
    int clampedPattern(int orderEntry) const noexcept;
    int songLength() const noexcept;
    int synthClock(int track) const noexcept;        // 1..4 fixed-rate clock, 0 per tick
    bool frameClockedSynth(int track) const noexcept;
    void arpeggio(int track);
    void tremolo(int track);
    void volumeSlide(int track);
    void sampleOffset(int track);
    void setTonePortaTarget(int track);
    void applySynthOutput(int track);
    void advanceRow();
};

} // namespace vx27
