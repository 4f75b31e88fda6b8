// MIDI out from the song: notes, velocity and the volume controller, pitch bend that follows
// the voice, note-offs at the sample end, channel changes, and the 4,096-event list with its
// dropped count. All in FREE sync, where tick k falls on sample ceil(k x 70,940 x rate / clock).

#include "engine_harness.h"
#include "support/MidiText.h"

using namespace enginetest;

namespace {

vx27::EngineSettings midiSettings(int outMode = vx27::kOutMidi)
{
    vx27::EngineSettings s = rawSettings(vx27::kSyncFree);
    s.outMode = {outMode, outMode, outMode, outMode};
    return s;
}

bool same(const vx27::MidiEvent& e, int64_t at, int status, int d1, int d2)
{
    return e.offset == at && e.status == status && e.data1 == d1 && e.data2 == d2;
}

} // namespace

TEST(MidiOut, SongNotesVelocityAndVolumeAtTheirSamples)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(40));
    mod.row(0, 0, "C-1 01 000");
    mod.row(0, 1, "C-2 01 000");
    mod.row(0, 2, "B-3 01 C20"); // volume 32: velocity and controller 64
    const auto bytes = mod.build();
    struct Case { int rate; int64_t maxBlock; };
    for (const Case c : {Case{48000, 1}, Case{48000, 97}, Case{48000, 4096}, Case{44100, 300}, Case{96000, 2000}})
    {
        SCOPED_TRACE(c.rate);
        SCOPED_TRACE(c.maxBlock);
        auto engine = makeEngine(bytes, midiSettings(), c.rate);
        const MidiRun run = renderMidi(*engine, 3 * c.rate / 10, randomBlocks(c.maxBlock, 7));
        // At 48 kHz rows 1 and 2 start at samples 5,761 and 11,521.
        const int64_t row1 = freeTickSample(6, c.rate);
        const int64_t row2 = freeTickSample(12, c.rate);
        const auto ons = ofKind(run.events, 0x90);
        const auto offs = ofKind(run.events, 0x80);
        const auto ccs = ofKind(run.events, 0xB0);
        ASSERT_EQ(ons.size(), 3u) << vx27test::describe(run.events);
        EXPECT_TRUE(same(ons[0], 0, 0x90, 48, 127));
        EXPECT_TRUE(same(ons[1], row1, 0x90, 60, 127));
        EXPECT_TRUE(same(ons[2], row2, 0x90, 83, 64));
        ASSERT_EQ(offs.size(), 2u) << vx27test::describe(run.events);
        EXPECT_TRUE(same(offs[0], row1, 0x80, 48, 0));
        EXPECT_TRUE(same(offs[1], row2, 0x80, 60, 0));
        ASSERT_EQ(ccs.size(), 2u) << vx27test::describe(run.events);
        EXPECT_TRUE(same(ccs[0], 0, 0xB0, 7, 127));
        EXPECT_TRUE(same(ccs[1], row2, 0xB0, 7, 64));
        // The note-off goes before the next note-on at the same sample.
        const auto offAt = std::find_if(run.events.begin(), run.events.end(), [](auto& e) { return e.status == 0x80; });
        const auto onAt = std::find_if(run.events.begin(), run.events.end(), [](auto& e) { return e.data1 == 60 && e.status == 0x90; });
        if (c.rate == 48000)
        {
            EXPECT_EQ(row1, 5761);
            EXPECT_EQ(row2, 11521);
        }
        EXPECT_LT(offAt - run.events.begin(), onAt - run.events.begin());
        EXPECT_TRUE(ofKind(run.events, 0xE0).empty());
    }

    // C-2 at note 5 puts C-1 below the range: clamped to 0. No volume controller at 128.
    vx27::EngineSettings low = midiSettings();
    low.c2Note = 5;
    low.volumeCc = vx27::kVolumeCcNone;
    auto engine = makeEngine(bytes, low);
    const MidiRun run = renderMidi(*engine, 6000, fixedBlocks(512));
    ASSERT_GE(run.events.size(), 1u);
    EXPECT_TRUE(same(run.events[0], 0, 0x90, 0, 127));
    EXPECT_TRUE(ofKind(run.events, 0xB0).empty());
}

