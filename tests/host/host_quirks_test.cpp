// What real hosts do that a careful host would not: blocks longer than they announced, events
// outside the block, state calls from other threads, and the like. Each case runs the real
// bundle through JUCE's VST3 hosting.

#include "HostSupport.h"

#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>

using namespace vx27host;

namespace {


// Sample 1 a looped square wave; pattern 0 plays it on track 1 every row.
std::vector<uint8_t> busySong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, vx27test::loopedSquare(2000));
    // Seven notes against four rows a beat: no two beats sound alike.
    const char* notes[] = {"C-2 01 000", "E-2 01 000", "G-2 01 000", "C-3 01 000", "D-2 01 000", "A-2 01 000", "F-2 01 000"};
    for (int row = 0; row < 64; ++row)
        mod.row(0, row, notes[row % 7]);
    return mod.build();
}

struct Rendered
{
    juce::AudioBuffer<float> audio;
    std::vector<std::pair<int, std::vector<juce::uint8>>> midi; // position in the whole render
};

} // namespace

// The wrapper's own channels hold the announced largest block; a longer block used to be written
// past their end (heap corruption, a crash or another channel's sound in the host).
TEST(HostQuirks, BlocksLongerThanAnnouncedSoundAsIfTheHostHadAnnouncedThem)
{
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";

    struct Case
    {
        const char* what;
        int announced, block, blocks;
        bool allBuses, playing, looping;
    };
    const Case cases[] = {
        {"stopped, main only, 32 announced, 2,000 sent", 32, 2000, 3, false, false, false},
        {"playing, four buses, 100 announced, 4,096 sent", 100, 4096, 4, true, true, false},
        {"a host loop that wraps inside the long block", 256, 3000, 6, true, true, true},
        {"one sample more than announced", 512, 513, 8, true, true, false},
        {"one sample announced", 1, 700, 3, true, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The same song and input through an instance told the real block size, and through one
        // told less.
        Rendered results[2];
        for (int run = 0; run < 2; ++run)
        {
            const int announced = run == 0 ? c.block : c.announced;
            auto p = createInstance(kRate, announced);
            ASSERT_NE(p, nullptr);
            const int channels = c.allBuses ? 8 : 2;
            if (c.allBuses)
            {
                juce::AudioProcessor::BusesLayout all4;
                for (int i = 0; i < 4; ++i)
                    all4.outputBuses.add(juce::AudioChannelSet::stereo());
                ASSERT_TRUE(p->setBusesLayout(all4));
            }
            for (const char* track : {"T1/Route", "T2/Route"})
                if (auto* route = parameter(*p, track))
                    route->setValueNotifyingHost(c.allBuses ? 15.0f / 15.0f : 1.0f / 15.0f);
            if (auto* outMode = parameter(*p, "T1/Out_Mode"))
                outMode->setValueNotifyingHost(1.0f); // audio and MIDI
            TestPlayHead head;
            head.playing = c.playing;
            head.looping = c.looping;
            head.loopStart = 1.0;
            head.loopEnd = 1.9; // wraps 600 samples into the fourth block
            head.ppq = c.looping ? 1.5 : 0.0;
            p->setPlayHead(&head);
            p->prepareToPlay(kRate, announced);
            ASSERT_TRUE(probes.loadSong(0, busySong())); // the one live instance

            auto& out = results[run];
            out.audio.setSize(channels, c.block * c.blocks);
            out.audio.clear();
            juce::AudioBuffer<float> buffer(channels, c.block);
            juce::MidiBuffer midi;
            for (int b = 0; b < c.blocks; ++b)
            {
                midi.clear();
                // Jam notes on channel 2 (the jam track) at offsets all over the block.
                midi.addEvent(juce::MidiMessage::noteOn(2, 60 + b, juce::uint8(100)), (b * 37) % c.block);
                midi.addEvent(juce::MidiMessage::noteOff(2, 60 + b), (b * 37 + c.block / 2) % c.block);
                p->processBlock(buffer, midi);
                head.advance(c.block);
                for (int ch = 0; ch < channels; ++ch)
                    out.audio.copyFrom(ch, b * c.block, buffer, ch, 0, c.block);
                for (const auto meta : midi)
                {
                    ASSERT_GE(meta.samplePosition, 0);
                    ASSERT_LT(meta.samplePosition, c.block);
                    out.midi.emplace_back(b * c.block + meta.samplePosition,
                                          std::vector<juce::uint8>(meta.data, meta.data + meta.numBytes));
                }
            }
            p->setPlayHead(nullptr);
        }

        const auto& expected = results[0];
        const auto& actual = results[1];
        EXPECT_GT(expected.audio.getMagnitude(0, expected.audio.getNumSamples()), 0.05f);
        for (int ch = 0; ch < expected.audio.getNumChannels(); ++ch)
        {
            float worst = 0.0f;
            int at = -1;
            for (int i = 0; i < expected.audio.getNumSamples(); ++i)
            {
                const float d = std::abs(expected.audio.getSample(ch, i) - actual.audio.getSample(ch, i));
                if (d > worst)
                {
                    worst = d;
                    at = i;
                }
            }
            EXPECT_LT(worst, 1e-5f) << "channel " << ch << ", sample " << at;
        }
        if (c.playing)
        {
            EXPECT_FALSE(expected.midi.empty());
        }
        EXPECT_EQ(actual.midi, expected.midi);
    }
}

// Events at or past the block's end play at its last sample; before they were dropped, so a
// note-off sent there left the note sounding for good.
TEST(HostQuirks, EventsPastTheBlocksEndPlayAtItsLastSample)
{
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";

    constexpr int kBlock = 256;
    struct Case
    {
        const char* what;
        int noteOn, noteOff; // offsets in the first block; -1 none
        bool soundsAfter;    // the blocks after the first one still sound
    };
    const Case cases[] = {
        {"note-off inside the block", 0, 100, false},
        {"note-off at the block's end", 0, kBlock, false},
        {"note-off far past the block's end", 0, kBlock + 5000, false},
        {"note-off at the largest offset", 0, std::numeric_limits<int>::max(), false},
        {"note-on past the block's end", kBlock + 10, -1, true},
        {"note-on before the block's start", -40, -1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = createInstance(kRate, kBlock);
        ASSERT_NE(p, nullptr);
        if (auto* model = parameter(*p, "Board/Model"))
            model->setValueNotifyingHost(1.0f); // the raw board: no filter tail after the note
        p->prepareToPlay(kRate, kBlock);
        ASSERT_TRUE(probes.loadSong(0, busySong()));
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        if (c.noteOn != -1)
            midi.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(127)), c.noteOn);
        if (c.noteOff != -1)
            midi.addEvent(juce::MidiMessage::noteOff(1, 60), c.noteOff);
        p->processBlock(buffer, midi);
        float after = 0.0f;
        for (int b = 0; b < 8; ++b)
        {
            midi.clear();
            p->processBlock(buffer, midi);
            if (b >= 2) // the band-limited fall has ended
                after = std::max(after, buffer.getMagnitude(0, kBlock));
        }
        if (c.soundsAfter)
            EXPECT_GT(after, 0.05f);
        else
            EXPECT_LT(after, 1e-4f);
    }
}

