// Message application: cells reach the audio only at their batch's commit and from the next
// segment on; every message type's ranges and clamps; sample data, synths and jams.

#include "engine_harness.h"

#include "song/SynthIns.h"

#include <cstring>

using namespace enginetest;

namespace {

// Builds a message of the given type with a to d filled; the int arguments are narrowed to
// int16_t, so callers keep them within that range.
vx27::EngineMsg msg(uint16_t type, int a = 0, int b = 0, int c = 0, int d = 0)
{
    vx27::EngineMsg m;
    m.type = type;
    m.a = static_cast<int16_t>(a);
    m.b = static_cast<int16_t>(b);
    m.c = static_cast<int16_t>(c);
    m.d = static_cast<int16_t>(d);
    return m;
}

// Puts pattern, row and track in a, b and c and fills the cell: cellMsg(0, 1, 1, 320, 1) writes
// sample 1 at period 320 to pattern 0, row 1, track 1.
vx27::EngineMsg cellMsg(int pattern, int row, int track, uint16_t period, uint8_t sample)
{
    vx27::EngineMsg m = msg(vx27::kMsgCell, pattern, row, track);
    m.cell.period = period;
    m.cell.sample = sample;
    return m;
}

// Runs one block with no buses and no MIDI, then drains the returns ring and frees each returned
// buffer, so vectors handed back by applied messages do not pile up.
void processOnce(vx27::Engine& engine, int samples = 64)
{
    engine.process({1, 0, 120.0, 0.0}, samples, {}, nullptr, 0);
    vx27::ReturnedBuffers b;
    while (engine.rings.returns.pop(b))
        vx27::freeReturnedBuffers(b);
}

// Queues the messages and a closing commit, then processes one block so the batch is applied
// together; in this void helper a failed ASSERT_TRUE returns only from the helper.
void send(vx27::Engine& engine, std::initializer_list<vx27::EngineMsg> messages)
{
    for (const vx27::EngineMsg& m : messages)
        ASSERT_TRUE(engine.rings.messages.push(m));
    ASSERT_TRUE(engine.rings.messages.push(msg(vx27::kMsgCommit)));
    processOnce(engine);
}

} // namespace

// Checks that a cell message reproduces the baked-in extra note only when committed before row 1
// is read, across two rates and three block-size limits.
TEST(EngineMessages, CellsSoundOnlyAfterTheirCommitFromTheNextSegment)
{
    vx27test::ModBuilder plain;
    plain.sample(1, constantSample(64));
    plain.row(0, 0, "C-2 01 000");
    vx27test::ModBuilder baked = plain;
    baked.row(0, 1, "--- | G-2 01 000");
    const int64_t total = 9000;
    for (int rate : {44100, 48000})
    {
        for (int64_t maxBlock : {1, 250, 4096})
        {
            SCOPED_TRACE(rate);
            SCOPED_TRACE(maxBlock);
            auto reference = makeEngine(plain.build(), rawSettings(vx27::kSyncFree), rate);
            const Output without = render(*reference, total, randomBlocks(maxBlock, 3));
            auto withCell = makeEngine(baked.build(), rawSettings(vx27::kSyncFree), rate);
            const Output with = render(*withCell, total, randomBlocks(maxBlock, 3));
            // Track 1 is heard on the right of bus 0, and the two renders must differ there, or
            // the comparisons below would pass whatever the engine did.
            ASSERT_NE(without.right(0), with.right(0));

            // Sent without a commit: the render stays the reference's.
            auto pending = makeEngine(plain.build(), rawSettings(vx27::kSyncFree), rate);
            // No commit follows, so the render must match the reference.
            ASSERT_TRUE(pending->rings.messages.push(cellMsg(0, 1, 1, 320, 1)));
            EXPECT_EQ(render(*pending, total, randomBlocks(maxBlock, 3)).right(0), without.right(0));

            // Committed before row 1 is read (it comes at about 0.12 s): the note plays as if
            // it had been there all along; committed just after, it misses this pass.
            for (const auto& [at, expectNote] : {std::pair<int64_t, bool>{rate / 20, true}, {rate / 8 + 200, false}})
            {
                auto live = makeEngine(plain.build(), rawSettings(vx27::kSyncFree), rate);
                Host host;
                bool sent = false;
                // Returns how many samples to render before the next call: at - done until the
                // commit is sent, then total. at is copied because a structured binding cannot be
                // captured before C++20.
                host.hook = [&, at = at](int64_t done, vx27::HostTransport&) -> int64_t {
                    if (!sent && done >= at)
                    {
                        live->rings.messages.push(cellMsg(0, 1, 1, 320, 1));
                        live->rings.messages.push(msg(vx27::kMsgCommit));
                        sent = true;
                    }
                    return sent ? total : at - done;
                };
                const Output out = render(*live, total, randomBlocks(maxBlock, 3), host);
                EXPECT_EQ(out.right(0), expectNote ? with.right(0) : without.right(0));
            }
        }
    }
}

