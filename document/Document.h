#pragma once
// The message thread's copy of the song and everything the editing side keeps beside it: the
// editor cursor, the revision, the undo and redo histories, the connection to the engine's
// rings, the clipboard functions, the slicer's cache key, a pending report and the audio kept
// for re-import.
//
// Every change goes through a Transaction: the setters record old and new values (looking back
// through the open transaction for the current value) without touching the song; commit applies
// the whole step, posts one engine message per record and a closing commit message, raises the
// revision by one and writes the change delta.
//
// Threads: message thread only, with the processor's document lock held by the caller. The
// document is the single producer of the engine's message ring and the single consumer of the
// buffer-return and event rings.

#include "document/Delta.h"
#include "engine/EngineMsg.h"
#include "song/Song.h"
#include "engine/SpscRing.h"
#include "document/UndoJournal.h"
#include "formats/ModLayout.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx27 {

struct OnsetAnalysis; // the slicer's analysis of one sample (editing side)
struct ImportSource;  // the audio of the last imported sample (editing side)
struct JsonValue;     // a parsed panel op (edit/Json.h)
struct ResampleOptions; // how audio is converted to a sample (formats/Resampler.h)
struct ImportReport;  // what an import tells the store (edit/SampleImport.h)
struct ImportedModule; // an XM, S3M or IT module as read (formats/ImportedModule.h)

// Editor cursor and recording switches; field names are those of the panel's JSON keys.
struct Cursor
{
    int32_t pos = 0;      // order position 0..127
    int32_t pattern = 0;  // 0..99
    int32_t row = 0;      // 0..63
    int32_t track = 0;    // 0..3
    int32_t sample = 1;   // slot number 1..31
    int32_t octave = 2;   // 1..3
    int32_t step = 1;     // 0..16
    bool edit = false;
    bool record = false;
    bool recTick = false; // live notes placed on their tick, with a note delay
    bool recVel = false;  // live notes write their volume as a volume command
};

struct Document
{
    Song song;
    Cursor cursor;
    uint64_t revision = 0;
    // Raised by every change of the song itself: a commit that records something, an undo, a
    // redo, a song replacement. Cursor moves, transport and replies without changes leave it.
    uint64_t songChanges = 0;
    uint64_t undoBudget = kUndoBudgetBytes;
    std::function<std::string()> readClipboard;
    std::function<void(const std::string&)> writeClipboard;
    std::deque<Transaction> undoHistory; // oldest first
    std::vector<Transaction> redoHistory; // the last one is the next redo
    uint64_t undoCost = 0;
    uint8_t heldTracks[kTrackCount] = {};
    std::deque<EngineMsg> overflow; // messages the ring had no room for; owns their buffers
    SpscRing<EngineMsg>* messageRing = nullptr;
    SpscRing<ReturnedBuffers>* returnRing = nullptr;
    SpscRing<EngineEvent>* eventRing = nullptr;
    // Onset cache: key and the analysis (null = empty).
    int32_t onsetSlot = -1;
    int32_t onsetLength = 0;
    double onsetRate = 0.0;
    uint64_t onsetHash = 0;
    std::shared_ptr<OnsetAnalysis> onsetAnalysis;
    std::string pendingEvent; // a report waiting to be committed as a delta's "info"
    std::shared_ptr<ImportSource> importSource; // null = slot -1, no audio

    Document() = default;
    // Frees the buffers of messages still waiting in `overflow`.
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // --- recording (nothing in the song changes until commit) ---------------------------
    // Addresses out of range record nothing: pattern 0..99, row 0..63, track 0..3,
    // position 0..127, slot 0..30.

    // The cell as it will be once `tx` is committed.
    Cell pendingCell(const Transaction& tx, int pattern, int row, int track) const;
    // Current values as the open transaction leaves them.
    int pendingOrder(const Transaction& tx, int position) const;
    int pendingSongLength(const Transaction& tx) const;
    int pendingSliceKeys(const Transaction& tx) const;
    const SliceSet& pendingSlices(const Transaction& tx, int slot) const;
    const SynthIns& pendingSynth(const Transaction& tx, int slot) const;
    const std::string& pendingName(const Transaction& tx) const;

    // The setters scan the open transaction from its newest record back: linear in its size.

