// The 37 host parameters as a host sees them (identifiers, order, ranges, defaults, texts), and
// what a value the host sets becomes in the engine settings at the next block.

#include "HostSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace vx27host;

namespace {

// One expected host parameter. Its kind follows from the fields, checked in this order: a
// non-empty choice list makes it a choice, isSwitch makes it an Off/On switch, and anything else
// is an integer from lo to hi. defaultText is what the parameter must print at its default value.
struct ParamDesc
{
    std::string id;                    // after "/Vexilo27/"
    std::vector<std::string> choices;  // choice parameters
    int lo = 0, hi = 0;                // integer parameters
    bool isSwitch = false;
    std::string defaultText;
};

// Choices leave lo and hi at 0. The default is given as the text of one of the choices, not as an
// index.
ParamDesc choice(std::string id, std::vector<std::string> c, std::string def)
{
    return {std::move(id), std::move(c), 0, 0, false, std::move(def)};
}
// The default text is the decimal integer; for example, 4 becomes "4".
ParamDesc integer(std::string id, int lo, int hi, int def)
{
    return {std::move(id), {}, lo, hi, false, std::to_string(def)};
}
// A switch is the integer range 0 to 1 with the switch flag set, and it starts at "Off".
ParamDesc onOff(std::string id)
{
    return {std::move(id), {}, 0, 1, true, "Off"};
}

// The published table, in creation order.
std::vector<ParamDesc> expectedParameters()
{
    // The ten board and sync parameters take positions 0 to 9. Sync/Pattern_Channel is 1-based
    // here, and the engine later stores it 0-based.
    std::vector<ParamDesc> p{
        choice("Board/Model", {"A500", "A1200", "RAW"}, "A500"),
        choice("Board/LED", {"SONG", "OFF", "ON"}, "SONG"),
        choice("Board/Clock", {"PAL", "NTSC"}, "PAL"),
        choice("Board/Stereo", {"AMIGA", "PC"}, "AMIGA"),
        choice("Board/Voicing", {"SCHEMATIC", "MEASURED"}, "MEASURED"),
        choice("Board/Paula_Bits", {"8-BIT", "14-BIT"}, "8-BIT"),
        choice("Sync/Mode", {"SONG", "PATTERN", "FREE"}, "SONG"),
        integer("Sync/LPB", 1, 16, 4),
        integer("Sync/Start_Bar", 1, 999, 1),
        integer("Sync/Pattern_Channel", 1, 16, 16),
    };
    // Each of the four tracks adds five parameters, filling positions 10 to 29. A track's default
    // MIDI channel is its own number, so T3 defaults to 3.
    for (int t = 1; t <= 4; ++t)
    {
        const std::string g = juce::String("T" + juce::String(t) + "/").toStdString();
        p.push_back(integer(g + "Route", 0, 15, 1));
        p.push_back(choice(g + "Out_Mode", {"AUDIO", "MIDI", "BOTH"}, "AUDIO"));
        p.push_back(integer(g + "MIDI_Channel", 1, 16, t));
        p.push_back(onOff(g + "Mute"));
        p.push_back(onOff(g + "Solo"));
    }
    // The four bus pan modes take positions 30 to 33. Only Bus1 defaults to AMIGA.
    for (int b = 1; b <= 4; ++b)
        p.push_back(choice(juce::String("Bus" + juce::String(b) + "/Pan_Mode").toStdString(), {"AMIGA", "MONO"},
                           b == 1 ? "AMIGA" : "MONO"));
    // The last three parameters take positions 34 to 36, so the total is 10 + 20 + 4 + 3 = 37.
    p.push_back(integer("MIDI/C2_Note", 0, 127, 60));
    p.push_back(integer("MIDI/Bend_Range", 1, 24, 12));
    p.push_back(integer("MIDI/Volume_CC", 0, 128, 7));
    return p;
}

// The normalised value of `plain` for the parameter `param`.
float normalised(const ParamDesc& param, int plain)
{
    // Choices are spaced evenly over 0 to 1. With three choices, plain 2 gives 2 / 2 = 1.0 and
    // plain 1 gives 0.5.
    if (!param.choices.empty())
        return static_cast<float>(plain) / static_cast<float>(param.choices.size() - 1);
    // Integers map linearly: (plain - lo) / (hi - lo). For Sync/LPB (1 to 16), plain 7 gives 6 /
    // 15 = 0.4. A switch (0 to 1) gives the plain value unchanged.
    return static_cast<float>(plain - param.lo) / static_cast<float>(param.hi - param.lo);
}

// This is a linear search by id. An unknown id throws, and gtest reports the throw as a failure of
// the test.
const ParamDesc& descOf(const std::vector<ParamDesc>& all, const std::string& id)
{
    for (const auto& s : all)
        if (s.id == id)
            return s;
    throw std::runtime_error("no param for " + id);
}

// One silent block through the host, so the processor copies the parameters.
void runBlock(juce::AudioPluginInstance& p)
{
    // The buffer has as many channels as the processor has outputs, so processBlock sees the
    // layout it was created with.
    juce::AudioBuffer<float> buffer(p.getTotalNumOutputChannels(), 256);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
}

} // namespace

