#pragma once
// Replaces the global operator new and delete with versions that count, for tests that prove a
// code path allocates nothing. Include it from exactly one source file of a test binary (the
// replacements are ordinary definitions). Counting is on unless a test switches it off.

#include <atomic>
#include <cstdlib>
#include <new>

namespace vx27test {
inline std::atomic<bool> counting{true};
inline std::atomic<long> allocations{0};
inline std::atomic<long> frees{0};
} // namespace vx27test

// The replacements pair new with malloc and delete with free; GCC cannot see that pairing
// once it inlines them and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size)
{
    if (vx27test::counting.load(std::memory_order_relaxed))
        vx27test::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align)
{
    if (vx27test::counting.load(std::memory_order_relaxed))
        vx27test::allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept
{
    if (p != nullptr && vx27test::counting.load(std::memory_order_relaxed))
        vx27test::frees.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
