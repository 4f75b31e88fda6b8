// The test host's entry point: JUCE is initialised on the main thread, which becomes the host's
// message thread, and the checks run there as GoogleTest cases.

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