TEST(EngineMessages, RangesAndClamps)
{
    auto engine = vx27::createEngine();
    engine->prepare(48000, 512);
    // Whole copy of the prepared song, compared after the out-of-range batch.
    const vx27::Song before = engine->song;

    // Out-of-range places change nothing.
    send(*engine, {cellMsg(100, 0, 0, 428, 1), cellMsg(0, 64, 0, 428, 1), cellMsg(0, 0, 4, 428, 1),
                   cellMsg(-1, 0, 0, 428, 1), msg(vx27::kMsgOrder, 128, 5), msg(vx27::kMsgOrder, -1, 5),
                   msg(vx27::kMsgSampleHeader, 31), msg(vx27::kMsgSlices, -1, -1, 3, 3)});
    // Pattern 100 and -1, row 64, track 4, order slots 128 and -1, sample header 31 and slice set
    // -1 all aim past their ranges.
    EXPECT_TRUE(engine->song == before);

    send(*engine, {msg(vx27::kMsgOrder, 3, 150), msg(vx27::kMsgOrder, 4, -7), msg(vx27::kMsgSongLength, 0),
                   msg(vx27::kMsgPatternCount, 500)});
    // Orders clamp into 0..99 (150 to 99, -7 to 0); song length clamps into 1..128 and pattern
    // count into 1..100, both ends checked by the two batches.
    EXPECT_EQ(engine->song.orders[3], 99);
    EXPECT_EQ(engine->song.orders[4], 0);
    EXPECT_EQ(engine->song.songLength, 1);
    EXPECT_EQ(engine->song.patternCount, 100);
    send(*engine, {msg(vx27::kMsgSongLength, 200), msg(vx27::kMsgPatternCount, 0)});
    EXPECT_EQ(engine->song.songLength, 128);
    EXPECT_EQ(engine->song.patternCount, 1);

    send(*engine, {msg(vx27::kMsgRecordTarget, 9, 40, 3)});
    // Track clamps from a into 0..3 (9 to 3, -2 to 0), sample from b into 1..31 (40 to 31, 0 to
    // 1); c = 3 sets both flags, c = 2 only recordFlag.
    EXPECT_EQ(engine->jamTrack, 3);
    EXPECT_EQ(engine->jamSample, 31);
    EXPECT_EQ(engine->editFlag, 1);
    EXPECT_EQ(engine->recordFlag, 1);
    send(*engine, {msg(vx27::kMsgRecordTarget, -2, 0, 2)});
    EXPECT_EQ(engine->jamTrack, 0);
    EXPECT_EQ(engine->jamSample, 1);
    EXPECT_EQ(engine->editFlag, 0);
    EXPECT_EQ(engine->recordFlag, 1);

    // Transport: clamped and fresh (checked straight after application, before any segment).
    vx27::EngineMsg transport = msg(vx27::kMsgTransport, 7, 3, 9, 300);
    // Pushed into batch and applied by hand, so request is read before any process call could act
    // on it.
    engine->batch.push_back(transport);
    engine->applyMessages();
    // From a to d = 7, 3, 9, 300: state clamps to 2, position and row pass as given, pattern
    // clamps to 99; the negative message gives state 0, pattern 0, fresh 0.
    EXPECT_EQ(engine->request.state, 2);
    EXPECT_EQ(engine->request.position, 3);
    EXPECT_EQ(engine->request.row, 9);
    EXPECT_EQ(engine->request.pattern, 99);
    EXPECT_EQ(engine->request.fresh, 1);
    engine->batch.push_back(msg(vx27::kMsgTransport, -3, 0, 0, -4));
    engine->applyMessages();
    EXPECT_EQ(engine->request.state, 0);
    EXPECT_EQ(engine->request.pattern, 0);
    EXPECT_EQ(engine->request.fresh, 0);

    // Slices: the header's counts and period are clamped; an entry's start is at least 0.
    vx27::EngineMsg header = msg(vx27::kMsgSlices, 4, -1, 90, -3);
    // b = -1 addresses set 4's header: counts 90 and -3 clamp to 64 and 0, and e = 5000 clamps the
    // period to 856.
    header.e = 5000;
    header.h = 5;
    // b = 63 is the last entry: e sets its marker, f its start, clamped from -20 to 0; the entry
    // at 64 must not touch entry 63.
    vx27::EngineMsg entry = msg(vx27::kMsgSlices, 4, 63);
    entry.e = 777;
    entry.f = -20;
    vx27::EngineMsg beyond = msg(vx27::kMsgSlices, 4, 64);
    beyond.f = 1;
    send(*engine, {header, entry, beyond});
    const vx27::SliceSet& set = engine->song.slices[4];
    EXPECT_EQ(set.startCount, 64);
    EXPECT_EQ(set.markerCount, 0);
    EXPECT_EQ(set.period, 856);
    EXPECT_EQ(set.grid, 1);
    EXPECT_EQ(set.zero, 0);
    EXPECT_EQ(set.gate, 1);
    EXPECT_EQ(set.markers[63], 777);
    EXPECT_EQ(set.starts[63], 0);
    header.e = 20;
    send(*engine, {header});
    // 20 clamps up to 113, the low end of the 113..856 period range.
    EXPECT_EQ(engine->song.slices[4].period, 113);

    send(*engine, {msg(vx27::kMsgSliceKeys, 30)});
    EXPECT_EQ(engine->song.sliceKeys, 30);
    send(*engine, {msg(vx27::kMsgSliceKeys, 31)});
    EXPECT_EQ(engine->song.sliceKeys, -1);
}

