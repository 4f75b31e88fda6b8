// The X headers, for synchronising with the server while the window of a helper that died is let go.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/WebViewHost.h"

#include "ui/ChildSpawn.h"
#include "ui/HostThread.h"
#include "ui/PageKeys.h"
#include "ui/WindowShape.h"
#include "ui/X11ErrorGuard.h"
#include "ui/webview/Frames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace vx27 {

namespace fr = frames;

struct WebViewHost::Incoming
{
    fr::Splitter splitter;
};

namespace {

// How long a host's key waits for the page's verdict. Once a key has waited that long in vain,
// keys get the editor's answer at once until the page answers again.
constexpr int kHostKeyWaitMs = 50;
// How long the runtime's version query may take to end once it has answered.
constexpr int kVersionEndMs = 500;
// How long a helper that ended, or was killed, may take to be reaped on the thread that stops it
// (an orderly stop kills its helper this long before its time is up); one that has not ended by
// then is reaped by the module's reaper (StrayReaper).
constexpr int kReapNowMs = 10;
// The longest the reaper sleeps between looks at a killed helper that has not ended yet: one
// ends within milliseconds on a quiet machine, and may take seconds in the middle of a write to
// a slow disk or on cores shared with busy processes.
constexpr int kReaperLookMs = 50;
const char* const kHelperName = "vexilo-webview";
const char* const kUnavailable = "not installed / unavailable";

// The helper lives next to the plug-in's module in the bundle.
juce::File helperExecutable()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&helperExecutable), &info) == 0 || info.dli_fname == nullptr)
        return {};
    const juce::File module(juce::String::fromUTF8(info.dli_fname));
    if (!juce::File::isAbsolutePath(module.getFullPathName()))
        return {};
    const auto helper = module.getSiblingFile(kHelperName);
    if (!helper.existsAsFile() || access(helper.getFullPathName().toRawUTF8(), X_OK) != 0)
        return {};
    return helper;
}

// How much of a channel the host's thread reads at the end of one of its calls.
constexpr std::size_t kHostCallReadBytes = 8u << 20;

// The views whose channel is open. Touched by the thread that runs the editor.
std::mutex openChannelsLock;
std::vector<WebViewHost*> openChannels;

std::vector<pid_t>& launchedBrowsers()
{
    static std::vector<pid_t> pids;
    return pids;
}

using Clock = std::chrono::steady_clock;

// Reaps the child when it has ended; true then, or when it is not ours to reap (reaped elsewhere).
bool reapIfEnded(pid_t child)
{
    for (;;)
    {
        const pid_t r = waitpid(child, nullptr, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        return r == child || r < 0;
    }
}

// Kills the child only while it is still this process's child and not yet reaped: a host that
// reaps children of its own may have reaped it, and its number may name another process by now.
// A descriptor of the process, opened first, keeps naming it whoever reaps it; the child is known
// to be ours and alive only once that descriptor is open.
void killOurChild(pid_t child)
{
    const long fd = syscall(SYS_pidfd_open, child, 0);
    siginfo_t info{};
    const bool alive = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    if (fd >= 0)
    {
        if (alive)
            (void) syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0);
        ::close(static_cast<int>(fd));
    }
    else if (alive && errno == ENOSYS)
        kill(child, SIGKILL); // a kernel without process descriptors
}

// How long the module's end waits, in all, for the helpers it kills to end.
constexpr int kUnloadReapMs = 1000;

// Helpers (and runtime version queries) that had not ended when they were let go, killed by
// then. A thread of the module's own reaps each once it has ended, so that no thread of the
// host's waits for a process that is slow to die, nor a timer (the message thread may be the
// host's). It runs only while there are some: it starts with the first and ends with the last.
// When the module goes it is ended and joined, and whatever is left is killed and reaped: no
// thread of the module may outlive its code, and no child of ours is left unreaped. It keeps
// nothing thread-local (an object there with a destructor would keep the module loaded until the
// thread ended).
class StrayReaper
{
public:
    StrayReaper() = default;
    StrayReaper(const StrayReaper&) = delete;
    StrayReaper& operator=(const StrayReaper&) = delete;

