#include "engine/EngineMsg.h"

namespace vx27 {

void freeMessageBuffers(EngineMsg& message) noexcept
{
    delete message.high;
    delete message.low;
    message.high = nullptr;
    message.low = nullptr;
}

void freeReturnedBuffers(ReturnedBuffers& buffers) noexcept
{
    delete buffers.high;
    delete buffers.low;
    buffers.high = nullptr;
    buffers.low = nullptr;
}

EngineRings::~EngineRings()
{
    messages.drainUnread([](EngineMsg& m) noexcept { freeMessageBuffers(m); });
    returns.drainUnread([](ReturnedBuffers& b) noexcept { freeReturnedBuffers(b); });
}

} // namespace vx27
