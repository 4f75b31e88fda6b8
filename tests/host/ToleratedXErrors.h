#pragma once
// For the test host's own X code (files that include the X headers): windows of other clients
// come and go while they are looked at, so errors about them are expected for a while; the
// handler that was installed (the one that ends the process as a GTK 2 host does) comes back
// afterwards.

#include <X11/Xlib.h>

namespace vx27host::x11 {

inline int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

class ToleratedXErrors
{
public:
    explicit ToleratedXErrors(Display* display) : d(display)
    {
        XSync(d, False);
        previous = XSetErrorHandler(ignoreXError);
    }
    ~ToleratedXErrors()
    {
        XSync(d, False);
        XSetErrorHandler(previous);
    }
    ToleratedXErrors(const ToleratedXErrors&) = delete;
    ToleratedXErrors& operator=(const ToleratedXErrors&) = delete;

private:
    Display* d;
    XErrorHandler previous;
};

} // namespace vx27host::x11
