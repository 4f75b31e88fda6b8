// Rows, ticks, the order list and note triggers: when rows are read, where breaks, jumps,
// loops and delays lead, how notes reach the voices, and jam triggers.

#include "replayer_harness.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

using vx27test::ModBuilder;
using vx27test::sampleDesc;

namespace {

using RowList = std::vector<std::array<int, 3>>; // position, pattern, row

// Runs until `count` rows have been read and returns them.
RowList readRows(vx27test::ReplayerRig& rig, std::size_t count)
{
    RowList rows;
    for (int guard = 0; rows.size() < count && guard < 100000; ++guard)
    {
        const bool reads = rig.rep.currentTick + 1 >= rig.rep.speed && rig.rep.delayCount == 0;
        rig.rep.tick();
        if (reads && rig.rep.stopped == 0)
            rows.push_back({rig.rep.playedPosition, rig.rep.playedPattern, rig.rep.playedRow});
        if (rig.rep.stopped != 0)
            break;
    }
    return rows;
}

TEST(ReplayerRows, SpeedSixReadsOnFirstTickThenEverySixth)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({0}).build());
    const auto rec = rig->run(13);
    for (int i = 0; i < 13; ++i)
    {
        EXPECT_EQ(rec[static_cast<std::size_t>(i)].tick, i % 6) << i;
        EXPECT_EQ(rec[static_cast<std::size_t>(i)].row, i / 6) << i;
    }
}

TEST(ReplayerRows, SpeedOneReadsEveryTick)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({0}).row(0, 0, "--- 00 F01").build());
    const auto rec = rig->run(5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rec[static_cast<std::size_t>(i)].row, i);
}

TEST(ReplayerRows, SpeedAndTempoFromFxx)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({0}).row(0, 0, "--- 00 F1F").row(0, 1, "--- 00 F20").build());
    rig->run(1);
    EXPECT_EQ(rig->rep.speed, 31);
    EXPECT_EQ(rig->rep.tempo, 125);
    rig->run(31);
    EXPECT_EQ(rig->rep.playedRow, 1);
    // The tempo arrives one tick late: the row tick still runs at 125.
    EXPECT_EQ(rig->rep.tempo, 125);
    EXPECT_EQ(rig->rep.pendingTempo, 32);
    EXPECT_DOUBLE_EQ(rig->rep.tickSeconds, 0.02);
    rig->run(1);
    EXPECT_EQ(rig->rep.tempo, 32);
    EXPECT_EQ(rig->rep.pendingTempo, -1);
}

TEST(ReplayerRows, F00StopsTheSong)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(100)).row(0, 2, "C-2 01 F00").row(0, 3, "D-2 01 000");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(13);
    EXPECT_EQ(rig->rep.stopped, 1);
    EXPECT_EQ(rig->rep.playedRow, 2);
    rig->run(50);
    EXPECT_EQ(rig->rep.playedRow, 2);
    EXPECT_EQ(rig->triggers.size(), 1u);
}

// Bxx sets the break row to 0, so the track order decides between Bxx and Dxx.
TEST(ReplayerRows, JumpAndBreakByTrackOrder)
{
    struct Case { const char* cells; std::array<int, 3> next; };
    const Case cases[] = {
        {"--- 00 B05 | --- 00 D10", {5, 5, 10}},
        {"--- 00 D10 | --- 00 B05", {5, 5, 0}},
        {"--- 00 D64", {1, 1, 0}},  // break row 64 is out of range: row 0
        {"--- 00 D32", {1, 1, 32}},
        {"--- 00 B7F", {0, 0, 0}},  // past the song's end: position 0
    };
    for (const Case& c : cases)
    {
        ModBuilder mod;
        mod.orders({0, 1, 2, 3, 4, 5, 6});
        mod.row(0, 0, c.cells);
        auto rig = vx27test::makeRig(mod.build());
        const RowList rows = readRows(*rig, 2);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1], c.next) << c.cells;
    }
}

TEST(ReplayerRows, OrderEntriesBeyondThePatternsAreClamped)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({0, 1, 0}).build());
    rig->song.orders[1] = 120; // plays pattern 99 (the song is widened to 100 patterns)
    rig->song.patternCount = 100;
    rig->song.orders[2] = 50;
    rig->song.songLength = 3;
    rig->rep.reset(0, 0, 255);
    RowList rows = readRows(*rig, 129);
    EXPECT_EQ(rows[64], (std::array<int, 3>{1, 99, 0}));
    rig->song.patternCount = 40; // 50 is now beyond the pattern count: pattern 0
    rig->rep.reset(1, 63, 5);
    rows = readRows(*rig, 2);
    EXPECT_EQ(rows[0], (std::array<int, 3>{1, 5, 63}));
    EXPECT_EQ(rows[1], (std::array<int, 3>{2, 0, 0}));
}

