#pragma once
// One file chooser on screen, kept in front of the host's window that holds the editor: zenity
// (or kdialog in a KDE session, or when zenity is missing) in a child process of its own, else
// the framework's own dialog box. The framework's chooser cannot be used for the first two: it
// gives them no parent when the editor is not a framework top-level window, and it kills a
// replaced one without reaping it. zenity and kdialog are told the host's window (--attach);
// zenity 3.44 ignores it, so the child's own top-level windows are also made transient for that
// window here once they map. Destroying a Chooser ends it at once and reports nothing: the child
// process (with whatever it started) is killed and reaped, the dialog box goes. The host's
// working directory never moves. Message thread only.
//
// zenity and kdialog are looked up on PATH for each chooser and started with posix_spawn (the
// absolute path, no shell, a process group and working directory of their own, none of the
// host's descriptors, ui/ChildSpawn.h's environment and signals) with the host's window as their
// parent (--attach and WINDOWID); the answer is read from a pipe every 100 ms. The framework's
// dialog box, when neither is there, is transient (WM_TRANSIENT_FOR) for the host's window, and
// its questions for it.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace vx27 {

struct ChooserRequest
{
    juce::String title;
    juce::String patterns;       // "*.mod;*.xm"
    bool save = false;           // save mode; an existing file is chosen only after the chooser's own confirmation
    juce::File start;            // save mode: the proposed file; open mode: the folder to show (may be empty)
    juce::Component* anchor = nullptr; // the editor: the chooser stays in front of its top-level window
};

class Chooser
{
public:
    // Called once, when the user closes the chooser: the chosen file, or an empty juce::File
    // without a choice. Never called after the Chooser is destroyed.
    using Done = std::function<void(const juce::File&)>;

    Chooser(const ChooserRequest& request, Done done);
    ~Chooser();
    Chooser(const Chooser&) = delete;
    Chooser& operator=(const Chooser&) = delete;

    // "zenity", "kdialog" or "framework".
    const char* kind() const noexcept;
    // The chooser's process id while it runs (0 for the framework's chooser or once it ended).
    int processId() const noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

// The X window of the top-level window that holds `component` (the highest window above it
// that the window manager manages, else the one just below the root); 0 without X.
uint64_t topLevelWindowOf(juce::Component& component);

// Child processes of choosers that were killed but had not ended yet: reaped when they have.
void reapEndedChoosers();

} // namespace vx27
