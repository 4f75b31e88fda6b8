// Effect commands, tick by tick: each case is a few rows of track 0 and the periods and volumes
// the voice holds on the six ticks of one row, worked out by hand from ProTracker's rules and
// the published period, finetune and vibrato tables.

#include "replayer_harness.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using vx27test::ModBuilder;
using vx27test::SampleDesc;

namespace {

struct EffectCase
{
    const char* name;
    std::vector<const char*> rows; // track 0, rows 0..
    int measuredRow;
    std::vector<int> periods;      // voice 0 on ticks 0..5 of the measured row; empty: not checked
    std::vector<int> volumes;
    uint8_t finetune = 0;
    uint8_t volume = 64;
};

std::vector<uint8_t> oneTrackSong(const std::vector<const char*>& rows, uint8_t finetune, uint8_t volume)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(1000, volume, finetune));
    for (std::size_t r = 0; r < rows.size(); ++r)
        mod.row(0, static_cast<int>(r), rows[r]);
    return mod.build();
}

void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.name; }

class EffectTable : public testing::TestWithParam<EffectCase>
{
};

TEST_P(EffectTable, PeriodsAndVolumesPerTick)
{
    const EffectCase& c = GetParam();
    auto rig = vx27test::makeRig(oneTrackSong(c.rows, c.finetune, c.volume));
    const auto all = rig->run((c.measuredRow + 1) * 6);
    const std::vector<vx27test::TickRecord> row(all.end() - 6, all.end());
    ASSERT_EQ(row.front().row, c.measuredRow);
    if (!c.periods.empty())
    {
        EXPECT_EQ(vx27test::periodsOf(row, 0), c.periods);
    }
    if (!c.volumes.empty())
    {
        EXPECT_EQ(vx27test::volumesOf(row, 0), c.volumes);
    }
}

