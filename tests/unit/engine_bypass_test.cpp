// Host bypass: the notes the engine sends as MIDI end when bypass begins, nothing more goes out
// while it lasts, notes played from MIDI in stop, and the song plays on in time, so that after
// bypass the engine sounds and sends exactly what an engine never bypassed does.

#include "engine_harness.h"
#include "support/MidiText.h"

#include <map>
#include <string>

using namespace enginetest;

namespace {

// Track 0 holds long notes, track 1 bends under a vibrato, both sent as MIDI (and heard).
std::vector<uint8_t> heldNotesSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(50, 400));
    mod.sample(2, constantSample(-30, 400));
    mod.orders({0, 1});
    for (int p = 0; p < 2; ++p)
        for (int row = 0; row < 64; ++row)
        {
            if (row % 8 == 0)
                mod.row(p, row, row % 16 == 0 ? "C-2 01 000 | E-2 02 4A8" : "G-2 01 000 | E-2 02 4A8");
            else
                mod.row(p, row, "--- 00 000 | --- 00 4A8");
        }
    return mod.build();
}

struct Block
{
    std::vector<float> left, right;
    std::vector<vx27::MidiEvent> midi;
};

// One engine driven block by block; MIDI out offsets are kept per block.
struct Driven
{
    vx27::EnginePtr engine;
    Block run(const vx27::HostTransport& t, int n, const std::vector<vx27::MidiEvent>& in)
    {
        Block b;
        b.left.assign(static_cast<std::size_t>(n), 0.0f);
        b.right.assign(static_cast<std::size_t>(n), 0.0f);
        vx27::EngineBuses buses;
        buses.left[0] = b.left.data();
        buses.right[0] = b.right.data();
        engine->process(t, n, buses, in.data(), static_cast<int>(in.size()));
        b.midi = engine->midiOut;
        vx27::ReturnedBuffers returned;
        while (engine->rings.returns.pop(returned))
            vx27::freeReturnedBuffers(returned);
        return b;
    }
};

vx27::MidiEvent midiEvent(int offset, int status, int d1, int d2)
{
    vx27::MidiEvent e;
    e.offset = offset;
    e.status = static_cast<uint8_t>(status);
    e.data1 = static_cast<uint8_t>(d1);
    e.data2 = static_cast<uint8_t>(d2);
    return e;
}

} // namespace

