// Routing, mute, solo, output modes, the pan laws and the LED switching of the bus mix.

#include "engine_harness.h"

using namespace enginetest;

namespace {

// Track t holds a constant sample of value 8 << t from row 0: at volume 64 its voice level is
// (8 << t) / 128, that is 0.0625, 0.125, 0.25 and 0.5.
std::vector<uint8_t> fourLevelSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(8)).sample(2, constantSample(16)).sample(3, constantSample(32)).sample(4, constantSample(64));
    mod.row(0, 0, "C-2 01 000 | C-2 02 000 | C-2 03 000 | C-2 04 000");
    return mod.build();
}

// Expected constant left and right levels of one bus, counted from 0.
struct BusValue
{
    int bus;
    float left, right;
};

struct MixCase
{
    const char* name;
    std::function<void(vx27::EngineSettings&)> set;
    std::vector<BusValue> expect; // buses not listed are silent
};

} // namespace

TEST(EngineMix, RoutingMuteSoloOutputModesAndPanLaws)
{
    // Each side sums its tracks' levels and halves them: by default tracks 0 and 3 are left,
    // (0.0625 + 0.5) / 2 = 0.28125, and tracks 1 and 2 right, (0.125 + 0.25) / 2 = 0.1875. Route
    // values are bus bitmasks: 4 is bus 3, 5 is buses 1 and 3.
    const MixCase cases[] = {
        {"default: hard Amiga panning on bus 1", [](auto&) {}, {{0, 0.28125f, 0.1875f}}},
        {"track 0 alone leaves the far side exactly 0", [](auto& s) { s.solo = {1, 0, 0, 0}; }, {{0, 0.03125f, 0.0f}}},
        {"PC stereo: 0.375 near, 0.125 far", [](auto& s) { s.solo = {1, 0, 0, 0}; s.stereoMode = vx27::kStereoPc; },
         {{0, 0.0234375f, 0.0078125f}}},
        {"separation 0.5 in AMIGA stereo equals PC", [](auto& s) { s.solo = {0, 1, 0, 0}; s.separation = 0.5; },
         {{0, 0.015625f, 0.046875f}}},
        {"route to bus 3 only (mono)", [](auto& s) { s.route = {4, 0, 0, 0}; }, {{2, 0.03125f, 0.03125f}}},
        {"route 5: buses 1 and 3", [](auto& s) { s.route = {5, 0, 0, 0}; }, {{0, 0.03125f, 0.0f}, {2, 0.03125f, 0.03125f}}},
        {"route 0 silences the track everywhere", [](auto& s) { s.route = {0, 1, 1, 1}; }, {{0, 0.25f, 0.1875f}}},
        {"mute", [](auto& s) { s.mute = {0, 0, 0, 1}; }, {{0, 0.03125f, 0.1875f}}},
        {"solo beats mute of others", [](auto& s) { s.solo = {0, 0, 1, 0}; s.mute = {0, 0, 0, 0}; }, {{0, 0.0f, 0.125f}}},
        {"a soloed track that is muted leaves silence", [](auto& s) { s.solo = {0, 0, 1, 0}; s.mute = {0, 0, 1, 0}; }, {}},
        {"MIDI-only tracks are silent, BOTH is heard", [](auto& s) { s.outMode = {vx27::kOutMidi, vx27::kOutBoth, vx27::kOutMidi, vx27::kOutAudio}; },
         {{0, 0.25f, 0.0625f}}},
        {"mono bus 1", [](auto& s) { s.panMode = {vx27::kPanMono, 1, 1, 1}; }, {{0, 0.46875f, 0.46875f}}},
        {"Amiga panning on bus 2", [](auto& s) { s.route = {2, 2, 1, 1}; s.panMode = {1, vx27::kPanAmiga, 1, 1}; },
         {{0, 0.375f, 0.375f}, {1, 0.03125f, 0.0625f}}},
    };
    for (const MixCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        vx27::EngineSettings s = rawSettings(vx27::kSyncFree);
        c.set(s);
        auto engine = makeEngine(fourLevelSong(), s);
        // Block sizes are random up to 300 with seed 9; the settled levels are compared with exact
        // float equality.
        const Output out = render(*engine, 3000, randomBlocks(300, 9));
        for (int bus = 0; bus < 4; ++bus)
        {
            float l = 0.0f, r = 0.0f;
            for (const BusValue& v : c.expect)
                if (v.bus == bus)
                {
                    l = v.left;
                    r = v.right;
                }
            // Well after the steps have settled: the levels are exact.
            for (int64_t i = 2000; i < 3000; ++i)
            {
                ASSERT_EQ(out.left(bus)[static_cast<std::size_t>(i)], l) << "bus " << bus << " sample " << i;
                ASSERT_EQ(out.right(bus)[static_cast<std::size_t>(i)], r) << "bus " << bus << " sample " << i;
            }
        }
    }
}

