#pragma once
// What a module file holds, for the channel picker: channel and pattern counts, per channel
// the notes, the busy rows and the rows that clash with every other channel, and the
// picker summary JSON built from it. Message thread; standard library only.

#include "formats/ModLayout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx27 {

struct ImportedModule;

// The layout fields come from the MOD scan; for XM, S3M and IT: id = the format name,
// tracker, channels and patternCount from the module, the rest at their initial values.
struct ImportSummary : ModLayout
{
    std::string name;
    int32_t songLength = 0; // MOD: the raw byte at 950; others: order entries naming a pattern
    std::vector<int32_t> notes;                   // per channel: cells holding a note
    std::vector<int32_t> busyRows;                // per channel: rows holding anything
    std::vector<std::vector<int32_t>> conflicts;  // [a][b]: rows where both hold something
};

// Summary of a MOD-family file; when the scan fails only the layout fields (with the error)
// are filled.
ImportSummary summarizeMod(const uint8_t* bytes, std::size_t size);

// Summary of a module that was read without error.
ImportSummary summarizeImportedModule(const ImportedModule& module);

// The picker summary JSON: {"ok":true,"name":..,"format":..,"tracker":..,"channels":..,
// "patterns":..,"songLength":..,"needsPicker":..,"notes":[..],"busyRows":[..],"conflicts":[[..]]}
// or {"ok":false,"error":".."}. Never throws for bad input. With `read`, an XM, S3M or IT module
// is handed over as read (its error included), so that importing it needs no second read.
std::string inspectModule(const uint8_t* bytes, std::size_t size, std::optional<ImportedModule>* read = nullptr) noexcept;

} // namespace vx27