    // Records a cell change when period, sample, effect or param differ. Cost 328.
    void setCell(Transaction& tx, int pattern, int row, int track, const Cell& cell);
    // Records an order change when it differs; the pattern is clamped to 0..99. Cost 328.
    void setOrder(Transaction& tx, int position, int pattern);
    // Records a song-length change when it differs; the length is clamped to 1..128. Cost 328.
    void setSongLength(Transaction& tx, int length);
    // Records a slice-set change, always. Cost 1,384.
    void setSlices(Transaction& tx, int slot, const SliceSet& set);
    // Records a slice-keys change, always; anything but 0..30 means none (-1). Cost 328.
    void setSliceKeys(Transaction& tx, int slot);
    // Records a header change, always (callers test for a change first). Cost 328.
    void recordSampleHeaderUndo(Transaction& tx, int slot, const SampleHeader& header);
    // Records an instrument change, always. Cost 3,976.
    void recordSynthInsUndo(Transaction& tx, int slot, const SynthIns& instrument);
    // Records a song-name change when it differs. Not counted in the cost.
    void setSongName(Transaction& tx, std::string_view name);
    // Records a slot's new sample data and header; `high` and `low` are taken over (left
    // empty; a bad slot records nothing and leaves them). A non-empty `low` is cut or zero-padded to the size of `high`. Cost 328 plus the
    // bytes of the four plane copies.
    void recordSampleData(Transaction& tx, int slot, std::vector<int8_t>& high,
                          const SampleHeader& header, std::vector<uint8_t>& low);
    // As recordSampleData, after returning the slot's slice set to the default set (when it is
    // not) and clearing the slice-keys slot (when it is this slot).
    void replaceSampleData(Transaction& tx, int slot, std::vector<int8_t>& high,
                           const SampleHeader& header, std::vector<uint8_t>& low);

    // Copies slice `index` of a slot (below its start count) into two byte vectors and a
    // header: a sample without a loop, so its first two bytes are 0 in both planes. False, with
    // the outputs untouched, for a bad slot or index.
    bool extractSlice(int slot, int index, std::vector<int8_t>& high, std::vector<uint8_t>& low,
                      SampleHeader& header) const;
    // Puts slice `index` of `slot` into a sample slot: an identical sample already in the song,
    // else the first empty slot not in `taken` (31 bits, updated). The slot, or -1.
    int storeSliceAsSample(Transaction& tx, int slot, int index, uint32_t& taken);

    // --- sample edits and waveform peaks (edit/SampleEdit.cpp) --------------------------

    // The waveform overview of slot 1..31 as JSON: min and max of the high-plane bytes of
    // `buckets` (at most 4,096) equal spans of from..to (to < 0: the end), Base64-coded. A bad
    // slot or buckets below 1 answer {"slot":n,"error":"bad request"}. Cost: one pass over
    // the range plus one byte per span when spans are shorter than a byte.
    std::string samplePeaksJson(int slot, int buckets, int from, int to) const;
    // The "sampleEdit" op ("crop", "cut", "reverse", "fadeIn", "fadeOut", "silence" over
    // "from".."to" of "slot"): "" after committing one undo step (none when no byte changes;
    // the reply is committed either way), else the op's message with nothing recorded.
    // Cost: copies the slot's sample (at most 131,072 byte pairs) a few times.
    std::string applySampleEdit(const JsonValue& op, std::string* delta);

    // --- sample import (edit/SampleImport.cpp) -----------------------------------------

    // Converts `count` mono samples at `rate` Hz into the sample of slot 1..31 (period clamped
    // to 113..856, cut to the limit) as one undo step whose reply is the import report. On
    // success a copy of the audio becomes the kept source for "reimport"; on failure ("bad
    // slot", "empty sample") nothing changes, the kept source included. Cost: one resampling
    // and one copy of the audio.
    std::string importSampleAudio(int slot, const float* audio, std::size_t count, double rate,
                                  const ResampleOptions& options, std::string_view name,
                                  std::string* delta = nullptr);
    // As above, taking the audio over as the kept source on success instead of copying it
    // (`audio` is left untouched on failure).
    std::string importSampleAudio(int slot, std::vector<float>&& audio, double rate,
                                  const ResampleOptions& options, std::string_view name,
                                  std::string* delta = nullptr);
    // Stores converted bytes (`high` signed 8-bit, `low` the 14-bit low plane or empty, both
    // taken over) as slot 1..31's sample named `name`: even length of at most 131,070, no
    // loop, bytes 0-1 silent, a synth instrument switched off, a slice period for an import
    // period other than 214; commits with the report's reply. "" or "bad slot".
    std::string storeImportedSample(int slot, std::vector<int8_t>& high, std::string_view name,
                                    std::string* delta, int32_t period, std::vector<uint8_t>& low,
                                    const ImportReport& report);
    // The "reimport" op: converts the kept source again with the op's "period", "cartridge",
    // "normalize" and "gainDb", reading it in place. "" or the op's message.
    std::string reimportSample(const JsonValue& op, std::string* delta);

    // --- applying -----------------------------------------------------------------------

