#pragma once
// FastTracker 2 Extended Modules, versions 1.02 to 1.04.
// Message thread; standard library only.

#include "formats/ImportedModule.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vx27 {

// Reads an XM module; format "XM", error empty on success.
ImportedModule readXm(const uint8_t* bytes, std::size_t size, ImportChecks* checks = nullptr);

// What the reading steps share.
struct XmReadState
{
    ByteView in;
    uint64_t pos = 0;     // the shared read position
    uint32_t version = 0; // 0x0102..0x0104
    FrameBudget budget{0};
    // Versions before 1.04 store all sample data after the patterns: (sample index, header
    // offset) in header order.
    std::vector<std::pair<std::size_t, uint64_t>> pendingData;
};

// Reads count patterns at the position; missing ones become 64 empty rows.
void readXmPatterns(XmReadState& st, ImportedModule& m, uint32_t count);
// Reads count instruments with their sample headers (and, in 1.04, their sample data).
void readXmInstruments(XmReadState& st, ImportedModule& m, uint32_t count);
// Reads one sample's data at the position for the header at headerOffset.
void readXmSampleData(XmReadState& st, ImportedSample& sample, uint64_t headerOffset);

} // namespace vx27
