/*
 * Implements the host's X connection and its frames on one Display that opens lazily and stays
 * open for the process, or stays null without DISPLAY, in which case the window calls do nothing
 * or answer 0, false, -1, an empty list or "elsewhere". Errors are told apart by comparing the
 * failing Display with the pointers adopted as the host's, so the trapped counts and the fatal
 * exit depend on adoptHostConnection having run before a connection's first request. Frame state
 * lives in file-scope maps and the pending event record: createFrame fills focusWindows,
 * processEvents turns the queue into key counts and frame events, and takeFrameEvents,
 * hostKeyPresses, focusOwner and pluginWindow drain the queue as they answer. pushTrap and popTrap
 * keep a single saved handler, so traps pair up one level deep.
 */
#include "HostX11.h"

#include "ToleratedXErrors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <unistd.h>

namespace vx27host::x11 {

namespace {

// The arrays below hold one slot per HostConnection value before count; kConnectionNames must stay
// in the enum's order, because the handler indexes it with the slot it matched.
constexpr auto kHostConnections = static_cast<std::size_t>(HostConnection::count);
constexpr const char* kConnectionNames[kHostConnections] = {"host's own Xlib", "host's framework",
                                                            "host's window-manager view"};

// Read by the handler, which Xlib calls on whichever thread made the failed request.
std::atomic<const void*> hostConnections[kHostConnections]{};
// Errors trapped per host connection, bumped by hostXError on whatever thread made the failed
// request and read by hostErrorsTrapped, hence atomic.
std::atomic<int> trappedErrors[kHostConnections]{};

Display* hostDisplay()
{
    // A function-local static, so the connection is opened once, on the first call from any
    // thread, and a skipped or failed open is never retried.
    static Display* display = [] {
        Display* opened = std::getenv("DISPLAY") != nullptr ? XOpenDisplay(nullptr) : nullptr;
        // Adopted before any request is made on it, so its errors are trapped rather than fatal;
        // adoptHostConnection ignores a null display.
        adoptHostConnection(opened, HostConnection::xlib);
        return opened;
    }();
    return display;
}

int hostXError(Display* display, XErrorEvent* error)
{
    std::size_t which = 0;
    // Linear search for the slot whose adopted pointer equals the failing display; a null display
    // never matches, so the search ends at kHostConnections and the error counts as the plug-in's.
    while (which < kHostConnections && (display == nullptr || hostConnections[which].load() != display))
        ++which;
    const bool hosts = which < kHostConnections;
    // The line is formatted into a fixed buffer and written straight to descriptor 2, because
    // _exit below skips stdio's buffer flushing and a buffered line could be lost.
    char line[256];
    const int n = std::snprintf(line, sizeof line,
                                "test host: X error %d (request %d.%d, resource 0x%lx) on the %s connection; %s\n",
                                error->error_code, error->request_code, error->minor_code, error->resourceid,
                                hosts ? kConnectionNames[which] : "plug-in's",
                                hosts ? "trapped as the host's toolkit traps its own" : "ending as a GTK 2 host does");
    // snprintf returns the length it wanted, which can exceed the buffer, so the write is clamped
    // to the 255 characters actually stored.
    if (n > 0)
        [[maybe_unused]] const auto written = write(2, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    // _exit ends the process at once, without atexit handlers or destructors, so the status the
    // test sees is exactly kFatalXErrorStatus.
    if (!hosts)
        _exit(kFatalXErrorStatus);
    ++trappedErrors[which];
    // Xlib ignores the handler's return value; returning lets the host's failed request pass and
    // the program go on.
    return 0;
}

Atom atom(const char* name)
{
    // Interns on the host's connection, creating the atom when missing; it assumes the connection
    // is open, which callers check first.
    return XInternAtom(hostDisplay(), name, False);
}

// Frames that take focus like GTK: frame -> its focus window; keys that reached it.
std::map<Window, Window> focusWindows;
// Key presses received by each GTK-like frame's focus window, keyed by frame; entries are never
// erased, so a count survives its frame.
std::map<Window, int> keysAtHost;
// Close requests and destructions collected by processEvents until takeFrameEvents hands them over
// and empties the record.
FrameEvents pendingFrameEvents;

} // namespace

bool available()
{
    return hostDisplay() != nullptr;
}

void adoptHostConnection(const void* display, HostConnection which)
{
    // Null and the count sentinel are ignored; the store is atomic because the handler may read
    // the slot on another thread.
    if (display != nullptr && which != HostConnection::count)
        hostConnections[static_cast<std::size_t>(which)].store(display);
}

void installHostErrorHandler()
{
    // Replaces whatever handler is on top and keeps no pointer to it: hostXError never chains, so
    // from here on errors reach only it until another handler is installed above.
    XSetErrorHandler(hostXError);
}

int hostErrorsTrapped(HostConnection which)
{
    // The count sentinel has no slot and reads as zero.
    return which != HostConnection::count ? trappedErrors[static_cast<std::size_t>(which)].load() : 0;
}

namespace {

// Only one saved handler: a second pushTrap before popTrap overwrites it with trapXError itself.
XErrorHandler trapSaved = nullptr;
bool trapChains = false;
int trapCount = 0;

// Counts every error while on top; with chaining the saved handler then decides, so a chained trap
// over hostXError still ends the process on a plug-in error.
int trapXError(Display* display, XErrorEvent* error)
{
    ++trapCount;
    if (trapChains && trapSaved != nullptr)
        return trapSaved(display, error);
    return 0;
}

} // namespace

void pushTrap(bool chain)
{
    // The flag and the count are set before the handler goes on top, so the first error it sees
    // already uses them.
    trapChains = chain;
    trapCount = 0;
    trapSaved = XSetErrorHandler(trapXError);
}

void popTrap()
{
    // The count is left as it is, so trapErrors still reads it after the pop, until the next push
    // zeroes it.
    XSetErrorHandler(trapSaved);
    trapSaved = nullptr;
}

int trapErrors()
{
    return trapCount;
}

int handlerOnTop()
{
    // Xlib offers no call that only reads the current handler, so this installs hostXError to
    // learn the previous one and reinstalls that at once, leaving the stack unchanged.
    const XErrorHandler top = XSetErrorHandler(hostXError);
    XSetErrorHandler(top);
    return top == hostXError ? 0 : top == trapXError ? 1 : 2;
}

void provokeHostError()
{
    Display* d = hostDisplay();
    if (d == nullptr)
        return;
    // A 1x1 window is created and destroyed, then mapped by its freed id: the server answers
    // BadWindow on the host's connection, and XSync waits so the handler has run before this
    // returns.
    const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(d, gone);
    XMapWindow(d, gone);
    XSync(d, False);
}

unsigned long createFrame(const std::string& title, int x, int y, int width, int height, bool focusLikeGtk)
{
    Display* d = hostDisplay();
    if (d == nullptr)
        return 0;
    const int screen = DefaultScreen(d);
    // Zero border width, black border and background; the caller's size is passed on unchecked.
    const Window frame = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                             static_cast<unsigned>(height), 0, BlackPixel(d, screen),
                                             BlackPixel(d, screen));
    XStoreName(d, frame, title.c_str());
    Atom protocols[] = {atom("WM_DELETE_WINDOW"), atom("WM_TAKE_FOCUS")};
    // The count 1 advertises only the array's first protocol, which is why WM_DELETE_WINDOW comes
    // first.
    XSetWMProtocols(d, frame, protocols, focusLikeGtk ? 2 : 1);
    if (focusLikeGtk)
    {
        // GTK's: the window manager may focus the frame and offers focus with WM_TAKE_FOCUS; the
        // keys then go to an input-only child at -1, -1 that takes them for the whole window.
        XWMHints wmHints{};
        // InputHint with input True lets the window manager set focus on the frame directly,
        // besides offering it with WM_TAKE_FOCUS.
        wmHints.flags = InputHint;
        wmHints.input = True;
        XSetWMHints(d, frame, &wmHints);
        XSetWindowAttributes attributes{};
        attributes.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask;
        // The input-only child selects key and focus events itself; frames made without
        // focusLikeGtk get no entry in focusWindows, so processEvents ignores any WM_TAKE_FOCUS
        // for them.
        const Window focus = XCreateWindow(d, frame, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                           CWEventMask, &attributes);
        XMapWindow(d, focus);
        focusWindows[frame] = focus;
    }
    // Where the host asked for it, not where the window manager would place it.
    XSizeHints hints{};
    // USPosition and PPosition mark the position as asked for by both user and program.
    hints.flags = USPosition | PPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(d, frame, &hints);
    // StructureNotifyMask is what delivers the frame's own DestroyNotify that processEvents
    // records.
    XSelectInput(d, frame, StructureNotifyMask);
    XMapRaised(d, frame);
    // XSync makes the server handle the map first, so the events it caused are already queued when
    // they are drained here.
    XSync(d, False);
    processEvents();
    return frame;
}

void resizeFrame(unsigned long frame, int width, int height)
{
    // Frame 0 and non-positive sizes are ignored; XFlush sends the request without waiting for the
    // server.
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
        // Its DestroyNotify, read by a later processEvents, reports the frame in takeFrameEvents
        // and drops its focus-window entry.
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
    // As EWMH asks, the message goes to the root with the substructure masks, so the window
    // manager rather than the frame receives it, with CurrentTime as its timestamp.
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
    // The frame's own (0, 0) translated to root coordinates is its position on the screen; the
    // child output is not used.
    const bool ok = XTranslateCoordinates(d, frame, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
    processEvents();
    return ok;
}

void processEvents()
{
    Display* d = hostDisplay();
    if (d == nullptr)
        return;
    const Atom protocols = atom("WM_PROTOCOLS");
    const Atom deleteWindow = atom("WM_DELETE_WINDOW");
    const Atom takeFocus = atom("WM_TAKE_FOCUS");
    // XPending flushes the output buffer and counts events already queued or readable, so the loop
    // never blocks waiting for new ones.
    while (XPending(d) > 0)
    {
        XEvent event;
        XNextEvent(d, &event);
        // A close request is only recorded here; the test decides what the host does about it.
        if (event.type == ClientMessage && event.xclient.message_type == protocols
            && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow)
            pendingFrameEvents.closeRequested.push_back(event.xclient.window);
        else if (event.type == ClientMessage && event.xclient.message_type == protocols
                 && static_cast<Atom>(event.xclient.data.l[0]) == takeFocus)
        {
            // As GTK: to the frame's own focus window, with the time the window manager gave.
            // The window may be going already: GTK traps the error, and so does this.
            const auto focus = focusWindows.find(event.xclient.window);
            if (focus != focusWindows.end())
            {
                const ToleratedXErrors tolerated(d);
                // data.l[1] carries the window manager's timestamp; RevertToParent makes focus
                // fall back to the frame if the focus window goes.
                XSetInputFocus(d, focus->second, RevertToParent, static_cast<Time>(event.xclient.data.l[1]));
            }
        }
        else if (event.type == KeyPress)
        {
            // A key counts for a frame only when it reached that frame's focus window; keys sent
            // to the plug-in's window are not counted.
            for (const auto& [frame, focus] : focusWindows)
                if (event.xkey.window == focus)
                    ++keysAtHost[frame];
        }
        else if (event.type == DestroyNotify && event.xdestroywindow.event == event.xdestroywindow.window)
        {
            // Only the frame's own DestroyNotify (event equal to window) is kept; its focus entry
            // goes with it, while its key count stays.
            pendingFrameEvents.destroyed.push_back(event.xdestroywindow.window);
            focusWindows.erase(event.xdestroywindow.window);
        }
    }
    // Sends requests made while reading, such as XSetInputFocus, to the server.
    XFlush(d);
}

FrameEvents takeFrameEvents()
{
    // Drains first so the result includes events already waiting on the connection.
    processEvents();
    FrameEvents out = std::move(pendingFrameEvents);
    // A moved-from vector is only guaranteed valid, not empty, so the record is reset explicitly.
    pendingFrameEvents = {};
    return out;
}

int connectionFd()
{
    Display* d = hostDisplay();
    return d != nullptr ? ConnectionNumber(d) : -1;
}

int hostKeyPresses(unsigned long frame)
{
    processEvents();
    const auto it = keysAtHost.find(frame);
    // Zero for a frame that never got a key or was not made GTK-like.
    return it != keysAtHost.end() ? it->second : 0;
}

namespace {

bool isInside(Display* d, Window window, Window ancestor)
{
    // Walks up the parent chain; 0 (None) and PointerRoot are special values XGetInputFocus can
    // report and lie inside no frame.
    while (window != 0 && window != PointerRoot)
    {
        if (window == ancestor)
            return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // A window that has gone makes the query fail and counts as outside.
        if (XQueryTree(d, window, &root, &parent, &children, &count) == 0)
            return false;
        if (children != nullptr)
            XFree(children);
        // Reaching a child of the root without passing the ancestor means the window lies outside
        // it.
        if (parent == root)
            return false;
        window = parent;
    }
    return false;
}

} // namespace

std::string focusOwner(unsigned long frame)
{
    Display* d = hostDisplay();
    if (d == nullptr)
        return "elsewhere";
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    const auto own = focusWindows.find(frame);
    std::string owner = "elsewhere";
    // The host test comes first because the focus window is itself inside the frame and would
    // otherwise count as the plug-in's.
    if (focus == frame || (own != focusWindows.end() && focus == own->second))
        owner = "host";
    else if (isInside(d, focus, frame))
        owner = "plug-in";
    processEvents();
    return owner;
}

unsigned long pluginWindow(unsigned long frame)
{
    Display* d = hostDisplay();
    if (d == nullptr || frame == 0)
        return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    // XQueryTree lists children bottom to top in stacking order, so this takes the lowest child
    // that is not the host's focus window; 0 when there is no other child.
    if (XQueryTree(d, frame, &root, &parent, &children, &count) != 0 && children != nullptr)
    {
        const auto own = focusWindows.find(frame);
        for (unsigned int i = 0; i < count && found == 0; ++i)
            if (own == focusWindows.end() || children[i] != own->second)
                found = children[i];
        XFree(children);
    }
    processEvents();
    return found;
}

bool sendKeyToPlugin(unsigned long frame, unsigned long keysym, bool press)
{
    Display* d = hostDisplay();
    const Window target = pluginWindow(frame);
    // XKeysymToKeycode gives 0 for a keysym the keyboard map cannot type, and the call then
    // returns false without sending.
    const KeyCode keycode = d != nullptr ? XKeysymToKeycode(d, static_cast<KeySym>(keysym)) : 0;
    if (target == 0 || keycode == 0)
        return false;
    XEvent event{};
    event.xkey.type = press ? KeyPress : KeyRelease;
    event.xkey.send_event = True;
    event.xkey.display = d;
    event.xkey.window = target;
    event.xkey.root = DefaultRootWindow(d);
    event.xkey.subwindow = 0;
    event.xkey.time = CurrentTime;
    // A point inside the window, with no modifiers held.
    event.xkey.x = event.xkey.y = 1;
    event.xkey.x_root = event.xkey.y_root = 1;
    event.xkey.state = 0;
    event.xkey.keycode = keycode;
    event.xkey.same_screen = True;
    // propagate True lets the event go to an ancestor when the target selects none of the mask's
    // events.
    XSendEvent(d, target, True, press ? KeyPressMask : KeyReleaseMask, &event);
    XFlush(d);
    return true;
}

void flush()
{
    if (Display* d = hostDisplay())
        XFlush(d);
}

namespace {

std::string textProperty(Display* d, Window w, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length is in 32-bit units, so at most 4096 bytes are read; only 8-bit data is taken,
    // which covers STRING and UTF8_STRING, and any other format yields an empty string.
    if (XGetWindowProperty(d, w, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr && format == 8)
        text.assign(reinterpret_cast<const char*>(data), count);
    // Freed even when the format was rejected.
    if (data != nullptr)
        XFree(data);
    return text;
}

// The window's title, whichever of the two properties (and text types) its toolkit set.
std::string windowName(Display* d, Window w)
{
    const std::string name = textProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False));
    // An absent or empty _NET_WM_NAME falls back to WM_NAME.
    return name.empty() ? textProperty(d, w, XA_WM_NAME) : name;
}

void collectNamed(Display* d, Window w, const std::string& title, int depth, std::vector<unsigned long>& out)
{
    XWindowAttributes attributes{};
    // A window that has gone makes XGetWindowAttributes fail and is skipped; only viewable
    // windows, mapped with all their ancestors, match.
    if (XGetWindowAttributes(d, w, &attributes) != 0 && attributes.map_state == IsViewable && windowName(d, w) == title)
        out.push_back(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // depth counts the levels still to search: 4 from the root reaches four levels below it, and
    // at 0 the children are not queried.
    if (depth == 0 || XQueryTree(d, w, &root, &parent, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
        collectNamed(d, children[i], title, depth - 1, out);
    if (children != nullptr)
        XFree(children);
}

} // namespace

std::vector<unsigned long> viewableWindowsNamed(const std::string& title)
{
    std::vector<unsigned long> out;
    Display* d = hostDisplay();
    if (d == nullptr)
        return out;
    // Other clients' windows can be destroyed during the walk, so it runs in the same tolerating
    // scope processEvents uses.
    ToleratedXErrors tolerated(d);
    // The root, the window manager's frames, the clients in them.
    collectNamed(d, DefaultRootWindow(d), title, 4, out);
    return out;
}

unsigned long transientFor(unsigned long window)
{
    Display* d = hostDisplay();
    if (d == nullptr || window == 0)
        return 0;
    ToleratedXErrors tolerated(d);
    Window parent = 0;
    // Without the hint XGetTransientForHint returns 0, and this does too.
    return XGetTransientForHint(d, window, &parent) != 0 ? parent : 0;
}

void setMapped(unsigned long window, bool mapped)
{
    if (Display* d = hostDisplay(); d != nullptr && window != 0)
    {
        if (mapped)
            XMapWindow(d, window);
        else
            XUnmapWindow(d, window);
        // XSync returns once the server has processed the request, not once a window manager has
        // reacted to it.
        XSync(d, False);
    }
}

void minimise(unsigned long window)
{
    if (Display* d = hostDisplay(); d != nullptr && window != 0)
    {
        // XIconifyWindow sends WM_CHANGE_STATE to the root for the window manager; XSync only
        // ensures the request was processed.
        XIconifyWindow(d, window, DefaultScreen(d));
        XSync(d, False);
    }
}

} // namespace vx27host::x11
