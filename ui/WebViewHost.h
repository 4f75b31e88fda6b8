#pragma once
// A web view component on Linux: the page runs in our helper program vexilo-webview (GTK 3 +
// WebKitGTK), a separate process that shows a GtkPlug which this component embeds through
// XEmbed. The plug-in itself loads no GTK or WebKit. The helper sits beside the module in the
// bundle's Contents/x86_64-linux/ (found with dladdr) and needs the libgtk-3-0 and
// libwebkit2gtk-4.0-37 runtime (-4.1 for a VX27_WEBKIT_41 build) and an X server (XWayland on a
// Wayland desktop). The interface is the part of JUCE 8's web
// browser component that the editor uses: options with a resource provider, a user script,
// event listeners and a data folder; navigation; script evaluation with an optional result.
//
// Everything runs on the message thread, or on the host's thread while it holds the message
// manager's lock, so that one thread at a time reads the channel: the channel's descriptor is
// registered with the event loop, and one writer thread drains the outgoing frames so that a
// slow helper never blocks the message thread. A helper that dies, floods or never answers is
// killed and reaped and says so once through onNotice; then onPageGone tells the owner, which
// may start another helper.

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vx27 {

class WebViewHost : public juce::Component, private juce::Timer
{
public:
    struct Resource
    {
        std::vector<std::byte> data;
        juce::String mimeType;
    };
    using ResourceProvider = std::function<std::optional<Resource>(const juce::String& path)>;
    using EventListener = std::function<void(const juce::var& payload)>;
    // ok false: the evaluation failed and `result` holds the error text; else `result` is the
    // value as JSON text ("null" for undefined).
    using EvaluationCallback = std::function<void(bool ok, const juce::String& result)>;

    class Options
    {
    public:
        Options withResourceProvider(ResourceProvider provider) const;
        Options withUserScript(juce::StringRef script) const;
        Options withEventListener(const juce::Identifier& name, EventListener listener) const;
        // Where WebKit keeps its data and cache for this view.
        Options withDataFolder(const juce::File& folder) const;

    private:
        friend class WebViewHost;
        ResourceProvider provider;
        juce::String userScript;
        std::vector<std::pair<juce::Identifier, EventListener>> listeners;
        juce::File dataFolder;
    };

    // Starts the helper (when it is installed next to the plug-in module).
    explicit WebViewHost(const Options& options);
    // Unregisters the channel, closes it and ends the helper, holding the calling thread (the
    // host's, at a close) 0.5 s at most in all, whatever the helper does: the helper gets what is
    // left of that time to quit, then it is killed; one that has not ended by then is reaped
    // later by a thread of the module's own.
    ~WebViewHost() override;

    // The page's origin: the resource provider serves what lies under it.
    static juce::String getResourceProviderRoot() { return "vexilo://panel/"; }

    void goToURL(const juce::String& url);
    void evaluateJavascript(const juce::String& script, EvaluationCallback callback = nullptr);
    // Calls the page function `function` with `args` (JSON values separated by commas, as they
    // would stand between the call's parentheses) when the page has it. The data goes to the page
    // as data, through one script that never changes: every distinct script text evaluated stays
    // in the web process's memory. Calls and evaluations reach the page in the order made.
    void callPage(const juce::String& function, const juce::String& args);

    // Whether the window that holds the page can be seen now: this component showing, and its
    // X window and every ancestor mapped (a host that hides its window, or one of its parents,
    // or a minimised window, all make it unviewable). Message thread; one round trip to the
    // X server.
    bool pageCanBeSeen() const;
    // Tells the helper whether the page can be seen; while it cannot, the page counts itself
    // hidden and draws nothing. Only changes are sent.
    void setPageShown(bool shown);
    bool isPageShown() const noexcept { return pageShown; }

    // Asked before each navigation of the page; false refuses it. Default: allow.
    virtual bool pageAboutToLoad(const juce::String& url);
    // The page tried to open a window for url; none ever opens. Default: nothing.
    virtual void newWindowAttemptingToLoad(const juce::String& url);

    // The WebKitGTK runtime version of the installed helper ("2.50.6"), or "not installed /
    // unavailable". Runs the helper once per process with --version; message thread.
    static juce::String runtimeVersion();

    // One line for the editor's trace each time the helper fails (never started, died, was
    // dropped). Message thread.
    std::function<void(const juce::String& line)> onNotice;

    // The page is gone: its web process ended (helperEnded false: the helper stays, and the next
    // goToURL starts a new web process), or the helper ended or was dropped (true: the component
    // is empty until restartHelper). Posted to the message thread, never called from inside a
    // call into this component, and only for the helper that is current.
    std::function<void(bool helperEnded)> onPageGone;
    // Starts a new helper in place of the last one (ending that one first, without a notice).
    // The page must then be loaded again with goToURL. Message thread.
    void restartHelper();
    // Ends the helper without a notice and without onPageGone. Message thread.
    void stopHelper();
    // A short text drawn in the component's own area while no page is shown; empty for none.
    void setStatusText(const juce::String& text);
    const juce::String& getStatusText() const noexcept { return statusText; }

    // True when the helper that went last was stopped for not saying hello in time.
    bool lostToHelloTimeoutLast() const noexcept { return lostToHelloTimeout; }
    // How long a new helper may take to say hello (20 s; the tests shorten it). Any thread.
    static inline std::atomic<int> helloTimeoutMs{20000};
    // How long an orderly stop may take in all (500 ms; the tests lengthen it): a helper that
    // said hello gets what the rest of the stop leaves of it to quit, but for a few milliseconds
    // for its kill. Any thread.
    static inline std::atomic<int> quitWaitMs{500};
    // For the tests: how long the last stop of a helper held the thread that made it, in
    // microseconds (-1 before the first), and that thread's id (the kernel's). Any thread.
    static inline std::atomic<long long> lastStopMicros{-1};
    static inline std::atomic<int> lastStopThread{0};

    // For the tests: the helper's process id (0 when none runs) and whether its window is shown.
    int helperProcessId() const noexcept { return pid; }
    bool isShowingPage() const noexcept { return embedded != nullptr; }

    // Leaves areas at the bottom-right corner to what lies beneath (the editor's corner
    // resizer): the page's window takes no pointer events in `input` and draws nothing in
    // `drawn`. Both are given relative to the corner, whose right and bottom edges are at 0;
    // empty lists give the page the whole window.
    void setCornerCutOut(const juce::RectangleList<int>& input, const juce::RectangleList<int>& drawn);
    // Gives the page the keyboard (when it is shown).
    void focusPage();
    // For the tests: the helper holds pointer input from each press on for `ms` milliseconds
    // while it goes on reading X messages (0: no delay).
    void delayHelperInput(int ms);

    // A key a host hands the plug-in's view (IPlugView::onKeyDown/onKeyUp: UTF-16 character,
    // the SDK's virtual key code and modifier bits), passed to the page as if typed there. A key
    // down waits up to 50 ms for the page's verdict: true when the page took the key, so the host
    // keeps the rest for its shortcuts. When the page leaves a key unanswered that long, keys are
    // answered at once until it answers again: those it took before go to it (true), the others
    // stay with the host alone (false), so that each key acts once. A key up answers as its key
    // down did. The host's thread, holding the message manager's lock.
    bool passHostKey(bool down, char16_t character, int16_t virtualKey, int16_t modifiers);

    void resized() override;
    void parentHierarchyChanged() override;
    void paint(juce::Graphics& g) override;

private:
    void start();
    // Reads what the helper sent, up to `budget` bytes (the rest stays for the next turn).
    void onReadable(std::size_t budget = SIZE_MAX);
    // The host's thread, at the end of each of its calls into the view, holding the editor: every
    // open channel is read too. Hosts that hand the view calls in a row (keys) hold the message
    // thread in one wait for the editor after another, so that it never comes to the channel.
    static void readChannelsAtHostCallEnd();
    void handleFrame(const std::string& payload);
    void sendFrame(char kind, const std::string& body);
    void writerLoop();
    // How a helper goes: asked to quit (a helper that said hello gets what is left of the stop's
    // 0.5 s, then it is killed), ended by itself, or killed at once (it broke the protocol, or
    // did not say hello in time).
    enum class Ending
    {
        orderly,
        ended,
        kill,
        helloTimeout
    };
    // Stops everything and ends the helper; `why` (if not empty) goes to onNotice. The whole
    // stop holds the calling thread quitWaitMs at most. Only an orderly stop of a helper that
    // said hello waits for it to quit; otherwise a killed helper is waited for a few milliseconds
    // at most. One not reaped in time is reaped later by the module's reaper thread.
    void shutDown(const juce::String& why, Ending ending = Ending::orderly);
    void timerCallback() override;
    void releaseEmbedded();
    void applyCornerCutOut();
    // Tells onPageGone later, when the helper of `generation` is still the current one.
    void postPageGone(bool helperEnded);
    // A button press in the page: the keyboard goes to it, then the helper hears the answer.
    void takeFocusForClick(uint32_t click, uint32_t time);
    // Keys that reach the plug-in's window rather than the page (a host's synthetic KeyPress
    // on it) are passed on to the page; see KeyRelay.
    class KeyRelay;
    void listenForKeys();
    void passKeyToPage(uint32_t keysym, bool down, bool repeat, bool shift, bool ctrl, bool alt,
                       EvaluationCallback answered = nullptr);
    juce::String keyScript(uint32_t keysym, bool down, bool repeat, bool shift, bool ctrl, bool alt) const;
    struct NowAnswer
    {
        bool sent = false, answered = false, ok = false;
        juce::String value;
    };
    // Evaluates a script and waits up to `ms` for its value, reading the channel meanwhile;
    // `answered` gets the value whenever it comes, in time or later.
    NowAnswer evaluateNow(const juce::String& script, int ms, EvaluationCallback answered);

    Options options;
    int pid = 0;
    int channel = -1;
    std::shared_ptr<bool> alive;       // false once the channel is gone; checked by callbacks
    bool sawHello = false;
    int helloWaitMs = 0; // the time the running helper was given to say hello
    bool lostToHelloTimeout = false;
    uint32_t generation = 0;           // counts the helpers started, for onPageGone
    juce::String statusText;
    bool pageShown = true;             // as last told to the helper
    uint32_t nextEvalId = 1;
    std::map<uint32_t, EvaluationCallback> pendingEvaluations;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    unsigned long pageWindow = 0;      // the helper's X window (its GtkPlug)
    unsigned long embeddingWindow = 0; // the framework's X window that holds it, once known
    juce::RectangleList<int> cornerInput, cornerDrawn;
    std::string readBuffer;
    struct Incoming;
    std::unique_ptr<Incoming> incoming;
    std::unique_ptr<KeyRelay> keyRelay;
    struct HostKey
    {
        bool taken = false; // the answer the host got
        bool toPage = false; // the page got the key
    };
    std::map<uint32_t, HostKey> hostKeysDown; // keysym -> its key down
    std::map<uint32_t, bool> pageVerdicts;    // key and modifiers -> whether the page took it last
    bool pageAnswering = true; // false from a key the page left unanswered until it answers again
    unsigned pageFrames = 0;   // the page's events and answers read so far

    // Writer thread and its queue.
    std::thread writer;
    std::mutex queueLock;
    std::condition_variable queueReady;
    std::deque<std::string> queue;
    uint64_t queuedBytes = 0;
    bool stopWriter = false;
    bool writeFailed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WebViewHost)
};

// Opens url with the desktop's handler: xdg-open with the URL as its only argument, no shell.
// The child is reaped later (reapLaunchedBrowsers). False when it could not be started.
bool launchInDefaultBrowser(const juce::String& url);
// Reaps the handlers started above that have finished. The editor's and the processor's timers;
// message thread. (Web view helpers that had not ended when they were let go are the reaper
// thread's: see ~WebViewHost.)
void reapLaunchedBrowsers();

} // namespace vx27