// C-2 = 428, D-2 = 381, E-2 = 339, G-2 = 285, A#3 = 120, B-3 = 113, D-1 = 762.
INSTANTIATE_TEST_SUITE_P(
    Replayer, EffectTable,
    testing::Values(
        EffectCase{"Arpeggio", {"C-2 01 047"}, 0, {428, 339, 285, 428, 339, 285}, {64, 64, 64, 64, 64, 64}},
        // B-3 plus 4 and 7 semitones reads on into finetune row +1 (757, 637), as ProTracker does.
        EffectCase{"ArpeggioReadsIntoNextRow", {"B-3 01 047"}, 0, {113, 757, 637, 113, 757, 637}, {}},
        // Finetune -1, B-3 (114) plus 15 lies past the table: the read stops at its last entry (0).
        EffectCase{"ArpeggioClampedAtTableEnd", {"B-3 01 0F0"}, 0, {114, 65536, 114, 114, 65536, 114}, {}, 15},
        EffectCase{"PortaUp", {"C-2 01 110"}, 0, {428, 412, 396, 380, 364, 348}, {}},
        EffectCase{"PortaUpStopsAt113", {"A#3 01 120"}, 0, {120, 113, 113, 113, 113, 113}, {}},
        // 120 - 255 wraps to 0xFF79; only the low 12 bits (3961) are tested and written.
        EffectCase{"PortaUpWrapsPastZero", {"A#3 01 1FF"}, 0, {120, 3961, 3706, 3451, 3196, 2941}, {}},
        EffectCase{"PortaDownStopsAt856", {"D-1 01 240"}, 0, {762, 826, 856, 856, 856, 856}, {}},
        EffectCase{"FinePortaUp", {"C-2 01 E13"}, 0, {425, 425, 425, 425, 425, 425}, {}},
        EffectCase{"FinePortaDown", {"C-2 01 E23"}, 0, {431, 431, 431, 431, 431, 431}, {}},
        EffectCase{"TonePorta", {"C-2 01 000", "D-2 01 310"}, 1, {428, 412, 396, 381, 381, 381}, {}},
        EffectCase{"TonePortaMemory", {"D-2 01 000", "C-2 00 308", "--- 00 300"}, 2, {421, 428, 428, 428, 428, 428}, {}},
        // Finetune -8: C-2 is 453; D-2 aims one index lower than 381, at 404.
        EffectCase{"TonePortaNegativeFinetune", {"C-2 01 000", "D-2 01 3FF"}, 1, {453, 404, 404, 404, 404, 404}, {}, 8},
        EffectCase{"Glissando", {"C-2 01 000", "--- 00 E31", "D-2 00 305"}, 2, {428, 404, 404, 404, 404, 381}, {}},
        // Derived from the half-sine: depth 8 x 0, 97, 180, 235, 255 >> 7 = 0, 6, 11, 14, 15.
        EffectCase{"Vibrato", {"C-2 01 448"}, 0, {428, 428, 434, 439, 442, 443}, {}},
        EffectCase{"VibratoContinues", {"C-2 01 448", "--- 00 400"}, 1, {428, 442, 439, 434, 428, 422}, {}},
        EffectCase{"VibratoRamp", {"C-2 01 E41", "--- 00 448"}, 1, {428, 428, 430, 432, 434, 436}, {}},
        // Square wave at depth 8: 8 x 255 >> 7 = 15 (tremolo's shift of 6 would give 31).
        EffectCase{"VibratoSquare", {"C-2 01 E42", "--- 00 448"}, 1, {428, 443, 443, 443, 443, 443}, {}},
        // Tremolo shifts by 6: 8 x 0, 97, 180, 235, 255 >> 6 = 0, 12, 22, 29, 31.
        EffectCase{"Tremolo", {"C-2 01 748"}, 0, {428, 428, 428, 428, 428, 428}, {32, 32, 44, 54, 61, 63}, 0, 32},
        EffectCase{"TremoloLeavesChannelVolume", {"C-2 01 748", "--- 00 000"}, 1, {}, {32, 32, 32, 32, 32, 32}, 0, 32},
        EffectCase{"VolumeSlideDown", {"C-2 01 A04"}, 0, {}, {32, 28, 24, 20, 16, 12}, 0, 32},
        EffectCase{"VolumeSlideDownStopsAt0", {"C-2 01 A0F"}, 0, {}, {32, 17, 2, 0, 0, 0}, 0, 32},
        EffectCase{"VolumeSlideUpStopsAt64", {"C-2 01 A30"}, 0, {}, {50, 53, 56, 59, 62, 64}, 0, 50},
        EffectCase{"VolumeSlideUpWins", {"C-2 01 A21"}, 0, {}, {32, 34, 36, 38, 40, 42}, 0, 32},
        EffectCase{"TonePortaAndSlide", {"C-2 01 000", "D-2 01 310", "--- 00 502"}, 2, {381, 381, 381, 381, 381, 381}, {64, 62, 60, 58, 56, 54}},
        EffectCase{"TonePortaAndNoSlide", {"C-2 01 000", "D-2 01 308", "--- 00 500"}, 2, {388, 381, 381, 381, 381, 381}, {64, 64, 64, 64, 64, 64}},
        EffectCase{"VibratoAndSlide", {"C-2 01 448", "--- 00 620"}, 1, {428, 442, 439, 434, 428, 422}, {32, 34, 36, 38, 40, 42}, 0, 32},
        EffectCase{"SetVolume", {"C-2 01 C20"}, 0, {}, {32, 32, 32, 32, 32, 32}},
        EffectCase{"SetVolumeLimited", {"C-2 01 C50"}, 0, {}, {64, 64, 64, 64, 64, 64}, 0, 10},
        EffectCase{"FineVolumeUp", {"C-2 01 EA3"}, 0, {}, {35, 35, 35, 35, 35, 35}, 0, 32},
        EffectCase{"FineVolumeDown", {"C-2 01 EB3"}, 0, {}, {29, 29, 29, 29, 29, 29}, 0, 32},
        EffectCase{"NoteCut", {"C-2 01 EC2"}, 0, {}, {64, 64, 0, 0, 0, 0}},
        EffectCase{"NoteCutOnRowTick", {"C-2 01 EC0"}, 0, {}, {0, 0, 0, 0, 0, 0}},
        EffectCase{"NoteCutPastSpeedNeverCuts", {"C-2 01 EC7"}, 0, {}, {64, 64, 64, 64, 64, 64}},
        EffectCase{"SetFinetune", {"C-2 01 E51"}, 0, {425, 425, 425, 425, 425, 425}, {}},
        EffectCase{"SetFinetuneMinusOne", {"C-2 01 E5F"}, 0, {431, 431, 431, 431, 431, 431}, {}},
        // Below the table: period 0, which a voice receives as 65,536.
        EffectCase{"NoteBelowTable", {"P100 01 000"}, 0, {65536, 65536, 65536, 65536, 65536, 65536}, {}}),
    [](const testing::TestParamInfo<EffectCase>& info) { return std::string(info.param.name); });

