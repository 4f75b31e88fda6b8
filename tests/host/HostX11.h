#pragma once
// The test host's own side of the X server, as a GTK host has it: a connection of its own, an
// error handler like GTK 2's that ends the process on any X error, top-level windows that hold
// a plug-in's view, and the window manager's close request. No JUCE and no Xlib types here (the
// two do not mix in one file); windows are plain numbers.

#include <string>
#include <vector>

namespace vx27host::x11 {

// The exit status of a test host that received an X error (GTK 2 hosts exit with 1; ours is
// distinct so that a test can tell it from any other failure).
inline constexpr int kFatalXErrorStatus = 86;

// Opens the host's connection on first use; false without a display.
bool available();

// Installs, on top of whatever is installed (the framework's included), an error handler that
// writes one line to stderr and ends the process with kFatalXErrorStatus for any X error on any
// connection of the process, as GTK 2 hosts (Ardour among them) do.
void installFatalErrorHandler();

// Makes a request that fails on the host's own connection and waits for its error: the error
// is the host's, so it reaches the handler installed above whatever the plug-in does.
void provokeHostError();

// A top-level window on the host's connection that will hold a plug-in's view: titled, taking
// part in WM_DELETE_WINDOW, mapped at (x, y). 0 on failure.
unsigned long createFrame(const std::string& title, int x, int y, int width, int height);
void resizeFrame(unsigned long frame, int width, int height);
// Destroys the frame (and with it, in the server, every window inside it).
void destroyFrame(unsigned long frame);
// Sends _NET_CLOSE_WINDOW for the frame to the root window, as `wmctrl -c` does; the window
// manager then asks the frame's owner to close it (WM_DELETE_WINDOW).
void requestWindowManagerClose(unsigned long frame);
// The frame's top-left corner on the screen.
bool frameOrigin(unsigned long frame, int& x, int& y);

// What the window manager and other clients did to the frames since the last call: frames that
// the window manager asked to close, frames destroyed (by anyone).
struct FrameEvents
{
    std::vector<unsigned long> closeRequested;
    std::vector<unsigned long> destroyed;
};
FrameEvents takeFrameEvents();

// Sends everything queued on the host's connection to the server.
void flush();

// Maps or unmaps a window (any client's), as a toolkit shows or hides its window; waits until
// the server has done it.
void setMapped(unsigned long window, bool mapped);
// Asks the window manager to minimise a top-level window (ICCCM's WM_CHANGE_STATE); mapping it
// again restores it.
void minimise(unsigned long window);

} // namespace vx27host::x11
