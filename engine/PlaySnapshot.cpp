#include "engine/PlaySnapshot.h"

#include <algorithm>

namespace vx27 {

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
