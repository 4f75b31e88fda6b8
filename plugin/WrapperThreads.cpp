// The framework's side of the plug-in's thread rules: its message loop, the host's run loops
// through the VST3 interfaces, and the hooks of the patched VST3 wrapper (plugin/WrapperThreads.h).

// The framework's X declarations (XWindowSystem) come with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "plugin/WrapperThreads.h"

#include "ui/HostThread.h"

#include <juce_events/juce_events.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <pluginterfaces/gui/iplugview.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace juce {
// The framework's own: runs what is ready on its message loop (juce_linux_Messaging.cpp).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace vx27::wrapper {

namespace {

using namespace Steinberg;

// A handler the host still holds may be called, or let go, after the module is unloaded: the
// module then stays mapped, so that its code is still there.
void keepModuleLoaded()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&keepModuleLoaded), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The framework's message loop.
class FrameworkLoop final : public MessageLoop
{
public:
    bool isMessageThread() override { return juce::MessageManager::getInstance()->isThisTheMessageThread(); }

    void becomeMessageThread() override
    {
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
        juce::XWindowSystem::getInstance();
    }

    bool dispatch() override
    {
        // Without any descriptor the framework's loop is gone (it would spin looking for it).
        if (juce::LinuxEventLoopInternal::getRegisteredFds().empty())
            return false;
        const bool ran = juce::dispatchNextMessageOnSystemQueue(true);
        return serveQueuedXEvents() || ran;
    }

    std::vector<int> descriptors() override { return juce::LinuxEventLoopInternal::getRegisteredFds(); }

    void lock() override
    {
        auto& held = heldLocks();
        if (held.count < HeldLocks::capacity)
        {
            auto*& lock = held.locks[held.count];
            if (lock == nullptr)
                lock = keptLock();
            lock->enter();
        }
        ++held.count; // deeper than that, the framework's lock is this thread's already
    }

    void unlock() override
    {
        auto& held = heldLocks();
        if (held.count == 0)
            return;
        --held.count;
        if (held.count < HeldLocks::capacity)
            held.locks[held.count]->exit();
    }

    // The last set of rules went, and with it the message thread: no lock let go can still be
    // signalled, so the kept ones go too. No thread holds one then: the rules go outside every
    // turn (a thread's slots are taken afresh by the generation).
    static void freeKeptLocks()
    {
        const std::lock_guard<std::mutex> guard(keptLocksLock());
        auto& kept = keptLocks();
        for (auto* lock : kept)
            delete lock;
        kept.clear();
        ++generation();
    }

    bool holdsLock() override { return juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager(); }

private:
    // A round trip on the X connection (XSync, XGetWindowAttributes: ours, the framework's)
    // reads every event already sent along with its reply into Xlib's queue, where the
    // connection's descriptor no longer shows them: a key's release read in that way would wait
    // for the next event to reach the connection, and its note would sound on until then. After
    // each message and descriptor, what waits there is served as the descriptor would be.
    static bool serveQueuedXEvents()
    {
        auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* display = windows != nullptr ? windows->getDisplay() : nullptr;
        if (display == nullptr)
            return false;
        auto* x11 = juce::X11Symbols::getInstance();
        int fd = -1;
        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            if (x11->xEventsQueued(display, QueuedAlready) <= 0)
                return false;
            fd = x11->xConnectionNumber(display);
        }
        // Once the framework stops reading the connection, nothing here is for it.
        const auto fds = juce::LinuxEventLoopInternal::getRegisteredFds();
        if (std::find(fds.begin(), fds.end(), fd) == fds.end())
            return false;
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
        return true;
    }

    // The locks this thread holds, innermost last, each kept for the thread's next lock at that
    // depth until the last set of rules goes: the framework's message thread sets the flag that
    // lets enter() return before it signals the lock's event, so a lock destroyed as soon as it
    // was let go could still be signalled. Plain data: a thread-local object with a destructor
    // would keep the module loaded until the thread ends.
    struct HeldLocks
    {
        static constexpr int capacity = 8;
        juce::MessageManager::Lock* locks[capacity];
        int count;
        unsigned generation; // of the kept locks its entries come from
    };
    static HeldLocks& heldLocks()
    {
        thread_local HeldLocks held{};
        if (held.count == 0 && held.generation != generation())
            held = HeldLocks{{}, 0, generation()};
        return held;
    }
    static juce::MessageManager::Lock* keptLock()
    {
        auto* lock = new juce::MessageManager::Lock();
        const std::lock_guard<std::mutex> guard(keptLocksLock());
        keptLocks().push_back(lock);
        return lock;
    }
    static std::mutex& keptLocksLock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<juce::MessageManager::Lock*>& keptLocks()
    {
        static std::vector<juce::MessageManager::Lock*> kept;
        return kept;
    }
    static std::atomic<unsigned>& generation()
    {
        static std::atomic<unsigned> g{1};
        return g;
    }
};

