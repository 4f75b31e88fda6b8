// Whole-song replacement while the host's audio thread keeps processing, the lock order it relies
// on, and the processor's timer (panel lines, dropped MIDI in the host log).

#include "HostSupport.h"
#include "StateSupport.h"

#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

using namespace vx27host;

namespace {

constexpr double kReplacementRate = 44100.0;

struct PlayingHead : juce::AudioPlayHead
{
    std::atomic<double> ppq{0.0};
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm(133.0);
        info.setPpqPosition(ppq.load());
        info.setIsPlaying(true);
        return info;
    }
};

// Two songs that differ everywhere the engine looks: name, notes, sample lengths and data.
std::vector<uint8_t> song(int which)
{
    vx27test::ModBuilder mod;
    mod.name(which == 0 ? "first song" : "second song");
    vx27test::SampleDesc s;
    s.lengthWords = static_cast<uint16_t>(which == 0 ? 3000 : 700);
    s.loopStartWords = 0;
    s.loopLengthWords = s.lengthWords;
    s.data.resize(2u * s.lengthWords);
    for (std::size_t i = 0; i < s.data.size(); ++i)
        s.data[i] = static_cast<int8_t>(which == 0 ? (i % 32 < 16 ? 90 : -90) : static_cast<int>(i % 200) - 100);
    mod.sample(1, s);
    mod.sample(2 + which, s);
    mod.orders({0, 1});
    for (int row = 0; row < 64; row += 2)
    {
        mod.row(0, row, which == 0 ? "C-2 01 000 | E-2 02 000" : "G-1 01 000 | --- | A-3 03 C20");
        mod.row(1, row, "D-2 01 000");
    }
    return mod.build();
}

} // namespace

TEST(Replacement, AThousandSongReplacementsWhileTheAudioThreadProcesses)
{
    Sandbox sandbox;
    auto p = createInstance(kReplacementRate, 1024);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    PlayingHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(kReplacementRate, 1024);
    const std::vector<uint8_t> songs[2] = {song(0), song(1)};
    ASSERT_TRUE(probes.loadSong(0, songs[0]));

    // The host's audio thread: blocks of varied size, back to back, the whole time.
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<bool> badSample{false};
    std::thread audio([&] {
        std::mt19937 random(5);
        std::uniform_int_distribution<int> size(1, 1024);
        juce::AudioBuffer<float> buffer(2, 1024);
        juce::MidiBuffer midi;
        midi.ensureSize(4096);
        int i = 0;
        while (!stop.load())
        {
            const int n = size(random);
            buffer.setSize(2, n, false, false, true);
            midi.clear();
            if (++i % 3 == 0)
                midi.addEvent(juce::MidiMessage::noteOn(1, 60 + i % 12, juce::uint8(110)), n / 2);
            p->processBlock(buffer, midi);
            for (int s = 0; s < n; ++s)
                if (!std::isfinite(buffer.getSample(0, s)) || std::abs(buffer.getSample(0, s)) > 8.0f)
                    badSample = true;
            head.ppq = head.ppq.load() + n * 133.0 / 60.0 / kReplacementRate;
            ++blocks;
        }
    });
    // Another host thread that takes the callback lock and then the document lock, the order the
    // processor allows: a replacement entered while holding the document lock would deadlock here.
    std::atomic<long> pairs{0};
    std::thread locker([&] {
        while (!stop.load())
        {
            probes.lockPair(0);
            ++pairs;
            std::this_thread::yield();
        }
    });

    const long long generation = probes.engineState(0).songGeneration;
    for (int i = 0; i < 1000; ++i)
    {
        const int pattern = i % 7 == 0 ? i % 100 : -1;
        const long long selectedBefore = probes.engineState(0).selectedPattern;
        ASSERT_TRUE(probes.loadSong(0, songs[i % 2], pattern)) << i;
        // The engine took the whole new song, not part of it, and starts it from the top.
        ASSERT_EQ(probes.songsMatch(0), 1) << i;
        const auto s = probes.engineState(0);
        EXPECT_EQ(s.songGeneration, generation + i + 1);
        EXPECT_EQ(s.selectedPattern, pattern >= 0 ? pattern : selectedBefore) << i;
        // The timer keeps running on the message thread meanwhile.
        if (i % 10 == 0)
        {
            ASSERT_TRUE(probes.timerTick(0));
        }
    }
    // Let the audio thread render the last song for a while.
    const long seen = blocks.load();
    while (blocks.load() < seen + 50)
        std::this_thread::yield();
    stop = true;
    audio.join();
    locker.join();
    EXPECT_GT(blocks.load(), 1000);
    EXPECT_GT(pairs.load(), 0);
    EXPECT_FALSE(badSample.load());
    EXPECT_EQ(probes.songsMatch(0), 1);
    p->setPlayHead(nullptr);
}