    ~StrayReaper()
    {
        // In a forked copy of the host, the thread and the children are the parent's.
        if (owner != 0 && owner != getpid())
        {
            (void) thread.release();
            return;
        }
        {
            const std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread != nullptr && thread->joinable())
            thread->join();
        // The host's thread unloads the module: it waits a bounded time for what is left, which
        // it then leaves to the host (a child that outlives that is a zombie until the host ends).
        strays.erase(std::remove_if(strays.begin(), strays.end(), reapIfEnded), strays.end());
        for (const pid_t child : strays)
            killOurChild(child);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnloadReapMs);
        for (;;)
        {
            strays.erase(std::remove_if(strays.begin(), strays.end(), reapIfEnded), strays.end());
            if (strays.empty() || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Any thread.
    void add(pid_t child)
    {
        const std::lock_guard<std::mutex> guard(lock);
        strays.push_back(child);
        lookAfterMs = 1;
        if (running)
        {
            wake.notify_all();
            return;
        }
        // The last thread has let go of the lock for good, and ends (or has ended): joined at once.
        if (thread != nullptr && thread->joinable())
            thread->join();
        try
        {
            thread = std::make_unique<std::thread>([this] { run(); });
            running = true;
            owner = getpid();
        }
        catch (const std::system_error&)
        {
            // Tried again with the next one; the module's end reaps them all.
        }
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "vx27 reaper");
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            strays.erase(std::remove_if(strays.begin(), strays.end(), reapIfEnded), strays.end());
            if (strays.empty() || stopping)
                break;
            // Quick looks at first, then one every kReaperLookMs.
            wake.wait_for(guard, std::chrono::milliseconds(lookAfterMs));
            lookAfterMs = std::min(lookAfterMs * 2, kReaperLookMs);
        }
        running = false;
    }

    std::mutex lock;
    std::condition_variable wake;
    std::vector<pid_t> strays;
    int lookAfterMs = 1;
    bool running = false;
    bool stopping = false;
    std::unique_ptr<std::thread> thread;
    pid_t owner = 0; // the process that started the first thread
} strayReaper;