TEST(MidiOut, UnloopedSampleEndsItsNoteAtTheLastByte)
{
    vx27test::ModBuilder mod;
    vx27test::SampleDesc s;
    s.lengthWords = 500; // 1,000 bytes, no loop
    s.volume = 64;
    s.data.assign(1000, 50);
    mod.sample(1, s);
    mod.row(0, 0, "C-2 01 000"); // period 428
    const auto bytes = mod.build();
    for (int64_t maxBlock : {1, 300, 4096})
    {
        SCOPED_TRACE(maxBlock);
        auto engine = makeEngine(bytes, midiSettings(vx27::kOutBoth));
        const MidiRun run = renderMidi(*engine, 8000, randomBlocks(maxBlock, 11));
        const auto ons = ofKind(run.events, 0x90);
        const auto offs = ofKind(run.events, 0x80);
        ASSERT_EQ(ons.size(), 1u);
        ASSERT_EQ(offs.size(), 1u) << vx27test::describe(run.events);
        // 428 x 1,000 / 3,546,895 x 48,000 = 5,792.1 samples: the voice reads its last byte
        // at 5,792 and the sample ends at the next step, 5,793.
        EXPECT_EQ(offs[0].offset - ons[0].offset, 5793);
        EXPECT_EQ(offs[0].data1, 60);
    }
}

TEST(MidiOut, BendsFollowArpeggioAndVibratoOnlyWhenTheyChange)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(40));
    mod.row(0, 0, "C-2 01 0C0 | C-2 01 4F2");
    mod.row(0, 1, "C-2 01 0C0 | --- 00 400");
    mod.row(0, 2, "--- 00 000 | D-2 01 000");
    const auto bytes = mod.build();
    for (int64_t maxBlock : {1, 500, 4096})
    {
        SCOPED_TRACE(maxBlock);
        auto engine = makeEngine(bytes, midiSettings());
        const MidiRun run = renderMidi(*engine, 12000, randomBlocks(maxBlock, 5));
        std::vector<vx27::MidiEvent> arp, vib;
        for (const auto& e : ofKind(run.events, 0xE0))
            ((e.status & 0x0F) == 0 ? arp : vib).push_back(e);
        // Track 0, bend range 12: the arpeggio steps with the tick within the row modulo 3, so
        // tick 1 goes an octave up (16,384 clamped to 16,383), tick 2 back to the note (8,192),
        // tick 3 stays there; the second row's note restarts the cycle at its tick 0.
        const std::vector<std::pair<int64_t, int>> expected = {
            {1, 16383}, {2, 8192}, {4, 16383}, {5, 8192}, {7, 16383}, {8, 8192}, {10, 16383}, {11, 8192}};
        ASSERT_EQ(arp.size(), expected.size()) << vx27test::describe(arp);
        for (std::size_t k = 0; k < expected.size(); ++k)
        {
            const int value = arp[k].data1 | (arp[k].data2 << 7);
            EXPECT_EQ(value, expected[k].second) << k;
            EXPECT_EQ(arp[k].offset, freeTickSample(expected[k].first)) << k;
        }
        // Vibrato: some bends, never the same value twice in a row, all within 2 semitones.
        ASSERT_GE(vib.size(), 4u);
        int last = 8192;
        for (const auto& e : vib)
        {
            const int value = e.data1 | (e.data2 << 7);
            EXPECT_NE(value, last);
            EXPECT_LE(std::abs(value - 8192), 8192 * 2 / 12 + 1);
            last = value;
        }
    }
}