// Parameters are matched by position, not by lookup, so this test also checks their creation
// order.
TEST(Parameters, ThirtySevenInOrderWithRangesDefaultsAndTexts)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    const auto expected = expectedParameters();
    ASSERT_EQ(expected.size(), 37u);
    const auto& params = p->getParameters();
    // The check is at-least rather than equal because the wrapper appends its own controller
    // parameters after the 37.
    ASSERT_GE(params.size(), 37);

    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& e = expected[i];
        SCOPED_TRACE(e.id);
        auto* param = params[static_cast<int>(i)];
        EXPECT_EQ(param->getName(1024), juce::String("/Vexilo27/" + e.id)) << "position " << i + 1;
        EXPECT_TRUE(param->isAutomatable());
        // A fresh instance must sit at its default, so both the default value and the current
        // value print the default text.
        EXPECT_EQ(param->getText(param->getDefaultValue(), 64), juce::String(e.defaultText));
        EXPECT_EQ(param->getText(param->getValue(), 64), juce::String(e.defaultText));
        if (!e.choices.empty())
        {
            // For choices, the step count equals the number of choices.
            EXPECT_EQ(param->getNumSteps(), static_cast<int>(e.choices.size()));
            for (size_t c = 0; c < e.choices.size(); ++c)
                EXPECT_EQ(param->getText(normalised(e, static_cast<int>(c)), 64), juce::String(e.choices[c]));
        }
        else if (e.isSwitch)
        {
            EXPECT_EQ(param->getNumSteps(), 2);
            EXPECT_EQ(param->getText(0.0f, 64), "Off");
            EXPECT_EQ(param->getText(1.0f, 64), "On");
        }
        else
        {
            // The framework offers integer parameters to VST3 hosts as continuous ones; the text
            // shows the integer the value rounds to.
            EXPECT_EQ(param->getText(0.0f, 64), juce::String(e.lo));
            // The top of the range prints hi; 0 to 1 spans the whole integer range.
            EXPECT_EQ(param->getText(1.0f, 64), juce::String(e.hi));
            const int mid = (e.lo + e.hi) / 2;
            // For Sync/LPB the middle is (1 + 16) / 2 = 8, which normalises to 7 / 15 and must
            // print "8".
            EXPECT_EQ(param->getText(normalised(e, mid), 64), juce::String(mid));
        }
    }
    // This pins the boundary between the track parameters and the bus parameters.
    EXPECT_EQ(params[29]->getName(1024), "/Vexilo27/T4/Solo");
    EXPECT_EQ(params[30]->getName(1024), "/Vexilo27/Bus1/Pan_Mode");
}

TEST(Parameters, WrapperKeepsItsMidiControllerParameters)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    // VST3 hands the modulation wheel (and every other controller) to the plug-in only as
    // parameter changes, so the wrapper's controller parameters must stay.
    int controllerParams = 0;
    // Set once any parameter carries the mod wheel's name.
    bool modWheel = false;
    for (auto* param : p->getParameters())
    {
        const auto name = param->getName(1024);
        controllerParams += name.startsWith("MIDI CC ") ? 1 : 0;
        modWheel = modWheel || name == "MIDI CC 0|1"; // channel 1, controller 1
    }
    // The count is 16 × 130 = 2080 controller parameters in all.
    EXPECT_EQ(controllerParams, 16 * 130); // 128 controllers, aftertouch and pitch bend per channel
    EXPECT_TRUE(modWheel);
}

