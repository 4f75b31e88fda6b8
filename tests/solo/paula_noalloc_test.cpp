// Paula and the output filters allocate nothing after construction: every audio-thread entry
// point runs under a global operator new that counts.

#include "engine/paula/AmigaFilter.h"
#include "engine/paula/Paula.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "support/CountingNew.h"

using vx27test::allocations;

TEST(PaulaNoAlloc, AudioThreadEntryPointsNeverAllocate)
{
    auto chip = std::make_unique<vx27::ChipMemory>();
    for (int i = 0; i < 4096; ++i)
        chip->high[static_cast<size_t>(i)] = static_cast<int8_t>(i * 37);
    auto paula = std::make_unique<vx27::Paula>();
    vx27::AmigaFilter filters[2];
    std::vector<float> buf(4096), left(4096), right(4096);

    const long before = allocations.load();
    ASSERT_GT(before, 0) << "the counting operator new is in use";
    paula->chip = chip.get();
    paula->fourteenBit = 1;
    for (int v = 0; v < 4; ++v)
    {
        paula->voices[v].start = static_cast<uint32_t>(v * 512);
        paula->voices[v].length = static_cast<uint16_t>(v);
        paula->voices[v].period = 113 + 100 * v;
        paula->voices[v].volume = 64;
    }
    paula->restartDma(15);
    for (int v = 0; v < 4; ++v)
        paula->renderVoice(v, buf.data(), 4096);
    paula->stepVoice(1, 0.5, true);
    paula->skipVoice(2, 100000);
    paula->settle();
    vx27::addBlepStep(paula->voices[3], 0.25, 0.3);
    (void)vx27::blepAt(0.5);
    for (auto& f : filters)
    {
        f.configure(44100, vx27::kModelA500, vx27::kVoicingMeasured);
        f.setLed(true);
        f.process(left.data(), right.data(), 4096);
        f.setLed(false);
        f.process(left.data(), right.data(), 4096);
        (void)f.processSample(1, 0.5);
    }
    EXPECT_EQ(allocations.load(), before);
}