TEST(MidiOut, ChannelChangeEndsTheNoteOnTheOldChannelFirst)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(40));
    mod.row(0, 0, "C-2 01 000");
    mod.row(0, 1, "D-2 01 000");
    auto engine = makeEngine(mod.build(), midiSettings());
    MidiRun first = renderMidi(*engine, 3000, fixedBlocks(1000));
    ASSERT_EQ(ofKind(first.events, 0x90).size(), 1u);
    engine->settings.midiChannel[0] = 9;
    const MidiRun run = renderMidi(*engine, 5000, fixedBlocks(1000));
    ASSERT_GE(run.events.size(), 3u) << vx27test::describe(run.events);
    EXPECT_TRUE(same(run.events[0], 0, 0x80, 60, 0));           // old channel, at once
    EXPECT_TRUE(same(run.events[1], 5761 - 3000, 0xB9, 7, 127)); // controller again on the new one
    EXPECT_TRUE(same(run.events[2], 5761 - 3000, 0x99, 62, 127));

    // Back to AUDIO while a note sounds: its note-off goes out and nothing more.
    engine->settings.outMode[0] = vx27::kOutAudio;
    const MidiRun quiet = renderMidi(*engine, 20000, fixedBlocks(1000));
    ASSERT_EQ(quiet.events.size(), 1u) << vx27test::describe(quiet.events);
    EXPECT_TRUE(same(quiet.events[0], 0, 0x89, 62, 0));
}

TEST(MidiOut, MoreThan4096EventsInOneCallAreCountedAsDropped)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(40));
    for (int r = 0; r < 64; ++r)
        mod.row(0, r, r % 2 == 0 ? "C-2 01 F01 | D-2 01 C20 | E-2 01 C10 | F-2 01 C30"
                                 : "D-2 01 C08 | C-2 01 C21 | F-2 01 C11 | E-2 01 C31");
    const auto bytes = mod.build();
    const int64_t total = 600000;

    auto small = makeEngine(bytes, midiSettings(), 48000, 4096);
    const MidiRun whole = renderMidi(*small, total, fixedBlocks(1024));
    ASSERT_GT(whole.events.size(), 4096u + 100u);
    EXPECT_EQ(small->midiDropped.load(), 0);

    auto big = makeEngine(bytes, midiSettings(), 48000, 4096);
    std::vector<float> l(static_cast<std::size_t>(total)), r(static_cast<std::size_t>(total));
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    big->process({1, 1, 125.0, 0.0}, static_cast<vx27::SampleCount>(total), buses, nullptr, 0);
    ASSERT_EQ(big->midiOut.size(), 4096u);
    EXPECT_EQ(big->midiDropped.load(), static_cast<int32_t>(whole.events.size() - 4096));
    for (std::size_t k = 0; k < 4096; ++k)
        ASSERT_TRUE(same(big->midiOut[k], whole.events[k].offset, whole.events[k].status, whole.events[k].data1,
                         whole.events[k].data2)) << k;
}

TEST(MidiOut, ZeroPeriodsSendNoBend)
{
    // A voice that never started (period 0) or a held note without a period has no pitch to
    // bend from: no bend goes out, and nothing undefined is computed.
    struct Case { int held; int voice; };
    for (const Case c : {Case{428, 0}, Case{0, 428}, Case{0, 0}, Case{-5, 428}, Case{428, -1}})
    {
        auto engine = vx27::createEngine();
        engine->settings.outMode[0] = vx27::kOutMidi;
        engine->prepare(48000, 512);
        engine->heldNote[0] = 60;
        engine->heldPeriod[0] = c.held;
        engine->paula.voices[0].period = c.voice;
        engine->midiOut.clear();
        engine->flushMidiNotes();
        EXPECT_TRUE(ofKind(engine->midiOut, 0xE0).empty()) << c.held << " " << c.voice;
        EXPECT_EQ(engine->lastBend[0], 8192);
    }
    // A real octave still bends fully: 856 held, 428 playing.
    auto engine = vx27::createEngine();
    engine->settings.outMode[0] = vx27::kOutMidi;
    engine->prepare(48000, 512);
    engine->heldNote[0] = 60;
    engine->heldPeriod[0] = 856;
    engine->paula.voices[0].period = 428;
    engine->midiOut.clear();
    engine->flushMidiNotes();
    const auto bends = ofKind(engine->midiOut, 0xE0);
    ASSERT_EQ(bends.size(), 1u);
    EXPECT_EQ(bends[0].data1 | (bends[0].data2 << 7), 16383);
}
