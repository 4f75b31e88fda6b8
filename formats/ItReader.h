#pragma once
// Impulse Tracker modules, and the two sample decoders the XM and S3M readers share:
// IT-compressed blocks and 4-bit ADPCM with a delta table.
// Message thread; standard library only.

#include "formats/ImportedModule.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx27 {

// Reads an IT module; format "IT", error empty on success or "damaged IT header". Patterns
// sharing a file offset, and missing ones, are held once (ImportedModule::heldPattern); the
// patterns held take at most 64 cells a byte of the file, beyond which a pattern reads as missing.
// Peak memory: about 448 bytes a byte of the file (cells, and samples at 16 frames a byte with a
// stereo channel's second buffer) plus some 3 MB of headers and tables.
ImportedModule readIt(const uint8_t* bytes, std::size_t size, ImportChecks* checks = nullptr);

// Decodes count values of IT-compressed data (IT 2.15 when delta) from pos into out, which
// the caller has sized and zeroed; pos moves past the blocks consumed. Answers false when a
// block is missing or undecodable (the values not produced stay 0).
bool decompressItSample(const ByteView& in, uint64_t& pos, uint64_t count, bool is16, bool delta,
                        std::span<int16_t> out, ImportChecks* checks = nullptr);

// Values decodeAdpcm4 produces for these arguments.
uint64_t adpcm4Values(const ByteView& in, uint64_t pos, uint64_t count) noexcept;

// Decodes count values of 4-bit ADPCM (a 16-byte step table, then two values a byte) into
// out; cut short where the data ends.
void decodeAdpcm4(const ByteView& in, uint64_t pos, uint64_t count, std::vector<int16_t>& out);

} // namespace vx27
