// The audio callback through the real bundle: the engine follows the host's transport (tempo,
// position, playing, loops that wrap inside a block), live MIDI comes back as audio at its offset
// plus the latency, and processing allocates nothing over thousands of varied blocks.

#include "AllocationCounter.h"
#include "HostSupport.h"
#include "RawHost.h"

#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <cmath>
#include <random>
#include <string>
#include <utility>

using namespace vx27host;

namespace {

constexpr int kLatency = 16;

// A song whose sample 1 is a loud square wave; every row of pattern 0 plays it on track 1.
std::vector<uint8_t> squareSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, vx27test::loopedSquare(2000));
    for (int row = 0; row < 64; ++row)
        mod.row(0, row, "C-2 01 000");
    return mod.build();
}

// Where the first edge after `from` on channel 0 crosses half of the level it settles on
// (samples 24 to 40 after `from`), interpolated between samples; -1 when none.
double stepCentre(const juce::AudioBuffer<float>& b, int from)
{
    double plateau = 0.0;
    for (int i = from + 24; i < from + 40; ++i)
        plateau += b.getSample(0, i) / 16.0;
    const double half = plateau / 2.0;
    const double sign = plateau < 0.0 ? -1.0 : 1.0;
    for (int i = from + 1; i < b.getNumSamples(); ++i)
    {
        const double x0 = sign * b.getSample(0, i - 1), x1 = sign * b.getSample(0, i);
        if (x0 < sign * half && x1 >= sign * half)
            return (i - 1) + (sign * half - x0) / (x1 - x0);
    }
    return -1.0;
}

} // namespace

TEST(Callback, EngineFollowsTheHostThroughVariedBlocksAndLoopsThatWrapInsideABlock)
{
    Sandbox sandbox;
    auto p = createInstance(kRate, 4096);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    TestPlayHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(kRate, 4096);
    ASSERT_TRUE(probes.loadSong(0, squareSong()));

    std::mt19937 random(27);
    std::uniform_int_distribution<int> size(1, 4096);
    juce::AudioBuffer<float> buffer(2, 4096);
    juce::MidiBuffer midi;

    // Stopped: the engine stays stopped whatever the block sizes.
    for (int i = 0; i < 20; ++i)
    {
        const int n = size(random);
        buffer.setSize(2, n, false, false, true);
        p->processBlock(buffer, midi);
        EXPECT_EQ(probes.engineState(0).playState, 0);
    }

    // Playing at 120 bpm from the start, four rows a beat: the row follows the position.
    head.playing = true;
    head.ppq = 0.0;
    float loudest = 0.0f;
    for (int i = 0; i < 60; ++i)
    {
        const int n = size(random);
        buffer.setSize(2, n, false, false, true);
        p->processBlock(buffer, midi);
        head.advance(n);
        const auto s = probes.engineState(0);
        ASSERT_EQ(s.playState, 1) << "block " << i;
        // The row read next lies one row after the one that holds the block's end, or on it.
        const double expectedRow = std::fmod(head.ppq * 4.0, 64.0);
        const double distance = std::fmod(s.row - expectedRow + 64.0 + 32.0, 64.0) - 32.0;
        EXPECT_GE(distance, -1.0) << "block " << i << " ppq " << head.ppq;
        EXPECT_LE(distance, 1.01) << "block " << i << " ppq " << head.ppq;
        EXPECT_NEAR(s.hostPpq, head.ppq - n * 2.0 / kRate, 1e-5);
        loudest = std::max(loudest, buffer.getMagnitude(0, 0, n));
    }
    EXPECT_GT(loudest, 0.05f);

    // A loop from beat 4 to beat 8 whose end falls inside blocks of every size: after each
    // wrap the engine plays from the loop start again, never from beat 8 onwards.
    head.looping = true;
    head.loopStart = 4.0;
    head.loopEnd = 6.0;
    head.ppq = 5.0;
    int wraps = 0;
    for (int i = 0; i < 300; ++i)
    {
        const int n = size(random);
        buffer.setSize(2, n, false, false, true);
        const double before = head.ppq;
        p->processBlock(buffer, midi);
        head.advance(n);
        wraps += head.ppq < before ? 1 : 0;
        const auto s = probes.engineState(0);
        ASSERT_EQ(s.playState, 1);
        const double expectedRow = head.ppq * 4.0;
        EXPECT_GE(s.row, 15) << "block " << i;
        EXPECT_LE(s.row, 25) << "block " << i;
        EXPECT_NEAR(s.row, expectedRow, 1.01) << "block " << i << " from " << before << " to " << head.ppq;
    }
    EXPECT_GT(wraps, 8);

    // Stopping stops the engine; a host that then gives no position keeps it stopped.
    head.playing = false;
    p->processBlock(buffer, midi);
    EXPECT_EQ(probes.engineState(0).playState, 0);
    head.givePosition = false;
    p->processBlock(buffer, midi);
    EXPECT_EQ(probes.engineState(0).playState, 0);
    p->setPlayHead(nullptr);
}

