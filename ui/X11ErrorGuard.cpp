// The X declarations of the framework (X11Symbols, XWindowSystem) come with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/X11ErrorGuard.h"

#include "ui/HostThread.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <thread>

#include <dlfcn.h>

namespace vx27 {

namespace {

// Read by the handler, which Xlib may call on any thread that uses any connection.
std::atomic<::Display*> absorbedDisplay{nullptr}; // the plug-in's connection while guarded
std::atomic<XErrorHandler> previousHandler{nullptr}; // none after a clean uninstall
thread_local int passingOn = 0;                      // ours is running on this thread

int onXError(::Display* display, XErrorEvent* event)
{
    if (display != nullptr && display == absorbedDisplay.load())
        return 0;
    // A handler that saved ours and calls it back would go round for ever: the chain ends here.
    if (passingOn > 0)
        return 0;
    const auto previous = previousHandler.load();
    if (previous == nullptr || previous == onXError)
        return 0;
    ++passingOn;
    const int result = previous(display, event);
    --passingOn;
    return result;
}

// Message thread only.
struct GuardState
{
    int users = 0;
    bool onTop = false;          // ours was put on top and not yet taken off by us
    bool restorePending = false;
    std::thread::id thread;      // where ours was put on top: the editor's (the host's UI) thread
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

// Takes ours off the top and puts back what was there before. Xlib's handler is one global that
// toolkits save and restore around their own calls on their UI thread, so this is done only on
// the thread that put ours on top; elsewhere ours stays (absorbing nothing more) and the module
// stays loaded.
void uninstall()
{
    auto& s = guardState();
    if (absorbedDisplay.load() == nullptr && !s.onTop)
        return;
    auto* x11 = juce::X11Symbols::getInstance();
    if (s.display != nullptr)
    {
        // Errors about requests made so far arrive now, while they are still absorbed.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        x11->xSync(s.display, False);
    }
    absorbedDisplay = nullptr;
    if (!s.onTop)
        return;
    if (std::this_thread::get_id() != s.thread)
    {
        keepModuleLoaded();
        return;
    }
    s.onTop = false;
    const auto current = x11->xSetErrorHandler(previousHandler.load());
    if (current == onXError)
    {
        previousHandler = nullptr;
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
    // The queued step, if any, goes with the framework's message queue.
    guardState().restorePending = false;
    if (guardState().users == 0)
        uninstall();
}

// Puts ours on top unless it is there already. A toolkit that saved the handler before ours was
// installed and restored it afterwards has taken ours out; a handler installed after ours sits
// above it. Either way ours goes on top again, and what was on top becomes the one it passes
// errors on to (never ours itself).
void putOnTop()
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
    const auto current = juce::X11Symbols::getInstance()->xSetErrorHandler(onXError);
    if (current != onXError)
        previousHandler = current;
    s.onTop = true;
    s.thread = std::this_thread::get_id();
}

} // namespace

X11ErrorGuard::X11ErrorGuard(Placement placement)
{
    auto& s = guardState();
    const bool first = s.users++ == 0;
    if (placement == Placement::onTop)
    {
        putOnTop();
        return;
    }
    if (!first)
        return; // the guard there absorbs already; the handler is left alone
    if (s.onTop && s.display != nullptr)
    {
        absorbedDisplay = s.display; // the last guard's restore has not run yet: ours is still on top
        return;
    }
    putOnTop();
}

X11ErrorGuard::~X11ErrorGuard()
{
    auto& s = guardState();
    if (--s.users > 0 || s.restorePending || (absorbedDisplay.load() == nullptr && !s.onTop))
        return;
    // The framework destroys the editor's window after the editor: at the end of the host's call
    // that closed it, on the host's thread; else after the current message.
    s.restorePending = true;
    const auto restore = [] {
        auto& state = guardState();
        if (!state.restorePending)
            return;
        state.restorePending = false;
        if (state.users == 0)
        {
            uninstall();
            if (!state.onTop)
                delete shutdownRestore;
        }
    };
    if (!runAtEndOfHostCall(restore))
        juce::MessageManager::callAsync(restore);
}

bool X11ErrorGuard::isInstalled() noexcept
{
    return absorbedDisplay.load() != nullptr;
}

} // namespace vx27