// Waits until `deadline` for the child to end (looking once at least): its status, or nullopt
// while it runs; -1 when it was reaped elsewhere.
std::optional<int> reapBy(pid_t child, Clock::time_point deadline)
{
    int status = 0;
    for (;;)
    {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Kills the child and waits for it until `deadline`: its status, or -1 when it has not ended by
// then (a process can take seconds to die): the reaper reaps it later, and the thread that
// asked, perhaps the host's, waits no longer.
int killAndReapBy(pid_t child, Clock::time_point deadline)
{
    killOurChild(child);
    if (const auto status = reapBy(child, deadline))
        return *status;
    strayReaper.add(child);
    return -1;
}

// The X keysym of a key the framework reports: the character it types, else the key by its code
// (a control combination types a control character; its key is the letter's).
uint32_t keysymOfKeyPress(const juce::KeyPress& key)
{
    using K = juce::KeyPress;
    const int code = key.getKeyCode();
    const std::pair<int, uint32_t> named[] = {
        {K::spaceKey, 0x20},      {K::escapeKey, 0xff1b}, {K::returnKey, 0xff0d},   {K::tabKey, 0xff09},
        {K::deleteKey, 0xffff},   {K::backspaceKey, 0xff08}, {K::insertKey, 0xff63}, {K::upKey, 0xff52},
        {K::downKey, 0xff54},     {K::leftKey, 0xff51},   {K::rightKey, 0xff53},    {K::pageUpKey, 0xff55},
        {K::pageDownKey, 0xff56}, {K::homeKey, 0xff50},   {K::endKey, 0xff57}};
    for (const auto& [juceCode, keysym] : named)
        if (code == juceCode)
            return keysym;
    const int functionKeys[] = {K::F1Key, K::F2Key, K::F3Key, K::F4Key, K::F5Key,  K::F6Key,
                                K::F7Key, K::F8Key, K::F9Key, K::F10Key, K::F11Key, K::F12Key};
    for (uint32_t i = 0; i < 12; ++i)
        if (code == functionKeys[i])
            return 0xffbe + i;
    const auto text = static_cast<uint32_t>(key.getTextCharacter());
    if (text >= 0x20 && text != 0x7f && text <= 0x10ffff)
        return text <= 0xff ? text : (0x01000000u | text);
    if (code >= 0x20 && code <= 0xff && code != 0x7f)
        return static_cast<uint32_t>(code);
    return 0;
}

juce::String exitText(int status)
{
    if (status < 0)
        return "unknown status";
    if (WIFSIGNALED(status))
        return "signal " + juce::String(WTERMSIG(status));
    return "exit status " + juce::String(WEXITSTATUS(status));
}

} // namespace

// --- options --------------------------------------------------------------------------------

WebViewHost::Options WebViewHost::Options::withResourceProvider(ResourceProvider p) const
{
    auto copy = *this;
    copy.provider = std::move(p);
    return copy;
}

WebViewHost::Options WebViewHost::Options::withUserScript(juce::StringRef script) const
{
    auto copy = *this;
    copy.userScript += juce::String(script);
    return copy;
}

WebViewHost::Options WebViewHost::Options::withEventListener(const juce::Identifier& name, EventListener l) const
{
    auto copy = *this;
    copy.listeners.emplace_back(name, std::move(l));
    return copy;
}

WebViewHost::Options WebViewHost::Options::withDataFolder(const juce::File& folder) const
{
    auto copy = *this;
    copy.dataFolder = folder;
    return copy;
}

// --- keys that reach the plug-in's window ------------------------------------------------------

// Keys the framework delivers to the plug-in's own window: a host's synthetic KeyPress on it (as
// Ardour forwards keys it has no shortcut for), or keys typed while X focus is on the framework's
// windows. It listens on the window's top component, which every key reaches that nothing inside
// took, and passes each key down and up to the page.
class WebViewHost::KeyRelay : public juce::KeyListener
{
public:
    explicit KeyRelay(WebViewHost& h) : host(h) {}
    ~KeyRelay() override { attachTo(nullptr); }

    void attachTo(juce::Component* top)
    {
        if (top == target.getComponent())
            return;
        if (auto* old = target.getComponent())
            old->removeKeyListener(this);
        target = top;
        if (top != nullptr)
            top->addKeyListener(this);
    }

    bool keyPressed(const juce::KeyPress& key, juce::Component*) override
    {
        const uint32_t keysym = keysymOfKeyPress(key);
        if (keysym == 0 || host.embedded == nullptr)
            return false;
        const auto m = key.getModifiers();
        const Held held{keysym, m.isShiftDown(), m.isCtrlDown(), m.isAltDown()};
        const bool repeat = down.count(key.getKeyCode()) != 0;
        host.passKeyToPage(keysym, true, repeat, held.shift, held.ctrl, held.alt);
        down[key.getKeyCode()] = held;
        return true;
    }

    bool keyStateChanged(bool isKeyDown, juce::Component*) override
    {
        if (isKeyDown)
            return false;
        for (auto it = down.begin(); it != down.end();)
        {
            if (juce::KeyPress::isKeyCurrentlyDown(it->first))
            {
                ++it;
                continue;
            }
            const Held held = it->second;
            it = down.erase(it);
            host.passKeyToPage(held.keysym, false, false, held.shift, held.ctrl, held.alt);
        }
        return false;
    }

private:
    struct Held
    {
        uint32_t keysym;
        bool shift, ctrl, alt;
    };
    WebViewHost& host;
    juce::Component::SafePointer<juce::Component> target;
    std::map<int, Held> down; // the framework's key code -> what the page was told
};

void WebViewHost::listenForKeys()
{
    if (keyRelay == nullptr)
        keyRelay = std::make_unique<KeyRelay>(*this);
    keyRelay->attachTo(getTopLevelComponent());
}

void WebViewHost::passKeyToPage(uint32_t keysym, bool down, bool repeat, bool shift, bool ctrl, bool alt,
                                EvaluationCallback answered)
{
    if (embedded == nullptr || channel < 0 || keysym == 0)
        return;
    evaluateJavascript(keyScript(keysym, down, repeat, shift, ctrl, alt), std::move(answered));
}

juce::String WebViewHost::keyScript(uint32_t keysym, bool down, bool repeat, bool shift, bool ctrl, bool alt) const
{
    PageKey key;
    key.key = domKeyOfKeysym(keysym);
    if (auto* display = juce::XWindowSystem::getInstance()->getDisplay())
    {
        // The physical key that types this keysym in the current layout, as the page would see.
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        key.code = domCodeOfXKeycode(juce::X11Symbols::getInstance()->xKeysymToKeycode(display, static_cast<KeySym>(keysym)));
    }
    key.shift = shift;
    key.ctrl = ctrl;
    key.alt = alt;
    return juce::String::fromUTF8(pageKeyScript(key, down, repeat).c_str());
}

bool WebViewHost::passHostKey(bool down, char16_t character, int16_t virtualKey, int16_t modifiers)
{
    const uint32_t keysym = keysymOfVst3Key(character, virtualKey);
    if (keysym == 0)
        return false;
    PageKey m;
    applyVst3Modifiers(m, modifiers);
    const auto it = hostKeysDown.find(keysym);
    if (embedded == nullptr && (down || it == hostKeysDown.end()))
        return false;
    if (!down)
    {
        // A key up answers as its key down did, and reaches the page unless its key down did not.
        const HostKey held = it != hostKeysDown.end() ? it->second : HostKey{false, true};
        if (it != hostKeysDown.end())
            hostKeysDown.erase(it);
        if (held.toPage)
            passKeyToPage(keysym, false, false, m.shift, m.ctrl, m.alt);
        return held.taken;
    }
    const bool repeat = it != hostKeysDown.end();
    // What the page answered for this key, with these modifiers, the last time it answered.
    const uint32_t which = (keysym << 3) | (m.shift ? 1u : 0u) | (m.ctrl ? 2u : 0u) | (m.alt ? 4u : 0u);
    const auto learn = [this, which](bool ok, const juce::String& value) {
        if (ok)
            pageVerdicts[which] = value == "true";
    };
    const auto known = [this, which]() -> std::optional<bool> {
        const auto found = pageVerdicts.find(which);
        return found != pageVerdicts.end() ? std::optional<bool>(found->second) : std::nullopt;
    };
    HostKey key;
    if (pageAnswering)
    {
        const auto framesBefore = pageFrames;
        const auto answer = evaluateNow(keyScript(keysym, true, repeat, m.shift, m.ctrl, m.alt), kHostKeyWaitMs, learn);
        key.toPage = answer.sent && (answer.answered || channel >= 0); // not when the helper went meanwhile
        if (answer.answered)
            key.taken = answer.ok && answer.value == "true";
        else if (answer.sent && channel >= 0)
        {
            // The page does not answer (a hung page, a long collection): it has the key and acts
            // on it when it runs again, so the host does not, unless the page never took it.
            // Until the page answers again, keys are answered at once. A page that sent
            // something meanwhile runs, only late (a key's work it is still doing): the next key
            // still goes to it.
            pageAnswering = pageFrames != framesBefore;
            key.taken = known().value_or(true);
        }
    }
    else if (known().value_or(false))
    {
        // Keys the page took before go to it, unwaited; the others stay with the host alone.
        passKeyToPage(keysym, true, repeat, m.shift, m.ctrl, m.alt, learn);
        key = HostKey{true, true};
    }
    hostKeysDown[keysym] = key;
    return key.taken;
}

WebViewHost::NowAnswer WebViewHost::evaluateNow(const juce::String& script, int ms, EvaluationCallback answered)
{
    NowAnswer result;
    if (channel < 0 || !sawHello)
        return result;
    struct Answer
    {
        bool done = false, ok = false;
        juce::String value;
    };
    const auto answer = std::make_shared<Answer>();
    evaluateJavascript(script, [answer, answered](bool ok, const juce::String& value) {
        answer->done = true;
        answer->ok = ok;
        answer->value = value;
        if (answered)
            answered(ok, value);
    });
    result.sent = true;
    // Frames that come meanwhile are handled in their order, as the event loop would.
    const auto token = alive;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!answer->done && *token && channel >= 0)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{channel, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0)
            onReadable();
    }
    result.answered = answer->done;
    result.ok = answer->ok;
    result.value = answer->value;
    return result;
}