    // Applies `tx` to the song (new values forwards, old values backwards in reverse order),
    // posts the engine messages and a closing commit message, notes what changed.
    // Cost: one message per record (65 for a slice set); a sample-data record copies its slot's
    // bytes once into the song and once into the message's fresh buffers.
    void applyTransaction(const Transaction& tx, bool forward, ChangeSet& changes);
    // Applies and files `tx` as the newest undo step, raises the revision, writes the delta
    // into `delta` when given; drops the oldest steps while the history is over the budget. An empty `tx` with an empty `info` does nothing at all; an empty
    // `tx` with an info only raises the revision and writes a delta carrying it.
    void commit(Transaction&& tx, std::string* delta, std::string_view info = {});
    // Undoes the newest step; false (and nothing happens) when there is none.
    bool undo(std::string* delta);
    // Redoes the next step; false when there is none.
    bool redo(std::string* delta);

    // --- the engine's side --------------------------------------------------------------

    // Sends one message (buffers travel with it); parks it in `overflow` when the ring is
    // missing or full, or when anything already waits there. Never waits; copies one record.
    void post(const EngineMsg& message);
    // Moves waiting messages into the ring, in order, until it refuses one.
    void flushOverflow();
    // Frees every buffer the engine has handed back.
    void reclaimBuffers();
    // Tells the engine the cursor's track and sample and the edit and record switches.
    void postRecordTarget();
    // Sends slot 0..30's whole slice set: one header and 64 entry messages.
    void postSlices(int slot);
    // Takes over a new song (moved in), drops waiting messages and the engine's unread reports,
    // empties both histories, resets the cursor (keeping recTick and recVel) and raises the
    // revision. Posts nothing.
    void replaceSong(Song&& newSong);
    // Throws away every report waiting in the event ring: notes played and patterns started in
    // a song that has been replaced, which must not be recorded into the new one. The processor
    // calls it again once the engine has stopped playing the old song.
    void dropEngineEvents();

    // Loads song bytes of any kind the system reads (the native song image, a plain or other
    // four-channel MOD-family file, an XM, S3M or IT module through importModule) and, on
    // success, takes the new song whole through replaceSong. A song image or an exact MOD is
    // never taken for a module because its title begins like one's signature. Answers "" or
    // the error text; on failure the song and state stay as they were.
    // document/DocumentLoad.cpp.
    // `read`, when given, is what readMultiChannelModule made of these bytes (inspectModule hands
    // it over), so an XM, S3M or IT module is not read twice.
    std::string loadSongData(const uint8_t* bytes, std::size_t size, const ImportedModule* read = nullptr);

    // Reads an XM, S3M or IT module, converts it to four tracks with `picks` (four entries) and
    // takes it through replaceSong, leaving the import report in `pendingEvent`. With
    // `clampPicks`, picks beyond the module's channels leave their tracks empty; otherwise they
    // answer "bad channel pick". `conflictsOut` (optional) receives the rows lost to folds.
    // Answers "" or the error text; on failure the document is untouched.
    // document/DocumentImport.cpp. Cost: the conversion's (formats/ModuleConvert.h).
    std::string importModule(const uint8_t* bytes, std::size_t size, const ChannelPick picks[4],
                             int* conflictsOut, bool clampPicks);
    // The same for a module already read (its error, when it has one, is the answer).
    std::string importModule(const ImportedModule& module, const ChannelPick picks[4], int* conflictsOut,
                             bool clampPicks);

    // --- the panel's commands (edit/Dispatcher.cpp) -------------------------------------

    // Applies one song-edit op given as JSON text: "" on success, else the op's message
    // (nothing changes then). `delta` (optional) is emptied and receives the change delta when
    // the op produced one. Cost: one parse of the text (linear in its length) and at most one
    // commit; the largest ops record a pattern's 256 cells or a slot's sample bytes.
    std::string applySongEdit(std::string_view opText, std::string* delta = nullptr);
    // The "paste" op once its keys are read and the clipboard text fetched (edit/PatternText.cpp):
    // checks the address (pattern 0..99, row 0..63, track 0..3: else "bad cell address"), reads
    // the text (else the reader's message) and writes the block there, with `mix` only into empty
    // fields. Every paste commits its reply, so the revision rises even when nothing changed.
    std::string pastePatternText(std::string_view text, int pattern, int row, int track, bool mix,
                                 std::string* delta);

    // --- synth instruments (edit/SynthEdit.cpp, edit/SynthWave.cpp) ----------------------

