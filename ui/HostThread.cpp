#include "ui/HostThread.h"

#include <array>
#include <atomic>

namespace vx27 {

namespace {

std::array<std::atomic<void (*)()>, 4> hooks{};

} // namespace

bool addHostCallEndHook(void (*hook)())
{
    for (auto& slot : hooks)
    {
        void (*expected)() = nullptr;
        if (slot.load() == hook || slot.compare_exchange_strong(expected, hook))
            return true;
    }
    return false;
}

void hostCallEnding()
{
    for (auto& slot : hooks)
        if (auto* hook = slot.load())
            hook();
}

} // namespace vx27
