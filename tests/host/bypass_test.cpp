// The host's bypass through the real bundle: the VST3 wrapper's bypass parameter, set by JUCE's
// hosting as a DAW sets it. While bypassed the plug-in is silent, ends the notes it was sending
// and passes none of the host's MIDI on; afterwards it sounds and sends what an instance that
// was never bypassed does.

#include "HostSupport.h"

#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace vx27host;

namespace {

constexpr int kBlock = 512;

// Track 1 plays a looped square on every fourth row, track 2 on the rows between, so that notes
// are sounding on both whenever bypass begins.
std::vector<uint8_t> twoTrackSong()
{
    vx27test::ModBuilder mod;
    mod.sample(1, vx27test::loopedSquare(2000));
    const char* notes[] = {"C-2 01 000 | E-2 01 000", "--- 00 000 | ---", "G-2 01 000 | ---", "--- 00 000 | A-2 01 000"};
    for (int row = 0; row < 64; ++row)
        mod.row(0, row, notes[row % 4]);
    return mod.build();
}

std::string describe(const juce::MidiBuffer& midi)
{
    std::string text;
    for (const auto meta : midi)
        text += std::to_string(meta.samplePosition) + ":" + meta.getMessage().getDescription().toStdString() + "; ";
    return text;
}

int noteKey(const juce::MidiMessage& m)
{
    return (m.getChannel() << 8) | m.getNoteNumber();
}

} // namespace