TEST(Callback, NotesSentWhileStoppedSoundAtTheirOffsetPlusTheLatency)
{
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    TestPlayHead head; // stopped

    struct Case { int prepared, block, offset; };
    const Case cases[] = {
        {512, 512, 0}, {512, 512, 100}, {512, 512, 480},
        {16, 100, 70},   // prepared for 32: the note falls in the third piece
        {4096, 4096, 3000}, {512, 1, 0}, {256, 256, 255},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "prepared " << c.prepared << " block " << c.block << " offset " << c.offset);
        auto p = createInstance(kRate, c.prepared);
        ASSERT_NE(p, nullptr);
        // The raw board: no output filter to smear the first edge.
        auto* model = parameter(*p, "Board/Model");
        ASSERT_NE(model, nullptr);
        model->setValueNotifyingHost(1.0f);
        p->setPlayHead(&head);
        p->prepareToPlay(kRate, c.prepared);
        ASSERT_TRUE(probes.loadSong(0, squareSong()));
        juce::AudioBuffer<float> buffer(2, c.block);
        juce::MidiBuffer midi;
        for (int i = 0; i < 3; ++i) // settle
            p->processBlock(buffer, midi);
        EXPECT_EQ(buffer.getMagnitude(0, 0, c.block), 0.0f);

        // The note, then enough silence-free blocks to see where its sound begins.
        juce::AudioBuffer<float> all(2, c.block * 4 + 64);
        all.clear();
        int written = 0;
        for (int i = 0; written < all.getNumSamples(); ++i)
        {
            midi.clear();
            if (i == 0)
            {
                midi.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(127)), c.offset);
                midi.addEvent(juce::MidiMessage::pitchWheel(1, 9000), c.offset);       // ignored
                midi.addEvent(juce::MidiMessage::controllerEvent(1, 7, 10), c.offset); // ignored
            }
            p->processBlock(buffer, midi);
            EXPECT_TRUE(midi.isEmpty()) << "incoming MIDI came back out";
            const int take = std::min(c.block, all.getNumSamples() - written);
            all.copyFrom(0, written, buffer, 0, 0, take);
            written += take;
        }
        // Nothing before the note; its first edge centred at offset + latency.
        for (int i = 0; i < c.offset; ++i)
            ASSERT_EQ(all.getSample(0, i), 0.0f) << "sample " << i;
        const float peak = all.getMagnitude(0, c.offset, std::min(all.getNumSamples() - c.offset, 64));
        ASSERT_GT(peak, 0.05f);
        EXPECT_NEAR(stepCentre(all, c.offset), c.offset + kLatency, 0.5);
        p->setPlayHead(nullptr);
    }
}

