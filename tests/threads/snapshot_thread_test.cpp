// The snapshot exchange between one writer and one reader thread: every snapshot the reader
// takes is whole (no field from another publish) and newer than the one before.

#include "engine/Engine.h"
#include "engine/PlaySnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Every field of the slot carries the stamp, so a slot written while read shows up.
void stampSlot(vx27::PlaySnapshot& s, int64_t stamp)
{
    // The stamp is cut down to fit each field's type, so whole() can rebuild every expected value
    // from sampleClock, the one field that keeps the full stamp. For example, stamp 300 gives
    // playing 44 (300 & 0xFF), small 300, peaks 300.0 and scope points 44 (300 & 0x7F).
    const auto small = static_cast<int32_t>(stamp & 0x7FFFFFFF);
    s.playing = static_cast<uint8_t>(stamp & 0xFF);
    s.position = s.pattern = s.row = s.tick = s.speed = small;
    for (auto& p : s.peak)
        p = static_cast<float>(stamp & 0xFFFFFF);
    for (auto& track : s.scope)
        for (auto& point : track)
            point = static_cast<int8_t>(stamp & 0x7F);
    s.sampleClock = stamp;
    s.patternSync = static_cast<uint8_t>(stamp & 0xFF);
    s.selected = s.queued = s.slice = s.sliceHits = s.lpb = small;
    s.bpm = static_cast<double>(stamp);
}

// A slot mixing two publishes fails here because bpm holds the exact stamp as a double, and
// distinct stamps up to 300000 give distinct doubles, so bpm alone disagrees with any other
// sampleClock.
bool whole(const vx27::PlaySnapshot& s)
{
    const int64_t stamp = s.sampleClock;
    const auto small = static_cast<int32_t>(stamp & 0x7FFFFFFF);
    bool ok = s.playing == static_cast<uint8_t>(stamp & 0xFF) && s.position == small && s.pattern == small
        && s.row == small && s.tick == small && s.speed == small && s.patternSync == static_cast<uint8_t>(stamp & 0xFF)
        && s.selected == small && s.queued == small && s.slice == small && s.sliceHits == small && s.lpb == small
        && s.bpm == static_cast<double>(stamp);
    for (float p : s.peak)
        ok = ok && p == static_cast<float>(stamp & 0xFFFFFF);
    for (const auto& track : s.scope)
        for (int8_t point : track)
            ok = ok && point == static_cast<int8_t>(stamp & 0x7F);
    return ok;
}

} // namespace

TEST(SnapshotThreads, StampsOnlyIncreaseAndNoSlotIsTorn)
{
    auto x = std::make_unique<vx27::SnapshotExchange>();
    constexpr int64_t kPublishes = 300000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Stamps start at 1, so the reader's starting value of 0 counts the first snapshot it
        // takes as newer.
        for (int64_t stamp = 1; stamp <= kPublishes; ++stamp)
        {
            stampSlot(x->writeSlot(), stamp);
            x->publish();
        }
        done.store(true);
    });
    int64_t last = 0;
    int64_t taken = 0;
    int64_t torn = 0;
    int64_t backwards = 0;
    while (true)
    {
        // done is read before take(), so when finished is true every publish already happened
        // before that take; an empty take afterwards then means nothing newer is left.
        const bool finished = done.load();
        if (x->take())
        {
            const vx27::PlaySnapshot& s = x->readSlot();
            torn += whole(s) ? 0 : 1;
            backwards += s.sampleClock > last ? 0 : 1;
            last = s.sampleClock;
            ++taken;
        }
        // take() runs here for its effect. If it finds nothing, the loop ends on the last publish.
        // If it finds a slot that arrived between the two takes, the block below checks that slot
        // like the one above.
        if (finished && !x->take())
            break;
        if (finished)
        {
            // One more fresh slot was there: it must be the last publish.
            torn += whole(x->readSlot()) ? 0 : 1;
            backwards += x->readSlot().sampleClock > last ? 0 : 1;
            last = x->readSlot().sampleClock;
            ++taken;
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    // After done, the reader keeps taking until take() reports nothing new, so the last stamp seen
    // must be kPublishes.
    EXPECT_EQ(last, kPublishes); // the reader always ends on the latest
    EXPECT_GT(taken, 0);
}

TEST(SnapshotThreads, EngineSnapshotsReadWhileProcessing)
{
    auto engine = vx27::createEngine();
    engine->settings.syncMode = vx27::kSyncFree;
    engine->prepare(48000, 256);
    constexpr int kBlocks = 4000;
    constexpr int kBlock = 64;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        vx27::EngineBuses buses;
        buses.left[0] = l.data();
        buses.right[0] = r.data();
        for (int b = 0; b < kBlocks; ++b)
            engine->process({1, 1, 125.0, 0.0}, kBlock, buses, nullptr, 0);
        done.store(true);
    });
    int64_t last = 0;
    int64_t bad = 0;
    while (!done.load())
    {
        if (!engine->snapshots.take())
            continue;
        const vx27::PlaySnapshot& s = engine->snapshots.readSlot();
        // A snapshot counts as bad unless it is newer than the previous one, lies on a block
        // boundary (a multiple of 64 frames), shows playing 1 and has lpb 4.
        bad += (s.sampleClock > last && s.sampleClock % kBlock == 0 && s.playing == 1 && s.lpb == 4) ? 0 : 1;
        last = s.sampleClock;
    }
    audio.join();
    // The audio thread may publish after the reader's last take. Taking once more after join gives
    // the final clock, 4000 × 64 = 256000 frames; if nothing is fresh, last already holds it from
    // the loop.
    if (engine->snapshots.take())
        last = engine->snapshots.readSlot().sampleClock;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(last, int64_t{kBlocks} * kBlock);
}
