#pragma once
// The fixed-size records that cross between the message thread and the audio thread:
// messages to the engine, reports back from it, MIDI events, and the buffers the engine hands
// back for freeing. Also the bundle of the three rings that the engine owns.
//
// Buffer ownership: a message's `high` and `low` vectors belong to whoever holds the message.
// A failed push leaves them with the caller; a successful push gives them to the ring and so to
// the consumer that pops the message. The engine returns every buffer it has finished with
// through the buffer-return ring, and the message thread frees it there. At destruction the
// rings' owner frees only what is still unread in the rings.

#include "song/Song.h"
#include "engine/SpscRing.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vx27 {

// Plane buffers carried by messages.
using HighBytes = std::vector<int8_t>;  // 8-bit sample bytes, or an instrument's byte form
using LowBytes = std::vector<uint8_t>;  // low bits of 14-bit samples

// Message types of EngineMsg::type.
enum EngineMsgType : uint16_t
{
    kMsgCell = 0,          // a pattern, b row, c track, cell
    kMsgOrder = 1,         // a position, b pattern
    kMsgSongLength = 2,    // a
    kMsgPatternCount = 3,  // a
    kMsgSampleHeader = 4,  // a slot; e length, f loop start, g loop length; h finetune, i volume
    kMsgSampleData = 5,    // as header, plus high (and low, or null)
    kMsgRecordTarget = 6,  // a jam track, b jam sample 1..31, c bit 0 edit, bit 1 record
    kMsgTransport = 7,     // a 0 stop / 1 song / 2 pattern; b position; c row; d pattern
    kMsgJam = 8,           // a track, b period, c sample, d volume, e offset, f gate length
    kMsgLaunch = 9,        // a pattern
    kMsgSlices = 10,       // a slot; b -1 header (c starts, d markers, e period, h bits) or index
    kMsgSliceKeys = 11,    // a slot, else none
    kMsgSynth = 12,        // a slot; high = the instrument's byte form, or null
    kMsgCommit = 13,       // closes the batch
};

// One message from the document to the engine, 48 bytes. Owns `high` and `low` (see above).
struct EngineMsg
{
    uint16_t type = kMsgCell;
    int16_t a = 0;
    int16_t b = 0;
    int16_t c = 0;
    int16_t d = 0;
    Cell cell;
    int32_t e = 0;
    int32_t f = 0;
    int32_t g = 2; // an empty loop length
    uint8_t h = 0;
    uint8_t i = 0;
    HighBytes* high = nullptr;
    LowBytes* low = nullptr;
};
static_assert(sizeof(EngineMsg) == 48);
static_assert(std::is_trivially_copyable_v<EngineMsg>);

// Event kinds in EngineEvent::track.
inline constexpr int16_t kEventPatternStart = -1;

// One report from the engine to the document, 36 bytes: a note played live (or a cut that a
// gated slice schedules), or a pattern started in pattern-sync recording.
struct EngineEvent
{
    int16_t track = 0;       // 0..3; kEventPatternStart marks a pattern start
    uint16_t period = 0;     // 0 for an added cut
    uint8_t sample = 0;      // 1..31; 0 for an added cut
    uint8_t volume = 0;      // 0..64
    int16_t position = 0;    // order position of the row the note falls on
    int16_t pattern = 0;     // its pattern; for a pattern start, the pattern that started
    int16_t row = 0;
    uint8_t atCursor = 0;    // 1: not playing, write at the edit cursor
    uint8_t slice = 0;       // 1: played from a slice set
    uint8_t effect = 0;      // 9 for a slice offset, 14 for an added cut
    uint8_t param = 0;
    uint8_t cut = 0;         // 1: only adds a cut effect at its row
    int32_t sliceOffset = -1;
    uint8_t slot = 255;      // slice's slot 0..30; 255 none
    uint8_t spare = 0;
    int16_t quantPosition = 0;
    int16_t quantPattern = 0;
    int16_t quantRow = 0;
    uint8_t quantEffect = 0;
    uint8_t quantParam = 0;
    uint8_t quantDelay = 255; // ticks; 255 = not quantised
    uint8_t gateKind = 0;     // 0 notes; 1, 2 the two cut records of a gated slice
};
static_assert(sizeof(EngineEvent) == 36);
static_assert(std::is_trivially_copyable_v<EngineEvent>);

// One MIDI event, 8 bytes: sample offset within the current process call, then the bytes.
struct MidiEvent
{
    int32_t offset = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t spare = 0;
};
static_assert(sizeof(MidiEvent) == 8);
static_assert(std::is_trivially_copyable_v<MidiEvent>);

// One slot of the buffer-return ring: the buffers of one finished message (either may be null).
struct ReturnedBuffers
{
    HighBytes* high = nullptr;
    LowBytes* low = nullptr;
};
static_assert(sizeof(ReturnedBuffers) == 16);
static_assert(std::is_trivially_copyable_v<ReturnedBuffers>);

inline constexpr std::size_t kMessageRingSlots = 8192;
inline constexpr std::size_t kReturnRingSlots = 16384;
inline constexpr std::size_t kEventRingSlots = 4096;
inline constexpr std::size_t kReturnSpillSlots = 64;

// Frees the buffers a message owns and nulls its pointers. Not for the audio thread.
void freeMessageBuffers(EngineMsg& message) noexcept;

// Frees returned buffers and nulls the pointers. Not for the audio thread.
void freeReturnedBuffers(ReturnedBuffers& buffers) noexcept;

// The three rings between the document and the engine, allocated together. The engine owns
// them; the document only keeps pointers. Destroying the bundle frees the buffers of every
// message still unread in the message ring and every buffer still unread in the return ring;
// it must not run while either thread still uses the rings.
struct EngineRings
{
    SpscRing<EngineMsg> messages{kMessageRingSlots};        // document -> engine
    SpscRing<ReturnedBuffers> returns{kReturnRingSlots};    // engine -> document
    SpscRing<EngineEvent> events{kEventRingSlots};          // engine -> document

    EngineRings() = default;
    // Ring sizes for tests; each rounded up to a power of two.
    EngineRings(std::size_t messageSlots, std::size_t returnSlots, std::size_t eventSlots)
        : messages(messageSlots), returns(returnSlots), events(eventSlots) {}
    ~EngineRings();

    EngineRings(const EngineRings&) = delete;
    EngineRings& operator=(const EngineRings&) = delete;
};

} // namespace vx27