// With the LED on through both models' filters, soloed track 0 and MIDI-only track 3 must leave
// the right side and buses 2 to 4 at exactly 0.
TEST(EngineMix, FarSideAndMidiTracksStaySilentThroughTheFilters)
{
    for (int model : {vx27::kModelA500, vx27::kModelA1200})
    {
        vx27::EngineSettings s;
        s.syncMode = vx27::kSyncFree;
        s.model = model;
        s.ledMode = vx27::kLedOn;
        s.solo = {1, 0, 0, 1}; // both left-side tracks
        s.outMode = {vx27::kOutAudio, 0, 0, vx27::kOutMidi};
        auto engine = makeEngine(fourLevelSong(), s);
        const Output out = render(*engine, 20000, randomBlocks(1000, 2));
        float peak = 0.0f;
        for (std::size_t i = 0; i < 20000; ++i)
        {
            ASSERT_EQ(out.right(0)[i], 0.0f) << i;
            for (int bus = 1; bus < 4; ++bus)
            {
                ASSERT_EQ(out.left(bus)[i], 0.0f);
                ASSERT_EQ(out.right(bus)[i], 0.0f);
            }
            peak = std::max(peak, out.left(0)[i]);
        }
        // Only track 0 is heard: its level through the filters' unity pass band.
        EXPECT_NEAR(peak, 0.03125f, 0.005f);
        EXPECT_EQ(engine->filters[0].ledActive, 1);
    }
}

TEST(EngineMix, LedFollowsTheSongOrTheSetting)
{
    vx27test::ModBuilder mod;
    mod.sample(1, constantSample(20));
    // E00 on row 0 and E01 on row 4 switch the song's filter; following the song, the LED is on
    // before row 4 and off after it, while the off and on modes ignore both.
    mod.row(0, 0, "C-2 01 E00").row(0, 4, "--- 00 E01");
    const auto bytes = mod.build();
    struct Case { int mode; int atRow2; int atRow6; };
    for (const Case c : {Case{vx27::kLedFollowSong, 1, 0}, Case{vx27::kLedOff, 0, 0}, Case{vx27::kLedOn, 1, 1}})
    {
        vx27::EngineSettings s;
        s.syncMode = vx27::kSyncFree;
        s.ledMode = c.mode;
        auto engine = makeEngine(bytes, s);
        render(*engine, 2 * 5761, fixedBlocks(100));
        EXPECT_EQ(engine->filters[0].ledActive, c.atRow2) << c.mode;
        render(*engine, 5 * 5761, fixedBlocks(100));
        EXPECT_EQ(engine->filters[0].ledActive, c.atRow6) << c.mode;
    }
}

TEST(EngineMix, SampleEndReleasesTheMidiNoteAtItsSample)
{
    // A 200-byte sample without loop at period 428: it ends after 200 x 428 clocks.
    vx27test::ModBuilder mod;
    vx27test::SampleDesc once;
    once.lengthWords = 100;
    once.volume = 64;
    // A one-word loop marks the sample as not looping, so it ends after its 200 bytes.
    once.loopLengthWords = 1;
    once.data.assign(200, 50);
    mod.sample(1, once);
    mod.row(0, 0, "C-2 01 000");
    vx27::EngineSettings s = rawSettings(vx27::kSyncFree);
    s.outMode = {vx27::kOutBoth, 0, 0, 0};
    auto engine = makeEngine(mod.build(), s);
    // Only bus 1 gets buffers; note-on and note-off offsets are read from midiOut after one
    // 4096-sample block.
    std::vector<float> l(4096), r(4096);
    vx27::EngineBuses buses;
    buses.left[0] = l.data();
    buses.right[0] = r.data();
    engine->process({1, 1, 125.0, 0.0}, 4096, buses, nullptr, 0);
    int on = -1, off = -1;
    for (const vx27::MidiEvent& e : engine->midiOut)
    {
        // High nibble 0x90 is note-on and 0x80 note-off; the last event of each kind wins.
        if ((e.status & 0xF0) == 0x90)
            on = e.offset;
        if ((e.status & 0xF0) == 0x80)
            off = e.offset;
    }
    EXPECT_EQ(on, 0);
    // The one-word reload falls on the output sample of the 201st sample event.
    const double samplesPerEvent = 428.0 * 48000.0 / 3546895.0;
    EXPECT_NEAR(off, 200 * samplesPerEvent, 1.0);
}