// --- life -----------------------------------------------------------------------------------

WebViewHost::WebViewHost(const Options& o)
    : options(o), alive(std::make_shared<bool>(false)), incoming(std::make_unique<Incoming>())
{
    addHostCallEndHook(&WebViewHost::readChannelsAtHostCallEnd);
    {
        const std::lock_guard<std::mutex> guard(openChannelsLock);
        openChannels.push_back(this);
    }
    start();
}

WebViewHost::~WebViewHost()
{
    {
        const std::lock_guard<std::mutex> guard(openChannelsLock);
        openChannels.erase(std::remove(openChannels.begin(), openChannels.end(), this), openChannels.end());
    }
    onNotice = nullptr;
    shutDown({});
}

void WebViewHost::readChannelsAtHostCallEnd()
{
    std::vector<WebViewHost*> views;
    {
        const std::lock_guard<std::mutex> guard(openChannelsLock);
        views = openChannels;
    }
    for (auto* view : views)
    {
        {
            // One read may close another view (its editor goes): only those still open.
            const std::lock_guard<std::mutex> guard(openChannelsLock);
            if (std::find(openChannels.begin(), openChannels.end(), view) == openChannels.end())
                continue;
        }
        if (view->channel < 0)
            continue;
        pollfd p{view->channel, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && p.revents != 0)
            view->onReadable(kHostCallReadBytes);
    }
}

void WebViewHost::start()
{
    ++generation;
    const auto helper = helperExecutable();
    if (helper == juce::File())
        return; // the first trace line already says the runtime is unavailable

    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    {
        if (onNotice)
            onNotice("[EDITOR] web view helper not started: no socket pair");
        return;
    }
    // dup2 onto the same number would keep close-on-exec set.
    if (pair[1] == 3)
    {
        const int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        close(pair[1]);
        pair[1] = moved;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4); // none of the host's files
    SpawnAttributes attributes;
    ChildEnvironment environment;
    const std::string path = helper.getFullPathName().toStdString();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t child = 0;
    const int error = pair[1] >= 0
        ? posix_spawn(&child, path.c_str(), &actions, &attributes.attr, argv, environment.pointers.data())
        : EBADF;
    posix_spawn_file_actions_destroy(&actions);
    if (pair[1] >= 0)
        close(pair[1]);
    if (error != 0)
    {
        close(pair[0]);
        // Reported after construction, when the editor has set onNotice.
        juce::Component::SafePointer<WebViewHost> self(this);
        const auto text = juce::String(std::strerror(error));
        juce::MessageManager::callAsync([self, text] {
            if (self != nullptr && self->onNotice)
                self->onNotice("[EDITOR] web view helper did not start: " + text);
        });
        postPageGone(true);
        return;
    }
    pid = child;
    channel = pair[0];
    pageShown = true; // a new helper starts with its page shown
    pageAnswering = true;
    *alive = false;
    alive = std::make_shared<bool>(true);

    writer = std::thread([this] { writerLoop(); });

    const auto data = options.dataFolder;
    const auto cache = data.getChildFile("Cache");
    if (data != juce::File())
        data.createDirectory();
    std::string init;
    fr::putText(init, data.getFullPathName().toStdString());
    fr::putText(init, cache.getFullPathName().toStdString());
    fr::putText(init, options.userScript.toStdString());
    sendFrame(fr::kInit, init);

    std::weak_ptr<bool> token = alive;
    juce::LinuxEventLoop::registerFdCallback(channel, [this, token](int) {
        // A callback collected before the channel was unregistered may still come.
        if (const auto live = token.lock(); live != nullptr && *live)
            onReadable();
    });
    helloWaitMs = juce::jmax(1, helloTimeoutMs.load());
    startTimer(helloWaitMs);
}