TEST(Callback, ProcessingAllocatesNothingOverThousandsOfBlocksWithTransportChangesAndMidi)
{
    if (!vx27host::AllocationCounter::available())
        GTEST_SKIP() << vx27host::AllocationCounter::kUnavailable;
    Sandbox sandbox;
    auto p = createInstance(kRate, 4096);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    juce::AudioProcessor::BusesLayout all4;
    for (int i = 0; i < 4; ++i)
        all4.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(p->setBusesLayout(all4));
    // Track 1 sends MIDI as well as audio, so the engine's events travel to the host too.
    auto* outMode = parameter(*p, "T1/Out_Mode");
    ASSERT_NE(outMode, nullptr);
    outMode->setValueNotifyingHost(1.0f);
    TestPlayHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(kRate, 4096);
    ASSERT_TRUE(probes.loadSong(0, squareSong()));

    std::mt19937 random(9);
    std::uniform_int_distribution<int> size(1, 4096);
    std::uniform_int_distribution<int> percent(0, 99);
    juce::AudioBuffer<float> buffer(8, 4096);
    juce::MidiBuffer midi;
    midi.ensureSize(1 << 16);
    long allocations = 0;
    int engineEvents = 0;
    bool bypassed = false; // the host's bypass, switched now and then
    // The first blocks are not counted: the lists of JUCE's hosting, the host here, grow to the
    // most events a block has brought so far (one block of 1,500 is sent among them), and its
    // first block allocates too. The plug-in's own first block after prepare is counted by
    // TheFirstBlockAfterPrepareAllocatesNothingWithTheMostMidiInAndOut, through a host that sizes
    // its lists in advance.
    constexpr int kWarmUp = 200;
    for (int i = 0; i < kWarmUp + 3000; ++i)
    {
        const int n = size(random);
        buffer.setSize(8, n, false, false, true);
        midi.clear();
        // Transport changes: start, stop, loops, tempo, a host without a position, a NaN one; bypass.
        const int roll = percent(random);
        if (roll < 3)
            head.playing = !head.playing;
        else if (roll < 5)
        {
            head.looping = !head.looping;
            head.loopStart = 4.0 * (percent(random) % 4);
            head.loopEnd = head.loopStart + 1.0 + percent(random) % 8;
        }
        else if (roll < 7)
            head.bpm = 40.0 + percent(random) * 3.0;
        else if (roll < 8)
            head.ppq = percent(random) * 1.5;
        else if (roll < 9)
            bypassed = !bypassed;
        head.givePosition = percent(random) >= 2;
        const double realPpq = head.ppq;
        if (percent(random) < 1)
            head.ppq = std::numeric_limits<double>::quiet_NaN();
        // MIDI of every kind, sometimes more than the plug-in keeps.
        const int events = percent(random) < 2 || i == 2 ? 1500 : percent(random) % 6;
        for (int k = 0; k < events; ++k)
        {
            const int at = (k * 7) % n;
            switch (k % 5)
            {
                case 0: midi.addEvent(juce::MidiMessage::noteOn(1 + k % 4, 48 + k % 24, juce::uint8(100)), at); break;
                case 1: midi.addEvent(juce::MidiMessage::noteOff(1 + k % 4, 48 + (k - 1) % 24), at); break;
                case 2: midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, k % 128), at); break;
                case 3: midi.addEvent(juce::MidiMessage::pitchWheel(1, 4000), at); break;
                default: midi.addEvent(juce::MidiMessage::channelPressureChange(1, 20), at); break;
            }
        }
        {
            AllocationCounter counter;
            if (bypassed)
                p->processBlockBypassed(buffer, midi);
            else
                p->processBlock(buffer, midi);
            if (i >= kWarmUp)
                allocations += counter.count();
        }
        head.ppq = realPpq;
        head.advance(n);
        engineEvents += midi.getNumEvents();
        for (const auto meta : midi)
        {
            const auto kind = meta.getMessage().getRawData()[0] & 0xF0;
            ASSERT_TRUE(kind == 0x80 || kind == 0x90 || kind == 0xB0 || kind == 0xE0) << "kind " << kind;
            ASSERT_GE(meta.samplePosition, 0);
            ASSERT_LT(meta.samplePosition, n);
        }
        for (int ch = 0; ch < 8; ++ch)
            for (int s = 0; s < n; s += 97)
                ASSERT_TRUE(std::isfinite(buffer.getSample(ch, s)));
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(engineEvents, 0) << "the engine's MIDI never reached the host";
    p->setPlayHead(nullptr);
}

