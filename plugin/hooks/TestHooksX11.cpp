// Test probes of the plug-in's own X connection, apart from TestHooks.cpp because the framework's
// X declarations come with the X headers, whose macros clash with the rest of the code.

#if VX27_TEST_HOOKS

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/hooks/OnMessageThread.h"
#include "ui/X11ErrorGuard.h"

#include <atomic>

#include <pthread.h>

#define VX27_TEST_EXPORT extern "C" __attribute__((visibility("default")))

using vx27test::onMessageThread;

// On the message thread, asks the server about a window that the plug-in's connection has just
// destroyed (XQueryTree, as the framework's focus handling does) and waits for the answer: a
// BadWindow error arises on the plug-in's own connection. 1 when asked, 0 without a display.
VX27_TEST_EXPORT int vx27TestXError()
{
    return onMessageThread([] {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        if (display == nullptr)
            return 0;
        auto* x11 = juce::X11Symbols::getInstance();
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        const auto root = x11->xRootWindow(display, x11->xDefaultScreen(display));
        XSetWindowAttributes attributes{};
        const ::Window gone = x11->xCreateWindow(display, root, 0, 0, 1, 1, 0, 0, InputOnly, nullptr, 0, &attributes);
        x11->xDestroyWindow(display, gone);
        ::Window rootOut = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (x11->xQueryTree(display, gone, &rootOut, &parent, &children, &count) != 0 && children != nullptr)
            x11->xFree(children);
        x11->xSync(display, False);
        return 1;
    });
}

constexpr int kKeyPressType = 2; // X's KeyPress, a name the framework takes for its own class

// On the message thread, sends a key event to `window` through the plug-in's own connection and
// makes a round trip before going back to the loop: the event comes in with the round trip's
// reply, into Xlib's queue, and the connection's descriptor shows nothing more to read. 1 when
// sent, 0 without a display or with a keysym no key types.
VX27_TEST_EXPORT int vx27TestXKeyReadInByARoundTrip(unsigned long window, unsigned long keysym, int press)
{
    return onMessageThread([&] {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        if (display == nullptr)
            return 0;
        auto* x11 = juce::X11Symbols::getInstance();
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        const KeyCode keycode = x11->xKeysymToKeycode(display, static_cast<KeySym>(keysym));
        if (keycode == 0)
            return 0;
        XEvent event{};
        event.xkey.type = press != 0 ? kKeyPressType : KeyRelease;
        event.xkey.send_event = True;
        event.xkey.display = display;
        event.xkey.window = static_cast<::Window>(window);
        event.xkey.root = x11->xRootWindow(display, x11->xDefaultScreen(display));
        event.xkey.time = CurrentTime;
        event.xkey.x = event.xkey.y = event.xkey.x_root = event.xkey.y_root = 1;
        event.xkey.keycode = keycode;
        event.xkey.same_screen = True;
        x11->xSendEvent(display, static_cast<::Window>(window), True, press != 0 ? KeyPressMask : KeyReleaseMask, &event);
        x11->xSync(display, False);
        return 1;
    });
}

// 1 while the editors' X error guard is installed, else 0.
VX27_TEST_EXPORT int vx27TestXErrorGuard()
{
    return onMessageThread([] { return vx27::X11ErrorGuard::isInstalled() ? 1 : 0; });
}

namespace {

std::atomic<int> handlerCalls{0};
std::atomic<int> handlerCallsElsewhere{0};
pthread_t handlerThread;
decltype(juce::X11Symbols::xSetErrorHandler) realSetErrorHandler = nullptr;

XErrorHandler countingSetErrorHandler(XErrorHandler handler)
{
    ++handlerCalls;
    if (pthread_equal(pthread_self(), handlerThread) == 0)
        ++handlerCallsElsewhere;
    return realSetErrorHandler(handler);
}

} // namespace

// Counts the module's XSetErrorHandler calls from now on, all of them and those made on another
// thread than the calling one (the host's UI thread). Returns 1; later calls write the counts
// so far to calls[0] and calls[1] and return 1 too. 0 without a display.
VX27_TEST_EXPORT int vx27TestCountXHandlerCalls(int* calls)
{
    auto* x11 = juce::X11Symbols::getInstance();
    if (juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
        return 0;
    if (realSetErrorHandler == nullptr)
    {
        handlerThread = pthread_self();
        realSetErrorHandler = x11->xSetErrorHandler;
        x11->xSetErrorHandler = countingSetErrorHandler;
    }
    if (calls != nullptr)
    {
        calls[0] = handlerCalls.load();
        calls[1] = handlerCallsElsewhere.load();
    }
    return 1;
}

#endif
