#include "HostX11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vx27host::x11 {

namespace {

Display* hostDisplay()
{
    static Display* display = std::getenv("DISPLAY") != nullptr ? XOpenDisplay(nullptr) : nullptr;
    return display;
}

int fatalXError(Display* display, XErrorEvent* error)
{
    char line[256];
    const int n = std::snprintf(line, sizeof line,
                                "test host: X error %d (request %d.%d, resource 0x%lx) on the %s connection; "
                                "ending as a GTK 2 host does\n",
                                error->error_code, error->request_code, error->minor_code, error->resourceid,
                                display == hostDisplay() ? "host's own" : "framework's or plug-in's");
    if (n > 0)
        [[maybe_unused]] const auto written = write(2, line, static_cast<std::size_t>(n));
    _exit(kFatalXErrorStatus);
}

Atom atom(const char* name)
{
    return XInternAtom(hostDisplay(), name, False);
}

} // namespace

bool available()
{
    return hostDisplay() != nullptr;
}

void installFatalErrorHandler()
{
    XSetErrorHandler(fatalXError);
}

void provokeHostError()
{
    Display* d = hostDisplay();
    if (d == nullptr)
        return;
    const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(d, gone);
    XMapWindow(d, gone);
    XSync(d, False);
}

unsigned long createFrame(const std::string& title, int x, int y, int width, int height)
{
    Display* d = hostDisplay();
    if (d == nullptr)
        return 0;
    const int screen = DefaultScreen(d);
    const Window frame = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                             static_cast<unsigned>(height), 0, BlackPixel(d, screen),
                                             BlackPixel(d, screen));
    XStoreName(d, frame, title.c_str());
    Atom deleteWindow = atom("WM_DELETE_WINDOW");
    XSetWMProtocols(d, frame, &deleteWindow, 1);
    // Where the host asked for it, not where the window manager would place it.
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(d, frame, &hints);
    XSelectInput(d, frame, StructureNotifyMask);
    XMapRaised(d, frame);
    XSync(d, False);
    return frame;
}

void resizeFrame(unsigned long frame, int width, int height)
{
    if (Display* d = hostDisplay(); d != nullptr && frame != 0 && width > 0 && height > 0)
    {
        XResizeWindow(d, frame, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XFlush(d);
    }
}

void destroyFrame(unsigned long frame)
{
    if (Display* d = hostDisplay(); d != nullptr && frame != 0)
    {
        XDestroyWindow(d, frame);
        XFlush(d);
    }
}

void requestWindowManagerClose(unsigned long frame)
{
    Display* d = hostDisplay();
    if (d == nullptr || frame == 0)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.message_type = atom("_NET_CLOSE_WINDOW");
    event.xclient.window = frame;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // a pager or similar tool, as wmctrl and xdotool say
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
}

bool frameOrigin(unsigned long frame, int& x, int& y)
{
    Display* d = hostDisplay();
    if (d == nullptr || frame == 0)
        return false;
    Window child = 0;
    return XTranslateCoordinates(d, frame, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
}

FrameEvents takeFrameEvents()
{
    FrameEvents out;
    Display* d = hostDisplay();
    if (d == nullptr)
        return out;
    const Atom protocols = atom("WM_PROTOCOLS");
    const Atom deleteWindow = atom("WM_DELETE_WINDOW");
    while (XPending(d) > 0)
    {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == ClientMessage && event.xclient.message_type == protocols
            && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow)
            out.closeRequested.push_back(event.xclient.window);
        else if (event.type == DestroyNotify && event.xdestroywindow.event == event.xdestroywindow.window)
            out.destroyed.push_back(event.xdestroywindow.window);
    }
    return out;
}

void flush()
{
    if (Display* d = hostDisplay())
        XFlush(d);
}

void setMapped(unsigned long window, bool mapped)
{
    if (Display* d = hostDisplay(); d != nullptr && window != 0)
    {
        if (mapped)
            XMapWindow(d, window);
        else
            XUnmapWindow(d, window);
        XSync(d, False);
    }
}

void minimise(unsigned long window)
{
    if (Display* d = hostDisplay(); d != nullptr && window != 0)
    {
        XIconifyWindow(d, window, DefaultScreen(d));
        XSync(d, False);
    }
}

} // namespace vx27host::x11