// A host that keeps its own lists sized in advance, as real hosts do, so that every allocation
// counted is the plug-in's. The very first block after prepare brings a change of every MIDI
// controller parameter and has the engine send as much MIDI as one render call holds: four MIDI
// tracks with a note on every row and an arpeggio's bend on every tick, at 999 bpm and 16 rows a
// beat (96 ticks a beat), 8,000 Hz, 4,096 samples: about 800 ticks.
TEST(Callback, TheFirstBlockAfterPrepareAllocatesNothingWithTheMostMidiInAndOut)
{
    if (!vx27host::AllocationCounter::available())
        GTEST_SKIP() << vx27host::AllocationCounter::kUnavailable;
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    constexpr int kBlock = 4096;
    RawProcessing processing(instance, 8000.0, kBlock);
    ASSERT_TRUE(processing.ok());

    vx27test::ModBuilder mod;
    mod.sample(1, vx27test::loopedSquare(2000));
    for (int row = 0; row < 64; ++row)
        mod.row(0, row, row % 2 == 0 ? "C-2 01 037 | E-2 01 037 | G-2 01 037 | C-3 01 037"
                                     : "D-2 01 037 | F-2 01 037 | A-2 01 037 | D-3 01 037");
    ASSERT_TRUE(probes.loadSong(0, mod.build()));

    std::vector<std::pair<Steinberg::Vst::ParamID, double>> changes;
    const auto parameters = processing.parameters();
    int controllers = 0;
    for (const auto& [id, title] : parameters)
        if (title.rfind("MIDI CC ", 0) == 0)
        {
            changes.emplace_back(id, 0.25 + 0.5 * (controllers % 2));
            ++controllers;
        }
    EXPECT_EQ(controllers, 16 * 130) << "a MIDI controller parameter for every controller and channel";
    // The plug-in's parameters are titled by their identifiers ("/Vexilo27/Sync/Mode").
    const auto set = [&](const std::string& name, double value) {
        const auto found = std::find_if(parameters.begin(), parameters.end(), [&name](const auto& p) {
            return p.second.size() > name.size() && p.second.compare(p.second.size() - name.size(), name.size(), name) == 0;
        });
        ASSERT_NE(found, parameters.end()) << name;
        changes.emplace_back(found->first, value);
    };
    set("/Sync/Mode", 0.0); // SONG
    set("/Sync/LPB", 1.0);  // 16
    for (const char* track : {"/T1/Out_Mode", "/T2/Out_Mode", "/T3/Out_Mode", "/T4/Out_Mode"})
        set(track, 0.5); // MIDI
    ASSERT_TRUE(processing.setInput({}, changes));

    Steinberg::Vst::ProcessContext context{};
    context.state = Steinberg::Vst::ProcessContext::kPlaying | Steinberg::Vst::ProcessContext::kTempoValid
                  | Steinberg::Vst::ProcessContext::kProjectTimeMusicValid;
    context.sampleRate = 8000.0;
    context.tempo = 999.0;
    context.projectTimeMusic = 0.0;
    long allocations = 0;
    unsigned long long bytes = 0;
    {
        AllocationCounter counter;
        ASSERT_TRUE(processing.process(kBlock, context));
        allocations = counter.count();
        bytes = counter.bytes();
    }
    const auto engine = probes.engineState(0);
    std::cout << "first block after prepare: " << changes.size() << " parameter changes in (" << controllers
              << " MIDI controllers), " << engine.lastMidiOut << " MIDI events from the engine ("
              << engine.midiDropped << " dropped), " << processing.outputCount() << " passed to the host, "
              << allocations << " allocations (" << bytes << " bytes)" << std::endl;
    EXPECT_EQ(allocations, 0) << bytes << " bytes";
    EXPECT_GE(engine.lastMidiOut, 4000) << "the engine sent less MIDI than the case needs";
    // The framework's wrapper passes a host at most 2,048 events a block (the SDK's host checker
    // allows no more).
    EXPECT_EQ(processing.outputCount(), 2048);
}