TEST(Bypass, EndsTheNotesItSentStaysSilentAndResumesAsIfNeverBypassed)
{
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";

    struct Case
    {
        const char* what;
        float syncMode; // normalised: SONG, PATTERN, FREE
    };
    for (const Case c : {Case{"song sync", 0.0f}, Case{"pattern sync", 0.5f}, Case{"free sync", 1.0f}})
    {
        SCOPED_TRACE(c.what);
        // Instance 0 is never bypassed; instance 1 is, from block 30 to block 89.
        std::unique_ptr<juce::AudioPluginInstance> p[2];
        TestPlayHead head;
        head.playing = true;
        for (int i = 0; i < 2; ++i)
        {
            p[i] = createInstance(kRate, kBlock);
            ASSERT_NE(p[i], nullptr);
            ASSERT_NE(p[i]->getBypassParameter(), nullptr);
            if (auto* outMode = parameter(*p[i], "T1/Out_Mode"))
                outMode->setValueNotifyingHost(1.0f); // BOTH
            if (auto* outMode = parameter(*p[i], "T2/Out_Mode"))
                outMode->setValueNotifyingHost(0.5f); // MIDI
            if (auto* model = parameter(*p[i], "Board/Model"))
                model->setValueNotifyingHost(1.0f); // RAW: no filter tail to tell the two apart
            if (auto* sync = parameter(*p[i], "Sync/Mode"))
                sync->setValueNotifyingHost(c.syncMode);
            p[i]->setPlayHead(&head);
            p[i]->prepareToPlay(kRate, kBlock);
        }
        ASSERT_EQ(probes.processorCount(), 2);
        ASSERT_TRUE(probes.loadSong(0, twoTrackSong()));
        ASSERT_TRUE(probes.loadSong(1, twoTrackSong()));

        constexpr int kFrom = 30, kTo = 90, kBlocks = 160;
        // Host notes on channel 3 (the third track plays them): one held into the bypass and
        // released inside it, one played inside it, one held across its end.
        std::map<int, std::vector<std::pair<int, juce::MidiMessage>>> in;
        in[kFrom - 4] = {{7, juce::MidiMessage::noteOn(3, 60, juce::uint8(110))}};
        in[kFrom + 2] = {{100, juce::MidiMessage::noteOff(3, 60)}};
        in[kFrom + 10] = {{0, juce::MidiMessage::noteOn(3, 64, juce::uint8(110))}};
        in[kFrom + 12] = {{0, juce::MidiMessage::noteOff(3, 64)}};
        in[kTo - 3] = {{0, juce::MidiMessage::noteOn(3, 67, juce::uint8(110))}};
        in[kTo + 20] = {{0, juce::MidiMessage::noteOff(3, 67)}};

        std::map<int, int> sounding; // what a receiver of instance 1's MIDI hears
        juce::AudioBuffer<float> out[2] = {juce::AudioBuffer<float>(2, kBlock), juce::AudioBuffer<float>(2, kBlock)};
        juce::MidiBuffer midi[2];
        for (int k = 0; k < kBlocks; ++k)
        {
            SCOPED_TRACE(k);
            const bool bypassed = k >= kFrom && k < kTo;
            for (int i = 0; i < 2; ++i)
            {
                midi[i].clear();
                if (in.count(k) != 0)
                    for (const auto& [at, m] : in[k])
                        midi[i].addEvent(m, at);
                if (i == 1 && bypassed)
                    p[i]->processBlockBypassed(out[i], midi[i]);
                else
                    p[i]->processBlock(out[i], midi[i]);
            }
            head.advance(kBlock);

            std::vector<juce::MidiMessage> ons[2];
            for (int i = 0; i < 2; ++i)
                for (const auto meta : midi[i])
                    if (meta.getMessage().isNoteOn())
                        ons[i].push_back(meta.getMessage());
            if (k == kFrom)
            {
                // One note-off for every note sounding downstream, at the block's start, and
                // nothing of the host's.
                std::map<int, int> ended;
                for (const auto meta : midi[1])
                {
                    const auto m = meta.getMessage();
                    EXPECT_EQ(meta.samplePosition, 0) << describe(midi[1]);
                    EXPECT_TRUE(m.isNoteOff() || m.isPitchWheel()) << describe(midi[1]);
                    if (m.isNoteOff())
                        ++ended[noteKey(m)];
                }
                std::map<int, int> held;
                for (const auto& [key, count] : sounding)
                    if (count > 0)
                        held[key] = count;
                EXPECT_EQ(held.size(), 2u) << "both tracks were holding a note";
                EXPECT_EQ(ended, held) << describe(midi[1]);
                sounding.clear();
            }
            else if (bypassed)
            {
                EXPECT_TRUE(midi[1].isEmpty()) << describe(midi[1]);
            }
            else if (k >= kTo)
            {
                for (const auto meta : midi[1])
                {
                    if (meta.getMessage().isNoteOff())
                    {
                        EXPECT_GT(sounding[noteKey(meta.getMessage())], 0) << "a stale note-off: " << describe(midi[1]);
                    }
                }
                ASSERT_EQ(ons[1].size(), ons[0].size()) << describe(midi[1]) << " against " << describe(midi[0]);
                for (std::size_t j = 0; j < ons[0].size(); ++j)
                    EXPECT_EQ(noteKey(ons[1][j]), noteKey(ons[0][j]));
            }
            for (const auto meta : midi[1])
            {
                const auto m = meta.getMessage();
                if (m.isNoteOn())
                    ++sounding[noteKey(m)];
                else if (m.isNoteOff() && sounding[noteKey(m)] > 0)
                    --sounding[noteKey(m)];
            }

            if (bypassed)
            {
                EXPECT_EQ(out[1].getMagnitude(0, kBlock), 0.0f);
            }
            else if (k < kFrom - 4 || k >= kTo + 21)
            {
                // Before the host's notes, and once they are over: the same sound, sample for
                // sample, as the instance never bypassed (no restart, no jump, no burst).
                float worst = 0.0f;
                for (int ch = 0; ch < 2; ++ch)
                    for (int s = 0; s < kBlock; ++s)
                        worst = std::max(worst, std::abs(out[1].getSample(ch, s) - out[0].getSample(ch, s)));
                EXPECT_LT(worst, 1e-6f);
            }
        }
        EXPECT_GT(out[0].getMagnitude(0, kBlock), 0.05f);
        const auto s0 = probes.engineState(0), s1 = probes.engineState(1);
        EXPECT_EQ(s1.seeks, s0.seeks);
        EXPECT_EQ(s1.sampleClock, s0.sampleClock);
        EXPECT_EQ(s1.row, s0.row);
        for (auto& instance : p)
            instance->setPlayHead(nullptr);
    }
}