void WebViewHost::shutDown(const juce::String& why, Ending ending)
{
    // The whole stop, from here on, holds this thread (the host's, at a close) quitWaitMs at
    // most, whatever the helper does.
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::milliseconds(juce::jmax(0, quitWaitMs.load()));
    struct Timed
    {
        Clock::time_point started;
        ~Timed()
        {
            lastStopThread = static_cast<int>(gettid());
            lastStopMicros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
        }
    } timed{started};
    // A helper that never said hello is not waited for: it may not be reading at all.
    if (ending == Ending::orderly && !sawHello)
        ending = Ending::kill;
    if (why.isNotEmpty())
        lostToHelloTimeout = ending == Ending::helloTimeout;
    stopTimer();
    *alive = false;
    pendingEvaluations.clear();
    releaseEmbedded();
    if (channel >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback(channel);
        {
            const std::lock_guard<std::mutex> lock(queueLock);
            stopWriter = true;
        }
        queueReady.notify_all();
        ::shutdown(channel, SHUT_RDWR); // the helper sees the end; a blocked write returns
        if (writer.joinable())
            writer.join();
        close(channel);
        channel = -1;
    }
    if (pid > 0)
    {
        int status = -1;
        const auto soon = std::min(deadline, Clock::now() + std::chrono::milliseconds(kReapNowMs));
        if (ending == Ending::orderly)
        {
            // What is left of the time goes to the helper to quit, but for its kill's share.
            const auto ended = reapBy(pid, deadline - std::chrono::milliseconds(kReapNowMs));
            status = ended ? *ended : killAndReapBy(pid, deadline);
        }
        else if (ending == Ending::ended)
        {
            const auto ended = reapBy(pid, soon);
            status = ended ? *ended : killAndReapBy(pid, soon);
        }
        else
            status = killAndReapBy(pid, soon);
        pid = 0;
        if (why.isNotEmpty() && onNotice)
            onNotice(why + " (" + exitText(status) + ")");
    }
    else if (why.isNotEmpty() && onNotice)
        onNotice(why);
    if (why.isNotEmpty())
        postPageGone(true);
}

void WebViewHost::postPageGone(bool helperEnded)
{
    juce::Component::SafePointer<WebViewHost> self(this);
    const uint32_t current = generation;
    juce::MessageManager::callAsync([self, current, helperEnded] {
        if (self == nullptr || self->generation != current || !self->onPageGone)
            return;
        if (!helperEnded && self->pid == 0)
            return; // the helper went too; that report follows
        self->onPageGone(helperEnded);
    });
}

void WebViewHost::restartHelper()
{
    shutDown({});
    // A fresh channel: nothing of the last helper's frames, queue or greeting carries over.
    sawHello = false;
    incoming = std::make_unique<Incoming>();
    readBuffer.clear();
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        queue.clear();
        queuedBytes = 0;
        stopWriter = false;
        writeFailed = false;
    }
    start();
}

void WebViewHost::stopHelper()
{
    shutDown({});
    repaint();
}

void WebViewHost::setStatusText(const juce::String& text)
{
    statusText = text;
    repaint();
}

void WebViewHost::paint(juce::Graphics& g)
{
    // Only seen while no page covers the component.
    if (embedded != nullptr || statusText.isEmpty())
        return;
    g.fillAll(juce::Colours::black);
    g.setColour(juce::Colour(0xffffeecc));
    g.setFont(16.0f);
    g.drawFittedText(statusText, getLocalBounds().reduced(24), juce::Justification::centred, 4);
}

