#pragma once
// Effects in other trackers' notations become ProTracker effects (command 0..15 and a
// parameter), or are dropped when ProTracker has no equivalent. Pure functions.

#include <cstdint>
#include <string_view>

namespace vx27 {

struct ImportedModule;

// Translates one effect. `notation` "MOD" or "XM" reads `letter` as a hexadecimal effect digit
// (D's value is a row number and becomes binary-coded decimal); anything else ("S3M", "IT")
// reads S3M/IT effect letters. Writes the ProTracker effect and parameter and whether the effect
// came through the letter notation (all three start at 0; `converted` is true for every letter,
// dropped ones too). Answers true when there is an equivalent, false when it is to be dropped.
bool translateEffect(std::string_view notation, char letter, uint8_t value, uint8_t& effect,
                     uint8_t& param, bool& converted) noexcept;

// The same for a cell of an imported module, in the module's own notation: XM hexadecimal
// effects pass unchanged (D included), XM's K (key off at a tick) and R (multi retrigger) become
// E commands; S3M's C holds its row in binary-coded decimal. Letter 0 is no effect (true, 0, 0).
// formats/ImportedEffect.cpp.
bool convertImportedEffect(const ImportedModule& module, uint8_t letter, uint8_t value, uint8_t& effect,
                           uint8_t& param, bool& converted) noexcept;

} // namespace vx27
