#pragma once
// Counts the global operator new, malloc, calloc and realloc calls made on the calling thread
// while a counter is alive, with the bytes they asked for in all and the largest single request.
// The host replaces operator new for the whole process, and the plug-in module binds to it too,
// so a block processed inside the counter's life shows what the plug-in allocated.
// Under ThreadSanitizer, whose runtime replaces malloc and operator new itself, there is no
// counter (VX27_NO_ALLOCATION_COUNTER): available() is false and the cases that need one skip.

namespace vx27host {

class AllocationCounter
{
public:
    static bool available();
    // The message of a case that skips for want of the counter.
    static constexpr const char* kUnavailable = "no allocation counter in this build (ThreadSanitizer replaces malloc and new)";

    AllocationCounter();
    ~AllocationCounter();
    long count() const;
    unsigned long long bytes() const;
    unsigned long long largest() const;
};

} // namespace vx27host