void WebViewHost::releaseEmbedded()
{
    if (embedded == nullptr)
        return;
    // Letting go of the plug's window reparents it; when the helper died the window is gone and
    // the server answers with errors, which must not reach the host's error handler (GTK 2 hosts
    // and Xlib's default one end the process). The guard absorbs them.
    const X11ErrorGuard guard;
    embedded->removeClient();
    if (auto* display = juce::XWindowSystem::getInstance()->getDisplay())
        juce::X11Symbols::getInstance()->xSync(display, False);
    embedded->setVisible(false);
    removeChildComponent(embedded.get());
    embeddingWindow = 0;
    pageWindow = 0;
    // The framework's embedding component may have queued a resize message that points at it;
    // it goes only after that message (messages run in order). Without a message loop it goes
    // when the queue is dropped.
    std::shared_ptr<juce::XEmbedComponent> leftover(embedded.release());
    juce::MessageManager::callAsync([leftover] {});
}

void WebViewHost::timerCallback()
{
    stopTimer();
    if (!sawHello)
    {
        const int ms = helloWaitMs;
        auto seconds = juce::String(ms / 1000);
        if (ms % 1000 != 0)
            seconds << "." << (ms % 1000) / 100;
        shutDown("[EDITOR] web view helper did not start within " + seconds + " s; stopped", Ending::helloTimeout);
    }
}

void WebViewHost::resized()
{
    if (embedded == nullptr)
        return;
    embedded->setBounds(getLocalBounds());
    applyCornerCutOut(); // the corner moved with the window's new size
}

void WebViewHost::parentHierarchyChanged()
{
    applyCornerCutOut(); // on a new window the scale may differ
    listenForKeys();
}

void WebViewHost::setCornerCutOut(const juce::RectangleList<int>& input, const juce::RectangleList<int>& drawn)
{
    cornerInput = input;
    cornerDrawn = drawn;
    applyCornerCutOut();
}

void WebViewHost::focusPage()
{
    if (embedded != nullptr)
        embedded->grabKeyboardFocus();
}

void WebViewHost::delayHelperInput(int ms)
{
    std::string body;
    fr::putU32(body, static_cast<uint32_t>(juce::jlimit(0, 10000, ms)));
    sendFrame(fr::kInputDelay, body);
}

void WebViewHost::takeFocusForClick(uint32_t click, uint32_t time)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (embedded == nullptr || pageWindow == 0 || display == nullptr)
        return;
    // The page's window may be going with the host's (a click during close): errors about it
    // stay away from the host.
    const X11ErrorGuard guard;
    auto* x11 = juce::X11Symbols::getInstance();
    const auto window = static_cast<::Window>(pageWindow);
    if (isShowing() && getPeer() != nullptr && time != 0)
    {
        // With a time just after the click's, which the helper let the server's clock pass before
        // asking: a host that moves focus for the same click with the click's time is refused by
        // the server whether that comes before or after this, and an answer that comes late,
        // after the user has clicked elsewhere, is refused in its turn (never the server's
        // current time, which would pull the keyboard back from there). The framework's own
        // focus handling then sees its window focused, so a focus-out it has not yet read
        // changes nothing. A refused answer changes nothing either: the framework's own focus
        // grab would move X focus with the current time.
        bool granted = false;
        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            x11->xSetInputFocus(display, window, RevertToParent, static_cast<::Time>(time + 1u));
            ::Window focus = 0;
            int revert = 0;
            x11->xGetInputFocus(display, &focus, &revert);
            granted = focus == window;
        }
        if (granted && !embedded->hasKeyboardFocus(false))
            embedded->grabKeyboardFocus(); // tells the page it has the keyboard (XEmbed focus-in)
    }
    // After the focus messages above, so the helper knows whether the focus came back.
    XClientMessageEvent answer{};
    answer.type = ClientMessage;
    answer.window = window;
    answer.format = 32;
    answer.data.l[0] = static_cast<long>(click);
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    answer.message_type = x11->xInternAtom(display, fr::kFocusAnswerAtom, False);
    x11->xSendEvent(display, window, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    x11->xFlush(display);
}

void WebViewHost::applyCornerCutOut()
{
    if (embedded == nullptr)
        return;
    auto* peer = embedded->getPeer();
    if (peer == nullptr)
        return;
    if (embeddingWindow == 0)
        embeddingWindow = parentOfWindow(pageWindow);
    if (embeddingWindow == 0)
        return;
    // Physical pixels of the embedding window, scaled as the framework places that window.
    auto& top = peer->getComponent();
    const float scale = static_cast<float>(peer->getPlatformScaleFactor() * top.getDesktopScaleFactor());
    const auto origin = top.getLocalArea(embedded.get(), embedded->getLocalBounds().toFloat()).getPosition() * scale;
    const auto corner = embedded->getLocalBounds().getBottomRight();
    const auto physical = [&](const juce::RectangleList<int>& area) {
        juce::RectangleList<int> out;
        for (const auto& r : area)
            out.add((top.getLocalArea(embedded.get(), (r + corner).toFloat()) * scale - origin).toNearestIntEdges());
        return out;
    };
    cutOutOfWindow(embeddingWindow, physical(cornerInput), physical(cornerDrawn));
}

