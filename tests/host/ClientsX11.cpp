#include "ClientsX11.h"

#include "HostX11.h"
#include "ToleratedXErrors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace vx27host::x11 {

namespace {

Display* ownDisplay()
{
    static Display* display = [] {
        Display* opened = std::getenv("DISPLAY") != nullptr ? XOpenDisplay(nullptr) : nullptr;
        adoptHostConnection(opened, HostConnection::windowManagerView);
        return opened;
    }();
    return display;
}

std::vector<unsigned long> longs(Display* d, Window w, const char* name, Atom type)
{
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &count, &after,
                           &data)
            == Success
        && actual == type && format == 32 && data != nullptr)
    {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data != nullptr)
        XFree(data);
    return out;
}

} // namespace

std::vector<unsigned long> clientsOfProcess(int pid)
{
    std::vector<unsigned long> out;
    Display* d = ownDisplay();
    if (d == nullptr)
        return out;
    const ToleratedXErrors tolerated(d);
    for (const auto w : longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW))
    {
        const auto owner = longs(d, w, "_NET_WM_PID", XA_CARDINAL);
        if (!owner.empty() && owner[0] == static_cast<unsigned long>(pid))
            out.push_back(w);
    }
    return out;
}

std::vector<unsigned long> stackingOrder()
{
    Display* d = ownDisplay();
    if (d == nullptr)
        return {};
    const ToleratedXErrors tolerated(d);
    return longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}

unsigned long activeWindow()
{
    Display* d = ownDisplay();
    if (d == nullptr)
        return 0;
    const ToleratedXErrors tolerated(d);
    const auto active = longs(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? 0 : active[0];
}

namespace {

// The window's own area on the screen and the frame's extents around it (left, right, top,
// bottom); false when the window is gone.
bool windowAndExtents(unsigned long window, Box& inner, std::vector<unsigned long>& extents)
{
    Display* d = ownDisplay();
    if (d == nullptr || window == 0)
        return false;
    const ToleratedXErrors tolerated(d);
    XWindowAttributes attributes{};
    Window child = 0;
    if (XGetWindowAttributes(d, window, &attributes) == 0
        || XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &inner.x, &inner.y, &child) == 0)
        return false;
    inner.width = attributes.width;
    inner.height = attributes.height;
    extents = longs(d, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    extents.resize(4, 0);
    return true;
}

} // namespace

Box frameBox(unsigned long window)
{
    Box inner;
    std::vector<unsigned long> e;
    if (!windowAndExtents(window, inner, e))
        return {};
    return {inner.x - static_cast<int>(e[0]), inner.y - static_cast<int>(e[2]),
            inner.width + static_cast<int>(e[0] + e[1]), inner.height + static_cast<int>(e[2] + e[3])};
}

Box titleBar(unsigned long window)
{
    Box inner;
    std::vector<unsigned long> e;
    if (!windowAndExtents(window, inner, e))
        return {};
    return {inner.x, inner.y - static_cast<int>(e[2]), inner.width, static_cast<int>(e[2])};
}

} // namespace vx27host::x11
