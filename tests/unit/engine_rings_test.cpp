// The engine's side of the rings: buffers handed back through the return ring and its spill
// list, batches applied at their commit, and what destruction frees. Run under ASan, the leak
// checker proves every buffer is freed exactly once.

#include "engine_harness.h"

#include <cstdint>

using namespace enginetest;

namespace {

vx27::EngineMsg sampleData(int slot, std::size_t highBytes, std::size_t lowBytes)
{
    vx27::EngineMsg m;
    m.type = vx27::kMsgSampleData;
    m.a = static_cast<int16_t>(slot);
    m.e = static_cast<int32_t>(std::min<std::size_t>(highBytes, 131070));
    m.i = 64;
    m.high = new vx27::HighBytes(highBytes, 7);
    if (lowBytes > 0)
        m.low = new vx27::LowBytes(lowBytes, 5);
    return m;
}

vx27::EngineMsg commit()
{
    vx27::EngineMsg m;
    m.type = vx27::kMsgCommit;
    return m;
}

void processOnce(vx27::Engine& engine)
{
    std::vector<float> l(64), r(64);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    engine.process({1, 0, 120.0, 0.0}, 64, buses, nullptr, 0);
}

} // namespace

TEST(EngineRings, ConstructionDefaultsAndAlignment)
{
    vx27::EnginePtr engine = vx27::createEngine();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(engine.get()) % 64, 0u);
    const vx27::EngineSettings& s = engine->settings;
    EXPECT_EQ(s.syncMode, vx27::kSyncSong);
    EXPECT_EQ(s.model, 0);
    EXPECT_EQ(s.ledMode, 0);
    EXPECT_EQ(s.voicing, 1);
    EXPECT_EQ(s.separation, 1.0);
    EXPECT_EQ(s.linesPerBeat, 4);
    EXPECT_EQ(s.panMode, (std::array<int32_t, 4>{0, 1, 1, 1}));
    EXPECT_EQ(s.midiChannel, (std::array<uint8_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(s.c2Note, 60);
    EXPECT_EQ(s.volumeCc, 7);
    EXPECT_EQ(s.patternChannel, 15);
    EXPECT_EQ(engine->rate, 48000);
    EXPECT_EQ(engine->maxBlock, 4096);
    EXPECT_EQ(engine->clock, 3546895);
    EXPECT_EQ(engine->chipDirty, 1);
    EXPECT_EQ(engine->rings.messages.capacity(), 8192u);
    EXPECT_EQ(engine->rings.returns.capacity(), 16384u);
    EXPECT_EQ(engine->rings.events.capacity(), 4096u);
    EXPECT_EQ(engine->replayer.song, &engine->song);
    EXPECT_EQ(engine->replayer.paula, &engine->paula);
    EXPECT_EQ(engine->paula.chip, &engine->chip);
    EXPECT_EQ(engine->queuedPattern, -1);
    EXPECT_EQ(engine->nextJamTick, -1);

    engine->settings.ntsc = 1;
    engine->prepare(0, 1);
    EXPECT_EQ(engine->rate, 48000);
    EXPECT_EQ(engine->maxBlock, 1);
    EXPECT_EQ(engine->clock, 3579545);
    EXPECT_EQ(engine->paula.clock, 3579545);
}

TEST(EngineRings, ReturnRingThenSpillListThenFreedHere)
{
    vx27::EnginePtr engine = vx27::createEngine();
    auto& returns = engine->rings.returns;
    // Fill the return ring as if the message thread had stopped collecting.
    while (returns.hasRoom())
        ASSERT_TRUE(returns.push({}));
    for (int i = 0; i < 64; ++i)
        engine->returnBuffer(new vx27::HighBytes(10), nullptr);
    EXPECT_EQ(engine->spillCount, 64);
    // Both full: freed on the audio thread (ASan sees no leak).
    engine->returnBuffer(new vx27::HighBytes(10), new vx27::LowBytes(3));
    EXPECT_EQ(engine->spillCount, 64);
    engine->returnBuffer(nullptr, nullptr);

    // The message thread makes room for 10; the next segment moves 10 spilled buffers over.
    vx27::ReturnedBuffers b;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(returns.pop(b));
    processOnce(*engine);
    EXPECT_EQ(engine->spillCount, 54);
    EXPECT_EQ(returns.unread(), returns.capacity());
    // Whatever stays in the spill list and the ring is freed with the engine.
}

TEST(EngineRings, BatchesApplyAtTheirCommit)
{
    vx27::EnginePtr engine = vx27::createEngine();
    engine->prepare(48000, 512);
    vx27::EngineMsg cell;
    cell.type = vx27::kMsgCell;
    cell.a = 3;
    cell.b = 10;
    cell.c = 2;
    cell.cell.period = 428;
    cell.cell.sample = 4;
    ASSERT_TRUE(engine->rings.messages.push(cell));
    processOnce(*engine);
    EXPECT_EQ(engine->song.cellAt(3, 10, 2)->period, 0); // waits for its commit
    ASSERT_TRUE(engine->rings.messages.push(commit()));
    processOnce(*engine);
    EXPECT_EQ(engine->song.cellAt(3, 10, 2)->period, 428);

    // 8,192 uncommitted messages are applied when the next one arrives.
    vx27::EngineMsg order;
    order.type = vx27::kMsgOrder;
    order.a = 5;
    order.b = 150; // stored as 99
    ASSERT_TRUE(engine->rings.messages.push(order));
    vx27::EngineMsg length;
    length.type = vx27::kMsgSongLength;
    length.a = 0;
    for (int i = 1; i < 8192; ++i)
        ASSERT_TRUE(engine->rings.messages.push(length));
    processOnce(*engine);
    EXPECT_EQ(engine->song.orders[5], 0);
    EXPECT_EQ(engine->batch.size(), 8192u);
    length.a = 200;
    ASSERT_TRUE(engine->rings.messages.push(length));
    processOnce(*engine);
    EXPECT_EQ(engine->song.orders[5], 99);
    EXPECT_EQ(engine->song.songLength, 1);
    EXPECT_EQ(engine->batch.size(), 1u);
    ASSERT_TRUE(engine->rings.messages.push(commit()));
    processOnce(*engine);
    EXPECT_EQ(engine->song.songLength, 128);
}

TEST(EngineRings, SampleDataIsClippedToTheSlotAndReturned)
{
    vx27::EnginePtr engine = vx27::createEngine();
    engine->prepare(48000, 512);
    ASSERT_TRUE(engine->rings.messages.push(sampleData(2, 140000, 100)));
    auto bad = sampleData(31, 10, 10); // no such slot: buffers still come back
    ASSERT_TRUE(engine->rings.messages.push(bad));
    ASSERT_TRUE(engine->rings.messages.push(commit()));
    processOnce(*engine);
    const std::size_t base = 2 * vx27::kSlotBytes;
    EXPECT_EQ(engine->song.highPlane[base + 131071], 7);
    EXPECT_EQ(engine->chip.high[base + 131071], 7);
    EXPECT_EQ(engine->song.lowPlane[base + 99], 5);
    EXPECT_EQ(engine->song.lowPlane[base + 100], 0);
    EXPECT_EQ(engine->chip.low[base + 99], 5);
    EXPECT_EQ(engine->song.headers[2].length, 131070);
    vx27::ReturnedBuffers b;
    int returned = 0;
    while (engine->rings.returns.pop(b))
    {
        returned += (b.high != nullptr) + (b.low != nullptr);
        vx27::freeReturnedBuffers(b);
    }
    EXPECT_EQ(returned, 4);
}

TEST(EngineRings, DestructionFreesQueuedAndPendingBuffers)
{
    vx27::EnginePtr engine = vx27::createEngine();
    engine->prepare(48000, 512);
    // Popped into the pending batch (no commit yet) ...
    ASSERT_TRUE(engine->rings.messages.push(sampleData(1, 1000, 1000)));
    processOnce(*engine);
    EXPECT_EQ(engine->batch.size(), 1u);
    // ... and still unread in the ring.
    ASSERT_TRUE(engine->rings.messages.push(sampleData(3, 2000, 0)));
    ASSERT_TRUE(engine->rings.messages.push(sampleData(4, 10, 10)));
    engine.reset(); // ASan's leak check proves all five buffers are freed once
}

TEST(EngineRings, PatternStartsAreReportedWhileRecordingInPatternSync)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(10));
    mod.orders({0, 1, 2});
    auto engine = makeEngine(mod.build(), rawSettings(vx27::kSyncPattern));
    vx27::EngineMsg target;
    target.type = vx27::kMsgRecordTarget;
    target.b = 1;
    target.c = 2; // record
    vx27::EngineMsg launch;
    launch.type = vx27::kMsgLaunch;
    launch.a = 2;
    ASSERT_TRUE(engine->rings.messages.push(target));
    ASSERT_TRUE(engine->rings.messages.push(commit()));
    Host host;
    host.transport = {1, 1, 120.0, 0.0};
    host.hook = [&](int64_t done, vx27::HostTransport&) -> int64_t {
        if (done == 1000)
        {
            EXPECT_EQ(engine->playState, vx27::kPlayHost);
            EXPECT_TRUE(engine->rings.messages.push(launch));
            EXPECT_TRUE(engine->rings.messages.push(commit()));
        }
        return done < 1000 ? 1000 - done : 1 << 30;
    };
    // 64 rows of 6,000 samples at 120 bpm and 4 lines per beat: the cue is taken at the next
    // pattern start.
    render(*engine, 64 * 6000 + 2000, fixedBlocks(500), host);
    EXPECT_EQ(engine->selectedPattern, 2);
    EXPECT_EQ(engine->queuedPattern, -1);
    EXPECT_EQ(engine->replayer.playedPattern, 2);
    std::vector<int> started;
    vx27::EngineEvent e;
    while (engine->rings.events.pop(e))
        if (e.track == vx27::kEventPatternStart)
            started.push_back(e.pattern);
    EXPECT_EQ(started, (std::vector<int>{0, 2}));
}
