#pragma once
// The window manager's view of the top-level windows, read on a connection of this file's own
// (EWMH: the client lists, the active window, frame extents): which windows a process shows,
// how they are stacked, where a window's frame lies. No JUCE and no Xlib types here; windows
// are plain numbers.

#include <vector>

namespace vx27host::x11 {

struct Box
{
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// The managed top-level windows whose _NET_WM_PID is `pid`, in the window manager's order.
std::vector<unsigned long> clientsOfProcess(int pid);
// The managed top-level windows from bottom to top (_NET_CLIENT_LIST_STACKING).
std::vector<unsigned long> stackingOrder();
// The window that the window manager holds active (_NET_ACTIVE_WINDOW); 0 for none.
unsigned long activeWindow();
// The screen area of a top-level window with the window manager's frame around it (title bar
// included); an empty box when the window is gone.
Box frameBox(unsigned long window);
// The frame's title bar: the strip above the window inside frameBox.
Box titleBar(unsigned long window);

} // namespace vx27host::x11