// Retrigger, note delay and note cut report through the trigger and cut callbacks.
struct TriggerCase
{
    const char* name;
    const char* cell;
    std::vector<int> triggerTicks; // ticks of row 1 on which a note started on track 0
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class TriggerTable : public testing::TestWithParam<TriggerCase>
{
};

TEST_P(TriggerTable, NotesStartOnTheseTicks)
{
    const TriggerCase& c = GetParam();
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(1000)).row(0, 0, "C-2 01 000").row(0, 1, c.cell);
    auto rig = vx27test::makeRig(mod.build());
    rig->run(6);
    std::vector<int> ticks;
    for (int i = 0; i < 6; ++i)
    {
        const std::size_t before = rig->triggers.size();
        rig->rep.tick();
        if (rig->triggers.size() != before)
            ticks.push_back(rig->rep.currentTick);
    }
    EXPECT_EQ(ticks, c.triggerTicks);
}

INSTANTIATE_TEST_SUITE_P(
    Replayer, TriggerTable,
    testing::Values(TriggerCase{"Plain", "D-2 01 000", {0}},
                    TriggerCase{"RetriggerWithNote", "D-2 01 E92", {0, 2, 4}},
                    TriggerCase{"RetriggerWithoutNote", "--- 00 E93", {0, 3}},
                    TriggerCase{"RetriggerZero", "D-2 01 E90", {0}},
                    TriggerCase{"NoteDelay", "D-2 01 ED2", {2}},
                    TriggerCase{"NoteDelayZeroIsPlain", "D-2 01 ED0", {0}},
                    TriggerCase{"NoteDelayPastSpeedDrops", "D-2 01 ED7", {}},
                    TriggerCase{"NoteDelayWithoutNote", "--- 00 ED2", {}},
                    TriggerCase{"TonePortaStartsNoNote", "D-2 01 310", {}}),
    [](const testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

TEST(ReplayerEffects, NoteDelayKeepsThePreviousNoteUntilItsTick)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(1000)).row(0, 0, "C-2 01 000").row(0, 1, "D-2 01 ED3");
    auto rig = vx27test::makeRig(mod.build());
    const auto rec = rig->run(12);
    EXPECT_EQ(vx27test::periodsOf({rec.begin() + 6, rec.end()}, 0),
              (std::vector<int>{428, 428, 428, 381, 381, 381}));
    ASSERT_EQ(rig->triggers.size(), 2u);
    EXPECT_EQ(rig->triggers[1].period, 381);
}

TEST(ReplayerEffects, NoteCutReportsTrackAndTick)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(1000)).row(0, 0, "--- | C-2 01 EC3");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(6);
    ASSERT_EQ(rig->cuts.size(), 1u);
    EXPECT_EQ(rig->cuts[0], std::make_pair(1, 3));
}

// 9xx on a new note runs twice: the voice starts after the first application, the channel keeps
// the second for later restarts.
TEST(ReplayerEffects, SampleOffsetAppliedTwiceOnNewNote)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(2048));
    mod.row(0, 0, "C-2 01 908");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(1);
    const auto& v = rig->paula.voices[0];
    EXPECT_EQ(v.address, 0x800u);   // restarted at 8 x 256 bytes in
    EXPECT_EQ(v.remaining, 2048 - 1024);
    const auto& ch = rig->rep.channels[0];
    EXPECT_EQ(ch.start, 0x800);       // the second application moved nothing (1,024 words are not above 1,024)
    EXPECT_EQ(ch.length, 1);          // ...and left one word
    EXPECT_EQ(ch.offsetMemory, 8);
}

