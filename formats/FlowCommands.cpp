#include "formats/FlowCommands.h"

namespace vx27 {

namespace {

constexpr uint8_t kEffectJump = 0xB;
constexpr uint8_t kEffectBreak = 0xD;
constexpr uint8_t kEffectExtended = 0xE;
constexpr uint8_t kEffectSpeed = 0xF;

bool keeps(const Cell& cell) noexcept
{
    return flowKind(cell.effect, cell.param) != FlowKind::none
        || (cell.effect == kEffectExtended && (cell.param >> 4) == 0x6);
}

} // namespace

FlowKind flowKind(uint8_t effect, uint8_t param) noexcept
{
    switch (effect)
    {
    case kEffectSpeed: return param < 32 ? FlowKind::speed : FlowKind::tempo;
    case kEffectJump:
    case kEffectBreak: return FlowKind::flow;
    case kEffectExtended: return (param >> 4) == 0xE ? FlowKind::delay : FlowKind::none;
    default: return FlowKind::none;
    }
}

bool rowHoldsKind(Cell* const row[4], FlowKind kind) noexcept
{
    for (int t = 0; t < 4; ++t)
        if (flowKind(row[t]->effect, row[t]->param) == kind)
            return kind != FlowKind::none;
    return false;
}

Placement placeFlowCommand(Cell* const row[4], uint8_t e, uint8_t v) noexcept
{
    for (int t = 3; t >= 0; --t)
        if (row[t]->effect == 0 && row[t]->param == 0)
        {
            row[t]->effect = e;
            row[t]->param = v;
            return Placement::free;
        }
    for (int t = 3; t >= 0; --t)
        if (!keeps(*row[t]))
        {
            row[t]->effect = e;
            row[t]->param = v;
            return Placement::displaced;
        }
    return Placement::none;
}

} // namespace vx27