TEST(EngineBypass, NotesEndWhenBypassBeginsAndTheSongResumesAsIfNeverBypassed)
{
    struct Case
    {
        const char* what;
        int sync;
        bool hostPlays; // otherwise the panel plays the song
    };
    const Case cases[] = {
        {"song sync", vx27::kSyncSong, true},
        {"pattern sync", vx27::kSyncPattern, true},
        {"free sync", vx27::kSyncFree, true},
        {"played from the panel, host stopped", vx27::kSyncSong, false},
    };
    constexpr int kBlock = 500;
    constexpr int kBypassFrom = 37, kBypassTo = 160, kBlocks = 260;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        vx27::EngineSettings s = rawSettings(c.sync);
        s.outMode = {vx27::kOutBoth, vx27::kOutMidi, vx27::kOutAudio, vx27::kOutAudio};
        s.midiChannel = {0, 1, 2, 3};
        Driven reference{makeEngine(heldNotesSong(), s)};
        Driven bypassed{makeEngine(heldNotesSong(), s)};
        if (!c.hostPlays)
            for (Driven* d : {&reference, &bypassed})
            {
                vx27::EngineMsg play;
                play.type = vx27::kMsgTransport;
                play.a = 1;
                vx27::EngineMsg commit;
                commit.type = vx27::kMsgCommit;
                ASSERT_TRUE(d->engine->rings.messages.push(play));
                ASSERT_TRUE(d->engine->rings.messages.push(commit));
            }
        vx27::HostTransport t{1, c.hostPlays ? uint8_t{1} : uint8_t{0}, 125.0, 0.0};

        // Notes from MIDI in on track 2 (channel 3): one held into the bypass and released
        // there, one played and released inside it, one held out of it.
        std::map<int, std::vector<vx27::MidiEvent>> in;
        in[kBypassFrom - 5] = {midiEvent(10, 0x92, 60, 100)};
        in[kBypassFrom + 3] = {midiEvent(20, 0x82, 60, 0)};
        in[kBypassFrom + 10] = {midiEvent(0, 0x92, 64, 100)};
        in[kBypassFrom + 12] = {midiEvent(5, 0x82, 64, 0)};
        in[kBypassTo - 2] = {midiEvent(0, 0x92, 67, 100)};
        in[kBypassTo + 40] = {midiEvent(0, 0x82, 67, 0)};

        std::map<int, int> sounding; // (channel << 8 | note) -> count, as the receiver sees it
        bool bendMoved = false;
        for (int k = 0; k < kBlocks; ++k)
        {
            SCOPED_TRACE(k);
            const bool isBypassed = k >= kBypassFrom && k < kBypassTo;
            const auto events = in.count(k) != 0 ? in[k] : std::vector<vx27::MidiEvent>{};
            const Block want = reference.run(t, kBlock, events);
            bypassed.engine->setBypassed(isBypassed);
            const Block got = bypassed.run(t, kBlock, events);
            if (c.hostPlays)
                t.ppq += kBlock * t.bpm / (48000.0 * 60.0);

            if (k < kBypassFrom)
            {
                ASSERT_EQ(vx27test::describe(got.midi), vx27test::describe(want.midi));
                for (const auto& e : got.midi)
                    bendMoved = bendMoved || ((e.status & 0xF0) == 0xE0 && e.data2 != 64);
            }
            else if (k == kBypassFrom)
            {
                // Exactly one note-off for each note sounding, and the bend back to centre, at once.
                std::map<int, int> ended;
                for (const auto& e : got.midi)
                {
                    EXPECT_EQ(e.offset, 0) << vx27test::describe(got.midi);
                    if ((e.status & 0xF0) == 0x80)
                        ++ended[((e.status & 0x0F) << 8) | e.data1];
                    else
                        EXPECT_TRUE((e.status & 0xF0) == 0xE0 && e.data1 == 0 && e.data2 == 64) << vx27test::describe(got.midi);
                }
                std::map<int, int> held;
                for (const auto& [key, count] : sounding)
                    if (count > 0)
                        held[key] = count;
                EXPECT_EQ(ended, held);
                EXPECT_EQ(held.size(), 2u);
                sounding.clear();
            }
            else if (isBypassed)
            {
                EXPECT_TRUE(got.midi.empty()) << vx27test::describe(got.midi);
            }
            else if (k >= kBypassTo)
            {
                // Nothing stale: every note-off ends a note sent since, and the notes going out
                // are the reference's, from its first note-on on each channel after bypass.
                for (const auto& e : got.midi)
                {
                    const int key = ((e.status & 0x0F) << 8) | e.data1;
                    if ((e.status & 0xF0) == 0x80)
                    {
                        EXPECT_GT(sounding[key], 0) << "a note-off for a note not sent: " << vx27test::describe(got.midi);
                    }
                }
                std::vector<vx27::MidiEvent> ons, wantOns;
                for (const auto& e : got.midi)
                    if ((e.status & 0xF0) == 0x90)
                        ons.push_back(e);
                for (const auto& e : want.midi)
                    if ((e.status & 0xF0) == 0x90)
                        wantOns.push_back(e);
                EXPECT_EQ(vx27test::describe(ons), vx27test::describe(wantOns));
            }
            for (const auto& e : got.midi)
            {
                const int key = ((e.status & 0x0F) << 8) | e.data1;
                if ((e.status & 0xF0) == 0x90)
                    ++sounding[key];
                else if ((e.status & 0xF0) == 0x80 && sounding[key] > 0)
                    --sounding[key];
            }

            // The engine's own sound is untouched by bypass (the processor discards it), apart
            // from the notes from MIDI in; once those are over on both, it is the reference's.
            EXPECT_EQ(bypassed.engine->tickCount, reference.engine->tickCount);
            EXPECT_EQ(bypassed.engine->replayer.playedRow, reference.engine->replayer.playedRow);
            if (k < kBypassFrom - 5 || (k > kBypassFrom + 14 && k < kBypassTo - 2) || k > kBypassTo + 41)
                for (int i = 0; i < kBlock; ++i)
                {
                    ASSERT_NEAR(got.left[static_cast<std::size_t>(i)], want.left[static_cast<std::size_t>(i)], 1e-6f) << i;
                    ASSERT_NEAR(got.right[static_cast<std::size_t>(i)], want.right[static_cast<std::size_t>(i)], 1e-6f) << i;
                }
        }
        EXPECT_TRUE(bendMoved) << "the song never bent a note before the bypass";
        EXPECT_EQ(bypassed.engine->seeks, reference.engine->seeks);
        EXPECT_EQ(bypassed.engine->playState, c.hostPlays ? (c.sync == vx27::kSyncFree ? vx27::kPlayFree : vx27::kPlayHost)
                                                          : vx27::kPlayPanel);
    }
}

// A note held from MIDI in stops when bypass begins; notes that arrive while bypassed do nothing.
TEST(EngineBypass, MidiInNotesStopAndIncomingNotesAreIgnored)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(80));
    auto engine = makeEngine(mod.build(), rawSettings(vx27::kSyncSong));
    Driven d{std::move(engine)};
    const vx27::HostTransport stopped{1, 0, 125.0, 0.0};
    Block b = d.run(stopped, 512, {midiEvent(0, 0x90, 60, 127)});
    EXPECT_GT(std::abs(b.left[200]), 0.01f);
    d.engine->setBypassed(true);
    b = d.run(stopped, 512, {});
    EXPECT_EQ(d.engine->midiInNote[0], -1);
    b = d.run(stopped, 512, {midiEvent(0, 0x90, 62, 127)}); // ignored
    EXPECT_LT(std::abs(b.left[511]), 1e-6f);
    EXPECT_EQ(d.engine->midiInNote[0], -1);
    d.engine->setBypassed(false);
    b = d.run(stopped, 512, {});
    EXPECT_LT(std::abs(b.left[511]), 1e-6f) << "a note from before the bypass sounds again";
    b = d.run(stopped, 512, {midiEvent(0, 0x90, 60, 127)});
    EXPECT_GT(std::abs(b.left[200]), 0.01f);
}