// --- channel --------------------------------------------------------------------------------

void WebViewHost::onReadable(std::size_t budget)
{
    const auto token = alive;
    char buffer[65536];
    for (std::size_t read = 0; read < budget;)
    {
        const ssize_t n = recv(channel, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
        {
            shutDown("[EDITOR] web view helper ended", Ending::ended);
            return;
        }
        read += static_cast<std::size_t>(n);
        if (!incoming->splitter.append(buffer, static_cast<std::size_t>(n)))
        {
            shutDown("[EDITOR] web view helper sent a frame over 64 MiB; stopped", Ending::kill);
            return;
        }
        std::string payload;
        while (incoming->splitter.next(payload))
        {
            handleFrame(payload);
            if (!*token)
                return; // shut down, or this object is gone
        }
    }
}

void WebViewHost::handleFrame(const std::string& payload)
{
    fr::Reader in{std::string_view(payload).substr(1)};
    const auto text = [](std::string_view t) { return juce::String::fromUTF8(t.data(), static_cast<int>(t.size())); };
    switch (payload[0])
    {
        case fr::kHello:
        {
            const uint64_t window = in.u64();
            in.text();
            if (!in.ok || sawHello || window == 0)
                return;
            sawHello = true;
            stopTimer();
            embedded = std::make_unique<juce::XEmbedComponent>(static_cast<unsigned long>(window), true, false);
            pageWindow = static_cast<unsigned long>(window);
            addAndMakeVisible(*embedded);
            resized();
            return;
        }
        case fr::kResourceAsk:
        {
            const uint32_t id = in.u32();
            const auto path = text(in.rest());
            std::optional<Resource> resource;
            if (options.provider)
                resource = options.provider(path);
            std::string body;
            fr::putU32(body, id);
            body += static_cast<char>(resource.has_value() ? 1 : 0);
            fr::putText(body, resource ? resource->mimeType.toStdString() : std::string());
            if (resource)
                body.append(reinterpret_cast<const char*>(resource->data.data()), resource->data.size());
            sendFrame(fr::kResource, body);
            return;
        }
        case fr::kPolicyAsk:
        {
            const uint32_t id = in.u32();
            const uint8_t kind = in.u8();
            const auto url = text(in.rest());
            if (!in.ok)
                return;
            if (kind == 1)
            {
                newWindowAttemptingToLoad(url);
                return;
            }
            const bool allow = pageAboutToLoad(url);
            std::string body;
            fr::putU32(body, id);
            body += static_cast<char>(allow ? 1 : 0);
            sendFrame(fr::kPolicy, body);
            return;
        }
        case fr::kEvent:
        {
            pageAnswering = true; // its script runs
            ++pageFrames;
            const auto name = in.text();
            const auto json = in.rest();
            if (!in.ok)
                return;
            for (auto& [listenerName, listener] : options.listeners)
            {
                if (listenerName.toString() != text(name) || !listener)
                    continue;
                juce::var payloadValue;
                if (juce::JSON::parse(text(json), payloadValue).failed())
                    payloadValue = juce::var();
                listener(payloadValue);
                return;
            }
            return;
        }
        case fr::kResult:
        {
            pageAnswering = true;
            ++pageFrames;
            const uint32_t id = in.u32();
            const bool ok = in.u8() != 0;
            const auto result = text(in.rest());
            const auto it = pendingEvaluations.find(id);
            if (!in.ok || it == pendingEvaluations.end())
                return;
            auto callback = std::move(it->second);
            pendingEvaluations.erase(it);
            if (callback)
                callback(ok, result);
            return;
        }
        case fr::kFocusAsk:
        {
            const uint32_t click = in.u32();
            const uint32_t time = in.u32();
            if (in.ok)
                takeFocusForClick(click, time);
            return;
        }
        case fr::kNotice:
            if (onNotice)
                onNotice("[EDITOR] web view: " + text(in.rest()));
            return;
        case fr::kWebProcessEnded:
            postPageGone(false);
            return;
        default:
            return;
    }
}

void WebViewHost::sendFrame(char kind, const std::string& body)
{
    if (channel < 0)
        return;
    std::string f = fr::frame(kind, body);
    bool overflow = f.empty();
    if (!overflow)
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        if (queuedBytes + f.size() > fr::kMaxFrameBytes)
            overflow = true;
        else
        {
            queuedBytes += f.size();
            queue.push_back(std::move(f));
        }
    }
    if (overflow)
    {
        shutDown("[EDITOR] web view helper fell behind (over 64 MiB queued); stopped", Ending::kill);
        return;
    }
    queueReady.notify_one();
}

