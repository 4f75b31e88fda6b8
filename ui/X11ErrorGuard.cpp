// The X declarations of the framework (X11Symbols, XWindowSystem) come with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/X11ErrorGuard.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

#include <dlfcn.h>

namespace vx27 {

namespace {

// Read by the handler, which Xlib may call on any thread that uses any connection.
std::atomic<::Display*> absorbedDisplay{nullptr}; // the plug-in's connection while guarded
std::atomic<XErrorHandler> previousHandler{nullptr};

int onXError(::Display* display, XErrorEvent* event)
{
    if (display != nullptr && display == absorbedDisplay.load())
        return 0;
    const auto previous = previousHandler.load();
    if (previous != nullptr && previous != onXError)
        return previous(display, event);
    return 0;
}

// Message thread only.
struct GuardState
{
    int users = 0;
    bool installed = false;      // ours was put in place and is still reachable
    bool onTop = false;          // ours is the handler Xlib calls first
    bool restorePending = false;
    ::Display* display = nullptr;
};

GuardState& guardState()
{
    static GuardState state;
    return state;
}

// A handler installed after ours may call ours for as long as the process lives: the module then
// stays mapped even when the host unloads it.
void keepModuleLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&onXError), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void uninstall()
{
    auto& s = guardState();
    if (!s.installed)
        return;
    auto* x11 = juce::X11Symbols::getInstance();
    {
        // Errors about requests made so far arrive now, while they are still absorbed.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        x11->xSync(s.display, False);
    }
    absorbedDisplay = nullptr;
    if (!s.onTop)
        return;
    s.onTop = false;
    const auto current = x11->xSetErrorHandler(previousHandler.load());
    if (current == onXError)
    {
        s.installed = false;
        return;
    }
    // Someone installed a handler after ours: theirs stays on top, ours passes everything on.
    x11->xSetErrorHandler(current);
    keepModuleLoaded();
}

// Puts the previous handler back at the framework's shutdown when the deferred step never ran
// (the plug-in's last instance went before its message loop turned again). It is deleted before
// the framework closes its X connection, since it is made after the framework's X singleton.
struct ShutdownRestore : public juce::DeletedAtShutdown
{
    ~ShutdownRestore() override;
};
ShutdownRestore* shutdownRestore = nullptr;

ShutdownRestore::~ShutdownRestore()
{
    shutdownRestore = nullptr;
    uninstall();
}

void install()
{
    auto& s = guardState();
    auto* windowSystem = juce::XWindowSystem::getInstance();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;
    s.display = display;
    absorbedDisplay = display;
    if (shutdownRestore == nullptr)
        shutdownRestore = new ShutdownRestore();
    if (s.installed)
        return; // still reachable from the handler on top
    previousHandler = juce::X11Symbols::getInstance()->xSetErrorHandler(onXError);
    s.installed = true;
    s.onTop = true;
}

} // namespace

X11ErrorGuard::X11ErrorGuard()
{
    auto& s = guardState();
    if (s.users++ == 0 && absorbedDisplay.load() == nullptr)
        install();
}

X11ErrorGuard::~X11ErrorGuard()
{
    auto& s = guardState();
    if (--s.users > 0 || !s.installed || s.restorePending)
        return;
    // After the current message: the framework destroys the editor's window after the editor.
    s.restorePending = true;
    juce::MessageManager::callAsync([] {
        auto& state = guardState();
        state.restorePending = false;
        if (state.users == 0)
        {
            uninstall();
            delete shutdownRestore;
        }
    });
}

bool X11ErrorGuard::isInstalled() noexcept
{
    return absorbedDisplay.load() != nullptr;
}

} // namespace vx27