// Sends sample data and synth messages carrying heap vectors in one batch and checks that each
// vector comes back through the returns ring, applied or not.
TEST(EngineMessages, SampleDataAndSynthsHandTheirBuffersBack)
{
    auto engine = vx27::createEngine();
    engine->prepare(48000, 512);
    // High data 300 bytes, low 500: the low plane takes only the first 300.
    vx27::EngineMsg data = msg(vx27::kMsgSampleData, 6);
    // Slot 6 gets length 300 from e, volume 40 from i and finetune 3 from h; high holds 300 bytes
    // of -9, low 500 bytes of 3.
    data.e = 300;
    data.i = 40;
    data.h = 3;
    data.high = new vx27::HighBytes(300, -9);
    data.low = new vx27::LowBytes(500, 3);
    // Slot 6 of both planes is prefilled with 55, so the checks show bytes past 300 cleared to 0.
    std::memset(engine->song.highPlane.data() + 6 * vx27::kSlotBytes, 55, vx27::kSlotBytes);
    std::memset(engine->song.lowPlane.data() + 6 * vx27::kSlotBytes, 55, vx27::kSlotBytes);
    vx27::EngineMsg noHigh = msg(vx27::kMsgSampleData, 7); // no high vector: ignored, low returned
    noHigh.low = new vx27::LowBytes(10, 1);

    vx27::SynthIns good;
    good.on = 1;
    good.volume = 33;
    const std::vector<uint8_t> encoded = vx27::encodeSynthIns(good);
    vx27::EngineMsg synth = msg(vx27::kMsgSynth, 2);
    synth.high = new vx27::HighBytes(encoded.begin(), encoded.end());
    vx27::EngineMsg broken = msg(vx27::kMsgSynth, 3);
    // A header that promises ten rows but carries one: decoding fails after the header.
    vx27::SynthIns promised = good;
    promised.volume = 99;
    promised.plistLength = 10;
    std::vector<uint8_t> cut = vx27::encodeSynthIns(promised);
    cut.resize(vx27::kSynthHeaderBytes + vx27::kSynthRowBytes);
    broken.high = new vx27::HighBytes(cut.begin(), cut.end());
    // Slot 3 starts on at volume 21, so the checks tell a slot switched off untouched from one
    // written with the cut vector's 99.
    engine->song.synths[3].on = 1;
    engine->song.synths[3].volume = 21;
    engine->song.synths[3].plistLength = 0;
    engine->song.synths[4].on = 1;
    vx27::EngineMsg missing = msg(vx27::kMsgSynth, 4);
    vx27::EngineMsg badSlot = msg(vx27::kMsgSynth, 40);
    badSlot.high = new vx27::HighBytes(encoded.begin(), encoded.end());

    for (const vx27::EngineMsg& m : {data, noHigh, synth, broken, missing, badSlot})
        ASSERT_TRUE(engine->rings.messages.push(m));
    ASSERT_TRUE(engine->rings.messages.push(msg(vx27::kMsgCommit)));
    // Processed directly so the returned buffers can be counted before they are freed.
    engine->process({1, 0, 120.0, 0.0}, 64, {}, nullptr, 0);
    int buffers = 0;
    vx27::ReturnedBuffers b;
    while (engine->rings.returns.pop(b))
    {
        buffers += (b.high != nullptr) + (b.low != nullptr);
        vx27::freeReturnedBuffers(b);
    }
    // Six: high and low from data, low from noHigh, and the high vectors of synth, broken and
    // badSlot; missing carries none.
    EXPECT_EQ(buffers, 6);

    const std::size_t base = 6 * vx27::kSlotBytes;
    EXPECT_EQ(engine->song.highPlane[base + 299], -9);
    EXPECT_EQ(engine->song.highPlane[base + 300], 0);
    EXPECT_EQ(engine->song.highPlane[base + vx27::kSlotBytes - 1], 0);
    EXPECT_EQ(engine->song.lowPlane[base + 299], 3);
    EXPECT_EQ(engine->song.lowPlane[base + 300], 0);
    // The chip copies of slot 6 hold the same bytes as the song planes.
    EXPECT_EQ(engine->chip.high[base + 299], -9);
    EXPECT_EQ(engine->chip.high[base + 300], 0);
    EXPECT_EQ(engine->chip.low[base + 300], 0);
    EXPECT_EQ(engine->song.headers[6].length, 300);
    EXPECT_EQ(engine->song.headers[6].volume, 40);
    EXPECT_EQ(engine->song.headers[6].finetune, 3);
    EXPECT_EQ(engine->song.headers[7].length, 0);

    EXPECT_EQ(engine->song.synths[2].on, 1);
    EXPECT_EQ(engine->song.synths[2].volume, 33);
    EXPECT_EQ(engine->song.synths[3].on, 0); // undecodable: switched off, not half-written
    EXPECT_EQ(engine->song.synths[3].volume, 21);
    EXPECT_EQ(engine->song.synths[4].on, 0); // no vector: switched off
}