void WebViewHost::writerLoop()
{
    for (;;)
    {
        std::string next;
        {
            std::unique_lock<std::mutex> lock(queueLock);
            queueReady.wait(lock, [this] { return stopWriter || !queue.empty(); });
            if (stopWriter)
                return;
            next = std::move(queue.front());
            queue.pop_front();
        }
        std::size_t sent = 0;
        while (sent < next.size())
        {
            const ssize_t n = ::send(channel, next.data() + sent, next.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                const std::lock_guard<std::mutex> lock(queueLock);
                writeFailed = true; // the reading side sees the helper's end and shuts down
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        const std::lock_guard<std::mutex> lock(queueLock);
        queuedBytes -= next.size();
    }
}

// --- page -----------------------------------------------------------------------------------

void WebViewHost::goToURL(const juce::String& url)
{
    sendFrame(fr::kGoTo, url.toStdString());
}

void WebViewHost::evaluateJavascript(const juce::String& script, EvaluationCallback callback)
{
    if (channel < 0)
        return;
    uint32_t id = 0;
    if (callback)
    {
        id = nextEvalId++;
        if (id == 0)
            id = nextEvalId++;
        pendingEvaluations[id] = std::move(callback);
    }
    std::string body;
    fr::putU32(body, id);
    body += script.toStdString();
    sendFrame(fr::kEvaluate, body);
}

void WebViewHost::callPage(const juce::String& function, const juce::String& args)
{
    if (channel < 0)
        return;
    sendFrame(fr::kCall, fr::callBody(function.toStdString(), args.toStdString()));
}

bool WebViewHost::pageCanBeSeen() const
{
    if (!isShowing())
        return false;
    auto* peer = getPeer();
    if (peer == nullptr)
        return false;
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr)
        return true;
    // The host may have destroyed its window (and ours inside it) already: the error that
    // would give must not reach the host's handler.
    const X11ErrorGuard guard;
    XWindowAttributes attributes{};
    if (juce::X11Symbols::getInstance()->xGetWindowAttributes(
            display, static_cast<::Window>(reinterpret_cast<uintptr_t>(peer->getNativeHandle())), &attributes) == 0)
        return true; // unknown: keep the page going
    return attributes.map_state == IsViewable;
}

void WebViewHost::setPageShown(bool shown)
{
    if (shown == pageShown || channel < 0)
        return;
    pageShown = shown;
    sendFrame(fr::kVisible, std::string(1, static_cast<char>(shown ? 1 : 0)));
}

bool WebViewHost::pageAboutToLoad(const juce::String&)
{
    return true;
}

void WebViewHost::newWindowAttemptingToLoad(const juce::String&) {}

juce::String WebViewHost::runtimeVersion()
{
    static std::mutex lock;
    static bool asked = false;
    static juce::String version;
    const std::lock_guard<std::mutex> guard(lock);
    if (asked)
        return version;
    asked = true;
    version = kUnavailable;

    const auto helper = helperExecutable();
    int out[2] = {-1, -1};
    if (helper == juce::File() || pipe2(out, O_CLOEXEC) != 0)
        return version;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    SpawnAttributes attributes;
    ChildEnvironment environment;
    const std::string path = helper.getFullPathName().toStdString();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
    pid_t child = 0;
    const int error = posix_spawn(&child, path.c_str(), &actions, &attributes.attr, argv, environment.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (error != 0)
    {
        close(out[0]);
        return version;
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[64];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0 || text.size() > 64)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // It has closed its output and is ending: killed before it has, its answer would not count,
    // so a killed one is not waited for.
    const auto ended = reapBy(child, Clock::now() + std::chrono::milliseconds(kVersionEndMs));
    const int status = ended ? *ended : killAndReapBy(child, Clock::now());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const bool wellFormed = !text.empty() && text.size() <= 32
        && text.find_first_not_of("0123456789.") == std::string::npos;
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && wellFormed)
        version = juce::String(text);
    return version;
}

// --- system browser -------------------------------------------------------------------------

bool launchInDefaultBrowser(const juce::String& url)
{
    reapLaunchedBrowsers();
    const std::string text = url.toStdString();
    if (text.empty() || text.find('\0') != std::string::npos)
        return false;
    SpawnAttributes attributes;
    ChildEnvironment environment;
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(text.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3); // none of the host's files
    pid_t child = 0;
    const int error = posix_spawnp(&child, "xdg-open", &actions, &attributes.attr, argv, environment.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return false;
    launchedBrowsers().push_back(child);
    return true;
}

void reapLaunchedBrowsers()
{
    auto& pids = launchedBrowsers();
    pids.erase(std::remove_if(pids.begin(), pids.end(), reapIfEnded), pids.end());
}

} // namespace vx27
