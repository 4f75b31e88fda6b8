// Rings under two real threads: every record arrives exactly once and in order, and buffers
// owned by messages travel to the consumer and back without loss or double free.

#include "engine/EngineMsg.h"
#include "engine/SpscRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Waits for the other side of a ring after a refused push or an empty pop. The other side is
// usually running on another core and answers within microseconds, so this spins a little; if it
// has not answered by then it is not running, and a short sleep gives it this core. (A bare yield
// hands the core to any other busy process for a whole time slice, so on a loaded machine each
// refusal cost milliseconds and a run took many minutes.)
class OtherSide
{
public:
    void progressed() { waiting = false; }

    void await()
    {
        const auto now = std::chrono::steady_clock::now();
        if (!waiting)
        {
            waiting = true;
            waitingSince = now;
        }
        else if (now - waitingSince > std::chrono::microseconds(50))
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }

private:
    bool waiting = false;
    std::chrono::steady_clock::time_point waitingSince{};
};

struct Numbered
{
    uint64_t sequence = 0;
    uint64_t check = 0;
};

TEST(RingStress, EveryValueArrivesOnceInOrderAcrossThreads)
{
    // Small rings force the full and empty paths constantly.
    for (const std::size_t slots : {2u, 16u, 1024u})
    {
        vx27::SpscRing<Numbered> ring(slots);
        constexpr uint64_t kCount = 200000;
        std::atomic<uint64_t> refused{0};
        std::thread producer([&] {
            OtherSide consumerSide;
            for (uint64_t n = 0; n < kCount;)
            {
                if (ring.push({n, n * 2654435761u}))
                {
                    ++n;
                    consumerSide.progressed();
                }
                else
                {
                    refused.fetch_add(1, std::memory_order_relaxed);
                    consumerSide.await();
                }
            }
        });
        OtherSide producerSide;
        uint64_t expected = 0;
        uint64_t wrong = 0;
        Numbered record;
        while (expected < kCount)
        {
            if (!ring.pop(record))
            {
                producerSide.await();
                continue;
            }
            producerSide.progressed();
            if (record.sequence != expected || record.check != expected * 2654435761u)
                ++wrong;
            ++expected;
        }
        producer.join();
        EXPECT_EQ(wrong, 0u) << "slots " << slots;
        EXPECT_FALSE(ring.pop(record));
        EXPECT_EQ(ring.unread(), 0u);
    }
}

TEST(RingStress, MessageBuffersGoToTheEngineAndComeBack)
{
    // The document's side pushes sample-data messages with owned buffers; the engine's side
    // checks them and hands them back through the return ring; the document frees them.
    vx27::EngineRings rings(64, 64, 64);
    constexpr int kCount = 50000;
    std::atomic<bool> done{false};
    std::atomic<int> badPayload{0};

    std::thread engine([&] {
        OtherSide documentSide;
        int expected = 0;
        vx27::EngineMsg m;
        std::vector<vx27::ReturnedBuffers> spill; // reserved up front; the engine never grows it
        spill.reserve(kCount);
        while (expected < kCount)
        {
            if (!rings.messages.pop(m))
            {
                documentSide.await();
                continue;
            }
            documentSide.progressed();
            if (m.e != expected || m.high == nullptr || m.high->size() != 3
                || (*m.high)[0] != static_cast<int8_t>(expected & 0x7F)
                || (m.low != nullptr) != (expected % 3 == 0))
                badPayload.fetch_add(1);
            ++expected;
            spill.push_back({m.high, m.low});
            while (!spill.empty() && rings.returns.push(spill.front()))
                spill.erase(spill.begin());
        }
        while (!spill.empty())
        {
            if (rings.returns.push(spill.front()))
            {
                spill.erase(spill.begin());
                documentSide.progressed();
            }
            else
                documentSide.await();
        }
        done.store(true);
    });

    OtherSide engineSide;
    int freed = 0;
    const auto reclaim = [&] {
        vx27::ReturnedBuffers b;
        while (rings.returns.pop(b))
        {
            vx27::freeReturnedBuffers(b);
            ++freed;
        }
    };
    for (int n = 0; n < kCount;)
    {
        vx27::EngineMsg m;
        m.type = vx27::kMsgSampleData;
        m.e = n;
        m.high = new vx27::HighBytes(3, static_cast<int8_t>(n & 0x7F));
        if (n % 3 == 0)
            m.low = new vx27::LowBytes(3, 1);
        if (rings.messages.push(m))
        {
            ++n;
            engineSide.progressed();
        }
        else
        {
            vx27::freeMessageBuffers(m); // a refused message's buffers stayed with us
            reclaim();
            engineSide.await();
        }
    }
    while (!done.load() || rings.returns.unread() != 0)
    {
        reclaim();
        engineSide.await();
    }
    engine.join();
    reclaim();
    EXPECT_EQ(badPayload.load(), 0);
    EXPECT_EQ(freed, kCount);
}

} // namespace
