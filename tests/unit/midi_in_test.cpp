// MIDI in: notes played as the jam sample or as slices (with their gates), folded keys, the
// pattern channel, and the events reported for live recording, placed by the quantiser.

#include "engine_harness.h"

using namespace enginetest;

namespace {

constexpr float kLevel = 0.5f * 0.5f; // a full-scale constant sample on bus 1, track 0

vx27::MidiEvent note(int64_t at, int status, int key, int velocity)
{
    return {static_cast<int32_t>(at), static_cast<uint8_t>(status), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity), 0};
}

Host stoppedHost()
{
    Host host;
    host.transport = {1, 0, 120.0, 0.0};
    return host;
}

// Slot 1: a constant looped sample of 8,192 bytes.
std::vector<uint8_t> sliceSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(64, 4096));
    return mod.build();
}

void setSlices(vx27::Engine& engine, std::vector<int32_t> starts, bool gate = true)
{
    vx27::SliceSet& set = engine.song.slices[0];
    set.startCount = static_cast<int16_t>(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k)
        set.starts[k] = starts[k];
    set.period = 214;
    set.gate = gate ? 1 : 0;
    engine.song.sliceKeys = 0;
}

std::vector<vx27::EngineEvent> drainEvents(vx27::Engine& engine)
{
    std::vector<vx27::EngineEvent> out;
    vx27::EngineEvent e;
    while (engine.rings.events.pop(e))
        out.push_back(e);
    return out;
}

} // namespace

TEST(MidiIn, NoteWhileStoppedSoundsSixteenSamplesLater)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(64));
    const auto bytes = mod.build();
    for (int64_t maxBlock : {1, 64, 999, 4096})
    {
        SCOPED_TRACE(maxBlock);
        auto engine = makeEngine(bytes, rawSettings(vx27::kSyncFree));
        // Channel 1 (status 0x90) is where track 0 listens.
        const MidiRun run = renderMidi(*engine, 3000, randomBlocks(maxBlock, 9), {note(1000, 0x90, 60, 127)}, stoppedHost());
        EXPECT_EQ(firstWithSign(run.out.left(0), 0, 1), 1000); // the band-limited step rises around 1,016
        EXPECT_EQ(run.out.left(0)[999], 0.0f);
        EXPECT_LT(run.out.left(0)[1015], 0.5f * kLevel);
        EXPECT_GE(run.out.left(0)[1016], 0.5f * kLevel);
        EXPECT_EQ(run.out.left(0)[2500], kLevel);
        EXPECT_EQ(engine->midiInNote[0], 60);
        EXPECT_EQ(engine->midiInChannel[0], 0);
        EXPECT_TRUE(run.events.empty()); // MIDI in is never echoed
    }
}

TEST(MidiIn, KeysFoldIntoTheTableAndVelocityScalesTheVolume)
{
    vx27test::ModBuilder mod;
    vx27test::SampleDesc s = constantSample(64);
    s.volume = 48;
    mod.sample(1, s);
    auto engine = makeEngine(mod.build(), rawSettings(vx27::kSyncFree));
    struct Case { int key; int velocity; int index; int volume; };
    // k = key - 60 + 12; below 0 folds with a non-negative remainder, above 35 into the top octave.
    const Case cases[] = {
        {48, 127, 0, 48}, {60, 127, 12, 48}, {83, 64, 35, 24}, {84, 127, 24, 48}, {127, 127, 31, 48},
        {0, 127, 0, 48}, {5, 127, 5, 48}, {47, 127, 11, 48}, {37, 1, 1, 0}, {40, 200, 4, 48},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        engine->process(stoppedHost().transport, 16, {}, nullptr, 0);
        const vx27::MidiEvent in = note(0, 0x90, c.key, c.velocity);
        engine->process(stoppedHost().transport, 16, {}, &in, 1);
        EXPECT_EQ(engine->replayer.channels[0].period, vx27::kPeriodTable[static_cast<std::size_t>(c.index)]);
        EXPECT_EQ(engine->replayer.channels[0].volume, c.volume);
    }
    // A note-off on another channel leaves the note; the matching one silences it.
    const vx27::MidiEvent offs[] = {note(0, 0x81, 40, 0), note(1, 0x90, 40, 0)};
    engine->process(stoppedHost().transport, 16, {}, offs, 1);
    EXPECT_EQ(engine->midiInNote[0], 40);
    engine->process(stoppedHost().transport, 16, {}, offs + 1, 1);
    EXPECT_EQ(engine->midiInNote[0], -1);
    EXPECT_EQ(engine->paula.voices[0].volume, 0);
}

