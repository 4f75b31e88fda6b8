#pragma once
// The flow and timing commands of a song row (speed and tempo, position jumps and pattern
// breaks, pattern delays) and how one more is placed on a row of four tracks. Shared by the
// module conversion and the MOD channel-picker rebuild, which both carry these commands over
// from source channels that no track plays.

#include "song/Song.h"

#include <cstdint>

namespace vx27 {

// The kinds a row holds at most one of.
enum class FlowKind
{
    none,  // not a flow or timing command
    speed, // F below 32
    tempo, // F of 32 and more
    flow,  // B or D
    delay, // EEx
};

FlowKind flowKind(uint8_t effect, uint8_t param) noexcept;

// True when one of the four cells holds a command of `kind` (not none).
bool rowHoldsKind(Cell* const row[4], FlowKind kind) noexcept;

enum class Placement
{
    free,      // written into a track whose effect and value were both 0
    displaced, // written over an effect that was not a flow or timing command
    none,      // every track holds a flow or timing command: not written
};

// Writes effect `e` with value `v` into the highest-numbered track whose effect and value are
// both 0; when none is free, over the effect of the highest-numbered track that holds neither a
// flow or timing command nor a pattern loop (E6x, whose count would be lost).
Placement placeFlowCommand(Cell* const row[4], uint8_t e, uint8_t v) noexcept;

} // namespace vx27