TEST(Callback, BlockIsSplitExactlyWhereTheHostLoopEnds)
{
    Sandbox sandbox;
    auto p = createInstance(kRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    TestPlayHead head;
    p->setPlayHead(&head);
    p->prepareToPlay(kRate, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    constexpr double bps = 1.0 / 24000.0; // 120 bpm at 48,000 Hz

    // Where the engine's last piece of a 512-sample block ends tells whether (and where) the
    // block was split: the piece after the loop end starts again at the loop start.
    struct Case { const char* what; double ppq; bool playing, looping; double loopStart, loopEnd, endPpq; };
    const Case cases[] = {
        {"loop end 2,400 samples away", 7.9, true, true, 4.0, 8.0, 7.9 + 512 * bps},
        {"loop end 240 samples in", 7.99, true, true, 4.0, 8.0, 4.0 + 272 * bps},
        {"loop end one sample in", 8.0 - bps, true, true, 4.0, 8.0, 4.0 + 511 * bps},
        {"loop end exactly at the block end", 8.0 - 512 * bps, true, true, 4.0, 8.0, 8.0},
        {"loop end at the position", 8.0, true, true, 4.0, 8.0, 8.0 + 512 * bps},
        {"loop end before the position", 9.0, true, true, 4.0, 8.0, 9.0 + 512 * bps},
        {"host stopped", 7.99, false, true, 4.0, 8.0, 7.99 + 512 * bps},
        {"not looping", 7.99, true, false, 4.0, 8.0, 7.99 + 512 * bps},
        {"empty loop", 7.99, true, true, 8.0, 8.0, 7.99 + 512 * bps},
        {"infinite loop end", 7.99, true, true, 4.0, std::numeric_limits<double>::infinity(), 7.99 + 512 * bps},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        head.ppq = c.ppq;
        head.playing = c.playing;
        head.looping = c.looping;
        head.loopStart = c.loopStart;
        head.loopEnd = c.loopEnd;
        p->processBlock(buffer, midi);
        EXPECT_NEAR(probes.engineState(0).engineEndPpq, c.endPpq, 2e-6);
    }

    // A host without a position, or with a non-finite one or a non-finite tempo: the processor
    // keeps publishing the last good position and the engine carries on from where it was.
    head.ppq = 2.0;
    head.looping = false;
    head.playing = true;
    p->processBlock(buffer, midi);
    double end = probes.engineState(0).engineEndPpq;
    EXPECT_NEAR(end, 2.0 + 512 * bps, 2e-6);
    for (const int kind : {0, 1, 2, 3})
    {
        SCOPED_TRACE(kind);
        head.givePosition = kind != 0;
        head.ppq = kind == 1 ? std::numeric_limits<double>::quiet_NaN()
                 : kind == 2 ? std::numeric_limits<double>::infinity() : 2.0;
        head.bpm = kind == 3 ? std::numeric_limits<double>::quiet_NaN() : 120.0;
        p->processBlock(buffer, midi);
        const auto s = probes.engineState(0);
        if (kind == 3)
        {
            // The position is good; the tempo is the last good one (120).
            EXPECT_NEAR(s.hostPpq, 2.0, 1e-6);
            EXPECT_NEAR(s.engineEndPpq, 2.0 + 512 * bps, 2e-6);
        }
        else
        {
            EXPECT_NEAR(s.hostPpq, 2.0, 1e-6);
            EXPECT_NEAR(s.engineEndPpq, end + 512 * bps, 2e-6);
        }
        end = s.engineEndPpq;
    }
    head.givePosition = true;
    head.bpm = 120.0;
    p->setPlayHead(nullptr);
}

TEST(Callback, EachBusRendersIntoItsOwnChannelsAndDisabledBusesIntoScratch)
{
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto off = juce::AudioChannelSet::disabled();

    struct Case
    {
        const char* what;
        std::array<juce::AudioChannelSet, 4> buses;
        int route;        // bit mask of buses for track 1
        int soundingPair; // first channel of the host buffer that must sound, or -1
        bool leftOnly = false; // bus 1 pans the Amiga way: track 1 is hard left
    };
    const Case cases[] = {
        {"all four, track on bus 2", {stereo, stereo, stereo, stereo}, 2, 2},
        {"all four, track on bus 4", {stereo, stereo, stereo, stereo}, 8, 6},
        {"main and out 3, track on bus 3", {stereo, off, stereo, off}, 4, 2},
        {"main only, track on bus 2", {stereo, off, off, off}, 2, -1},
        {"main only, track on bus 1", {stereo, off, off, off}, 1, 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = createInstance(kRate, 512);
        ASSERT_NE(p, nullptr);
        juce::AudioProcessor::BusesLayout layout;
        for (const auto& bus : c.buses)
            layout.outputBuses.add(bus);
        ASSERT_TRUE(p->setBusesLayout(layout));
        auto* route = parameter(*p, "T1/Route");
        ASSERT_NE(route, nullptr);
        route->setValueNotifyingHost(static_cast<float>(c.route) / 15.0f);
        p->prepareToPlay(kRate, 512);
        ASSERT_TRUE(probes.loadSong(0, squareSong()));

        const int channels = p->getTotalNumOutputChannels();
        juce::AudioBuffer<float> buffer(channels, 512);
        juce::MidiBuffer midi;
        p->processBlock(buffer, midi); // the route arrives
        std::vector<float> loudest(static_cast<std::size_t>(channels), 0.0f);
        for (int i = 0; i < 4; ++i)
        {
            midi.clear();
            if (i == 0)
                midi.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(127)), 0);
            p->processBlock(buffer, midi);
            for (int ch = 0; ch < channels; ++ch)
                loudest[static_cast<std::size_t>(ch)] = std::max(loudest[static_cast<std::size_t>(ch)], buffer.getMagnitude(ch, 0, 512));
        }
        for (int ch = 0; ch < channels; ++ch)
        {
            const bool sounds = c.soundingPair >= 0
                && (ch == c.soundingPair || (ch == c.soundingPair + 1 && !c.leftOnly));
            if (sounds)
                EXPECT_GT(loudest[static_cast<std::size_t>(ch)], 0.01f) << "channel " << ch;
            else
                EXPECT_EQ(loudest[static_cast<std::size_t>(ch)], 0.0f) << "channel " << ch;
        }
    }
}