// A host that restores state on its own thread while the editor replaces the song on the message
// thread: each replacement suspends processing, drains the engine's queue and rewrites its song.
// The second used to run straight through the first and resume the audio thread in its middle.
TEST(HostQuirks, AStateRestoreWaitsForASongLoadInProgressAndProcessingStaysSuspended)
{
    Sandbox sandbox;
    auto p = createInstance(kRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available() || probes.songResetsWaiting() < 0)
        GTEST_SKIP() << "bundle built without the test probes";
    TestPlayHead head;
    head.playing = true;
    p->setPlayHead(&head);
    p->prepareToPlay(kRate, 512);
    ASSERT_TRUE(probes.loadSong(0, busySong()));
    juce::MemoryBlock chunk;
    p->getStateInformation(chunk);
    vx27test::ModBuilder other;
    vx27test::SampleDesc blip;
    blip.lengthWords = 300;
    blip.volume = 40;
    other.sample(1, blip);
    other.row(0, 0, "C-3 01 000");
    const std::vector<uint8_t> shortSong = other.build();

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        while (!stop.load())
        {
            p->processBlock(buffer, midi);
            head.advance(512);
            ++blocks;
            std::this_thread::yield();
        }
    });
    while (blocks.load() < 5)
        std::this_thread::yield();

    // The editor's song load, held inside its replacement with processing suspended.
    ASSERT_TRUE(probes.holdSongResets(true));
    std::thread editor([&] { EXPECT_TRUE(probes.loadSong(0, shortSong)); });
    for (int i = 0; i < 5000 && probes.songResetsWaiting() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(probes.songResetsWaiting(), 1);
    const long long clockHeld = probes.engineState(0).sampleClock;

    // Meanwhile the host restores its state on its own thread (here the test host's message
    // thread); the hold is let go from a third thread after a while.
    std::atomic<bool> restored{false};
    std::atomic<bool> restoredWhileHeld{false};
    std::atomic<long long> clockBeforeRelease{-1};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        restoredWhileHeld = restored.load();
        clockBeforeRelease = probes.engineState(0).sampleClock;
        probes.holdSongResets(false);
    });
    p->setStateInformation(chunk.getData(), static_cast<int>(chunk.getSize()));
    restored = true;
    releaser.join();
    editor.join();

    EXPECT_FALSE(restoredWhileHeld.load()) << "the restore ran through a replacement in progress";
    EXPECT_EQ(clockBeforeRelease.load(), clockHeld) << "the audio thread ran during a replacement";
    // Both went through, one after the other: the restore came last, so its song plays.
    const long seen = blocks.load();
    while (blocks.load() < seen + 5)
        std::this_thread::yield();
    stop = true;
    audio.join();
    EXPECT_EQ(probes.songsMatch(0), 1);
    EXPECT_EQ(probes.engineState(0).playState, 1);
    p->setPlayHead(nullptr);
}