    // Records `instrument` (switched on, sanitised) into slot 0..30 with its rendering as the
    // slot's sample: header named by `name` (printable ASCII, 22 characters), the rendering's
    // length and loop, finetune 0, the instrument's volume; the slot's slices return to their
    // defaults. `wave`/`waveBytes`: the source wave to render against; without one the
    // instrument's wave slot is read (never its own). A bad slot records nothing. The caller
    // commits. Cost: one render (at most four seconds of synth frames, 65,534 bytes).
    void installSynthIns(Transaction& tx, int slot, const SynthIns& instrument,
                         std::string_view name, const int8_t* wave = nullptr,
                         int32_t waveBytes = 0);
    // The "synth" op (actions "new", "set", "preset", "render"): "" after one committed undo
    // step, else the op's message with nothing recorded.
    std::string applySynthEdit(const JsonValue& op, std::string* delta);
    // LOAD WAV: cuts `count` mono frames into single cycles stored as the sample of a wave slot
    // (`waveSlot` 1..31, or 0 or less to choose one) and points synth slot `synthSlot`'s
    // instrument at them, as one undo step whose delta carries the reply. "" or the error text
    // (nothing recorded then). `rate` is not used: cycles are cut by frame count. Cost: reads
    // at most 256 windows of 2,048 frames (all frames of a file of 4,096 or fewer).
    std::string loadSynthWave(int waveSlot, int synthSlot, const float* audio, int64_t count,
                              double rate, std::string_view name, std::string* delta = nullptr);

    // --- imports (edit/ChannelPicks.cpp, edit/SynthImport.cpp) ---------------------------

    // Replaces the song by a module whose channels the user picked: `picksText` is the
    // picker's {"tracks":[{"a":..,"b":..} x 4]}. XM, S3M and IT modules go through
    // importModule (picks not clamped); MOD-family files are rebuilt as four channels and
    // loaded. "" on success (`conflicts`, when given, receives the fold conflicts), else the
    // error text with the song, revision and histories untouched.
    // `read`: as for loadSongData.
    std::string importWithPicks(const uint8_t* bytes, std::size_t size, std::string_view picksText,
                                int* conflicts, const ImportedModule* read = nullptr);
    // Installs the instruments of an AHX or HivelyTracker file as synth instruments: the first
    // into slot `slotNumber` (1..31), the others into free slots (no sample, no synth), as one
    // undo step whose delta (into `reply` when given) carries
    // {"op":"importSynth","slots":[..],"ringMod":n}. `index` 1 or more imports that instrument
    // only. A file of more than 31 instruments fills what is free and adds "leftOut". "" or
    // the error text (nothing recorded then). Cost: one render per instrument.
    std::string importSynthFile(int slotNumber, const uint8_t* bytes, std::size_t size, int index,
                                std::string* reply = nullptr);

    // The whole song as the panel's JSON object (edit/SongState.cpp): revision, name, orders,
    // every pattern up to the highest that holds anything, the 31 slots, undo and redo
    // availability, the cursor and the preset list. Read-only; the caller holds the document
    // lock. Several hundred kilobytes for a full song, built in one pass.
    std::string songStateJson() const;

    // --- the timer's service ------------------------------------------------------------

    // Reclaims buffers, flushes `overflow`, commits a pending report, and records every event
    // the engine reported (live notes, started patterns) as one undo step each. Deltas are
    // appended to `lines` when given. Handles at most one event ring's worth of events.
    void poll(std::vector<std::string>* lines);

    // --- the slicer's ops (edit/SliceEdit.cpp, edit/SliceTriggers.cpp) ------------------
    // Each answers "" or the op's message (nothing changes then) and commits one undo step
    // with its JSON reply as the delta's "info". The dispatcher has refused synth slots.

    // "slice": the slice set's actions (keys, gate, auto, equal, add, delete, move, nudge,
    // clear, snap, note, align). "auto" may refresh the onset cache (three transforms of up to
    // 262,144 points); the others cost a resolve of at most 64 markers.
    std::string applySliceEdit(const JsonValue& op, std::string* delta);
    // The "align" action on slot 0..30: silence inserted before each slice so that every slice
    // starts on a 256-byte boundary. Copies the slot's bytes a few times.
    std::string alignSlices(int slot, std::string* delta);
    // "sliceWrite": one trigger per slice into a stretch of one pattern track; slices beyond
    // the reach of 9xx go into free sample slots.
    std::string writeSliceTriggers(const JsonValue& op, std::string* delta);
    // "sliceToSamples": every slice of a slot into a free sample slot of its own.
    std::string slicesToSamples(const JsonValue& op, std::string* delta);

private:
    void recordEvent(const EngineEvent& event, std::vector<std::string>* lines);
    void fileUndoStep(Transaction&& tx);
};

} // namespace vx27
