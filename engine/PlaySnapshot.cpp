#include "engine/PlaySnapshot.h"

#include <algorithm>

namespace vx27 {

int8_t scopePoint(float sample) noexcept
{
    // NaN compares false everywhere and lands on 0.
    const float scaled = sample * 127.0f;
    if (!(scaled > -127.0f))
        return scaled <= -127.0f ? int8_t{-127} : int8_t{0};
    if (!(scaled < 127.0f))
        return 127;
    return static_cast<int8_t>(scaled); // truncation toward zero
}

void SnapshotExchange::publish() noexcept
{
    // Sequentially consistent: the slot's contents are visible to the reader's exchange.
    writer_ = word_.exchange(writer_ | kFresh) & kSlotMask;
}

bool SnapshotExchange::take() noexcept
{
    if ((word_.load() & kFresh) == 0)
        return false;
    reader_ = word_.exchange(reader_) & kSlotMask;
    return true;
}

void SnapshotExchange::reset() noexcept
{
    slots_ = {};
    word_.store(1);
    writer_ = 0;
    reader_ = 2;
}

} // namespace vx27
