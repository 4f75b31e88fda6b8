#include "ui/HostThread.h"

#include <utility>
#include <vector>

namespace vx27 {

namespace {

// Trivially destructible, so that nothing of this module is left to run when a thread ends after
// the host has unloaded it: the list lives only from a task's queueing to its call's end.
thread_local bool insideHostCall = false;
thread_local std::vector<std::function<void()>>* hostCallTasks = nullptr;

} // namespace

bool runAtEndOfHostCall(std::function<void()> task)
{
    if (!insideHostCall)
        return false;
    if (hostCallTasks == nullptr)
        hostCallTasks = new std::vector<std::function<void()>>();
    hostCallTasks->push_back(std::move(task));
    return true;
}

void hostCallBegan()
{
    insideHostCall = true;
}

void hostCallEnding()
{
    // A task may leave another one for this call's end.
    for (std::size_t i = 0; hostCallTasks != nullptr && i < hostCallTasks->size(); ++i)
    {
        auto task = std::move((*hostCallTasks)[i]);
        task();
    }
    delete hostCallTasks;
    hostCallTasks = nullptr;
    insideHostCall = false;
}

} // namespace vx27