// The rules, while a ThreadsUser exists; handlers made for an earlier set find it gone.
std::mutex usersLock;
int users = 0;
std::atomic<HostThreads*> live{nullptr};
FrameworkLoop* frameworkLoop = nullptr;
// Threads inside the rules in a run loop's callback, in all and on this thread: counted before
// `live` is read and while back from the calls the callback makes into the host, so that the
// last teardown, which clears `live` (and tells the rules they are closing) before it reads the
// count, either finds a callback counted and waits for it, or the callback finds them gone.
std::atomic<int> callbacksInRules{0};
thread_local int callbacksInRulesHere = 0;
void enterRules()
{
    ++callbacksInRules;
    ++callbacksInRulesHere;
}
void leaveRules()
{
    --callbacksInRulesHere;
    --callbacksInRules;
}
// How long the last teardown waits for callbacks on other threads to leave the rules (they make
// no call into the host meanwhile: only what the rules do themselves, and the host's own
// registrations).
constexpr int kCallbacksLeaveMs = 1000;

struct DescriptorListener final : public juce::LinuxEventLoopInternal::Listener
{
    void fdCallbacksChanged() override
    {
        if (auto* threads = live.load())
            threads->descriptorsChanged();
    }
};
DescriptorListener* listener = nullptr;

bool sameIid(const TUID a, const TUID b)
{
    return std::memcmp(a, b, sizeof(TUID)) == 0;
}

// What a port's two handlers share, kept by each as long as the host holds it: the threads inside
// a callback of either, and the port the rules left to them at teardown (held by one callback at
// a time).
class Vst3Port;
struct PortShared
{
    std::atomic<int> inside{0};
    std::atomic<bool> left{false}; // for good: the rules are gone
    std::atomic<Vst3Port*> port{nullptr};
};
void takeBack(PortShared& shared, bool byTimer); // a callback of a port left to its handlers

// A handler registered with a host run loop. The host may hold it past its unregistration, so it
// is reference counted and forgets its port when let go.
template <typename Interface>
class Handler : public Interface
{
public:
    Handler(HostThreads* t, RunLoopPort* p, std::shared_ptr<PortShared> s, const TUID interfaceIid)
        : threads(t), port(p), shared(std::move(s))
    {
        std::memcpy(iid, interfaceIid, sizeof(TUID));
    }
    virtual ~Handler() = default;

    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refs); }
    uint32 PLUGIN_API release() override
    {
        const auto left = --refs;
        if (left == 0)
            delete this;
        return static_cast<uint32>(left);
    }
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (sameIid(wanted, iid) || sameIid(wanted, FUnknown_iid))
        {
            addRef();
            *obj = static_cast<Interface*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    // Run loop's thread: its callbacks find nothing from now on (a host may make them on another
    // thread meanwhile); our reference goes.
    void letGo()
    {
        port.store(nullptr);
        if (refs.load() > 1)
            keepModuleLoaded();
        release();
    }

protected:
    // One callback: the rules' own while they live, else takeBack, the last thing done.
    template <typename Call>
    void callback(bool byTimer, Call&& call)
    {
        const auto keep = shared; // held here: letting the port go lets go of this handler
        struct Counted
        {
            explicit Counted(std::atomic<int>& c) : count(c) { ++count; }
            ~Counted() { --count; }
            std::atomic<int>& count;
        } counted(keep->inside);
        if (keep->left.load())
            return takeBack(*keep, byTimer);
        enterRules();
        if (auto* const p = port.load(); p != nullptr && live.load() == threads)
            call(*threads, *p);
        leaveRules();
    }

    HostThreads* const threads;
    std::atomic<RunLoopPort*> port;
    const std::shared_ptr<PortShared> shared;

private:
    std::atomic<int> refs{1};
    TUID iid{};
};

class WakeHandler final : public Handler<Linux::IEventHandler>
{
public:
    WakeHandler(HostThreads* t, RunLoopPort* p, std::shared_ptr<PortShared> s)
        : Handler(t, p, std::move(s), Linux::IEventHandler_iid)
    {
    }
    void PLUGIN_API onFDIsSet(Linux::FileDescriptor) override
    {
        callback(false, [](HostThreads& rules, RunLoopPort& p) { rules.wakeReady(p); });
    }
};

class TickHandler final : public Handler<Linux::ITimerHandler>
{
public:
    TickHandler(HostThreads* t, RunLoopPort* p, std::shared_ptr<PortShared> s)
        : Handler(t, p, std::move(s), Linux::ITimerHandler_iid)
    {
    }
    void PLUGIN_API onTimer() override
    {
        callback(true, [](HostThreads& rules, RunLoopPort& p) { rules.timerFired(p); });
    }
};

// One host run loop (Linux IRunLoop), which the port holds a reference to. What it registered is
// known on the run loop's thread, or to the callback that takes the port back.
class Vst3Port final : public RunLoopPort
{
public:
    Vst3Port(HostThreads& t, Linux::IRunLoop* l)
        : loop(l), shared(std::make_shared<PortShared>()), wake(new WakeHandler(&t, this, shared)),
          tick(new TickHandler(&t, this, shared))
    {
    }

    ~Vst3Port() override
    {
        wake->letGo();
        tick->letGo();
        loop->release();
    }