TEST(ReplayerEffects, SampleOffsetWithoutNoteAppliesOnceToCurrentStart)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(4096));
    mod.row(0, 0, "C-2 01 000").row(0, 1, "--- 00 904").row(0, 2, "--- 00 900");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(7);
    EXPECT_EQ(rig->rep.channels[0].start, 0x400);
    EXPECT_EQ(rig->rep.channels[0].length, 4096 - 512);
    rig->run(6); // 900 repeats the remembered 04
    EXPECT_EQ(rig->rep.channels[0].start, 0x800);
    EXPECT_EQ(rig->rep.channels[0].length, 4096 - 1024);
}

TEST(ReplayerEffects, LedFollowsE0x)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(100)).row(0, 0, "--- 00 E00").row(0, 1, "--- 00 E01");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(1);
    EXPECT_EQ(rig->rep.led, 1);
    rig->run(6);
    EXPECT_EQ(rig->rep.led, 0);
}

// EFF: the funk table's 128 inverts one more loop byte on the row and on every tick after it.
TEST(ReplayerEffects, FunkRepeatInvertsOneLoopByteEveryTick)
{
    std::vector<int8_t> data(200);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<int8_t>(i);
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(100, 64, 0, 50, 50, data));
    mod.row(0, 0, "C-2 01 EFF").row(0, 1, "--- 00 EF0");
    auto rig = vx27test::makeRig(mod.build());
    rig->chip.low[101] = 5;
    rig->run(6);
    EXPECT_EQ(rig->rep.chipChanged, 1);
    for (int i = 95; i < 110; ++i)
    {
        const bool inverted = i >= 101 && i <= 106;
        EXPECT_EQ(rig->chip.high[static_cast<std::size_t>(i)], inverted ? static_cast<int8_t>(~i) : i) << i;
    }
    EXPECT_EQ(rig->chip.low[101], static_cast<uint8_t>(-5));
    rig->run(6); // row 1's row tick steps once more, then its EF0 stops it
    EXPECT_EQ(rig->chip.high[107], static_cast<int8_t>(~107));
    EXPECT_EQ(rig->chip.high[108], 108);
}

// The funk repeat steps on every tick, the row ticks of the rows after EFx included; a new note
// reselecting the sample puts the pointer back to the loop start, and with 9xx its row steps
// twice. Each case lists the loop bytes (of 100..199) left inverted after the ticks.
struct FunkCase
{
    const char* name;
    std::vector<const char*> rows; // track 0
    int ticks;
    std::vector<int> inverted;
};

void PrintTo(const FunkCase& c, std::ostream* os) { *os << c.name; }

class FunkTable : public testing::TestWithParam<FunkCase>
{
};

TEST_P(FunkTable, InvertedLoopBytes)
{
    const FunkCase& c = GetParam();
    std::vector<int8_t> data(200);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<int8_t>(i);
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(100, 64, 0, 50, 50, data));
    for (std::size_t r = 0; r < c.rows.size(); ++r)
        mod.row(0, static_cast<int>(r), c.rows[r]);
    auto rig = vx27test::makeRig(mod.build());
    rig->run(c.ticks);
    std::vector<int> inverted;
    for (int i = 0; i < 200; ++i)
        if (rig->chip.high[static_cast<std::size_t>(i)] != static_cast<int8_t>(i))
        {
            EXPECT_EQ(rig->chip.high[static_cast<std::size_t>(i)], static_cast<int8_t>(~i)) << i;
            inverted.push_back(i);
        }
    EXPECT_EQ(inverted, c.inverted);
}

INSTANTIATE_TEST_SUITE_P(
    Replayer, FunkTable,
    testing::Values(
        // 12 steps in two rows: the row tick of row 1 takes one too.
        FunkCase{"LaterRowTicksStep", {"C-2 01 EFF", "--- 00 000"}, 12,
                 {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112}},
        // EFE adds 64 per tick: a byte on every second tick, counting row 1's row tick.
        FunkCase{"HalfSpeedCountsRowTicks", {"C-2 01 EFE", "--- 00 000"}, 12, {101, 102, 103, 104, 105, 106}},
        // Row 1: the sample is selected again (pointer back to 100) and 9xx runs the row effects
        // twice, stepping to 101 and 102, which turns those two back.
        FunkCase{"NoteWithOffsetStepsTwice", {"C-2 01 EFF", "C-2 01 900"}, 7, {103, 104, 105, 106}},
        // EF0 stops it only after its row tick's own step.
        FunkCase{"StopAfterTheRowTickStep", {"C-2 01 EFF", "--- 00 EF0", "--- 00 000"}, 18,
                 {101, 102, 103, 104, 105, 106, 107}}),
    [](const testing::TestParamInfo<FunkCase>& info) { return std::string(info.param.name); });

