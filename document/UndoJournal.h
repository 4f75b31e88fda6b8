#pragma once
// Undo records and transactions: what one gesture changed, with the old and new values, and
// the bytes of memory each step keeps alive. Large values are shared pointers to constant data,
// so moving a step between the undo and redo histories never copies sample data.

#include "song/Song.h"
#include "song/SynthIns.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx27 {

enum UndoType : int32_t
{
    kUndoCell = 0,         // index pattern, row, track, oldCell/newCell
    kUndoOrder = 1,        // index position, oldValue/newValue
    kUndoSongLength = 2,   // oldValue/newValue
    kUndoSampleHeader = 3, // index slot, oldHeader/newHeader
    kUndoSampleData = 4,   // index slot, headers and the four plane copies
    kUndoSongName = 5,     // oldName/newName
    kUndoSlices = 6,       // index slot, oldSlices/newSlices
    kUndoSliceKeys = 7,    // oldValue/newValue (slot or -1)
    kUndoSynth = 8,        // index slot, oldSynth/newSynth
};

// Bytes a step is charged for: 328 is the accounting size of one record; the slice-set and
// instrument records add the sizes of the two copies they keep.
inline constexpr uint64_t kRecordCost = 328;
inline constexpr uint64_t kSlicesRecordCost = 1384;
inline constexpr uint64_t kSynthRecordCost = 3976;
inline constexpr uint64_t kNameRecordCost = 0; // names are not counted

// Undo history limit: the oldest steps go while the history is above it (the newest stays).
inline constexpr uint64_t kUndoBudgetBytes = 0x4000000; // 64 MiB

using SharedHigh = std::shared_ptr<const std::vector<int8_t>>;
using SharedLow = std::shared_ptr<const std::vector<uint8_t>>; // empty vector: all zero

struct UndoRecord
{
    int32_t type = kUndoCell;
    int32_t index = 0;
    int32_t row = 0;
    int32_t track = 0;
    Cell oldCell, newCell;
    int32_t oldValue = 0, newValue = 0;
    SampleHeader oldHeader, newHeader;
    SharedHigh oldHigh, newHigh;
    SharedLow oldLow, newLow;
    std::string oldName, newName;
    std::shared_ptr<const SliceSet> oldSlices, newSlices;
    std::shared_ptr<const SynthIns> oldSynth, newSynth;
};

// The records of one gesture in the order they were made, and their cost in bytes.
struct Transaction
{
    std::vector<UndoRecord> records;
    uint64_t cost = 0;

    bool empty() const noexcept { return records.empty(); }
};

} // namespace vx27
