// The framework's X declarations (X11Symbols, XWindowSystem) come with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "FrameworkX11.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vx27host::x11 {

const void* frameworkConnection()
{
    return juce::XWindowSystem::getInstance()->getDisplay();
}

void provokeFrameworkError()
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr)
        return;
    auto* x11 = juce::X11Symbols::getInstance();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    XSetWindowAttributes attributes{};
    // A 1×1 InputOnly window under the root, destroyed at once, so that the next request names a
    // window the server no longer has.
    const ::Window gone = x11->xCreateWindow(display, x11->xRootWindow(display, x11->xDefaultScreen(display)), 0, 0, 1,
                                             1, 0, 0, InputOnly, nullptr, 0, &attributes);
    x11->xDestroyWindow(display, gone);
    XWindowAttributes asked{};
    // This request fails. xSync with False waits for the server's reply, so the error reaches the
    // installed handler before the lock is released.
    x11->xGetWindowAttributes(display, gone, &asked);
    x11->xSync(display, False);
}

} // namespace vx27host::x11