TEST(EngineMessages, JamsClampPeriodAndVolumeAndCountSliceHits)
{
    vx27test::ModBuilder mod;
    vx27test::SampleDesc s = constantSample(64);
    s.volume = 37;
    mod.sample(1, s).sample(2, constantSample(64));
    auto engine = makeEngine(mod.build(), rawSettings(vx27::kSyncSong));
    engine->song.slices[1].startCount = 3;
    engine->song.slices[1].starts = {};
    engine->song.slices[1].starts[1] = 256;
    engine->song.slices[1].starts[2] = 513;

    struct Case { int track; int period; int sample; int volume; int offset; int gate; int wantTrack; int wantPeriod; int wantVolume; int wantSlice; };
    const Case cases[] = {
        {0, 50, 1, -1, 0, 0, 0, 113, 37, -1},
        {1, 2000, 2, 80, 0, 0, 1, 856, 64, -1},
        {7, 428, 0, 10, 0, 0, 2, 428, 10, -1},   // track and sample from the record target
        {3, 428, 2, -1, 256, 100, 3, 428, 64, 1},
        {3, 428, 2, -1, 512, 100, 3, 428, 64, 2}, // 513 with bit 0 ignored
        {3, 428, 2, -1, 700, 100, 3, 428, 64, -1},
    };
    engine->jamTrack = 2;
    engine->jamSample = 1;
    int hits = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.period);
        vx27::EngineMsg jam = msg(vx27::kMsgJam, c.track, c.period, c.sample, c.volume);
        jam.e = c.offset;
        jam.f = c.gate;
        engine->batch.push_back(jam);
        engine->applyMessages();
        const auto t = static_cast<std::size_t>(c.wantTrack);
        EXPECT_EQ(engine->replayer.channels[t].period, c.wantPeriod);
        EXPECT_EQ(engine->replayer.channels[t].volume, c.wantVolume);
        if (c.gate > 0)
        {
            ++hits;
            EXPECT_EQ(engine->lastSlice, c.wantSlice);
            EXPECT_EQ(engine->gateEnd[t], engine->sampleClock + std::llround(428.0 * c.gate / vx27::kPaulaClockPal * 48000.0));
        }
        else
        {
            EXPECT_EQ(engine->gateEnd[t], -1);
        }
        EXPECT_EQ(engine->sliceHits, hits);
    }
    // Period 0 releases the track.
    engine->batch.push_back(msg(vx27::kMsgJam, 1, 0));
    engine->applyMessages();
    EXPECT_EQ(engine->replayer.channels[1].volume, 0);
    EXPECT_EQ(engine->paula.voices[1].volume, 0);
}
