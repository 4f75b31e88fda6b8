#pragma once
// Keeps X errors about the editor's windows away from the host's X error handler. GTK 2 hosts
// (Ardour among them) end the process on any X error they are handed, and in a plug-in JUCE 7
// installs no handler of its own, so an error from the framework's focus handling on a window
// that just went, or from letting go of the web view helper's window after the helper died,
// would take the host down.
//
// While any guard exists, an error handler is installed that absorbs every error arising on the
// plug-in's own X connection (only the plug-in's code makes requests there, all of them about
// the editor's windows, the helper's window and the host's frame they sit in) and hands every
// other error to the handler that was on top before; a chain that comes back through ours ends
// there. Xlib's handler is one unlocked global that toolkits change on their UI thread, so it is
// changed only when an editor opens and after the last guard has gone, on the host's UI thread.
// The editor's own guard (Placement::onTop) puts ours back on top when something replaced it (a
// toolkit that restores the handler it saved before ours, or one installed after ours), never
// twice in the chain; any other guard installs it only when no guard exists, and otherwise
// changes nothing. When the last guard goes (the framework destroys the editor's window after the
// editor, and the web view lets go of its embedding window a message later), the connection is
// synchronised, so that errors about requests made while a guard existed are still absorbed,
// and the previous handler is put back, on the thread that put ours on top: after the current
// message where that thread runs the plug-in's messages, else at the end of the host's next call
// into a view (until then nothing is absorbed), and at the latest when the framework shuts down.
// Nothing else changes: no signal handler, nothing on the audio thread.
//
// Guards are made and destroyed on the message thread, or on a thread that holds the message
// manager's lock. Without an X display a guard does nothing.

namespace vx27 {

class X11ErrorGuard
{
public:
    enum class Placement
    {
        ifNone, // installs the handler only when no guard exists
        onTop   // the editor's: puts ours on top again when something replaced it
    };

    explicit X11ErrorGuard(Placement placement = Placement::ifNone);
    ~X11ErrorGuard();
    X11ErrorGuard(const X11ErrorGuard&) = delete;
    X11ErrorGuard& operator=(const X11ErrorGuard&) = delete;

    // True while the handler is installed (and absorbing). Message thread.
    static bool isInstalled() noexcept;
};

} // namespace vx27
