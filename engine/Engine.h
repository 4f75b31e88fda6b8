#pragma once
// The audio-thread half of the system: its own copy of the song, the chip memory, the Paula
// voices, the replayer, the output filters and the rings to the document. Each host block
// becomes audio on four stereo buses, MIDI out and a playback snapshot.
//
// Threads. Construction, prepare and destruction run on a non-audio thread while processing
// is stopped; updateModel and process run on the audio thread (the processor's process call).
// Nothing on the audio thread locks, waits, allocates or makes a system call: every buffer is
// sized in construction or prepare, and a block longer than maxBlock is cut into pieces.
//
// Ownership of message buffers: see EngineMsg.h. The engine hands every buffer it has finished
// with back through the return ring (or its spill list of 64 behind it); only when both are full
// does the audio thread free a buffer itself.

#include "engine/paula/AmigaFilter.h"
#include "engine/paula/ChipMemory.h"
#include "engine/EngineMsg.h"
#include "engine/EngineSettings.h"
#include "engine/paula/Paula.h"
#include "engine/PlaySnapshot.h"
#include "engine/Replayer.h"
#include "song/Song.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vx27 {

using SampleCount = int32_t; // samples within one process call or piece
using SampleClock = int64_t; // samples rendered since construction

inline constexpr int kBusCount = 4;
inline constexpr int32_t kEngineDefaultRate = 48000;
inline constexpr int32_t kEngineDefaultMaxBlock = 4096;
inline constexpr std::size_t kMidiOutCapacity = 4096;
inline constexpr std::size_t kBatchCapacity = 8192;
inline constexpr int kQueuedNoteOffs = 16;
inline constexpr int kScopeRingSize = 1024;
inline constexpr int64_t kCiaTicksPerTempo = 1773447; // CIA timer ticks x tempo per replayer tick
inline constexpr int kTicksPerLine = 6;               // host-synced rows always take six ticks
// A seek runs at most this many replayer ticks. Once the song's whole state repeats, the ticks
// of whole loops are skipped rather than run, so this bound is only met by songs whose state
// never repeats (chip writes, free-running synth noise, a note held across the loop while its
// period moves); there the song is heard from where the replay stopped, with the beat still
// locked. Bounds the work a wild host position can cause on the audio thread.
inline constexpr int64_t kMaxSeekTicks = int64_t(1) << 20;
// Host positions are held within this many beats of the start bar, and output rates at or below
// kMaxRate, so that every tick time stays an exact, strictly advancing double.
inline constexpr double kMaxHostBeat = 16777216.0;
inline constexpr int32_t kMaxRate = 1536000;

// What the processor passes for each piece of a host block.
struct HostTransport
{
    uint8_t hasPosition = 0; // the host gave a finite position
    uint8_t playing = 0;
    double bpm = 120.0;
    double ppq = 0.0;        // position in quarter notes at the piece's first sample
};

// The four stereo output buses of one call (left and right per bus). A null pointer is a bus
// that is not wanted: it is neither written nor filtered.
struct EngineBuses
{
    std::array<float*, kBusCount> left{};
    std::array<float*, kBusCount> right{};

    // The same buses `samples` samples further on.
    EngineBuses advanced(SampleCount samples) const noexcept;
};

enum PlayState : int32_t { kPlayStopped = 0, kPlayHost = 1, kPlayPanel = 2, kPlayFree = 3 };
enum class TickTiming : int32_t { Jam, BeatLocked, Cia };

// The panel's transport request (message 7).
struct PlayRequest
{
    int32_t state = 0; // 0 stop, 1 song, 2 pattern
    int32_t position = 0;
    int32_t row = 0;
    int32_t pattern = 0;
    uint8_t fresh = 0;
};

class alignas(64) Engine
{
public:
    // Everything at its defaults, rings allocated, chip memory zeroed, replayer wired.
    // Non-audio thread; allocates about 9 MiB.
    Engine();
    // Frees what is still queued: unread messages' buffers, unread returned buffers, the pending
    // batch's buffers and the spill list. Non-audio thread, with processing stopped.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sizes everything for `sampleRate` and blocks of up to `maxBlockSize` samples, configures
    // the filters and resets playback. Non-audio thread, processing stopped; may allocate.
    void prepare(int32_t sampleRate, int32_t maxBlockSize);

    // Points the replayer at the song, Paula and chip memory, Paula at chip memory, and installs
    // the replayer's callbacks. Non-audio thread (construction, prepare).
    void wire();

    // Paula clock from `ntsc`, the four filters from (rate, model, voicing). Audio thread is
    // allowed (the processor calls it inside process when those settings moved); no allocation,
    // a few dozen transcendental calls.
    void updateModel() noexcept;

    // Renders `samples` samples into `buses`, takes `midiInCount` incoming events (offsets within
    // the call, ascending) and fills midiOut. Audio thread. Never allocates, never waits; cost
    // linear in samples plus the ticks, events and messages that fall due.
    void process(const HostTransport& transport, SampleCount samples, const EngineBuses& buses,
                 const MidiEvent* midiIn, int midiInCount) noexcept;