TEST(MidiIn, GatedSliceEndsAfterItsBytesWhileStopped)
{
    const auto bytes = sliceSong();
    for (int64_t maxBlock : {1, 333, 4096})
    {
        SCOPED_TRACE(maxBlock);
        auto engine = makeEngine(bytes, rawSettings(vx27::kSyncFree));
        setSlices(*engine, {0, 1000, 2752, 3264});
        // Key 48 is k = 0: slice 0, bytes 0..999 at period 214:
        // round(214 x 1,000 / 3,546,895 x 48,000) = 2,896 samples. Key 52 has no slice.
        const MidiRun run = renderMidi(*engine, 8000, randomBlocks(maxBlock, 2),
                                       {note(500, 0x90, 48, 127), note(600, 0x90, 52, 127)}, stoppedHost());
        const auto& l = run.out.left(0);
        EXPECT_EQ(engine->lastSlice, 0);
        EXPECT_EQ(engine->sliceHits, 1);
        EXPECT_EQ(l[2000], kLevel);
        EXPECT_EQ(l[500 + 2896 + 16 - 17], kLevel);
        EXPECT_LT(std::fabs(l[500 + 2896 + 16 + 20]), 0.01f * kLevel);
        EXPECT_EQ(l[7000], 0.0f);
    }
    // Slice 3 plays from 3,264 to the sample's end; an odd start counts from the even byte below.
    auto engine = makeEngine(bytes, rawSettings(vx27::kSyncFree));
    setSlices(*engine, {0, 1001, 2752});
    const vx27::MidiEvent in = note(0, 0x90, 49, 127);
    engine->process(stoppedHost().transport, 10, {}, &in, 1);
    EXPECT_EQ(engine->gateEnd[0], std::llround(214.0 * (2752 - 1000) / vx27::kPaulaClockPal * 48000.0));
    const vx27::MidiEvent last = note(0, 0x90, 50, 127);
    engine->process(stoppedHost().transport, 10, {}, &last, 1);
    EXPECT_EQ(engine->gateEnd[0], 10 + std::llround(214.0 * (8192 - 2752) / vx27::kPaulaClockPal * 48000.0));
    // Gate off: the slice plays on.
    engine->song.slices[0].gate = 0;
    engine->process(stoppedHost().transport, 10, {}, &last, 1);
    EXPECT_EQ(engine->gateEnd[0], -1);
    EXPECT_EQ(engine->cutTick[0], -1);
}

TEST(MidiIn, GatedSliceWhilePlayingIsCutOnATick)
{
    const auto bytes = sliceSong();
    for (int64_t maxBlock : {1, 500, 4096})
    {
        SCOPED_TRACE(maxBlock);
        auto engine = makeEngine(bytes, rawSettings(vx27::kSyncFree));
        setSlices(*engine, {0, 1000});
        // At 3,000, 119 samples into tick 3: the slice lasts 2,896 samples, so it ends inside
        // tick 6 and is cut at the next tick, 7.
        const MidiRun run = renderMidi(*engine, 9000, randomBlocks(maxBlock, 8), {note(3000, 0x90, 48, 127)});
        const auto& l = run.out.left(0);
        const int64_t cut = freeTickSample(7);
        EXPECT_EQ(l[static_cast<std::size_t>(cut)], kLevel);
        EXPECT_LT(std::fabs(l[static_cast<std::size_t>(cut + 16 + 20)]), 0.01f * kLevel);
        EXPECT_EQ(engine->cutTick[0], -1);
    }
}

TEST(MidiIn, PatternChannelCuesPatternsOtherChannelsPlay)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(64));
    mod.orders({0, 1, 2, 3});
    vx27::EngineSettings s = rawSettings(vx27::kSyncPattern);
    auto engine = makeEngine(mod.build(), s);
    Host host; // the host plays from beat 0
    const MidiRun run = renderMidi(*engine, 2000, fixedBlocks(500),
                                   {note(100, 0x9F, 62, 100), note(200, 0x9F, 59, 100), note(300, 0x90, 62, 100)}, host);
    EXPECT_EQ(engine->queuedPattern, 2);
    EXPECT_EQ(engine->midiInNote[0], 62); // the same note on channel 1 is a jam note
    (void)run;
}