TEST(ReplayerRows, ResetClampsItsArguments)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({0, 1}).build());
    rig->rep.reset(-3, 99, 255);
    EXPECT_EQ(rig->rep.position, 0);
    EXPECT_EQ(rig->rep.row, 0);
    rig->rep.reset(5, 10, 200);
    EXPECT_EQ(rig->rep.position, 0);
    EXPECT_EQ(rig->rep.row, 10);
    EXPECT_EQ(rig->rep.pattern, 0);
    rig->rep.reset(1, 0, 42);
    EXPECT_EQ(rig->rep.pattern, 42);
    rig->song.orders[1] = 250; // an order entry beyond every pattern
    rig->rep.reset(1, 0, 255);
    EXPECT_EQ(rig->rep.pattern, 0); // 99, which is beyond the two patterns
}

TEST(ReplayerRows, PatternDelayPlaysTheRowThreeTimes)
{
    ModBuilder mod;
    mod.orders({0}).row(0, 4, "--- 00 EE2");
    auto rig = vx27test::makeRig(mod.build());
    const auto rec = rig->run(6 * 8);
    // Rows 0..4, then two delay rows (the played row stays 4), then row 5.
    std::vector<int> rowPerRowTick;
    for (const auto& r : rec)
        if (r.tick == 0)
            rowPerRowTick.push_back(r.row);
    EXPECT_EQ(rowPerRowTick, (std::vector<int>{0, 1, 2, 3, 4, 4, 4, 5}));
}

TEST(ReplayerRows, PatternLoopPlaysTheSectionThreeTimes)
{
    ModBuilder mod;
    mod.orders({0}).row(0, 8, "--- 00 E60").row(0, 15, "--- 00 E62");
    auto rig = vx27test::makeRig(mod.build());
    const RowList rows = readRows(*rig, 8 + 3 * 8 + 1);
    std::vector<int> seen;
    for (const auto& r : rows)
        seen.push_back(r[2]);
    std::vector<int> expected = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int pass = 0; pass < 3; ++pass)
        for (int r = 8; r <= 15; ++r)
            expected.push_back(r);
    expected.push_back(16);
    EXPECT_EQ(seen, expected);
}

TEST(ReplayerRows, PatternLoopOnceAfterLoopStartOnSameTrack)
{
    ModBuilder mod;
    mod.orders({0}).row(0, 2, "--- | --- 00 E60").row(0, 3, "--- | --- 00 E61");
    auto rig = vx27test::makeRig(mod.build());
    const RowList rows = readRows(*rig, 7);
    std::vector<int> seen;
    for (const auto& r : rows)
        seen.push_back(r[2]);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 2, 3, 4}));
}