    // One piece of at most maxBlock samples starting `pieceStart` samples into the call.
    // Audio thread. Never allocates.
    void processSegment(const HostTransport& transport, SampleCount n, const EngineBuses& buses,
                        const MidiEvent* midiIn, int midiInCount, SampleCount pieceStart) noexcept;

    // Renders samples offset..offset + n - 1 of the current piece into the buses: the voices,
    // scopes and peaks, routing, pan and the bus filters. Audio thread. Never allocates.
    void render(SampleCount offset, SampleCount n, const EngineBuses& buses) noexcept;

    // Playback control. Audio thread (or with processing suspended). Never allocate.
    void resetPlayback(int position, int row, bool patternMode, int pattern) noexcept;
    void stopPlayback() noexcept;
    void cuePattern(int pattern) noexcept;

    // Host bypass, set before each process call. A bypassed engine plays on in time with the
    // host (the processor discards its sound), so leaving bypass needs no seek and resumes where
    // the song stands. Its MIDI output is off: every note it holds ends at the start of the first
    // bypassed call (as when a track's output mode becomes AUDIO) and nothing more goes out until
    // bypass ends. Notes played from MIDI in stop there too, and MIDI in is ignored meanwhile.
    // Audio thread. Never allocates.
    void setBypassed(bool on) noexcept;

    // Host sync. Audio thread. Never allocate.
    double samplesPerTick() const noexcept;
    void seekTo(double beat, double ticksPerBeat, double samplesPerBeatValue, double bpm) noexcept;
    void updateTickPhase() noexcept;

    // Message application (audio thread): applies the batch in order and empties it.
    void applyMessages() noexcept;

    // Places a note arriving at eventOffset while playing: the nearest row into the event's
    // position, pattern and row, and the tick-quantised place (quantPosition, quantPattern,
    // quantRow, quantEffect/quantParam as EDx, quantDelay; 255 when it has none). Audio thread,
    // constant cost.
    void quantizeEvent(EngineEvent& event) const noexcept;

    // MIDI out helpers. Audio thread. Never allocate; a full list counts in midiDropped.
    void emitMidi(SampleCount offset, int status, int data1, int data2) noexcept;
    void flushMidiNotes() noexcept;
    void noteOff(int track, SampleCount offset) noexcept;
    void releaseTrack(int track) noexcept;
    void allNotesOff() noexcept;
    void queueAllNotesOff() noexcept;
    void syncMidiChannels() noexcept;
    void handleMidiIn(const MidiEvent& event) noexcept;

    // Publishes the playback state for the panel into `snapshots` (fill one slot, one atomic
    // exchange). Audio thread. Never allocates, never waits.
    void publishSnapshot() noexcept;

    // Hands finished buffers back for freeing on the message thread: the return ring, else the
    // spill list, else (both full) freed here. Audio thread.
    void returnBuffer(HighBytes* high, LowBytes* low) noexcept;

    // ---- state (public: the processor, the document and tests reach in, as documented) ----

    EngineSettings settings;
    Song song;
    ChipMemory chip;
    Paula paula;
    Replayer replayer;
    std::vector<MidiEvent> midiOut;
    EngineRings rings;

    int32_t rate = kEngineDefaultRate;
    int32_t maxBlock = kEngineDefaultMaxBlock;
    SampleCount segmentOffset = 0;
    std::atomic<int32_t> midiDropped{0};
    uint8_t chipDirty = 1;
    std::array<uint8_t, 2 * kQueuedNoteOffs> queuedNoteOffs{}; // status, note pairs
    int32_t queuedNoteOffCount = 0;
    std::array<ReturnedBuffers, kReturnSpillSlots> spill{};
    int32_t spillCount = 0;
    int64_t clock = static_cast<int64_t>(kPaulaClockPal);
    std::array<AmigaFilter, kBusCount> filters{};
    std::array<std::vector<float>, kTrackCount> voiceBuffers;

    SampleClock sampleClock = 0;
    int32_t playState = kPlayStopped;
    PlayRequest request;
    int32_t jamTrack = 0;
    int32_t jamSample = 1;
    uint8_t editFlag = 0;   // bit 0 of the record-target message
    uint8_t recordFlag = 0; // bit 1
    uint8_t bypassed = 0;   // see setBypassed

    std::array<int32_t, kTrackCount> midiInNote{};
    std::array<int32_t, kTrackCount> midiInChannel{};
    std::array<int32_t, kTrackCount> lastBend{};
    std::array<int32_t, kTrackCount> lastVolumeCc{};

    std::array<float, kTrackCount> peaks{};
    std::array<std::array<float, kScopeRingSize>, kTrackCount> scopes{};
    int32_t scopeWrite = 0;

    int64_t ciaAccumulator = 0;
    SampleClock freeStart = 0;
    int64_t tickCount = 0;
    SampleClock anchorSample = 0;
    double anchorBeat = 0.0;
    double samplesPerBeat = 1.0;
    double anchorBpm = 0.0;
    double lastBpm = 125.0;
    double lastPpq = 0.0;
    uint8_t lastPlaying = 0;
    double ticksPerBeat = 24.0;
    // Where the host's position will be at the next segment if it moves at its own tempo, which
    // may lie outside the range the engine plays at.
    double hostNextPpq = 0.0;

