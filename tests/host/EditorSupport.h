#pragma once
// The test host's side of the plug-in's editor: the host's message loop pumped while waiting,
// the editor shown in a desktop window as a DAW shows it, the editor probes (state, page
// evaluation with a result, calls into the page, the size rules) and the trace log.

#include "HostSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx27host {

// How long a test waits for an editor's page to be shown or ready. A bound to fail by, not a
// wait: a page is ready in a few seconds on a quiet machine, but took over 30 s on two cores that
// two busy loops shared with another editor test.
inline constexpr int kPageReadyMs = 90000;

// Runs the host's message loop for `ms` milliseconds.
void pump(int ms);
// Runs it until `done` holds or `timeoutMs` passed; returns `done()`. Here and below, a time-out
// is a bound to fail by: it is multiplied by timeScale().
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
// As pumpUntil, and `longestMs` gets the longest single turn of the loop (one message or event).
bool pumpUntilTimingTurns(const std::function<bool()>& done, int timeoutMs, double& longestMs);

struct EditorProbes
{
    explicit EditorProbes(const ModuleHandle& module);
    bool available() const;

    struct State
    {
        long long open = 0, helperPid = 0, showingPage = 0, width = 0, height = 0, pageLoads = 0, ready = 0,
                  panelReady = 0;
    };
    State state(int index) const;
    // The value of `script` in the editor's page as JSON text; nullopt on failure or timeout.
    std::optional<std::string> eval(int index, const std::string& script, int timeoutMs = 15000) const;
    bool call(int index, const std::string& fn, const std::string& args) const;
    // The constrainer's answer for a proposed size, as a corner drag or as a host resize.
    bool constrain(int index, bool dragging, int& width, int& height) const;
    // The text the editor shows in its own window while no page is shown (empty for none), and
    // how many light pixels its drawing has; nullopt without an editor or the probe.
    std::optional<std::string> message(int index, int& litPixels) const;

private:
    int (*stateFn)(int, long long*, int) = nullptr;
    int (*evalFn)(int, const char*) = nullptr;
    int (*resultFn)(int, int*, char*, int) = nullptr;
    int (*callFn)(int, const char*, const char*) = nullptr;
    int (*constrainFn)(int, int, int*) = nullptr;
    int (*messageFn)(int, char*, int, int*) = nullptr;
};

// The plug-in's editor in a window of its own on the desktop, as a DAW shows it.
class EditorWindow
{
public:
    explicit EditorWindow(juce::AudioPluginInstance& plugin);
    ~EditorWindow();
    juce::AudioProcessorEditor* editor() const { return hostEditor.get(); }

private:
    std::unique_ptr<juce::AudioProcessorEditor> hostEditor;
};

// A copy of the bundle in the sandbox whose web view helper is the shell script `script`; false
// when it could not be made. `module` gets the copy's module file.
bool bundleWithHelperScript(const Sandbox& sandbox, const std::string& script, juce::File& bundle, juce::File& module);

// The lines of ui_trace.log in the sandbox's log folder (empty when there is none).
std::vector<std::string> traceLines(const Sandbox& sandbox);
// How many trace lines contain `text`.
int countTrace(const Sandbox& sandbox, const std::string& text);
// How many trace lines say that a helper killed with SIGKILL ended. The editor reaps it at once
// only when it has become a zombie within a few milliseconds of its channel closing; on a loaded
// machine it may not have yet, and the line says "unknown status" (it is reaped later).
int countKilledHelperTrace(const Sandbox& sandbox);

// Process ids of the live (not zombie) children of this process, and of all their
// descendants.
std::vector<int> descendantProcesses();
// Number of this process's zombie children, apart from the framework's unreaped desktop-scale
// probes (gsettings, dconf).
int zombieChildren();
// Open descriptors of this process.
int openDescriptors();
// True when this process maps a shared object whose name contains `part`.
bool mapsLibrary(const std::string& part);
// The process ids of this process's live children whose command name is `name` (a grandchild
// between fork and exec still bears its parent's name: those are not counted).
std::vector<int> childrenNamed(const std::string& name);
// The live descendants of process `ancestor` whose command name is `name` (as /proc shows it,
// at most 15 characters: "WebKitWebProces" for WebKit's web process).
std::vector<int> descendantsNamed(int ancestor, const std::string& name);

// Runs a program (found on PATH, no shell) and waits for it: its exit status, or -1 when it
// could not start or was killed by a signal.
int runProgram(const std::vector<std::string>& args);
// Runs this test host again with `--gtest_filter=filter` (disabled cases included) and waits at
// most `timeoutMs` for it: the exit status, 128 + the signal when a signal ended it, or -1 when
// it could not start or was killed for taking too long.
int runThisHost(const std::string& filter, int timeoutMs);

} // namespace vx27host