TEST(ReplayerRows, PatternModeRepeatsThePatternAndTakesTheQueuedOne)
{
    ModBuilder mod;
    mod.orders({0, 1, 2}).row(0, 10, "--- 00 B02");
    auto rig = vx27test::makeRig(mod.build());
    rig->rep.patternMode = 1;
    rig->rep.reset(0, 0, 1);
    RowList rows = readRows(*rig, 64);
    EXPECT_EQ(rows[63], (std::array<int, 3>{0, 1, 63}));
    EXPECT_EQ(rig->patternStarts, (std::vector<int>{1}));
    rows = readRows(*rig, 1); // row 64 restarts the same pattern
    EXPECT_EQ(rows[0], (std::array<int, 3>{0, 1, 0}));
    EXPECT_EQ(rig->patternStarts, (std::vector<int>{1, 1}));

    rig->rep.queuedPattern = 0;
    readRows(*rig, 63);
    rows = readRows(*rig, 11);
    EXPECT_EQ(rows[0], (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(rig->patternStarts, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(rig->rep.queuedPattern, 255);
    // B02 breaks to row 0 of the same pattern without moving the position.
    EXPECT_EQ(rows[10], (std::array<int, 3>{0, 0, 10}));
    rows = readRows(*rig, 1);
    EXPECT_EQ(rows[0], (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(rig->patternStarts, (std::vector<int>{1, 1, 0, 0}));
}

TEST(ReplayerRows, SongLoopsToPositionZeroAfterItsLength)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({2, 1}).patternsStored(3).build());
    const RowList rows = readRows(*rig, 129);
    EXPECT_EQ(rows[0], (std::array<int, 3>{0, 2, 0}));
    EXPECT_EQ(rows[64], (std::array<int, 3>{1, 1, 0}));
    EXPECT_EQ(rows[128], (std::array<int, 3>{0, 2, 0}));
}

// A note restarts the voice at the sample start; at the end of the row every voice's
// registers take its channel's loop, so the sample plays once and then the loop.
TEST(ReplayerNotes, VoiceRestartsAtSampleThenHoldsTheLoop)
{
    ModBuilder mod;
    mod.orders({0}).sample(2, sampleDesc(1000, 48, 0, 100, 300)).row(0, 0, "--- | E-2 02 000");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(1);
    const auto& v = rig->paula.voices[1];
    EXPECT_EQ(v.dmaOn, 1);
    EXPECT_EQ(v.address, 0x20000u);
    EXPECT_EQ(v.remaining, 400);       // loop start + loop length, as ProTracker plays it
    EXPECT_EQ(v.start, 0x20000u + 200);
    EXPECT_EQ(v.length, 300);
    EXPECT_EQ(v.period, 339);
    EXPECT_EQ(v.volume, 48);
    ASSERT_EQ(rig->triggers.size(), 1u);
    EXPECT_EQ(rig->triggers[0].track, 1);
    EXPECT_EQ(rig->triggers[0].period, 339);
    EXPECT_EQ(rig->triggers[0].slot, 1);
    EXPECT_EQ(rig->triggers[0].volume, 48);
    EXPECT_FALSE(rig->triggers[0].jam);
}

// A sample number without a note swaps the sample at the next loop: the voice is not
// restarted, but its loop registers take the new sample's loop, and the volume its volume.
TEST(ReplayerNotes, SampleNumberWithoutNoteSwapsTheLoop)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(500, 64, 0, 100, 400)).sample(3, sampleDesc(800, 20, 0, 200, 600));
    mod.row(0, 0, "C-2 01 000 | C-2 01 000").row(0, 1, "--- 03 000");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(7);
    const auto& v = rig->paula.voices[0];
    EXPECT_EQ(v.start, 2u * 0x20000 + 400);
    EXPECT_EQ(v.length, 600);
    EXPECT_EQ(v.volume, 20);
    EXPECT_EQ(rig->triggers.size(), 2u);
    EXPECT_EQ(rig->paula.voices[1].start, 200u);
    EXPECT_EQ(rig->paula.voices[1].length, 400);
}

TEST(ReplayerNotes, EmptySampleStartsOnTheSilentArea)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(0)).row(0, 0, "C-2 01 000");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(1);
    const auto& v = rig->paula.voices[0];
    EXPECT_EQ(v.address, vx27::kChipSilence);
    EXPECT_EQ(v.remaining, 1);
    EXPECT_EQ(v.start, vx27::kChipSilence);
    EXPECT_EQ(v.length, 1);
}

TEST(ReplayerNotes, NoteWithoutAnySampleStartsOnTheSilentArea)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({0}).row(0, 0, "C-2 00 000").build());
    rig->run(1);
    const auto& v = rig->paula.voices[0];
    EXPECT_EQ(v.address, vx27::kChipSilence);
    EXPECT_EQ(v.remaining, 1);
    EXPECT_EQ(rig->rep.channels[0].loopStart, -1);
    EXPECT_EQ(rig->rep.channels[0].loopLength, 1);
}

// A retrigger or delayed note on a track that never had a sample restarts on one silent word.
// Another track's synth wave lies just past the silent area; the restarted voice must not
// reach it.
class RestartWithoutSample : public testing::TestWithParam<const char*>
{
};