TEST(Parameters, DefaultsGiveThePublishedEngineSettings)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    // The probes are found through a second handle on the loaded module. Without the hooks the
    // test is skipped, not failed.
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without VX27_TEST_HOOKS";
    p->prepareToPlay(48000.0, 256);
    runBlock(*p);
    vx27::EngineSettings s;
    // A sentinel that no default equals, so settings the probe never wrote cannot pass as
    // defaults.
    s.syncMode = -99;
    ASSERT_TRUE(probes.engineSettings(0, s));

    // Engine sync codes differ from choice indices: SONG (index 0) is 1, PATTERN (index 1) is 2,
    // and FREE (index 2) is 0.
    EXPECT_EQ(s.syncMode, 1);
    EXPECT_EQ(s.model, 0);
    EXPECT_EQ(s.ledMode, 0);
    EXPECT_EQ(s.ntsc, 0);
    EXPECT_EQ(s.voicing, 1);
    EXPECT_EQ(s.stereoMode, 0);
    // Separation has no host parameter among the 37 and is checked at its engine value.
    EXPECT_EQ(s.separation, 1.0);
    EXPECT_EQ(s.linesPerBeat, 4);
    EXPECT_EQ(s.startBar, 1);
    // The 1-based host channel 16 becomes 15 in the engine, just as the track MIDI channels 1 to 4
    // become 0 to 3.
    EXPECT_EQ(s.patternChannel, 15);
    EXPECT_EQ(s.route, (std::array<uint8_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(s.outMode, (std::array<int32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(s.midiChannel, (std::array<uint8_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(s.mute, (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(s.solo, (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(s.panMode, (std::array<int32_t, 4>{0, 1, 1, 1}));
    EXPECT_EQ(s.c2Note, 60);
    EXPECT_EQ(s.bendRange, 12);
    EXPECT_EQ(s.volumeCc, 7);
    EXPECT_EQ(s.paula14Bit, 0);
    // The engine's own defaults agree with the parameters' defaults.
    EXPECT_EQ(s, vx27::EngineSettings{});
}

TEST(Parameters, HostValuesReachTheEngineSettingsAtTheNextBlock)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without VX27_TEST_HOOKS";
    p->prepareToPlay(48000.0, 256);
    const auto all = expectedParameters();

    using S = vx27::EngineSettings;
    // Each case names a parameter, a plain value to set, and a predicate the next block's settings
    // must satisfy.
    struct Case { std::string id; int plain; std::function<bool(const S&)> check; };
    const std::vector<Case> cases = {
        {"Board/Model", 2, [](const S& s) { return s.model == 2; }},
        {"Board/LED", 2, [](const S& s) { return s.ledMode == 2; }},
        {"Board/Clock", 1, [](const S& s) { return s.ntsc == 1; }},
        {"Board/Stereo", 1, [](const S& s) { return s.stereoMode == 1; }},
        {"Board/Voicing", 0, [](const S& s) { return s.voicing == 0; }},
        {"Board/Paula_Bits", 1, [](const S& s) { return s.paula14Bit == 1; }},
        {"Sync/Mode", 2, [](const S& s) { return s.syncMode == 0; }},   // FREE
        {"Sync/Mode", 1, [](const S& s) { return s.syncMode == 2; }},   // PATTERN
        {"Sync/Mode", 0, [](const S& s) { return s.syncMode == 1; }},   // SONG
        {"Sync/LPB", 16, [](const S& s) { return s.linesPerBeat == 16; }},
        {"Sync/Start_Bar", 999, [](const S& s) { return s.startBar == 999; }},
        {"Sync/Pattern_Channel", 1, [](const S& s) { return s.patternChannel == 0; }},
        {"T1/MIDI_Channel", 16, [](const S& s) { return s.midiChannel[0] == 15; }},
        {"T2/Route", 15, [](const S& s) { return s.route[1] == 15; }},
        {"T3/Out_Mode", 2, [](const S& s) { return s.outMode[2] == 2; }},
        {"T3/Mute", 1, [](const S& s) { return s.mute[2] == 1; }},
        {"T4/Solo", 1, [](const S& s) { return s.solo[3] == 1; }},
        {"T4/Route", 0, [](const S& s) { return s.route[3] == 0; }},
        {"Bus1/Pan_Mode", 1, [](const S& s) { return s.panMode[0] == 1; }},
        {"Bus4/Pan_Mode", 0, [](const S& s) { return s.panMode[3] == 0; }},
        {"MIDI/C2_Note", 127, [](const S& s) { return s.c2Note == 127; }},
        {"MIDI/Bend_Range", 1, [](const S& s) { return s.bendRange == 1; }},
        {"MIDI/Volume_CC", 128, [](const S& s) { return s.volumeCc == 128; }},
    };
    // Cases are not undone, so the settings build up across cases. Sync/Mode is set three times
    // and ends back at SONG.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id + " = " + std::to_string(c.plain));
        auto* param = findParameter(*p, c.id);
        ASSERT_NE(param, nullptr);
        // The host sets normalised values, so the plain value goes through the same mapping the
        // parameter is expected to use.
        param->setValueNotifyingHost(normalised(descOf(all, c.id), c.plain));
        runBlock(*p);
        S s;
        ASSERT_TRUE(probes.engineSettings(0, s));
        EXPECT_TRUE(c.check(s));
    }

    // A value between two steps is rounded by the parameter before the engine sees it.
    auto* lpb = findParameter(*p, "Sync/LPB");
    ASSERT_NE(lpb, nullptr);
    // Plain 7 is 6 / 15; adding 0.4 / 15 gives 6.4 / 15, which is plain 7.4. The parameter must
    // round this to 7.
    lpb->setValueNotifyingHost(normalised(descOf(all, "Sync/LPB"), 7) + 0.4f / 15.0f);
    runBlock(*p);
    S s;
    ASSERT_TRUE(probes.engineSettings(0, s));
    EXPECT_EQ(s.linesPerBeat, 7);
}