TEST(MidiIn, RecordedNotesArePlacedByTheQuantiser)
{
    // FREE sync, speed 6: row 1's ticks 2 and 5 start at ticks 8 and 11.
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(64));
    const auto bytes = mod.build();
    const double tick = 48000.0 * 70940.0 / vx27::kPaulaClockPal;
    const int64_t atTick2 = freeTickSample(8) + std::llround(0.6 * tick);
    const int64_t atTick5 = freeTickSample(11) + std::llround(0.6 * tick);
    auto engine = makeEngine(bytes, rawSettings(vx27::kSyncFree));
    vx27::EngineMsg target;
    target.type = vx27::kMsgRecordTarget;
    target.a = 0;
    target.b = 1;
    target.c = 2; // record
    vx27::EngineMsg commit;
    commit.type = vx27::kMsgCommit;
    engine->rings.messages.push(target);
    engine->rings.messages.push(commit);
    renderMidi(*engine, 14000, randomBlocks(700, 1), {note(atTick2, 0x90, 60, 127), note(atTick5, 0x90, 62, 127)});
    const auto events = drainEvents(*engine);
    ASSERT_EQ(events.size(), 2u);
    // 60% into tick 2: the nearest row is the one playing, quantised with ED3.
    EXPECT_EQ(events[0].track, 0);
    EXPECT_EQ(events[0].period, 428);
    EXPECT_EQ(events[0].sample, 1);
    EXPECT_EQ(events[0].volume, 64);
    EXPECT_EQ(events[0].row, 1);
    EXPECT_EQ(events[0].quantRow, 1);
    EXPECT_EQ(events[0].quantDelay, 3);
    EXPECT_EQ(events[0].quantEffect, 14);
    EXPECT_EQ(events[0].quantParam, 0xD3);
    EXPECT_EQ(events[0].atCursor, 0);
    // 60% into tick 5: the next row, no delay.
    EXPECT_EQ(events[1].row, 2);
    EXPECT_EQ(events[1].quantRow, 2);
    EXPECT_EQ(events[1].quantDelay, 0);
    EXPECT_EQ(events[1].quantEffect, 0);
    EXPECT_EQ(events[1].period, 381);

    // Stopped: only with the edit flag, at the cursor.
    auto stopped = makeEngine(bytes, rawSettings(vx27::kSyncFree));
    renderMidi(*stopped, 1000, fixedBlocks(100), {note(10, 0x90, 60, 127)}, stoppedHost());
    EXPECT_TRUE(drainEvents(*stopped).empty());
    target.c = 1;
    stopped->rings.messages.push(target);
    stopped->rings.messages.push(commit);
    renderMidi(*stopped, 1000, fixedBlocks(100), {note(10, 0x90, 60, 127)}, stoppedHost());
    const auto atCursor = drainEvents(*stopped);
    ASSERT_EQ(atCursor.size(), 1u);
    EXPECT_EQ(atCursor[0].atCursor, 1);
    EXPECT_EQ(atCursor[0].quantDelay, 255);
}

TEST(MidiIn, RecordedGatedSlicesCarryTheirCuts)
{
    const auto bytes = sliceSong();
    const double tick = 48000.0 * 70940.0 / vx27::kPaulaClockPal;
    const int64_t atTick2 = freeTickSample(8) + std::llround(0.6 * tick); // row 1, ED3
    struct Case
    {
        int key;      // slice k = key - 48
        int effect;   // the note's own effect and parameter
        int param;
        int quantDelay;
        int quantEffect;
        int quantParam;
        int cuts;     // events after the note
        int cutRow1, cutParam1, cutRow2, cutParam2;
    };
    // Starts 0, 1,000, 3,752, 4,264: slice 0 lasts 2,896 samples (3 ticks: ECx on the note;
    // 3 + 3 ticks quantised is one row: a third record on row 2, EC0); slice 1 lasts 2,752 bytes,
    // 7,970 samples (8 ticks: row 2 EC2; quantised 11 ticks: row 2, EC5), and its 9xx offset
    // of 1,000 keeps no quantised place; slice 2 is 512 bytes, 1,482 samples (1 tick: EC1;
    // its 9xx drops the quantised place).
    const Case cases[] = {
        {48, 14, 0xC3, 3, 14, 0xD3, 1, 2, 0xC0, -1, 0},
        {49, 9, 3, 255, 14, 0xD3, 1, 2, 0xC2, -1, 0},
        {50, 9, 14, 255, 14, 0xD3, 0, -1, 0, -1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        auto engine = makeEngine(bytes, rawSettings(vx27::kSyncFree));
        setSlices(*engine, {0, 1000, 3752, 4264});
        engine->recordFlag = 1;
        renderMidi(*engine, 12000, randomBlocks(900, 4), {note(atTick2, 0x90, c.key, 127)});
        const auto events = drainEvents(*engine);
        ASSERT_EQ(events.size(), static_cast<std::size_t>(1 + c.cuts));
        const vx27::EngineEvent& n = events[0];
        EXPECT_EQ(n.slice, 1);
        EXPECT_EQ(n.slot, 0);
        EXPECT_EQ(n.sample, 1);
        EXPECT_EQ(n.period, 214);
        EXPECT_EQ(n.sliceOffset, engine->song.slices[0].starts[static_cast<std::size_t>(c.key - 48)]);
        EXPECT_EQ(n.effect, c.effect);
        EXPECT_EQ(n.param, c.param);
        EXPECT_EQ(n.row, 1);
        EXPECT_EQ(n.quantDelay, c.quantDelay);
        if (c.quantDelay != 255)
        {
            EXPECT_EQ(n.quantEffect, c.quantEffect);
            EXPECT_EQ(n.quantParam, c.quantParam);
        }
        if (c.cuts >= 1)
        {
            EXPECT_EQ(events[1].cut, 1);
            EXPECT_EQ(events[1].effect, 14);
            EXPECT_EQ(events[1].row, c.cutRow1);
            EXPECT_EQ(events[1].param, c.cutParam1);
            EXPECT_EQ(events[1].gateKind, c.key == 48 ? 2 : 1);
        }
    }
}
