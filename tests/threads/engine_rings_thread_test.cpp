// The engine on an audio thread and a message thread feeding it: every committed cell arrives
// exactly once and in order, and every buffer that travels with a message comes back through
// the return ring exactly once (none freed twice, none lost), with both rings far smaller than
// the traffic.

#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(EngineThreads, MessagesArriveOnceInOrderAndBuffersComeBack)
{
    vx27::EnginePtr engine = vx27::createEngine();
    engine->settings.syncMode = vx27::kSyncFree;
    engine->prepare(48000, 256);

    constexpr int kBatches = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> latest{0};
    std::vector<int> order;
    order.reserve(kBatches);

    std::thread audio([&] {
        std::vector<float> l(256), r(256);
        vx27::EngineBuses buses;
        buses.left[0] = l.data();
        buses.right[0] = r.data();
        int last = 0;
        while (!done.load(std::memory_order_acquire) || latest.load(std::memory_order_relaxed) < kBatches)
        {
            engine->process({1, 1, 125.0, 0.0}, 64, buses, nullptr, 0);
            // Pattern 7, row 0, track 0 carries the batch number in its period.
            const int value = engine->song.cellAt(7, 0, 0)->period;
            if (value != last)
            {
                order.push_back(value);
                last = value;
                latest.store(value, std::memory_order_relaxed);
            }
        }
    });

    long sent = 0;
    long returned = 0;
    const auto collect = [&] {
        vx27::ReturnedBuffers b;
        while (engine->rings.returns.pop(b))
        {
            returned += (b.high != nullptr) + (b.low != nullptr);
            vx27::freeReturnedBuffers(b);
        }
    };
    for (int batch = 1; batch <= kBatches; ++batch)
    {
        vx27::EngineMsg data;
        data.type = vx27::kMsgSampleData;
        data.a = static_cast<int16_t>(batch % 31);
        data.e = 64;
        data.high = new vx27::HighBytes(64, static_cast<int8_t>(batch));
        data.low = new vx27::LowBytes(16, 1);
        vx27::EngineMsg cell;
        cell.a = 7;
        cell.cell.period = static_cast<uint16_t>(batch);
        vx27::EngineMsg commit;
        commit.type = vx27::kMsgCommit;
        for (const vx27::EngineMsg* m : {&data, &cell, &commit})
        {
            while (!engine->rings.messages.push(*m))
            {
                collect();
                std::this_thread::yield();
            }
        }
        sent += 2;
        collect();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    collect();
    long spilled = 0;
    for (int i = 0; i < engine->spillCount; ++i)
        spilled += (engine->spill[static_cast<std::size_t>(i)].high != nullptr) + (engine->spill[static_cast<std::size_t>(i)].low != nullptr);
    EXPECT_EQ(returned + spilled, sent);
    for (std::size_t i = 1; i < order.size(); ++i)
        ASSERT_GT(order[i], order[i - 1]);
    EXPECT_EQ(order.back(), kBatches);
}
