#pragma once
// What moddump prints about an XM, S3M or IT module: counts, the decoded sample data's CRC-32
// and the readers' self-checks, as one JSON line.

#include "formats/ImportedModule.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx27tools {

// CRC-32 as zlib computes it (reflected 0xEDB88320, inverted in and out), continued from crc.
uint32_t crc32(const uint8_t* bytes, std::size_t size, uint32_t crc = 0) noexcept;

struct ModuleDump
{
    vx27::ImportedModule module;
    vx27::ImportChecks checks;
    int64_t samplesWithData = 0;
    int64_t frames = 0;    // decoded frames of all samples
    uint32_t crc = 0;      // CRC-32 of all sample data as 16-bit little-endian values, in order
    std::string failure;   // empty when read without error and every self-check held
    std::string json;      // the one line moddump prints (without the newline)
};

ModuleDump dumpModule(const uint8_t* bytes, std::size_t size);

} // namespace vx27tools
