// Buses, layouts and latency as the host negotiates them.

#include "HostSupport.h"

#include <gtest/gtest.h>

using namespace vx27host;

TEST(Buses, FourStereoOutputsWithOnlyMainEnabled)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    // The processor has no input buses at all; the four output buses are checked one by one below.
    EXPECT_EQ(p->getBusCount(true), 0);
    ASSERT_EQ(p->getBusCount(false), 4);
    const char* names[] = {"Main", "Out 2", "Out 3", "Out 4"};
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        auto* bus = p->getBus(false, i);
        ASSERT_NE(bus, nullptr);
        EXPECT_EQ(bus->getName(), names[i]);
        EXPECT_EQ(bus->isEnabled(), i == 0);
        EXPECT_EQ(bus->getDefaultLayout(), juce::AudioChannelSet::stereo());
    }
    // Only the enabled stereo main bus counts, so the total is 2 channels; the three disabled
    // buses add none.
    EXPECT_EQ(p->getTotalNumOutputChannels(), 2);
}

TEST(Buses, LayoutsTheProcessorAcceptsAndRefuses)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto mono = juce::AudioChannelSet::mono();
    const auto off = juce::AudioChannelSet::disabled();

    // (VST3 lets the host switch any bus off, main included, so that is not a layout to refuse.)
    struct Case { const char* what; juce::AudioChannelSet outs[4]; bool accepted; };
    const Case cases[] = {
        {"all four stereo", {stereo, stereo, stereo, stereo}, true},
        {"main and out 3", {stereo, off, stereo, off}, true},
        {"main only", {stereo, off, off, off}, true},
        {"mono main", {mono, off, off, off}, false},
        {"mono second output", {stereo, mono, off, off}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::AudioProcessor::BusesLayout layout;
        for (const auto& set : c.outs)
            layout.outputBuses.add(set);
        EXPECT_EQ(p->checkBusesLayoutSupported(layout), c.accepted);
        // The layout is captured before each case because earlier accepted cases change it, so a
        // refusal is compared with whatever was last accepted.
        const auto before = p->getBusesLayout();
        // The set must agree with the check: an accepted layout is applied as given, and a refused
        // one returns false.
        EXPECT_EQ(p->setBusesLayout(layout), c.accepted);
        if (c.accepted)
        {
            EXPECT_EQ(p->getBusesLayout(), layout);
            int channels = 0;
            // The expected total sums each bus's size, with disabled buses counting zero; "main
            // and out 3" gives 2 + 0 + 2 + 0 = 4.
            for (const auto& set : layout.outputBuses)
                channels += set.size();
            EXPECT_EQ(p->getTotalNumOutputChannels(), channels);
        }
        else
        {
            EXPECT_EQ(p->getBusesLayout(), before);
        }
    }
}

TEST(Buses, LatencyIsSixteenAfterPrepare)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    // The rates and block sizes range from 16 to 4096 samples, so the latency must depend on
    // neither.
    for (const auto& [rate, block] : {std::pair{44100.0, 16}, std::pair{48000.0, 512}, std::pair{96000.0, 4096}})
    {
        p->prepareToPlay(rate, block);
        EXPECT_EQ(p->getLatencySamples(), 16) << rate << " Hz, " << block;
        // Each prepare is paired with a release before the next prepare.
        p->releaseResources();
    }
}
