/*
 * Builds the plug-in's host parameter list. Three identifier helpers join a shared root to a group
 * and a name. Three adders wrap an identifier in a JUCE choice, integer or switch parameter, using
 * that identifier as the display name. createParameterLayout calls them in a fixed order: six
 * board, four sync, five for each of four tracks, one for each of four buses and three MIDI
 * parameters, 37 in all.
 */
#include "plugin/Parameters.h"

#include <memory>

namespace vx27 {

const juce::String kParameterRoot{"/Vexilo27/"};

namespace {

// A choice parameter's raw value is the index into its array, so reordering or inserting texts
// changes what every saved value and the processor's mapping mean; appending keeps the existing
// indices.
const juce::StringArray kModelChoices{"A500", "A1200", "RAW"};
const juce::StringArray kLedChoices{"SONG", "OFF", "ON"};
const juce::StringArray kClockChoices{"PAL", "NTSC"};
const juce::StringArray kStereoChoices{"AMIGA", "PC"};
const juce::StringArray kVoicingChoices{"SCHEMATIC", "MEASURED"};
const juce::StringArray kPaulaBitsChoices{"8-BIT", "14-BIT"};
const juce::StringArray kSyncChoices{"SONG", "PATTERN", "FREE"};
const juce::StringArray kOutModeChoices{"AUDIO", "MIDI", "BOTH"};
const juce::StringArray kPanModeChoices{"AMIGA", "MONO"};

} // namespace

juce::String parameterId(const char* groupAndName)
{
    return kParameterRoot + groupAndName;
}

juce::String trackParameterId(int track, const char* name)
{
    // The 0-based index becomes 1-based text: track 0 gives "/Vexilo27/T1/Route" and track 3 gives
    // "/Vexilo27/T4/Route".
    return kParameterRoot + "T" + juce::String(track + 1) + "/" + name;
}

juce::String busParameterId(int bus, const char* name)
{
    return kParameterRoot + "Bus" + juce::String(bus + 1) + "/" + name;
}

void addChoiceParameter(juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                        const juce::String& id, const juce::StringArray& choices, int defaultIndex)
{
    // Saved PARAM entries and the processor's bindings look parameters up by this identifier, so
    // renaming one loses its value in restored projects.
    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{id, 1}, id, choices,
                                                            defaultIndex));
}

void addIntParameter(juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                     const juce::String& id, int minimum, int maximum, int defaultValue)
{
    layout.add(std::make_unique<juce::AudioParameterInt>(juce::ParameterID{id, 1}, id, minimum,
                                                         maximum, defaultValue));
}

void addBoolParameter(juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                      const juce::String& id)
{
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{id, 1}, id, false));
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    addChoiceParameter(layout, parameterId("Board/Model"), kModelChoices, 0);
    addChoiceParameter(layout, parameterId("Board/LED"), kLedChoices, 0);
    addChoiceParameter(layout, parameterId("Board/Clock"), kClockChoices, 0);
    addChoiceParameter(layout, parameterId("Board/Stereo"), kStereoChoices, 0);
    addChoiceParameter(layout, parameterId("Board/Voicing"), kVoicingChoices, 1);
    addChoiceParameter(layout, parameterId("Board/Paula_Bits"), kPaulaBitsChoices, 0);

    addChoiceParameter(layout, parameterId("Sync/Mode"), kSyncChoices, 0);
    addIntParameter(layout, parameterId("Sync/LPB"), 1, 16, 4);
    addIntParameter(layout, parameterId("Sync/Start_Bar"), 1, 999, 1);
    addIntParameter(layout, parameterId("Sync/Pattern_Channel"), 1, 16, 16);

    for (int t = 0; t < 4; ++t)
    {
        addIntParameter(layout, trackParameterId(t, "Route"), 0, 15, 1);
        addChoiceParameter(layout, trackParameterId(t, "Out_Mode"), kOutModeChoices, 0);
        // The default channel follows the track: track 0 starts on channel 1, track 3 on channel
        // 4.
        addIntParameter(layout, trackParameterId(t, "MIDI_Channel"), 1, 16, t + 1);
        addBoolParameter(layout, trackParameterId(t, "Mute"));
        addBoolParameter(layout, trackParameterId(t, "Solo"));
    }
    for (int b = 0; b < 4; ++b)
        addChoiceParameter(layout, busParameterId(b, "Pan_Mode"), kPanModeChoices, b == 0 ? 0 : 1);

    addIntParameter(layout, parameterId("MIDI/C2_Note"), 0, 127, 60);
    addIntParameter(layout, parameterId("MIDI/Bend_Range"), 1, 24, 12);
    addIntParameter(layout, parameterId("MIDI/Volume_CC"), 0, 128, 7);

    return layout;
}

} // namespace vx27
