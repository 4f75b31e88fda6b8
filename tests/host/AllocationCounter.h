#pragma once
// Counts the global operator new, malloc, calloc and realloc calls made on the calling thread
// while a counter is alive, with the bytes they asked for in all and the largest single request.
// The host replaces operator new for the whole process, and the plug-in module binds to it too,
// so a block processed inside the counter's life shows what the plug-in allocated.

namespace vx27host {

class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();
    long count() const;
    unsigned long long bytes() const;
    unsigned long long largest() const;
};

} // namespace vx27host
