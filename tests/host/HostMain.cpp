// The test host's entry point: JUCE is initialised on the main thread, which becomes the host's
// message thread, and the checks run there as GoogleTest cases; with an X display, an X error
// handler like a GTK host's traps the errors on the host's own connections and ends the process
// on one on the plug-in's. "render ..." as the first argument runs the render mode instead
// (RenderMode.h).

#include "FrameworkX11.h"
#include "HostX11.h"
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
        // With a display the host behaves as a GTK 2 host (Ardour) does: an X error on the
        // plug-in's connection ends it, its toolkit traps those on its own connections. The
        // framework's own X set-up comes first, as in such a host.
        if (vx27host::x11::available())
        {
            juce::Desktop::getInstance().getDisplays();
            vx27host::x11::adoptHostConnection(vx27host::x11::frameworkConnection(),
                                               vx27host::x11::HostConnection::framework);
            vx27host::x11::installHostErrorHandler();
        }
        result = RUN_ALL_TESTS();
    }
    return result;
}
