#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

// AddressSanitizer's runtime replaces operator new itself (as ThreadSanitizer's does, for which
// the build defines this): there the counter is built out and its cases skip.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VX27_NO_ALLOCATION_COUNTER)
#define VX27_NO_ALLOCATION_COUNTER 1
#endif
#elif defined(__SANITIZE_ADDRESS__) && !defined(VX27_NO_ALLOCATION_COUNTER)
#define VX27_NO_ALLOCATION_COUNTER 1
#endif

#ifndef VX27_NO_ALLOCATION_COUNTER
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
thread_local unsigned long long requestedBytes = 0;
thread_local unsigned long long largestRequest = 0;

void note(unsigned long long n)
{
    ++allocations;
    requestedBytes += n;
    largestRequest = n > largestRequest ? n : largestRequest;
}

void* allocate(std::size_t n)
{
    // Counted once: the malloc below does not count while this runs.
    const bool was = counting;
    counting = false;
    void* p = std::malloc(n != 0 ? n : 1);
    counting = was;
    if (counting)
        note(n);
    if (p != nullptr)
        return p;
    throw std::bad_alloc();
}
} // namespace

// The C allocator as well: the framework's buffers (a MIDI buffer growing, a heap block) take
// their memory from malloc and realloc, not from operator new.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t n)
{
    if (counting)
        note(n);
    return __libc_malloc(n);
}

void* calloc(std::size_t count, std::size_t n)
{
    if (counting)
        note(n != 0 && count > ~0ull / n ? ~0ull : static_cast<unsigned long long>(count) * n);
    return __libc_calloc(count, n);
}

void* realloc(void* p, std::size_t n)
{
    if (counting)
        note(n);
    return __libc_realloc(p, n);
}
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#else
namespace {
// Nothing is counted: the sanitizer's runtime keeps malloc and operator new.
constexpr long allocations = 0;
constexpr unsigned long long requestedBytes = 0;
constexpr unsigned long long largestRequest = 0;
} // namespace
#endif

namespace vx27host {

bool AllocationCounter::available()
{
#ifdef VX27_NO_ALLOCATION_COUNTER
    return false;
#else
    return true;
#endif
}

AllocationCounter::AllocationCounter()
{
#ifndef VX27_NO_ALLOCATION_COUNTER
    allocations = 0;
    requestedBytes = 0;
    largestRequest = 0;
    counting = true;
#endif
}

AllocationCounter::~AllocationCounter()
{
#ifndef VX27_NO_ALLOCATION_COUNTER
    counting = false;
#endif
}

long AllocationCounter::count() const
{
    return allocations;
}

} // namespace vx27host

namespace vx27host {

unsigned long long AllocationCounter::bytes() const
{
    return requestedBytes;
}

unsigned long long AllocationCounter::largest() const
{
    return largestRequest;
}

} // namespace vx27host
