// Ring capacity and the buffer-ownership rules of the engine's message records.

#include "engine/EngineMsg.h"
#include "engine/SpscRing.h"

#include <gtest/gtest.h>

namespace {

TEST(Ring, FullWhenCountersDifferByTheSizeAndKeepsOrderAcrossWrap)
{
    vx27::SpscRing<int> ring(5); // rounded up to 8
    EXPECT_EQ(ring.capacity(), 8u);
    int next = 0;
    int expected = 0;
    int out = -1;
    for (int round = 0; round < 5; ++round)
    {
        while (ring.push(next))
            ++next;
        EXPECT_EQ(ring.unread(), 8u);
        EXPECT_FALSE(ring.hasRoom());
        for (int k = 0; k < 5; ++k)
        {
            ASSERT_TRUE(ring.pop(out));
            EXPECT_EQ(out, expected++);
        }
    }
    while (ring.pop(out))
        EXPECT_EQ(out, expected++);
    EXPECT_EQ(expected, next);
    out = 1234;
    EXPECT_FALSE(ring.pop(out));
    EXPECT_EQ(out, 1234); // an empty ring leaves the target alone
}

TEST(Ring, InitialRecordsMatchTheirDocumentedFreshState)
{
    const vx27::EngineMsg m;
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.g, 2);
    EXPECT_EQ(m.high, nullptr);
    EXPECT_EQ(m.low, nullptr);
    const vx27::EngineEvent e;
    EXPECT_EQ(e.track, 0);
    EXPECT_EQ(e.sliceOffset, -1);
    EXPECT_EQ(e.slot, 255);
    EXPECT_EQ(e.quantDelay, 255);
}

TEST(Ring, OwnerFreesOnlyTheUnreadRangeAtDestruction)
{
    // Under the sanitizer build a leak or double free fails this test: the popped message's
    // buffers belong to the consumer (freed here by hand), the unread ones to the rings.
    auto* rings = new vx27::EngineRings(4, 4, 4);
    for (int n = 0; n < 4; ++n)
    {
        vx27::EngineMsg m;
        m.type = vx27::kMsgSampleData;
        m.high = new vx27::HighBytes(100, 1);
        m.low = new vx27::LowBytes(100, 2);
        ASSERT_TRUE(rings->messages.push(m));
    }
    vx27::EngineMsg refused;
    refused.high = new vx27::HighBytes(10);
    EXPECT_FALSE(rings->messages.push(refused));
    vx27::freeMessageBuffers(refused); // still ours after a failed push
    EXPECT_EQ(refused.high, nullptr);

    vx27::EngineMsg popped;
    ASSERT_TRUE(rings->messages.pop(popped));
    ASSERT_TRUE(rings->returns.push({popped.high, popped.low}));
    vx27::ReturnedBuffers back;
    ASSERT_TRUE(rings->returns.pop(back));
    vx27::freeReturnedBuffers(back);
    ASSERT_TRUE(rings->returns.push({new vx27::HighBytes(5), nullptr})); // left unread
    delete rings;
}

} // namespace