TEST_P(RestartWithoutSample, PlaysOneSilentWord)
{
    auto rig = vx27test::makeRig(ModBuilder().orders({0}).row(0, 0, GetParam()).build());
    for (uint32_t a = vx27::kChipSynthWaves; a < vx27::kChipSynthWaves + 0x400; ++a)
        rig->chip.high[a] = 100;
    std::size_t before = 0;
    for (int i = 0; i < 6; ++i)
    {
        rig->rep.tick();
        if (rig->triggers.size() != before)
        {
            before = rig->triggers.size();
            const auto& v = rig->paula.voices[0];
            EXPECT_EQ(v.dmaOn, 1) << "tick " << i;
            EXPECT_EQ(v.address, vx27::kChipSilence) << "tick " << i;
            EXPECT_EQ(v.remaining, 1) << "tick " << i;
            EXPECT_EQ(v.start, vx27::kChipSilence) << "tick " << i;
            EXPECT_EQ(v.length, 1) << "tick " << i;
        }
    }
    ASSERT_GE(rig->triggers.size(), 1u);
    // Long enough at period 428 to pass the 4 KiB silent area many times over.
    std::vector<float> out(96000);
    rig->paula.voices[0].volume = 64;
    rig->paula.renderVoice(0, out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Replayer, RestartWithoutSample,
                         testing::Values("--- 00 E93", "C-2 00 E92", "C-2 00 ED2"));

TEST(ReplayerNotes, PeriodAndVolumeRules)
{
    EXPECT_EQ(vx27::Replayer::paulaPeriod(0), 65536);
    EXPECT_EQ(vx27::Replayer::paulaPeriod(1), 113);
    EXPECT_EQ(vx27::Replayer::paulaPeriod(112), 113);
    EXPECT_EQ(vx27::Replayer::paulaPeriod(113), 113);
    EXPECT_EQ(vx27::Replayer::paulaPeriod(65535), 65535);
    EXPECT_EQ(vx27::Replayer::paulaVolume(64), 64);
    EXPECT_EQ(vx27::Replayer::paulaVolume(65), 64);
    EXPECT_EQ(vx27::Replayer::paulaVolume(0x80 + 10), 10);
}

// Header values beyond a slot (from a damaged song) keep every voice inside chip memory.
TEST(ReplayerNotes, UntrustedHeadersStayInsideTheSlot)
{
    ModBuilder mod;
    mod.orders({0}).sample(31, sampleDesc(100)).row(0, 0, "C-2 1F 9FF | C-2 1F EFF").row(0, 1, "--- 1F E91 | --- 1F 000");
    auto rig = vx27test::makeRig(mod.build());
    auto& h = rig->song.headers[30];
    h.length = 1 << 30;
    h.loopStart = 0x7FFFFFF0;
    h.loopLength = -8;
    h.volume = 200;
    h.finetune = 0xFF;
    rig->rep.reset(0, 0, 255);
    const auto rec = rig->run(20);
    for (const auto& r : rec)
        for (int v = 0; v < 4; ++v)
        {
            EXPECT_LE(r.volume[static_cast<std::size_t>(v)], 64);
            EXPECT_LE(r.start[static_cast<std::size_t>(v)], static_cast<uint32_t>(vx27::kChipMask));
        }
    const auto& ch = rig->rep.channels[1];
    EXPECT_LT(ch.funkPointer, 31 * vx27::kSlotBytes);
    EXPECT_LE(ch.volume, 64);
}

// Jam triggers: an offset that is a multiple of 256 behaves like 9xx on a new note.
TEST(ReplayerJam, OffsetOf256sMatchesPatternSampleOffset)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(4000, 40)).row(0, 0, "--- | C-2 01 901");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(1);
    rig->rep.trigger(0, 428, 1, -1, 0x100);
    const auto& a = rig->rep.channels[0];
    const auto& b = rig->rep.channels[1];
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(rig->paula.voices[0].address, rig->paula.voices[1].address);
    EXPECT_EQ(rig->paula.voices[0].remaining, rig->paula.voices[1].remaining);
    EXPECT_EQ(rig->paula.voices[0].address, 0x100u);
    EXPECT_EQ(a.start, 0x200);
}

TEST(ReplayerJam, OtherOffsetsMoveTheStartDirectly)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(4000, 40));
    auto rig = vx27test::makeRig(mod.build());
    rig->rep.trigger(2, 428, 1, 70, 0x181);
    const auto& ch = rig->rep.channels[2];
    EXPECT_EQ(ch.start, 0x180);
    EXPECT_EQ(ch.length, 4000 - 0xC0);
    const auto& v = rig->paula.voices[2];
    EXPECT_EQ(v.address, 0x180u);
    EXPECT_EQ(v.dmaOn, 1);
    EXPECT_EQ(v.volume, 64);
    EXPECT_EQ(v.period, 428);
    ASSERT_EQ(rig->triggers.size(), 1u);
    EXPECT_TRUE(rig->triggers[0].jam);
    EXPECT_EQ(rig->triggers[0].volume, 40); // reported as the note starts, before the jam volume
    EXPECT_EQ(rig->rep.jam, 0);

    rig->rep.trigger(2, 428, 1, -1, 9000); // past the end: one word
    EXPECT_EQ(rig->rep.channels[2].length, 1);
    EXPECT_EQ(rig->triggers.back().volume, 40);
}

TEST(ReplayerJam, TriggerLeavesTheRowsRestartMaskAlone)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, sampleDesc(4000));
    auto rig = vx27test::makeRig(mod.build());
    rig->rep.dmaMask = 0x5;
    rig->rep.trigger(1, 428, 1, -1, 0);
    EXPECT_EQ(rig->rep.dmaMask, 0x5);
    EXPECT_EQ(rig->paula.voices[0].dmaOn, 0);
    rig->rep.trigger(7, 428, 1, -1, 0); // no such track
    rig->rep.trigger(1, 0, 1, -1, 0);   // no note: only the slot
    EXPECT_EQ(rig->triggers.size(), 1u);
}

} // namespace
