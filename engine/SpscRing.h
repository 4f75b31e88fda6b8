#pragma once
// Single-producer single-consumer ring of fixed-size records between the message thread and
// the audio thread. One thread pushes, one thread pops; neither ever waits or allocates after
// construction. Records must be trivially copyable: a record that owns buffers (EngineMsg)
// travels by copy, and ownership moves with a successful push only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace vx27 {

inline constexpr std::size_t kCacheLineBytes = 64;

// Allocator that hands out storage aligned to `Align` bytes (the ring's slots start on a
// 32-byte boundary so that no record of 48 bytes or less straddles more lines than needed).
template <typename T, std::size_t Align>
struct AlignedAllocator
{
    using value_type = T;
    template <typename U>
    struct rebind { using other = AlignedAllocator<U, Align>; };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Align>&) noexcept {}

    T* allocate(std::size_t n)
    {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{Align}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{Align}); }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Align>&) const noexcept { return true; }
};

template <typename T>
class SpscRing
{
    static_assert(std::is_trivially_copyable_v<T>, "ring records travel by plain copy");

public:
    // Allocates the slots: `capacity` rounded up to a power of two (at least 2).
    // Any thread, before the ring is shared.
    explicit SpscRing(std::size_t capacity)
        : slots(roundUp(capacity)), mask(static_cast<uint64_t>(slots.size() - 1))
    {
    }

    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    // Producer only. Copies `record` into the next slot and publishes it; false when the ring
    // is full, in which case nothing was written and whatever `record` owns stays with the
    // caller. Never allocates, never waits.
    bool push(const T& record) noexcept
    {
        const uint64_t write = writeCount.load(std::memory_order_relaxed);
        const uint64_t read = readCount.load(std::memory_order_acquire);
        if (write - read >= slots.size())
            return false;
        slots[static_cast<std::size_t>(write & mask)] = record;
        writeCount.store(write + 1, std::memory_order_release);
        return true;
    }

    // Consumer only. Copies the oldest unread record into `out` and releases its slot; false
    // when the ring is empty (then `out` is untouched). Never allocates, never waits.
    bool pop(T& out) noexcept
    {
        const uint64_t read = readCount.load(std::memory_order_relaxed);
        const uint64_t write = writeCount.load(std::memory_order_acquire);
        if (read == write)
            return false;
        out = slots[static_cast<std::size_t>(read & mask)];
        readCount.store(read + 1, std::memory_order_release);
        return true;
    }

    // Producer only: true when a push would succeed now.
    bool hasRoom() const noexcept
    {
        return writeCount.load(std::memory_order_relaxed) - readCount.load(std::memory_order_acquire)
            < slots.size();
    }

    // Either side: records pushed and not yet popped (a snapshot; exact when the other side is
    // idle).
    std::size_t unread() const noexcept
    {
        const uint64_t read = readCount.load(std::memory_order_acquire);
        const uint64_t write = writeCount.load(std::memory_order_acquire);
        return static_cast<std::size_t>(write - read);
    }

    // Number of slots (a power of two).
    std::size_t capacity() const noexcept { return slots.size(); }

    // Only when neither thread uses the ring any more (the owner's destructor, or while the
    // producer is suspended): calls `fn(record)` for every unread record, oldest first, and
    // empties the ring. The owner frees what those records own here and nothing else: records
    // already popped belong to the consumer.
    template <typename Fn>
    void drainUnread(Fn&& fn) noexcept(noexcept(fn(std::declval<T&>())))
    {
        T record;
        while (pop(record))
            fn(record);
    }

private:
    static std::size_t roundUp(std::size_t n) noexcept
    {
        std::size_t size = 2;
        while (size < n)
            size <<= 1;
        return size;
    }

    std::vector<T, AlignedAllocator<T, 32>> slots;
    uint64_t mask;
    // Written by the producer only; on a line of its own so the threads do not contend.
    alignas(kCacheLineBytes) std::atomic<uint64_t> writeCount{0};
    // Written by the consumer only.
    alignas(kCacheLineBytes) std::atomic<uint64_t> readCount{0};
};

} // namespace vx27
