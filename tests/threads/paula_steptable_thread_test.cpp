// The step table is shared, read-only data: Paulas built and rendered on several threads at
// once all read the same finished table.

#include "engine/paula/Paula.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

TEST(PaulaThreads, StepTableIsSharedSafelyBetweenThreads)
{
    constexpr int kThreads = 6;
    std::vector<double> results(kThreads, 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &results] {
            auto paula = std::make_unique<vx27::Paula>();
            double sum = 0.0;
            for (int i = 0; i < 2000; ++i)
            {
                vx27::addBlepStep(paula->voices[i & 3], 0.001, (i % 97) / 97.0);
                sum += vx27::blepAt(i / 100.0 - 10.0);
            }
            std::vector<float> out(256);
            for (int v = 0; v < 4; ++v)
                paula->renderVoice(v, out.data(), 256);
            results[static_cast<size_t>(t)] = sum + out[255];
        });
    for (auto& th : threads)
        th.join();
    for (double r : results)
        EXPECT_EQ(r, results[0]);
    EXPECT_EQ(&vx27::stepTable(), &vx27::stepTable());
}