    bool watch(int descriptor) override
    {
        fd = loop->registerEventHandler(wake, descriptor) == kResultTrue ? descriptor : -1;
        return fd >= 0;
    }
    void unwatch() override
    {
        if (std::exchange(fd, -1) >= 0)
            loop->unregisterEventHandler(wake);
    }
    bool startTimer(int ms) override
    {
        timed = loop->registerTimer(tick, static_cast<Linux::TimerInterval>(ms)) == kResultTrue;
        return timed;
    }
    void stopTimer() override
    {
        if (std::exchange(timed, false))
            loop->unregisterTimer(tick);
    }
    bool leaveToHandlers(std::shared_ptr<void> keeping) override
    {
        keepModuleLoaded();
        keep = std::move(keeping);
        shared->port.store(this);
        shared->left.store(true);
        return true;
    }

private:
    friend void takeBack(PortShared&, bool);
    Linux::IRunLoop* const loop;
    const std::shared_ptr<PortShared> shared;
    WakeHandler* const wake;
    TickHandler* const tick;
    int fd = -1;
    bool timed = false;
    std::shared_ptr<void> keep; // what the registrations need until they are taken back
};

// Once no other thread is inside a callback of the port (the host walks it unguarded), the timer's
// callback, or the wake's where no timer is registered, takes both back. Until then the wake is
// read empty where the timer will, and stays readable (called again) where it will not.
void takeBack(PortShared& shared, bool byTimer)
{
    auto* p = shared.port.exchange(nullptr);
    if (p == nullptr)
        return;
    char bytes[64];
    while (p->timed && p->fd >= 0 && ::read(p->fd, bytes, sizeof bytes) > 0)
    {
    }
    if (shared.inside.load() != 1 || !(byTimer || !p->timed))
        return shared.port.store(p);
    p->unwatch();
    p->stopTimer();
    delete p;
}

} // namespace

ThreadsUser::ThreadsUser()
{
    const std::lock_guard<std::mutex> guard(usersLock);
    if (users++ > 0)
        return;
    frameworkLoop = new FrameworkLoop();
    HostThreads::Options options;
    options.onHostCallEnd = [] { vx27::hostCallEnding(); };
    options.keepLoaded = [] { keepModuleLoaded(); };
    options.leavingRules = leaveRules;
    options.backInRules = enterRules;
    live = new HostThreads(*frameworkLoop, std::move(options));
    listener = new DescriptorListener();
    juce::LinuxEventLoopInternal::registerLinuxEventLoopListener(*listener);
}

ThreadsUser::~ThreadsUser()
{
    const std::lock_guard<std::mutex> guard(usersLock);
    if (--users > 0)
        return;
    juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener(*listener);
    delete listener;
    listener = nullptr;
    auto* const rules = live.load();
    rules->closing();
    live.store(nullptr);
    // A callback on another thread still inside the rules (not in a call into the host) leaves
    // them first; one back from such a call later touches nothing of theirs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbacksLeaveMs);
    while (callbacksInRules.load() > callbacksInRulesHere && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete rules;
    delete frameworkLoop;
    frameworkLoop = nullptr;
    FrameworkLoop::freeKeptLocks();
}

HostCall::HostCall()
{
    if (auto* threads = live.load())
        call.emplace(*threads);
}

HostCall::~HostCall() = default;

CallScope::CallScope(bool changes)
{
    if (auto* threads = live.load())
        scope.emplace(*threads, changes ? HostThreads::Editor::changed : HostThreads::Editor::untouched);
}

CallScope::~CallScope() = default;

bool runsTheEditor()
{
    if (auto* threads = live.load())
        return threads->runsEditor();
    return juce::MessageManager::getInstance()->isThisTheMessageThread();
}

void attachView(const void* view, IPlugFrame* frame)
{
    auto* threads = live.load();
    if (threads == nullptr)
        return;
    Linux::IRunLoop* runLoop = nullptr;
    if (frame == nullptr || frame->queryInterface(Linux::IRunLoop_iid, reinterpret_cast<void**>(&runLoop)) != kResultOk)
        runLoop = nullptr;
    bool taken = false;
    threads->attach(view, runLoop, [&]() -> std::unique_ptr<RunLoopPort> {
        taken = true;
        return std::make_unique<Vst3Port>(*threads, runLoop);
    });
    // The reference queryInterface gave goes with the port, or now when the run loop was known.
    if (runLoop != nullptr && !taken)
        runLoop->release();
}

void detachView(const void* view)
{
    if (auto* threads = live.load())
        threads->detach(view);
}

bool callHost(const void* owner, int kind, std::function<void()> call)
{
    if (auto* threads = live.load())
        return threads->callHost(owner, kind, std::move(call));
    return false;
}

void dropCalls(const void* owner)
{
    if (auto* threads = live.load())
        threads->dropCalls(owner);
}

bool counts(HostThreads::Counts& out)
{
    const std::lock_guard<std::mutex> guard(usersLock);
    auto* threads = live.load();
    if (threads == nullptr)
        return false;
    out = threads->counts();
    return true;
}

} // namespace vx27::wrapper