// Host tempos the engine does not play at (it plays at 1 to 999 beats a minute), steady or
// changing on every block: the position the host gives then runs at the host's own tempo, apart
// from the song's. Each block used to be taken as a jump, so the song was replayed to the host's
// position on every block (a stutter, and a note-off at every block's start).
TEST(HostQuirks, TempoOutsideTheEnginesRangeOrChangingEveryBlockPlaysWithoutRestarts)
{
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";

    constexpr int kBlock = 512, kBlocks = 200;
    struct Case
    {
        const char* what;
        std::function<double(int block)> bpm;
        double played; // beats a minute the song keeps to, 0: the host's own
    };
    const Case cases[] = {
        {"5,000 beats a minute", [](int) { return 5000.0; }, 999.0},
        {"0.001 beats a minute", [](int) { return 0.001; }, 1.0},
        {"a new tempo every block, 1,000 to 8,000", [](int k) { return 1000.0 + (k * 7919) % 7001; }, 999.0},
        {"a new tempo every block, 40 to 400", [](int k) { return 40.0 + (k * 7919) % 361; }, 0.0},
    };
    for (const float sync : {0.0f, 0.5f}) // SONG, PATTERN
        for (const auto& c : cases)
        {
            SCOPED_TRACE(sync);
            SCOPED_TRACE(c.what);
            auto p = createInstance(kRate, kBlock);
            ASSERT_NE(p, nullptr);
            if (auto* mode = parameter(*p, "Sync/Mode"))
                mode->setValueNotifyingHost(sync);
            if (auto* outMode = parameter(*p, "T1/Out_Mode"))
                outMode->setValueNotifyingHost(1.0f); // audio and MIDI
            TestPlayHead head;
            head.playing = true;
            head.ppq = 4.0;
            p->setPlayHead(&head);
            p->prepareToPlay(kRate, kBlock);
            ASSERT_TRUE(probes.loadSong(0, busySong()));
            juce::AudioBuffer<float> buffer(2, kBlock);
            juce::MidiBuffer midi;
            int noteOns = 0;
            double rows = 0.0;
            for (int k = 0; k < kBlocks; ++k)
            {
                head.bpm = c.bpm(k);
                midi.clear();
                p->processBlock(buffer, midi);
                for (const auto meta : midi)
                    noteOns += meta.getMessage().isNoteOn() ? 1 : 0;
                head.advance(kBlock);
                rows += kBlock * 4.0 * (c.played > 0.0 ? c.played : head.bpm) / 60.0 / kRate;
            }
            const auto state = probes.engineState(0);
            EXPECT_EQ(state.seeks, 1);
            EXPECT_EQ(state.playState, 1);
            // A note on every row, at the tempo the song keeps to, from the host's start on.
            EXPECT_NEAR(noteOns, 1.0 + std::floor(rows), 1.0);
            p->setPlayHead(nullptr);
        }
}