// A jam note is no pattern row: it leaves a running funk repeat where it is, with an offset too.
TEST(ReplayerEffects, JamNoteDoesNotStepTheFunkRepeat)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(100, 64, 0, 50, 50));
    mod.row(0, 0, "C-2 01 EFF");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(1);
    const std::vector<int8_t> before(rig->chip.high.begin(), rig->chip.high.begin() + 200);
    const int pointer = rig->rep.channels[0].funkPointer;
    rig->rep.trigger(0, 428, 0, -1, 0x100);
    rig->rep.trigger(0, 428, 0, -1, 0);
    EXPECT_EQ(rig->rep.channels[0].funkPointer, pointer);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), rig->chip.high.begin()));
}

TEST(ReplayerEffects, FunkRepeatWrapsInsideTheLoop)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(4, 64, 0, 2, 2));
    mod.row(0, 0, "C-2 01 EFF");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(6); // pointer 4 -> 5, 6, 7, 4, 5, 6
    EXPECT_EQ(rig->rep.channels[0].funkPointer, 6);
}

// A funk pointer past the end of chip memory writes inside it, masked like every fetch.
TEST(ReplayerEffects, FunkRepeatWriteIsMaskedToChipMemory)
{
    auto rig = std::make_unique<vx27test::ReplayerRig>();
    rig->wire();
    rig->rep.reset(0, 0, 0);
    auto& ch = rig->rep.channels[0];
    ch.loopStart = 0x400000;
    ch.funkPointer = 0x400000 + 10;
    ch.loopLength = 100;
    ch.glissFunk = 0xF0;
    rig->chip.high[11] = 3;
    rig->rep.funkRepeat(0);
    EXPECT_EQ(rig->chip.high[11], static_cast<int8_t>(~3));
}

// An empty sample plays the engine's silent area; inverting it would put a toggling offset on
// every idle voice.
TEST(ReplayerEffects, FunkRepeatLeavesTheSilentAreaAlone)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, {.lengthWords = 0, .volume = 64});
    mod.row(0, 0, "C-2 01 EFF | C-2 01 000");
    auto rig = vx27test::makeRig(mod.build());
    rig->run(20);
    for (uint32_t a = vx27::kChipSilence; a < vx27::kChipSilence + 16; ++a)
    {
        EXPECT_EQ(rig->chip.high[a], 0) << a;
        EXPECT_EQ(rig->chip.low[a], 0) << a;
    }
}

// Pattern-delay rows run the tick effects on their row tick too, so EAx acts once per row.
TEST(ReplayerEffects, PatternDelayRepeatsTickZeroCommands)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(100, 32));
    mod.row(0, 0, "C-2 01 000 | C-2 01 000").row(0, 1, "--- 00 EE2 | --- 00 EA1");
    auto rig = vx27test::makeRig(mod.build());
    const auto rec = rig->run(6 + 18 + 1);
    EXPECT_EQ(rec[6].volume[1], 33);
    EXPECT_EQ(rec[12].volume[1], 34);
    EXPECT_EQ(rec[18].volume[1], 35);
    EXPECT_EQ(rec[24].row, 2);
}

TEST(ReplayerEffects, PatternDelaySlidesOnEveryTickOfTheDelayRow)
{
    ModBuilder mod;
    mod.orders({0}).sample(1, vx27test::sampleDesc(100, 40));
    mod.row(0, 0, "C-2 01 000 | C-2 01 000").row(0, 1, "--- 00 EE1 | --- 00 A01");
    auto rig = vx27test::makeRig(mod.build());
    const auto rec = rig->run(6 + 12);
    // Row 1: the row tick reads the cell (no slide), ticks 1..5 slide; the delay row slides on
    // all six ticks.
    EXPECT_EQ(rec[11].volume[1], 35);
    EXPECT_EQ(rec[17].volume[1], 29);
}

} // namespace