    std::array<int32_t, kTrackCount> heldNote{};
    std::array<int32_t, kTrackCount> heldPeriod{};
    std::array<int32_t, kTrackCount> activeChannel{};
    std::array<int32_t, kTrackCount> queuedNote{};
    std::array<int32_t, kTrackCount> queuedPeriod{};

    SampleCount eventOffset = 0;
    int32_t selectedPattern = 0;
    int32_t queuedPattern = -1;
    std::array<SampleClock, kTrackCount> gateEnd{};
    std::array<int64_t, kTrackCount> cutTick{};
    int64_t tickCounter = 0;
    SampleClock lastTickSample = 0;
    SampleClock nextJamTick = -1;
    int32_t lastSlice = -1;
    int32_t sliceHits = 0;
    int32_t savedPattern = 0;
    uint8_t patternModeAtSeek = 0;
    uint8_t seeking = 0;

    std::vector<EngineMsg> batch;

    // Playback snapshots for the editor: the engine writes at the end of every segment, the
    // editor's timer takes them (SnapshotExchange::take, readSlot) on the message thread.
    SnapshotExchange snapshots;

    // Diagnostics for tests: a sample-loop step that found due synth frames but could not run
    // one (never expected; the loop then renders on instead of spinning).
    int64_t stalledFrameSteps = 0;
    // Seeks run (each one a silent replay from the song's start), and those cut short at
    // kMaxSeekTicks.
    int64_t seeks = 0;
    int64_t truncatedSeeks = 0;
    // Replayer ticks run by seeks, and the ticks seeks skipped as whole song loops.
    int64_t seekTicksRun = 0;
    int64_t seekTicksSkipped = 0;
    // Clear to make seeks replay every tick (tests compare the two).
    uint8_t seekSkipsLoops = 1;

private:
    // What a seek compares to find the song's loop: the replayer's whole state and the voice
    // registers it writes, taken where a pattern starts (or, once the song stopped, every tick).
    struct SeekVoiceRegs
    {
        int64_t start = 0, length = 0, period = 0, volume = 0, dmaOn = 0;
        bool operator==(const SeekVoiceRegs&) const = default;
    };
    static constexpr int kSeekSlots = kOrderCount + 1; // one per order position, one for "stopped"
    static constexpr std::size_t kSeekSlotBytes = sizeof(Replayer) + kPaulaVoices * sizeof(SeekVoiceRegs);
    std::vector<unsigned char> seekStates;     // kSeekSlots x kSeekSlotBytes, sized at construction
    std::array<int64_t, kSeekSlots> seekStateTick{}; // the tick each slot was taken at, -1 none

    TickTiming timing = TickTiming::Jam;
    SynthIns synthScratch; // where a synth message is decoded before it replaces the slot's

    void resetTrackState() noexcept;
    // bpm is the tempo the engine plays at (the host's, clamped); hostBpm the host's own.
    TickTiming chooseTiming(bool playing, double bpm, double ppq, double hostBpm) noexcept;
    SampleClock nextTickOffset() const noexcept; // relative to sampleClock
    double ciaTickSamples() const noexcept;
    int replayerTempo() const noexcept;
    void runTick(SampleCount at) noexcept;
    void runJamTick(SampleCount at) noexcept;
    bool frameClockedSynth(int track) const noexcept;
    bool anySynthPlaying() const noexcept;
    double nextFrameRatio() const noexcept;
    void advanceVoiceSilently(int voice, int64_t samples) noexcept;
    void advanceVoiceLong(int voice, int64_t samples) noexcept; // any count, without overflow
    void silenceTrack(int track) noexcept;
    // A note played from MIDI in ends: the track falls silent and forgets the note.
    void endMidiInNote(int track) noexcept;
    void moveSpillToRing() noexcept;
    void drainMessages() noexcept;
    void applyMessage(EngineMsg& message) noexcept;
    void applyJam(const EngineMsg& message) noexcept;
    void playMidiSample(const MidiEvent& event, int track, int velocity) noexcept;
    void playMidiSlice(const MidiEvent& event, int track, int velocity, int slot) noexcept;
    void recordSliceNote(int track, int slot, int volume, int32_t offset, double gateSamples) noexcept;
    bool playingSong() const noexcept;
    // The track's notes go out as MIDI: its output mode is MIDI or BOTH and the host does not
    // bypass the engine.
    bool sendsMidi(int track) const noexcept;
    bool inPreRoll() const noexcept;
    void mixBus(int bus, SampleCount offset, SampleCount n, const EngineBuses& buses) noexcept;
    void onSongTrigger(const TrigEvent& event) noexcept;
    void onSongNoteCut(int track) noexcept;
    void onSongPatternStart(int pattern) noexcept;
};

// Builds an engine in a 64-byte-aligned block. Non-audio thread.
struct EngineDeleter { void operator()(Engine* engine) const noexcept; };
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;
EnginePtr createEngine();
// The engine's deleter: destructor, then release of the aligned block.
void destroyEngine(Engine* engine) noexcept;

} // namespace vx27
