// Synth instrument edits in the built bundle: every action of the synth op, and undo, redo and
// clearing of a synth slot, reach the engine whole (its song equals the document's after the
// next block), and a jammed note on the synth slot sounds.

#include "HostSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace vx27host;

TEST(SynthOp, EveryActionReachesTheEngineWhole)
{
    Sandbox sandbox;
    constexpr double kRate = 48000.0;
    auto p = createInstance(kRate, 512);
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without the test probes";
    p->prepareToPlay(kRate, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;

    const std::string ops[] = {
        R"({"type":"synth","slot":2,"action":"preset","preset":0})",
        R"({"type":"synth","slot":3,"action":"new"})",
        R"({"type":"synth","slot":3,"action":"set","ins":{"waveLength":4,"env":[1,64,10,40,255,10,0],"plist":[[1,0,5,0,0,0,0]],"ext":{"clock":2,"reso":30,"wave":[2,4,0,3]}}})",
        R"({"type":"synth","slot":2,"action":"preset","preset":39})",
        R"({"type":"synth","slot":3,"action":"render"})",
        R"({"type":"undo"})",
        R"({"type":"redo"})",
        R"({"type":"undo"})",
        R"({"type":"synth","slot":4,"action":"new"})",
        R"({"type":"clearSample","slot":4})",
    };
    for (const std::string& op : ops)
    {
        SCOPED_TRACE(op);
        ASSERT_TRUE(probes.applyEdit(0, op));
        p->processBlock(buffer, midi);
        EXPECT_EQ(probes.songsMatch(0), 1);
    }

    // The synth slot plays: a jammed C-3 on it is not silence.
    ASSERT_TRUE(probes.applyEdit(0, R"({"type":"jam","track":0,"note":"C-3","sample":2})"));
    double energy = 0.0;
    for (int block = 0; block < 40; ++block)
    {
        p->processBlock(buffer, midi);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            energy += std::abs(buffer.getSample(0, i)) + std::abs(buffer.getSample(1, i));
    }
    EXPECT_GT(energy, 1.0);
    EXPECT_EQ(probes.songsMatch(0), 1);
}
