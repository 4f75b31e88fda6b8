#pragma once
// The test host's own side of the X server, as a GTK host has it: a connection of its own, an
// error handler like a GTK host's (an error on a connection of the host's own is its toolkit's
// business, trapped and counted; one on the plug-in's ends the process, as a GTK 2 host ends),
// top-level windows that hold a plug-in's view, and the window manager's close request. No JUCE
// and no Xlib types here (the two do not mix in one file); windows are plain numbers and
// connections opaque pointers.

#include <string>
#include <vector>

namespace vx27host::x11 {

// The exit status of a test host that received an X error on the plug-in's connection (GTK 2
// hosts exit with 1; ours is distinct so that a test can tell it from any other failure).
inline constexpr int kFatalXErrorStatus = 86;

// Opens the host's connection on first use; false without a display.
bool available();

// The host's own connections: this file's, its framework's (FrameworkX11.h) and the one the
// window manager's view is read on (ClientsX11.h).
enum class HostConnection
{
    xlib,
    framework,
    windowManagerView,
    count
};

// Makes `display` known as one of the host's own connections: its errors are the host's.
// Any thread; before the connection's first request.
void adoptHostConnection(const void* display, HostConnection which);

// Installs, on top of whatever is installed (the framework's included), the host's error
// handler, which writes one line naming the connection to stderr for each error it is handed.
// An error on one of the host's own connections is trapped and counted, as GTK traps the errors
// on its own displays; any other error (on the plug-in's connection) ends the process with
// kFatalXErrorStatus, as GTK 2 hosts (Ardour among them) do.
void installHostErrorHandler();
// The errors on a connection of the host's own that reached the host's handler.
int hostErrorsTrapped(HostConnection which);

// A toolkit's handler put on top of whatever is installed, as GTK 3 does around its error traps
// (gdk_x11_display_error_trap_push saves the handler on top and installs its own; the pop puts
// the saved one back). The trap's handler counts the errors it is handed and, when `chain`,
// passes each on to the handler it saved, as a handler installed above another does.
void pushTrap(bool chain);
void popTrap();
int trapErrors();
// Which handler is on top: 0 the host's, 1 the trap's, 2 another (read by swapping).
int handlerOnTop();

// Makes a request that fails on the host's own connection and waits for its error: the error
// is the host's, so it reaches the handler installed above whatever the plug-in does.
void provokeHostError();

// A top-level window on the host's connection that will hold a plug-in's view: titled, taking
// part in WM_DELETE_WINDOW, mapped at (x, y). 0 on failure. With `focusLikeGtk` it also takes
// part in WM_TAKE_FOCUS and, as GTK does, moves X focus to a focus window of its own (an input-only
// child) with the message's time whenever the window manager offers it (processEvents).
unsigned long createFrame(const std::string& title, int x, int y, int width, int height, bool focusLikeGtk = false);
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

// The viewable windows (top-level clients and their frames, searched to four levels below the
// root) whose name is `title`.
std::vector<unsigned long> viewableWindowsNamed(const std::string& title);
// The window's WM_TRANSIENT_FOR: the window it stays in front of; 0 when it has none.
unsigned long transientFor(unsigned long window);
// The host's connection, to be read whenever it is readable (processEvents).
int connectionFd();
// Reads every event the host's connection holds: answers WM_TAKE_FOCUS for the frames that
// take focus like GTK, counts the keys their focus windows got, and keeps the close requests and
// destroyed frames for takeFrameEvents.
void processEvents();
// Key presses that reached the frame's focus window (keys that went to the host, not the page).
int hostKeyPresses(unsigned long frame);
// Who holds X focus: "host" (the frame's focus window or the frame), "plug-in" (a window inside
// the frame), or "elsewhere".
std::string focusOwner(unsigned long frame);
// The plug-in's window in the frame (its child that is not the host's focus window); 0 if none.
unsigned long pluginWindow(unsigned long frame);
// Sends a synthetic KeyPress or KeyRelease (XSendEvent) for the key that types `keysym` to the
// plug-in's window in the frame, as Ardour forwards keys it has no shortcut for. False when
// there is no such window or key.
bool sendKeyToPlugin(unsigned long frame, unsigned long keysym, bool press);
// Maps or unmaps a window (any client's), as a toolkit shows or hides its window; waits until
// the server has done it.
void setMapped(unsigned long window, bool mapped);
// Asks the window manager to minimise a top-level window (ICCCM's WM_CHANGE_STATE); mapping it
// again restores it.
void minimise(unsigned long window);

} // namespace vx27host::x11
