#pragma once
// For the test host's own X code (files that include the X headers): windows of other clients
// come and go while they are looked at, so errors about them are expected for a while on the
// connection that looks. As a GTK error trap, a scope takes only the errors of its own connection
// and hands every other error (another thread's on the plug-in's connection) to the handler
// below it; that handler is back on top afterwards. Scopes are made and ended on one thread,
// innermost first.

#include <X11/Xlib.h>

#include <atomic>

namespace vx27host::x11 {

class ToleratedXErrors
{
public:
    explicit ToleratedXErrors(Display* display) : d(display), outer(innermost.load())
    {
        XSync(d, False);
        below = XSetErrorHandler(tolerate);
        innermost.store(this);
    }
    ~ToleratedXErrors()
    {
        XSync(d, False);
        innermost.store(outer);
        XSetErrorHandler(below);
    }
    ToleratedXErrors(const ToleratedXErrors&) = delete;
    ToleratedXErrors& operator=(const ToleratedXErrors&) = delete;

private:
    static int tolerate(Display* display, XErrorEvent* error)
    {
        const ToleratedXErrors* scope = innermost.load();
        for (; scope != nullptr; scope = scope->outer)
        {
            if (scope->d == display)
                return 0;
            if (scope->outer == nullptr || scope->below != tolerate)
                break;
        }
        return scope != nullptr && scope->below != nullptr ? scope->below(display, error) : 0;
    }

    static inline std::atomic<const ToleratedXErrors*> innermost{nullptr};
    Display* d;
    const ToleratedXErrors* outer;
    XErrorHandler below = nullptr;
};

} // namespace vx27host::x11