TEST(Replacement, StopsPlaybackAndSelectsOnlyAValidPattern)
{
    Sandbox sandbox;
    auto p = createInstance(kReplacementRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    PlayingHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(kReplacementRate, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    ASSERT_TRUE(probes.loadSong(0, song(0), 12));
    EXPECT_EQ(probes.engineState(0).selectedPattern, 12);
    for (int i = 0; i < 40; ++i)
    {
        p->processBlock(buffer, midi);
        head.ppq = head.ppq.load() + 512 * 133.0 / 60.0 / kReplacementRate;
    }
    auto s = probes.engineState(0);
    EXPECT_EQ(s.playState, 1);
    EXPECT_GT(s.row, 0);

    for (const int pattern : {100, -1, 5000, 99, 0})
    {
        SCOPED_TRACE(pattern);
        const long long before = probes.engineState(0).selectedPattern;
        ASSERT_TRUE(probes.loadSong(0, song(pattern & 1), pattern));
        s = probes.engineState(0);
        EXPECT_EQ(s.playState, 0);
        EXPECT_EQ(s.position, 0);
        EXPECT_EQ(s.row, 0);
        EXPECT_EQ(s.selectedPattern, (pattern >= 0 && pattern <= 99) ? pattern : before);
        EXPECT_EQ(probes.songsMatch(0), 1);
    }
    // Bytes the loader refuses leave both songs as they were.
    const long long generation = probes.engineState(0).songGeneration;
    EXPECT_FALSE(probes.loadSong(0, {1, 2, 3}));
    EXPECT_EQ(probes.engineState(0).songGeneration, generation);
    EXPECT_EQ(probes.songsMatch(0), 1);
    p->setPlayHead(nullptr);
}

TEST(Replacement, MessagesPostedBeforeTheReplacementAreDroppedNotApplied)
{
    Sandbox sandbox;
    auto p = createInstance(kReplacementRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    p->prepareToPlay(kReplacementRate, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    ASSERT_TRUE(probes.loadSong(0, song(0)));

    // An edit reaches the engine at the next block.
    ASSERT_TRUE(probes.applyEdit(0, R"({"type":"cell","pattern":5,"row":3,"track":2,"note":"C-2","sample":1})"));
    EXPECT_EQ(probes.songsMatch(0), 0);
    p->processBlock(buffer, midi);
    EXPECT_EQ(probes.songsMatch(0), 1);

    // Edits still queued when the song is replaced would land on the new song: they are dropped.
    for (int row = 0; row < 64; ++row)
        ASSERT_TRUE(probes.applyEdit(0, R"({"type":"cell","pattern":6,"track":1,"note":"D-2","sample":2,"row":)"
                                            + std::to_string(row) + "}"));
    ASSERT_TRUE(probes.loadSong(0, song(1)));
    for (int i = 0; i < 4; ++i)
        p->processBlock(buffer, midi);
    EXPECT_EQ(probes.songsMatch(0), 1);
}

// Live notes the engine reported while it still played the old song must not be recorded into
// the song that replaced it: neither those waiting when the document takes the new song, nor
// those the engine made until the replacement stopped it.
TEST(Replacement, NotesRecordedInTheOldSongStayOutOfTheNewOne)
{
    Sandbox sandbox;
    auto p = createInstance(kReplacementRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available() || probes.songResetsWaiting() < 0)
        GTEST_SKIP() << "bundle built without the test probes";
    const auto songImage = [&] {
        std::vector<uint8_t> image;
        EXPECT_TRUE(chunkSongImage(componentChunk(*p), image));
        return image;
    };
    ASSERT_TRUE(probes.loadSong(0, song(0)));

    ASSERT_EQ(probes.engineReports(0, 10, 0), 10);
    ASSERT_TRUE(probes.loadSong(0, song(1)));
    const std::vector<uint8_t> loaded = songImage();
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_TRUE(songImage() == loaded) << "notes of the old song were recorded";

    // The replacement held with processing suspended: reports made before the engine stopped.
    ASSERT_TRUE(probes.holdSongResets(true));
    std::thread editor([&] { EXPECT_TRUE(probes.loadSong(0, song(0))); });
    for (int i = 0; i < 5000 && probes.songResetsWaiting() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(probes.songResetsWaiting(), 1);
    ASSERT_EQ(probes.engineReports(0, 10, 0), 10);
    probes.holdSongResets(false);
    editor.join();
    const std::vector<uint8_t> reloaded = songImage();
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_TRUE(songImage() == reloaded) << "notes of the old song were recorded";
    EXPECT_EQ(probes.songsMatch(0), 1);

    // Notes played in the new song are recorded as ever.
    ASSERT_EQ(probes.engineReports(0, 1, 0), 1);
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_FALSE(songImage() == reloaded);
}

TEST(Timer, PanelLinesOnlyWhileAnEditorListensAndTheWholeQueueGoesAbove512)
{
    Sandbox sandbox;
    auto p = createInstance(kReplacementRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    ASSERT_TRUE(probes.loadSong(0, song(0)));

    // No editor: the live notes are committed but nothing is queued.
    ASSERT_EQ(probes.engineReports(0, 40, 0), 40);
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_EQ(probes.panelLineCount(0), 0);
    EXPECT_EQ(probes.songsMatch(0), 0) << "the notes did not reach the document";

    ASSERT_TRUE(probes.setEditorOpen(0, true));
    ASSERT_EQ(probes.engineReports(0, 300, 0), 300);
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_EQ(probes.panelLineCount(0), 300);
    ASSERT_EQ(probes.engineReports(0, 212, 0), 212);
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_EQ(probes.panelLineCount(0), 512);
    ASSERT_EQ(probes.engineReports(0, 1, 0), 1);
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_EQ(probes.panelLineCount(0), 0) << "513 lines: the whole queue goes";

    // 600 at once, while the editor is busy: emptied as well.
    ASSERT_EQ(probes.engineReports(0, 600, 0), 600);
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_EQ(probes.panelLineCount(0), 0);

    // A song replacement drops lines that describe the old song.
    ASSERT_EQ(probes.engineReports(0, 10, 0), 10);
    ASSERT_TRUE(probes.timerTick(0));
    EXPECT_EQ(probes.panelLineCount(0), 10);
    ASSERT_TRUE(probes.loadSong(0, song(1)));
    EXPECT_EQ(probes.panelLineCount(0), 0);
    ASSERT_TRUE(probes.setEditorOpen(0, false));
}

TEST(Timer, DroppedMidiIsLoggedOncePerChangeWithItsTotal)
{
    Sandbox sandbox;
    auto p = createInstance(kReplacementRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";

    ASSERT_GE(probes.engineReports(0, 0, 5), 0);
    ASSERT_TRUE(probes.timerTick(0));
    ASSERT_TRUE(probes.timerTick(0)); // nothing new: no line
    ASSERT_GE(probes.engineReports(0, 0, 10), 0);
    ASSERT_TRUE(probes.timerTick(0));
    p.reset(); // closes the log

    juce::StringArray midiLines;
    for (const auto& line : juce::StringArray::fromLines(sandbox.hostLog().loadFileAsString()))
        if (line.startsWith("[MIDI OUT]"))
            midiLines.add(line);
    ASSERT_EQ(midiLines.size(), 2) << sandbox.hostLog().loadFileAsString();
    EXPECT_EQ(midiLines[0], "[MIDI OUT] 5 events dropped (process() produced more than 4096); total 5");
    EXPECT_EQ(midiLines[1], "[MIDI OUT] 10 events dropped (process() produced more than 4096); total 15");
}

TEST(Timer, RunsOnTheMessageThreadEvery33Milliseconds)
{
    Sandbox sandbox;
    auto p = createInstance(kReplacementRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    ASSERT_TRUE(probes.setEditorOpen(0, true));
    ASSERT_EQ(probes.engineReports(0, 7, 0), 7);
    // The plug-in's own timer polls within a few ticks (here on the message thread that the
    // framework's wrapper runs for a host without a run loop).
    for (int i = 0; i < 100 && probes.panelLineCount(0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(probes.panelLineCount(0), 7);
    ASSERT_TRUE(probes.setEditorOpen(0, false));
}
