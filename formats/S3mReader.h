#pragma once
// Scream Tracker 3 modules.
// Message thread; standard library only.

#include "formats/ImportedModule.h"

#include <cstddef>
#include <cstdint>

namespace vx27 {

// Reads an S3M module; format "S3M", error empty on success or "damaged S3M header".
ImportedModule readS3m(const uint8_t* bytes, std::size_t size, ImportChecks* checks = nullptr);

} // namespace vx27
