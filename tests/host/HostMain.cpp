// The test host's entry point: JUCE is initialised on the main thread, which becomes the host's
// message thread, and the checks run there as GoogleTest cases. "render ..." as the first
// argument runs the render mode instead (RenderMode.h).

#include "RenderMode.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv)
{
    int result = 0;
    if (argc > 1 && std::strcmp(argv[1], "render") == 0)
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        return vx27host::renderMain(argc - 1, argv + 1);
    }
    testing::InitGoogleTest(&argc, argv);
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
