#include "RawHost.h"

#include "EditorSupport.h"
#include "HostX11.h"

#include <gtest/gtest.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <public.sdk/source/common/memorystream.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>

#include <pthread.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

namespace vx27host {

using namespace Steinberg;

namespace {

// Compares the two 16-byte ids with the SDK's own helper.
bool sameIid(const TUID a, const TUID b)
{
    return FUnknownPrivate::iidEqual(a, b);
}

// What the host's connection heard about the frames (message thread).
std::set<unsigned long> closeRequests;
// Frame ids heard from the host's connection; neither set is ever cleared, so once a frame is seen
// closing or destroyed it stays so for RawView.
std::set<unsigned long> destroyedFrames;

void readFrameEvents()
{
    // Drains the host's X connection and merges its news into the two sets.
    auto events = x11::takeFrameEvents();
    closeRequests.insert(events.closeRequested.begin(), events.closeRequested.end());
    destroyedFrames.insert(events.destroyed.begin(), events.destroyed.end());
}

// The threads inside a host call into a view now, each with the number of its outermost call and
// its CPU clock.
struct ViewCallTracker
{
    // One entry per thread now inside a view call: the number of its outermost call, how deep it
    // is nested, and the clock its CPU time is read from.
    struct Inside
    {
        std::thread::id thread;
        unsigned long long call;
        int depth;
        clockid_t cpu;
    };
    std::mutex lock;
    std::vector<Inside> inside;
    // Starts at 1 and grows with each outermost call, so a number names one call across threads.
    unsigned long long nextCall = 1;
    ViewCalls tally;
    // Every thread that ever made a view call; tally.threads counts the new ones and
    // resetViewCalls forgets them.
    std::set<std::thread::id> threads;
};

ViewCallTracker& viewCallTracker()
{
    // A function-local static, so the tracker lives for the whole process and is shared by every
    // view.
    static ViewCallTracker tracker;
    return tracker;
}

long long cpuNanoseconds(clockid_t clock)
{
    timespec t{};
    // -1 when the clock can no longer be read, which makes that other call's CPU time unknown.
    if (clock_gettime(clock, &t) != 0)
        return -1;
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long voluntarySwitches()
{
    rusage usage{};
    // Voluntary switches of the calling thread only (RUSAGE_THREAD is Linux's); a call that
    // blocked on a lock or a wait adds to it.
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// One host call into a view. The outermost one of its thread notes the calls of other threads in
// progress as it begins. If one of them still is as it ends, the call ran inside the other's; it
// overlapped it when it also went ahead without waiting for anything (its thread gave up the CPU
// of its own accord not once) while the other's thread ran (used the CPU for at least half the
// call's time). A thread inside its call but waiting for the plug-in's lock, or handing it back
// as it leaves, does not run; a call that waited for that lock waited for the other to let go.
class ViewCall
{
public:
    ViewCall()
    {
        auto& t = viewCallTracker();
        const auto me = std::this_thread::get_id();
        {
            const std::lock_guard<std::mutex> guard(t.lock);
            // A call made inside another of the same thread only deepens that one and takes no
            // measurements: it is not outermost.
            for (auto& i : t.inside)
                if (i.thread == me)
                {
                    ++i.depth;
                    return;
                }
            outermost = true;
            // Snapshots every other thread's call in progress, under the lock, so the list matches
            // the entries present as this call begins.
            for (const auto& i : t.inside)
                others.push_back({i.call, i.cpu, 0});
            clockid_t cpu{};
            // Falls back to the calling-thread clock id when the thread's own CPU clock cannot be
            // had.
            if (pthread_getcpuclockid(pthread_self(), &cpu) != 0)
                cpu = CLOCK_THREAD_CPUTIME_ID;
            t.inside.push_back({me, t.nextCall++, 1, cpu});
            ++t.tally.calls;
            if (t.threads.insert(me).second)
                ++t.tally.threads;
        }
        // The other threads' clocks are read after the lock is dropped, so their CPU time is
        // measured from then.
        for (auto& o : others)
            o.cpuAtStart = cpuNanoseconds(o.cpu);
        switchesAtStart = voluntarySwitches();
        start = std::chrono::steady_clock::now();
    }

    ~ViewCall()
    {
        std::vector<long long> ran;
        long long waited = 0;
        double tookNs = 0;
        if (outermost)
        {
            tookNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            waited = voluntarySwitches() - switchesAtStart;
            for (const auto& o : others)
                ran.push_back(o.cpuAtStart < 0 ? -1 : cpuNanoseconds(o.cpu) - o.cpuAtStart);
        }
        auto& t = viewCallTracker();
        const auto me = std::this_thread::get_id();
        const std::lock_guard<std::mutex> guard(t.lock);
        const auto mine = std::find_if(t.inside.begin(), t.inside.end(), [me](const auto& i) { return i.thread == me; });
        // An inner call only undoes its depth step; the thread's entry goes when the outermost
        // call ends.
        if (mine == t.inside.end() || --mine->depth > 0)
            return;
        t.inside.erase(mine);
        if (!outermost)
            return;
        bool nested = false, overlapped = false;
        for (std::size_t k = 0; k < others.size(); ++k)
        {
            // The other call still carries its number, so it began before this one and has not
            // ended: this call ran inside it.
            const bool still = std::any_of(t.inside.begin(), t.inside.end(), [&](const auto& i) { return i.call == others[k].call; });
            if (!still)
                continue;
            nested = true;
            // Example: a 10 ms call made with no voluntary switch while the other thread used 6 ms
            // of CPU (at least 5 ms, half the call) counts as overlapped; 4 ms, an unknown clock,
            // or any switch leaves it only nested.
            if (waited == 0 && ran[k] >= 0 && static_cast<double>(ran[k]) >= tookNs / 2)
                overlapped = true;
        }
        // Each outermost call adds at most one to each count, however many calls it ran inside.
        t.tally.nested += nested ? 1 : 0;
        t.tally.overlaps += overlapped ? 1 : 0;
    }

    ViewCall(const ViewCall&) = delete;
    ViewCall& operator=(const ViewCall&) = delete;

private:
    struct Other
    {
        unsigned long long call;
        clockid_t cpu;
        // -1 when the clock could not be read as the call began; such a call never counts as
        // overlapped.
        long long cpuAtStart;
    };
    bool outermost = false;
    std::vector<Other> others;
    long long switchesAtStart = 0;
    std::chrono::steady_clock::time_point start;
};

} // namespace

ViewCalls viewCalls()
{
    auto& t = viewCallTracker();
    const std::lock_guard<std::mutex> guard(t.lock);
    // A copy taken under the lock, so it is consistent even while other threads make view calls.
    return t.tally;
}

void resetViewCalls()
{
    auto& t = viewCallTracker();
    const std::lock_guard<std::mutex> guard(t.lock);
    // Calls in progress and the call numbering are kept; only the counts and the seen threads
    // start again.
    t.tally = {};
    t.threads.clear();
}

// --- run loop -------------------------------------------------------------------------------

struct HostRunLoop::TimerCaller : private juce::Timer
{
    // A juce::Timer, so onTimer runs on the JUCE message thread; destroying the caller stops it.
    TimerCaller(Linux::ITimerHandler* h, int ms) : handler(h) { startTimer(ms); }
    ~TimerCaller() override { stopTimer(); }
    void timerCallback() override { handler->onTimer(); }
    Linux::ITimerHandler* handler;
};

namespace {

// Every run loop that watches a descriptor: the test host's message loop watches each once.
std::map<int, std::vector<HostRunLoop*>>& watchers()
{
    // Descriptor to the run loops watching it: JUCE gets one callback per descriptor, which
    // dispatchAll fans out to each loop.
    static std::map<int, std::vector<HostRunLoop*>> all;
    return all;
}

} // namespace

// idleWalk: the host's UI thread idles now and then (its engine thread idles every 25 ms). In the
// real host's main thread the walk is seldom enough that an editor whose descriptors only it
// served stayed blank for good: every 2 s here.
struct HostRunLoop::Idler : private juce::Timer
{
    // A second walker on the JUCE message thread, besides the engine thread, so walkFault can see
    // walks of two threads meet.
    explicit Idler(HostRunLoop& l) : loop(l) { startTimer(2000); }
    ~Idler() override { stopTimer(); }
    void timerCallback() override { loop.idle(); }
    HostRunLoop& loop;
};

// idleWalk and anotherThread: the host's thread that calls the run loop's handlers and timers,
// woken early (an eventfd) to stop or, serving, to see a changed registration.
struct HostRunLoop::HostThread
{
    // The eventfd is non-blocking, so the read that ends each turn returns at once when nobody
    // poked it; the thread holds the loop by reference and runs until stop().
    HostThread(HostRunLoop& loop, const char* name) : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        thread = std::thread([this, &loop, name] {
            pthread_setname_np(pthread_self(), name);
            while (!stopping.load())
            {
                // The idle walk sleeps up to 25 ms between walks unless poked; the serving mode
                // blocks in serveTurn instead.
                if (loop.mode == Mode::idleWalk)
                {
                    loop.idle();
                    pollfd p{wake, POLLIN, 0};
                    poll(&p, 1, 25);
                }
                else
                    loop.serveTurn(wake);
                // Reading resets the eventfd counter to zero, so the next poll waits again until a
                // new poke.
                std::uint64_t n = 0;
                [[maybe_unused]] const auto got = read(wake, &n, sizeof n);
            }
        });
    }
    ~HostThread()
    {
        stop();
        ::close(wake);
    }
    // Ends the thread (whose callbacks read the run loop's pointer to it): before that goes.
    void stop()
    {
        // The flag is set before the poke, so the woken thread sees it and leaves its loop.
        stopping = true;
        poke();
        if (thread.joinable())
            thread.join();
    }
    void poke() const
    {
        const std::uint64_t one = 1;
        // Adds one to the eventfd counter, waking a poll on it.
        [[maybe_unused]] const auto put = write(wake, &one, sizeof one);
    }
    const int wake;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

HostRunLoop::HostRunLoop(Mode m) : mode(m)
{
    if (mode == Mode::idleWalk)
    {
        idler = std::make_unique<Idler>(*this);
        hostThread = std::make_unique<HostThread>(*this, "host engine");
    }
    if (mode == Mode::anotherThread)
        hostThread = std::make_unique<HostThread>(*this, "host worker");
}

HostRunLoop::~HostRunLoop()
{
    // The thread is stopped first so that no walk or turn runs while the registrations below are
    // torn down.
    if (hostThread != nullptr)
        hostThread->stop();
    hostThread.reset();
    idler.reset();
    // As a host does when it goes: whatever is still registered is let go.
    while (!kept.empty())
        remove(kept.size() - 1);
    // Walked descriptors each own an epoll set; only the serving-thread mode took a reference to
    // handlers, so only it releases those still registered.
    for (const auto& w : walkedFds)
    {
        if (w.set >= 0)
            ::close(w.set);
        if (mode == Mode::anotherThread && !w.removed)
            w.handler->release();
    }
    for (const auto& t : walkedTimers)
        if (mode == Mode::anotherThread && !t.removed)
            t.handler->release();
}

void HostRunLoop::walkFault(const void* removed, bool ownTimer)
{
    bool fault = false;
    const auto me = std::this_thread::get_id();
    const char* how = "";
    for (auto* w : walks)
        // A timer may take itself away in its own callback: the walk reads nothing of the entry it
        // has called (Carla's timer walk sets the entry's time before the call). A run loop that
        // refuses timers lets a handler take itself away in its own callback, but no other thread
        // take away one its walk calls.
        if (removed != nullptr
            && (mode == Mode::idleWalk ? (removed == w->held && !(ownTimer && w->thread == me)) || removed == w->next
                                       : noTimers && removed == w->held && w->thread != me))
        {
            // Marking the walk stops it at its next check instead of going on through entries it
            // can no longer trust.
            w->faulted = true;
            fault = true;
            how = removed == w->next ? "the next one of a walk"
                  : w->thread == me  ? "the one a walk of the same thread calls"
                                     : "the one a walk of another thread calls";
        }
    if (!fault)
        return;
    // Example in the idle walk: the engine thread is inside handler A's onFDIsSet with B as its
    // next entry when the message thread unregisters B; the removal is a fault of the next one of
    // a walk.
    ++walkFaultCount;
    // Every case that runs this model fails on it: the real host would have crashed here.
    ADD_FAILURE() << "a registration the host's idle walk held was removed while the walk was inside a callback"
                     " (a use of freed memory in a host that walks its run loop this way): "
                  << (ownTimer ? "a timer, " : "an event handler, ") << how;
}

void HostRunLoop::sweep()
{
    // Walks hold pointers into the lists, so removed entries are only erased when no walk is in
    // progress; until then they are skipped as removed.
    if (!walks.empty())
        return;
    for (auto it = walkedFds.begin(); it != walkedFds.end();)
    {
        if (!it->removed)
        {
            ++it;
            continue;
        }
        // The entry's epoll set is closed with it.
        if (it->set >= 0)
            ::close(it->set);
        it = walkedFds.erase(it);
    }
    walkedTimers.remove_if([](const WalkedTimer& t) { return t.removed; });
}

bool HostRunLoop::insideCallback(std::thread::id thread) const
{
    // The caller holds walkLock; a thread counts only while a walk of its own holds an entry, that
    // is during a callback.
    return std::any_of(walks.begin(), walks.end(), [thread](const Walk* w) { return w->thread == thread && w->held != nullptr; });
}

void HostRunLoop::idle()
{
    // The registrations, in order. The walk holds the entry it calls and the next one, as a
    // linked list's iterator does; the lists are the test host's and guarded only here.
    Walk me{std::this_thread::get_id()};
    // Callbacks made on any thread other than the loop's owner are counted as off-thread.
    const bool offThread = me.thread != owner;
    std::unique_lock<std::mutex> guard(walkLock);
    walks.push_back(&me);
    // Skips entries marked removed, which stay in the lists until sweep erases them.
    const auto nextLive = [](auto from, auto end) {
        while (from != end && from->removed)
            ++from;
        return from;
    };
    for (auto it = nextLive(walkedFds.begin(), walkedFds.end()); it != walkedFds.end() && !me.faulted;)
    {
        const auto next = nextLive(std::next(it), walkedFds.end());
        // The held and next entries are published under the lock before it is dropped, so an
        // unregistration made during the callback can be checked against them.
        me.held = &*it;
        me.next = next != walkedFds.end() ? &*next : nullptr;
        auto* const handler = it->handler;
        // Handler, descriptor and set are copied while the lock is held, since the entry may be
        // marked removed during the callback.
        const int fd = it->fd, set = it->set;
        guard.unlock();
        // Each descriptor's set is level-triggered and polled with no timeout: the handler is
        // called while it stays ready, at most 50 times per walk; as the set was added with
        // EPOLLOUT too, a writable descriptor gets all 50.
        for (int i = 0; i < 50 && !me.faulted; ++i)
        {
            epoll_event event{};
            if (epoll_wait(set, &event, 1, 0) != 1)
                break;
            ++handlerCallCount;
            offThreadCallbacks += offThread ? 1 : 0;
            handler->onFDIsSet(fd);
        }
        guard.lock();
        me.held = me.next = nullptr;
        // next was chosen before the callback; nextLive skips it too if the callback removed it
        // meanwhile.
        it = nextLive(next, walkedFds.end());
    }
    for (auto it = nextLive(walkedTimers.begin(), walkedTimers.end()); it != walkedTimers.end() && !me.faulted;)
    {
        const auto next = nextLive(std::next(it), walkedTimers.end());
        const auto now = static_cast<long long>(juce::Time::getMillisecondCounter());
        // Fires when strictly more than a period has passed: period 100 and last 5000 fire at 5101
        // or later; idle-walk timers start at 0, so each fires on its first walk.
        if (now > it->lastMs + it->periodMs)
        {
            it->lastMs = now;
            me.held = &*it;
            me.next = next != walkedTimers.end() ? &*next : nullptr;
            auto* const handler = it->handler;
            guard.unlock();
            offThreadCallbacks += offThread ? 1 : 0;
            handler->onTimer();
            guard.lock();
            me.held = me.next = nullptr;
        }
        it = nextLive(next, walkedTimers.end());
    }
    walks.erase(std::find(walks.begin(), walks.end(), &me));
    // Erased entries are gone only once no walk of either thread is running.
    sweep();
}

void HostRunLoop::serveTurn(int wake)
{
    // Slot 0 is the wake descriptor; each registered descriptor then appears once, however many
    // handlers share it.
    std::vector<pollfd> watched{{wake, POLLIN, 0}};
    // Waits at most 1 s, less when a timer is due: period 50, last 1000, now 1030 gives 20 ms; an
    // overdue timer gives 0.
    long long dueInMs = 1000;
    {
        const std::lock_guard<std::mutex> guard(walkLock);
        for (const auto& w : walkedFds)
            if (!w.removed && std::none_of(watched.begin(), watched.end(), [&w](const pollfd& p) { return p.fd == w.fd; }))
                watched.push_back({w.fd, POLLIN, 0});
        const auto now = static_cast<long long>(juce::Time::getMillisecondCounter());
        for (const auto& t : walkedTimers)
            if (!t.removed)
                dueInMs = std::min(dueInMs, std::max(0LL, t.lastMs + t.periodMs - now));
    }
    // On a poll error the turn ends; the thread's read of the wake descriptor still follows.
    if (poll(watched.data(), watched.size(), static_cast<int>(dueInMs)) < 0)
        return;
    Walk me{std::this_thread::get_id()};
    std::unique_lock<std::mutex> guard(walkLock);
    walks.push_back(&me);
    // Each handler holds a reference while it is called: one that is unregistered meanwhile, on
    // another thread, ends its call.
    const auto call = [&](auto& entry, auto&& what) {
        // The reference keeps the handler alive through its call even if another thread
        // unregisters it and drops the registration's reference meanwhile.
        me.held = &entry;
        auto* const handler = entry.handler;
        handler->addRef();
        guard.unlock();
        // The serving thread counts each of its callbacks as off-thread.
        ++offThreadCallbacks;
        what(handler);
        handler->release();
        guard.lock();
        me.held = nullptr;
    };
    for (std::size_t k = 1; k < watched.size(); ++k)
    {
        // Hang-ups and errors are passed to the handlers as well, which then find the descriptor's
        // state themselves.
        if ((watched[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // Every live registration on the descriptor is called, once each.
        for (auto& w : walkedFds)
            if (!w.removed && w.fd == watched[k].fd)
                call(w, [&](Linux::IEventHandler* h) {
                    ++handlerCallCount;
                    h->onFDIsSet(watched[k].fd);
                });
    }
    for (auto& t : walkedTimers)
    {
        const auto now = static_cast<long long>(juce::Time::getMillisecondCounter());
        // Here a timer fires once a full period has passed, at now equal to last plus period, one
        // millisecond earlier than the idle walk's strict test.
        if (t.removed || now < t.lastMs + t.periodMs)
            continue;
        t.lastMs = now;
        call(t, [](Linux::ITimerHandler* h) { h->onTimer(); });
    }
    walks.erase(std::find(walks.begin(), walks.end(), &me));
    sweep();
}

void HostRunLoop::dispatchAll(int fd)
{
    const auto found = watchers().find(fd);
    if (found == watchers().end())
        return;
    // The list is copied because a handler may register or unregister and so change the map while
    // it runs.
    const auto loops = found->second; // a handler may change them while it runs
    for (auto* loop : loops)
    {
        const auto now = watchers().find(fd);
        // Checked again for each loop: one an earlier handler took off this descriptor is not
        // called.
        if (now != watchers().end() && std::find(now->second.begin(), now->second.end(), loop) != now->second.end())
            loop->dispatch(fd);
    }
}

void HostRunLoop::watch(int fd)
{
    auto& loops = watchers()[fd];
    // The first loop to watch a descriptor installs the one JUCE callback for it; later loops only
    // join the list.
    if (loops.empty())
        juce::LinuxEventLoop::registerFdCallback(fd, [](int descriptor) { dispatchAll(descriptor); });
    if (std::find(loops.begin(), loops.end(), this) == loops.end())
        loops.push_back(this);
}

void HostRunLoop::unwatch(int fd)
{
    const auto found = watchers().find(fd);
    if (found == watchers().end())
        return;
    auto& loops = found->second;
    loops.erase(std::remove(loops.begin(), loops.end(), this), loops.end());
    // The last loop to leave takes the JUCE callback and the map entry away.
    if (loops.empty())
    {
        juce::LinuxEventLoop::unregisterFdCallback(fd);
        watchers().erase(found);
    }
}

bool HostRunLoop::live(const Registration& r) const
{
    // Only the open-file mode checks that the number still names the file registered: fd 12 closed
    // and reopened on another file has a different device or inode and is no longer live.
    if (mode != Mode::watchesOpenFile)
        return true;
    struct stat info{};
    return fstat(r.fd, &info) == 0 && info.st_dev == r.device && info.st_ino == r.inode;
}

bool HostRunLoop::watching(int fd) const
{
    // Only kept registrations count; walked lists are not consulted.
    return std::any_of(kept.begin(), kept.end(), [this, fd](const Registration& r) { return r.fd == fd && live(r); });
}

void HostRunLoop::remove(std::size_t index)
{
    // Copied first, since the erase would leave a reference to the entry dangling.
    const auto r = kept[index];
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(index));
    // The descriptor stays watched while another live registration still uses it.
    if (!watching(r.fd))
        unwatch(r.fd);
    // The view association goes only with the handler's last registration.
    if (std::none_of(kept.begin(), kept.end(), [&r](const Registration& k) { return k.handler == r.handler; }))
        firstView.erase(r.handler);
    // Balances the reference registerEventHandler took.
    r.handler->release();
}

void HostRunLoop::countCall()
{
    ++callCount;
    const auto me = std::this_thread::get_id();
    // The owner's calls are never off-thread.
    if (me == owner)
        return;
    // A thread the run loop is calling back is the host's own for the run loop.
    if (threaded())
    {
        const std::lock_guard<std::mutex> guard(walkLock);
        if (insideCallback(me))
            return;
    }
    // Counts calls from a thread that is neither the owner nor, in the threaded modes, inside one
    // of this loop's callbacks.
    ++offThreadCount;
}

tresult PLUGIN_API HostRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    countCall();
    if (handler == nullptr || fd < 0)
        return kInvalidArgument;
    if (mode == Mode::idleWalk)
    {
        // The idle walk gives each registration its own epoll set holding just its descriptor,
        // polled without waiting during walks; it takes no reference to the handler.
        const int set = epoll_create1(EPOLL_CLOEXEC);
        if (set < 0)
            return kInternalError;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.fd = fd;
        if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) < 0)
        {
            ::close(set);
            return kInternalError;
        }
        const std::lock_guard<std::mutex> guard(walkLock);
        walkedFds.push_back({handler, fd, set});
        return kResultOk;
    }
    if (mode == Mode::anotherThread)
    {
        // The serving mode holds a reference for as long as the registration lasts, and the poke
        // makes its thread rebuild the poll list at once.
        handler->addRef();
        {
            const std::lock_guard<std::mutex> guard(walkLock);
            walkedFds.push_back({handler, fd, -1});
        }
        hostThread->poke();
        return kResultTrue;
    }
    // These modes refuse a second handler on a descriptor already watched live.
    const bool onePerFd = mode == Mode::onePerDescriptor || mode == Mode::onePerUnregister || mode == Mode::watchesOpenFile;
    // Called before the test so the refusal countdown advances on every registration, even one the
    // descriptor check refuses.
    const bool refuseThis = refuseNow();
    if ((onePerFd && watching(fd)) || refuseThis)
    {
        ++refused;
        return kInvalidArgument;
    }
    // Device and inode feed live(); if fstat fails they stay zero.
    struct stat info{};
    fstat(fd, &info);
    handler->addRef();
    kept.push_back({handler, fd, static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)});
    watch(fd);
    // emplace keeps the first view a handler was registered under; outside an attach the view is
    // null.
    firstView.emplace(handler, attachingView);
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    countCall();
    if (handler == nullptr)
        return kInvalidArgument;
    if (mode == Mode::idleWalk)
    {
        const std::lock_guard<std::mutex> guard(walkLock);
        // Only the first live registration of the handler is taken away.
        const auto found = std::find_if(walkedFds.begin(), walkedFds.end(),
                                        [handler](const WalkedFd& w) { return w.handler == handler && !w.removed; });
        if (found == walkedFds.end())
            return kInvalidArgument;
        // Checked before the entry is marked, so a walk holding it, or holding it as its next,
        // fails the test.
        walkFault(&*found);
        epoll_ctl(found->set, EPOLL_CTL_DEL, found->fd, nullptr);
        found->removed = true;
        // The erase waits if a walk is running; the entry is skipped as removed meanwhile.
        sweep();
        return kResultOk;
    }
    if (mode == Mode::anotherThread)
    {
        int taken = 0;
        {
            const std::lock_guard<std::mutex> guard(walkLock);
            // Every registration of the handler is taken away, one release each.
            for (auto& w : walkedFds)
                if (w.handler == handler && !w.removed)
                {
                    walkFault(&w);
                    w.removed = true;
                    ++taken;
                }
            sweep();
        }
        // Released outside the lock, so plug-in code run by a last release can call this loop
        // again without blocking on walkLock.
        for (int i = 0; i < taken; ++i)
            handler->release();
        hostThread->poke();
        // kResultFalse when the handler had no registration.
        return taken > 0 ? kResultTrue : kResultFalse;
    }
    bool removedAny = false;
    // Walks from the back, so erasing at i leaves the lower indices valid; the one-at-a-time modes
    // take only the latest registration.
    for (std::size_t i = kept.size(); i-- > 0;)
    {
        if (kept[i].handler != handler)
            continue;
        remove(i);
        removedAny = true;
        if (mode == Mode::onePerUnregister || mode == Mode::watchesOpenFile)
            break;
    }
    if (mode == Mode::onePerDescriptor || mode == Mode::onePerUnregister || mode == Mode::watchesOpenFile)
        return removedAny ? kResultTrue : kResultFalse;
    // The other modes answer true even when the handler was never registered.
    return kResultTrue;
}

void HostRunLoop::dispatch(int fd)
{
    // A per-frame loop whose view has gone stops serving everything.
    if (!serving)
        return;
    std::vector<Linux::IEventHandler*> handlers;
    for (const auto& r : kept)
        if (r.fd == fd && live(r))
            handlers.push_back(r.handler);
    // The file its registrations watched is gone: nothing of this run loop hears of the number.
    if (handlers.empty())
        unwatch(fd);
    for (auto* handler : handlers)
    {
        // A handler may register or unregister handlers while it runs.
        const bool still = std::any_of(kept.begin(), kept.end(), [&](const Registration& r) {
            // Checked again just before each call, since an earlier handler may have unregistered
            // this one.
            return r.handler == handler && r.fd == fd && live(r);
        });
        if (still && serving)
        {
            ++handlerCallCount;
            handler->onFDIsSet(fd);
        }
    }
}

bool HostRunLoop::refuseNow()
{
    // refuseIn counts down to the one refusal: at 2 the calls answer no, no, refuse, then never
    // again as it goes negative. capacity refuses once kept handlers and timers reach it: capacity
    // 3 with two handlers and one timer refuses.
    const bool refuse = refuseIn == 0 || (capacity >= 0 && static_cast<int>(kept.size() + timers.size()) >= capacity);
    if (refuseIn >= 0)
        --refuseIn;
    return refuse;
}

tresult PLUGIN_API HostRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    countCall();
    // A zero interval is refused.
    if (handler == nullptr || milliseconds == 0)
        return kInvalidArgument;
    if (noTimers)
    {
        ++refused;
        return kInvalidArgument;
    }
    if (threaded())
    {
        if (mode == Mode::anotherThread)
            handler->addRef();
        {
            const std::lock_guard<std::mutex> guard(walkLock);
            // Idle-walk timers start at 0 and fire on the next walk; the serving thread's start
            // now and first fire a period later.
            const long long start = mode == Mode::idleWalk ? 0 : static_cast<long long>(juce::Time::getMillisecondCounter());
            walkedTimers.push_back({handler, static_cast<long long>(milliseconds), start});
        }
        if (mode == Mode::anotherThread)
            hostThread->poke();
        // The idle walk answers kResultOk and the serving thread kResultTrue, as the event-handler
        // path does.
        return mode == Mode::idleWalk ? kResultOk : kResultTrue;
    }
    // The countdown advances only for timers that got past the checks above.
    if (refuseNow())
    {
        ++refused;
        return kInvalidArgument;
    }
    // Each timer becomes a JUCE timer on the message thread.
    timers.push_back(std::make_unique<TimerCaller>(handler, static_cast<int>(milliseconds)));
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    countCall();
    if (threaded())
    {
        bool taken = false;
        {
            const std::lock_guard<std::mutex> guard(walkLock);
            const auto found = std::find_if(walkedTimers.begin(), walkedTimers.end(),
                                            [handler](const WalkedTimer& w) { return w.handler == handler && !w.removed; });
            if (found != walkedTimers.end())
            {
                // ownTimer lets a timer take itself away from its own callback on the walking
                // thread without a fault.
                walkFault(&*found, true);
                found->removed = taken = true;
                sweep();
            }
        }
        if (taken && mode == Mode::anotherThread)
        {
            // Only the serving mode held a reference to drop.
            handler->release();
            hostThread->poke();
        }
        return taken ? (mode == Mode::idleWalk ? kResultOk : kResultTrue) : kInvalidArgument;
    }
    const auto before = timers.size();
    // Destroying the caller stops its JUCE timer; every entry for the handler goes.
    timers.remove_if([handler](const auto& t) { return t->handler == handler; });
    return timers.size() != before ? kResultTrue : kInvalidArgument;
}

tresult PLUGIN_API HostRunLoop::queryInterface(const TUID iid, void** obj)
{
    // Answers the run loop and FUnknown with the same IRunLoop pointer.
    if (sameIid(iid, Linux::IRunLoop::iid) || sameIid(iid, FUnknown::iid))
    {
        *obj = static_cast<Linux::IRunLoop*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

void HostRunLoop::viewAttaching(const void* view)
{
    // Set around the view's attached() call, so handlers registered during it are tied to that
    // view in firstView.
    attachingView = view;
}

void HostRunLoop::viewAttached()
{
    attachingView = nullptr;
}

void HostRunLoop::viewGone(const void* view)
{
    if (mode == Mode::perFrame)
    {
        // The per-frame mode ignores the view and simply stops serving its descriptors.
        serving = false;
        return;
    }
    // Collected first, since unregisterEventHandler changes firstView through remove().
    std::vector<Linux::IEventHandler*> dropped;
    for (const auto& [handler, owner] : firstView)
        if (owner == view)
            dropped.push_back(handler);
    for (auto* handler : dropped)
    {
        // Only this mode unregisters the handlers on the host's side; the others just forget which
        // view brought them.
        if (mode == Mode::dropWithView)
            unregisterEventHandler(handler);
        firstView.erase(handler);
    }
}

int HostRunLoop::registrations() const
{
    const std::lock_guard<std::mutex> guard(walkLock);
    // Kept registrations plus walked ones not yet removed; entries waiting for sweep do not count.
    return static_cast<int>(kept.size())
           + static_cast<int>(std::count_if(walkedFds.begin(), walkedFds.end(), [](const WalkedFd& w) { return !w.removed; }));
}

int HostRunLoop::timerRegistrations() const
{
    const std::lock_guard<std::mutex> guard(walkLock);
    return static_cast<int>(timers.size())
           + static_cast<int>(std::count_if(walkedTimers.begin(), walkedTimers.end(), [](const WalkedTimer& t) { return !t.removed; }));
}

// --- instance -------------------------------------------------------------------------------

const char* handlerCallName(HandlerCall::Kind kind)
{
    switch (kind)
    {
    case HandlerCall::Kind::beginEdit: return "beginEdit";
    case HandlerCall::Kind::performEdit: return "performEdit";
    case HandlerCall::Kind::endEdit: return "endEdit";
    case HandlerCall::Kind::restartComponent: return "restartComponent";
    case HandlerCall::Kind::setDirty: return "setDirty";
    case HandlerCall::Kind::startGroupEdit: return "startGroupEdit";
    case HandlerCall::Kind::finishGroupEdit: return "finishGroupEdit";
    case HandlerCall::Kind::requestOpenEditor: return "requestOpenEditor";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// What the component handler heard, shared with the calls handed to the host's UI thread: a call
// that comes late finds it after the instance (and its handler) went.
struct RawInstance::Log
{
    // Shared by the instance, its Context and each handed call, through shared_ptr, so it outlives
    // whichever goes first.
    mutable std::mutex lock;
    std::condition_variable done;
    HandlerCalls counts;
    std::vector<HandlerCall> calls;
    std::function<long long()> stamp;
    // The thread that made the instance; a call from any other is handed over when handing is on.
    const std::thread::id hostThread = std::this_thread::get_id();
    // Atomic because plug-in threads read it as they call.
    std::atomic<bool> handing{false};
    std::function<void()> first; // host's thread only
    std::function<void(const HandlerCall&)> whenCalled; // any thread, under the lock
    HandedCalls handed;
    // Set by the instance's destructor; hooks are skipped after it, though calls are still logged.
    bool instanceGone = false;

    // Under `lock`.
    void add(const HandlerCall& c, long long stampValue)
    {
        // Example: restarts with flags 1 then 4 give restarts 2 and restartFlags 5; setDirty(true)
        // stores its stamp, setDirty(false) only counts clean.
        calls.push_back(c);
        switch (c.kind)
        {
        case HandlerCall::Kind::restartComponent:
            ++counts.restarts;
            counts.restartFlags |= c.flags;
            break;
        case HandlerCall::Kind::setDirty:
            if (c.flags != 0)
            {
                ++counts.dirty;
                counts.dirtyStamps.push_back(stampValue);
            }
            else
                ++counts.clean;
            break;
        default:
            break;
        }
    }

    // Carries out one call on the calling thread, or hands it to the host's UI thread and waits.
    tresult carryOut(HandlerCall c, long long stampValue)
    {
        // The calling thread's id and name are recorded before any hand-over, so the log shows who
        // made the call.
        c.thread = std::this_thread::get_id();
        c.onHostThread = c.thread == hostThread;
        char name[32] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) == 0)
            c.threadName = name;
        c.made = std::chrono::steady_clock::now();
        if (!handing)
        {
            std::function<void(const HandlerCall&)> hook;
            {
                const std::lock_guard<std::mutex> guard(lock);
                // The hook is copied under the lock and called without it, so it may call back
                // into the log.
                hook = whenCalled;
            }
            if (hook)
                hook(c);
            // A call carried out on its own thread finishes as it is made.
            c.finished = c.made;
            const std::lock_guard<std::mutex> guard(lock);
            add(c, stampValue);
            return kResultOk;
        }
        if (!c.onHostThread)
            return handToHostThread(c, stampValue);
        // Made on the host's thread: carried out at once, after `first`. Only the log from here
        // on: `first` may let the instance go.
        const auto shared = self.lock();
        bool live = false;
        {
            const std::lock_guard<std::mutex> guard(shared->lock);
            live = !shared->instanceGone;
        }
        // first runs on the host's thread for its own calls as well, before they are logged.
        if (live && shared->first)
            shared->first();
        c.finished = std::chrono::steady_clock::now();
        const std::lock_guard<std::mutex> guard(shared->lock);
        shared->add(c, stampValue);
        return kResultOk;
    }

    tresult handToHostThread(HandlerCall c, long long stampValue);

    // Set by RawInstance right after creation; carryOut and the hand-over lock it to keep the log
    // alive.
    std::weak_ptr<Log> self;
};

tresult RawInstance::Log::handToHostThread(HandlerCall c, long long stampValue)
{
    struct Job
    {
        bool finished = false, abandoned = false;
    };
    const auto job = std::make_shared<Job>();
    // Only this, never `this`, after the wait: the instance may have gone meanwhile.
    const auto shared = self.lock();
    c.handed = true;
    // Runs on the JUCE message thread; it captures the shared log and the job, never this object.
    juce::MessageManager::callAsync([shared, job, c, stampValue]() mutable {
        const auto live = [&] {
            const std::lock_guard<std::mutex> guard(shared->lock);
            return !job->abandoned && !shared->instanceGone;
        };
        if (live() && shared->first)
            shared->first();
        const std::lock_guard<std::mutex> guard(shared->lock);
        // A job abandoned after the timeout was already logged by the waiter with timedOut set, so
        // it is not logged twice.
        if (!job->abandoned)
        {
            c.finished = std::chrono::steady_clock::now();
            shared->add(c, stampValue);
        }
        job->finished = true;
        shared->done.notify_all();
    });
    std::unique_lock<std::mutex> guard(shared->lock);
    // Waits up to 10 s on the log's condition variable, which the job notifies once it has
    // finished.
    const bool finished = shared->done.wait_for(guard, std::chrono::seconds(10), [&] { return job->finished; });
    // Measured from the call's making, so it includes the wait for the message thread.
    const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.made).count();
    auto& stats = shared->handed;
    ++stats.count;
    stats.longestMs = std::max(stats.longestMs, waited);
    if (!finished)
    {
        ++stats.timedOut;
        job->abandoned = true;
        c.timedOut = true;
        c.finished = std::chrono::steady_clock::now();
        shared->add(c, stampValue);
    }
    // A timed-out call answers kResultFalse to the plug-in; one that finished answers kResultOk.
    return finished ? kResultOk : kResultFalse;
}

// The host's side of one instance: its application and its component handler, reference counted
// as a host's are (the plug-in holds them while it makes a call).
struct RawInstance::Context : public Vst::IHostApplication,
                              public Vst::IComponentHandler,
                              public Vst::IComponentHandler2
{
    // Starts with one reference, the instance's, released in its destructor; the plug-in adds its
    // own while it holds the context.
    explicit Context(std::shared_ptr<Log> l) : log(std::move(l)) {}
    virtual ~Context() = default;

    tresult PLUGIN_API getName(Vst::String128 name) override
    {
        const char* text = "vx27 test host";
        std::size_t i = 0;
        // Copies at most 127 characters and terminates, within String128's 128.
        for (; text[i] != 0 && i < 127; ++i)
            name[i] = static_cast<Vst::TChar>(text[i]);
        name[i] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        // The host makes no objects for the plug-in.
        return kResultFalse;
    }

    tresult PLUGIN_API beginEdit(Vst::ParamID id) override { return call(HandlerCall::Kind::beginEdit, id); }
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue value) override
    {
        return call(HandlerCall::Kind::performEdit, id, value);
    }
    tresult PLUGIN_API endEdit(Vst::ParamID id) override { return call(HandlerCall::Kind::endEdit, id); }
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        return call(HandlerCall::Kind::restartComponent, 0, 0.0, flags);
    }

    tresult PLUGIN_API setDirty(TBool state) override
    {
        // The stamp is taken on the thread the plug-in calls on, as it calls.
        std::function<long long()> stampNow;
        {
            // The stamp function is copied under the lock and called outside it, on the plug-in's
            // thread.
            const std::lock_guard<std::mutex> guard(log->lock);
            stampNow = log->stamp;
        }
        // Only a dirty call takes a stamp; a clean one logs 0.
        const long long value = state && stampNow ? stampNow() : 0;
        HandlerCall c;
        c.kind = HandlerCall::Kind::setDirty;
        c.flags = state ? 1 : 0;
        return carry(c, value);
    }
    tresult PLUGIN_API requestOpenEditor(FIDString) override
    {
        call(HandlerCall::Kind::requestOpenEditor);
        // Logged, then refused: this host opens no editor on request.
        return kResultFalse;
    }
    tresult PLUGIN_API startGroupEdit() override { return call(HandlerCall::Kind::startGroupEdit); }
    tresult PLUGIN_API finishGroupEdit() override { return call(HandlerCall::Kind::finishGroupEdit); }

    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refs); }
    uint32 PLUGIN_API release() override
    {
        const auto left = --refs;
        if (left == 0)
            delete this;
        return static_cast<uint32>(left);
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        // FUnknown answers with the IHostApplication base, so each interface query gives one
        // identity; every answer adds a reference.
        if (sameIid(iid, FUnknown::iid) || sameIid(iid, Vst::IHostApplication::iid))
            *obj = static_cast<Vst::IHostApplication*>(this);
        else if (sameIid(iid, Vst::IComponentHandler::iid))
            *obj = static_cast<Vst::IComponentHandler*>(this);
        else if (sameIid(iid, Vst::IComponentHandler2::iid))
            *obj = static_cast<Vst::IComponentHandler2*>(this);
        else
        {
            *obj = nullptr;
            return kNoInterface;
        }
        addRef();
        return kResultOk;
    }

private:
    tresult call(HandlerCall::Kind kind, unsigned id = 0, double value = 0.0, int flags = 0)
    {
        HandlerCall c;
        c.kind = kind;
        c.id = id;
        c.value = value;
        c.flags = flags;
        return carry(c, 0);
    }
    // The log goes on living while a handed call waits, whatever becomes of this object.
    tresult carry(const HandlerCall& c, long long stampValue)
    {
        // A local copy keeps the log alive through a handed call's wait even if the plug-in drops
        // the context's last reference meanwhile.
        const auto shared = log;
        return shared->carryOut(c, stampValue);
    }

    std::shared_ptr<Log> log;
    std::atomic<int> refs{1};
};

RawInstance::RawInstance(const ModuleHandle& module, Setup setup) : log(std::make_shared<Log>())
{
    // The weak self pointer must be set before any call reaches carryOut.
    log->self = log;
    context = new Context(log);
    using GetFactory = IPluginFactory* (*)();
    const auto getFactory = reinterpret_cast<GetFactory>(module.symbol("GetPluginFactory"));
    IPluginFactory* factory = getFactory != nullptr ? getFactory() : nullptr;
    if (factory == nullptr)
        return;
    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        PClassInfo info{};
        // Takes the first class whose category is the audio effect class and stops there, whether
        // or not its creation succeeds.
        if (factory->getClassInfo(i, &info) != kResultOk || std::strcmp(info.category, kVstAudioEffectClass) != 0)
            continue;
        void* made = nullptr;
        if (factory->createInstance(info.cid, Vst::IComponent::iid, &made) == kResultOk)
            component = static_cast<Vst::IComponent*>(made);
        break;
    }
    auto* host = static_cast<Vst::IHostApplication*>(context);
    TUID controllerId{};
    // The component is initialized with the context as host before its controller class id is
    // asked.
    if (component != nullptr && component->initialize(host) == kResultOk
        && component->getControllerClassId(controllerId) == kResultOk)
    {
        void* made = nullptr;
        if (factory->createInstance(controllerId, Vst::IEditController::iid, &made) == kResultOk)
            controller = static_cast<Vst::IEditController*>(made);
    }
    // The factory's reference is dropped once the two objects are made.
    factory->release();
    if (controller == nullptr)
        return;
    // The controller's initialize result is not checked; Setup::whole connects at once, any other
    // setup leaves connect to the test.
    controller->initialize(host);
    if (setup == Setup::whole)
        connect();
}

void RawInstance::connect()
{
    if (controller == nullptr || component == nullptr)
        return;
    // The handler is set before connecting, so calls made while the two sides connect and exchange
    // state reach the log.
    controller->setComponentHandler(static_cast<Vst::IComponentHandler*>(context));
    FUnknownPtr<Vst::IConnectionPoint> componentPoint(component);
    FUnknownPtr<Vst::IConnectionPoint> controllerPoint(controller);
    if (componentPoint && controllerPoint)
    {
        componentPoint->connect(controllerPoint);
        controllerPoint->connect(componentPoint);
    }
    // As hosts do: the controller learns the component's state.
    MemoryStream stream;
    if (component->getState(&stream) == kResultOk)
    {
        // The stream is rewound so the controller reads the state from its start.
        stream.seek(0, IBStream::kIBSeekSet, nullptr);
        controller->setComponentState(&stream);
    }
}

void RawInstance::disconnect()
{
    if (controller == nullptr || component == nullptr || disconnected)
        return;
    // Disconnects once only; terminating each side calls this, and the second call finds it done.
    disconnected = true;
    FUnknownPtr<Vst::IConnectionPoint> componentPoint(component);
    FUnknownPtr<Vst::IConnectionPoint> controllerPoint(controller);
    if (componentPoint && controllerPoint)
    {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
}

namespace {

// A message of the host's own: an identifier and no attributes.
class HostMessage final : public Vst::IMessage
{
public:
    FIDString PLUGIN_API getMessageID() override { return id.c_str(); }
    void PLUGIN_API setMessageID(FIDString text) override { id = text != nullptr ? text : ""; }
    // The message carries no attributes, so a receiver gets null here.
    Vst::IAttributeList* PLUGIN_API getAttributes() override { return nullptr; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, FUnknown::iid) || sameIid(iid, Vst::IMessage::iid))
        {
            *obj = static_cast<Vst::IMessage*>(this);
            addRef();
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refs); }
    uint32 PLUGIN_API release() override
    {
        const auto left = --refs;
        if (left == 0)
            delete this;
        return static_cast<uint32>(left);
    }

private:
    std::string id = "vx27 test host: project saved";
    std::atomic<int> refs{1};
};

} // namespace

std::pair<tresult, tresult> RawInstance::notifyBoth()
{
    // A side without IConnectionPoint keeps kNoInterface.
    std::pair<tresult, tresult> answers{kNoInterface, kNoInterface};
    auto* message = new HostMessage();
    if (FUnknownPtr<Vst::IConnectionPoint> point(component); point)
        answers.first = point->notify(message);
    if (FUnknownPtr<Vst::IConnectionPoint> point(controller); point)
        answers.second = point->notify(message);
    // Drops the host's own reference from creation; a receiver that kept one still holds it.
    message->release();
    return answers;
}

void RawInstance::terminateController()
{
    if (controller == nullptr || controllerTerminated)
        return;
    disconnect();
    // The handler is cleared before terminate, so the controller's shutdown cannot reach the log.
    controller->setComponentHandler(nullptr);
    controller->terminate();
    controllerTerminated = true;
}

void RawInstance::terminateComponent()
{
    if (component == nullptr || componentTerminated)
        return;
    disconnect();
    component->terminate();
    componentTerminated = true;
}

void RawInstance::letControllerGo()
{
    if (controller == nullptr)
        return;
    // Terminates first unless already done, then drops the host's reference; the controller goes
    // before the component.
    terminateController();
    controller->release();
    controller = nullptr;
}

void RawInstance::letComponentGo()
{
    if (component == nullptr)
        return;
    terminateComponent();
    component->release();
    component = nullptr;
}

RawInstance::~RawInstance()
{
    letControllerGo();
    letComponentGo();
    {
        const std::lock_guard<std::mutex> guard(log->lock);
        log->instanceGone = true;
    }
    // Marked gone before the context's reference is dropped; the context itself lives on while the
    // plug-in holds it.
    context->release();
}

HandlerCalls RawInstance::calls() const
{
    const std::lock_guard<std::mutex> guard(log->lock);
    return log->counts;
}

void RawInstance::stampDirtyWith(std::function<long long()> stamp)
{
    const std::lock_guard<std::mutex> guard(log->lock);
    log->stamp = std::move(stamp);
}

std::vector<HandlerCall> RawInstance::handlerLog() const
{
    const std::lock_guard<std::mutex> guard(log->lock);
    return log->calls;
}

void RawInstance::whenCalled(std::function<void(const HandlerCall&)> hook)
{
    const std::lock_guard<std::mutex> guard(log->lock);
    log->whenCalled = std::move(hook);
}

void RawInstance::finishCallsOnHostThread(std::function<void()> first)
{
    {
        const std::lock_guard<std::mutex> guard(log->lock);
        // The hook is stored before handing is switched on, so a call that sees handing finds the
        // hook already set.
        log->first = std::move(first);
    }
    log->handing = true;
}

RawInstance::HandedCalls RawInstance::handedCalls() const
{
    const std::lock_guard<std::mutex> guard(log->lock);
    return log->handed;
}

std::vector<char> RawInstance::saveState()
{
    MemoryStream stream;
    if (component == nullptr || component->getState(&stream) != kResultOk)
        return {};
    const char* data = stream.getData();
    // Empty when there is no component or getState fails.
    return std::vector<char>(data, data + stream.getSize());
}

bool RawInstance::restoreState(const std::vector<char>& state)
{
    // Copied, since MemoryStream reads the caller's buffer through a non-const pointer.
    std::vector<char> copy = state;
    MemoryStream stream(copy.data(), static_cast<TSize>(copy.size()));
    return component != nullptr && component->setState(&stream) == kResultOk;
}

bool RawInstance::loadProject(const std::vector<char>& state)
{
    if (!restoreState(state) || controller == nullptr)
        return false;
    // A fresh stream, because restoreState's was consumed by the component.
    std::vector<char> copy = state;
    MemoryStream stream(copy.data(), static_cast<TSize>(copy.size()));
    // The framework's controller answers kNotImplemented (the SDK's base) after its own work.
    const auto result = controller->setComponentState(&stream);
    return result == kResultOk || result == kNotImplemented;
}

// --- processing -----------------------------------------------------------------------------

// Named, not anonymous: RawProcessing::Lists holds them.
namespace rawlists {

class FixedEventList final : public Vst::IEventList
{
public:
    explicit FixedEventList(std::size_t capacity) { events.reserve(capacity); }
    int32 PLUGIN_API getEventCount() override { return static_cast<int32>(events.size()); }
    tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override
    {
        if (index < 0 || static_cast<std::size_t>(index) >= events.size())
            return kResultFalse;
        e = events[static_cast<std::size_t>(index)];
        return kResultTrue;
    }
    tresult PLUGIN_API addEvent(Vst::Event& e) override
    {
        // The capacity reserved at construction is the limit, 16384 events here.
        if (events.size() == events.capacity())
            return kResultFalse; // a host's list is full, never grown, on the audio thread
        events.push_back(e);
        return kResultTrue;
    }
    // These lists are members of Lists, not reference counted: addRef and release only answer a
    // constant.
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, Vst::IEventList::iid) || sameIid(iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IEventList*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    std::vector<Vst::Event> events;
};

// One point per parameter: a change at offset 0.
class OnePointQueue final : public Vst::IParamValueQueue
{
public:
    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return points; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& v) override
    {
        if (index != 0 || points == 0)
            return kResultFalse;
        offset = 0;
        v = value;
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue v, int32& index) override
    {
        // A second point replaces the first: the queue always holds one change at offset 0.
        value = v;
        points = 1;
        index = 0;
        return kResultTrue;
    }
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, Vst::IParamValueQueue::iid) || sameIid(iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IParamValueQueue*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    Vst::ParamID id = 0;
    int32 points = 0;
    Vst::ParamValue value = 0.0;
};

class FixedChanges final : public Vst::IParameterChanges
{
public:
    explicit FixedChanges(std::size_t capacity) : queues(capacity) {}
    int32 PLUGIN_API getParameterCount() override { return count; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && index < count ? &queues[static_cast<std::size_t>(index)] : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        // A parameter already present reuses its queue, so two changes to one id leave only the
        // later value.
        for (int32 i = 0; i < count; ++i)
            if (queues[static_cast<std::size_t>(i)].id == id)
            {
                index = i;
                return &queues[static_cast<std::size_t>(i)];
            }
        // Full at the queue count, 4096; the change is then dropped by the caller.
        if (static_cast<std::size_t>(count) == queues.size())
            return nullptr;
        auto& q = queues[static_cast<std::size_t>(count)];
        q.id = id;
        q.points = 0;
        index = count++;
        return &q;
    }
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, Vst::IParameterChanges::iid) || sameIid(iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IParameterChanges*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Only the count is reset; the queues stay allocated for the next block.
    void clear() { count = 0; }
    std::vector<OnePointQueue> queues;
    int32 count = 0;
};

// Four stereo output buses are offered to process(), whatever the component reports.
constexpr int kProcessingBuses = 4;

} // namespace rawlists

using namespace rawlists;

struct RawProcessing::Lists
{
    // Allocated once, so process() allocates nothing.
    FixedEventList in{16384}, out{16384};
    FixedChanges changesIn{4096}, changesOut{4096};
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
    Vst::AudioBusBuffers buses[kProcessingBuses]{};
    Vst::ProcessContext context{};
};

RawProcessing::RawProcessing(RawInstance& i, double rate, int block)
    : instance(i), lists(std::make_unique<Lists>()), maxBlock(block)
{
    auto* component = instance.getComponent();
    if (component == nullptr)
        return;
    void* made = nullptr;
    if (component->queryInterface(Vst::IAudioProcessor::iid, &made) != kResultOk || made == nullptr)
        return;
    // The queried interface holds a reference released in the destructor.
    processor = static_cast<Vst::IAudioProcessor*>(made);
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, block, rate};
    if (processor->setupProcessing(setup) != kResultOk)
        return;
    const int32 outputs = component->getBusCount(Vst::kAudio, Vst::kOutput);
    // All audio output buses and the first event bus of each direction are activated before
    // setActive.
    for (int32 b = 0; b < outputs; ++b)
        component->activateBus(Vst::kAudio, Vst::kOutput, b, true);
    for (const auto direction : {Vst::kInput, Vst::kOutput})
        if (component->getBusCount(Vst::kEvent, direction) > 0)
            component->activateBus(Vst::kEvent, direction, 0, true);
    // Eight zeroed channels of block samples; bus b points at channels 2b and 2b+1.
    lists->channels.assign(2 * kProcessingBuses, std::vector<float>(static_cast<std::size_t>(block), 0.0f));
    for (auto& c : lists->channels)
        lists->pointers.push_back(c.data());
    for (int b = 0; b < kProcessingBuses; ++b)
    {
        lists->buses[b].numChannels = 2;
        lists->buses[b].channelBuffers32 = lists->pointers.data() + 2 * b;
    }
    // setProcessing follows only a successful activation, and the destructor undoes both in
    // reverse order.
    active = component->setActive(true) == kResultOk;
    if (active)
        processor->setProcessing(true);
}

RawProcessing::~RawProcessing()
{
    if (processor == nullptr)
        return;
    if (active)
    {
        processor->setProcessing(false);
        instance.getComponent()->setActive(false);
    }
    processor->release();
}

std::vector<std::pair<Vst::ParamID, std::string>> RawProcessing::parameters() const
{
    std::vector<std::pair<Vst::ParamID, std::string>> all;
    auto* controller = instance.getController();
    if (controller == nullptr)
        return all;
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info{};
        if (controller->getParameterInfo(i, info) != kResultOk)
            continue;
        std::string title;
        // At most 128 UTF-16 units; anything outside ASCII becomes '?'.
        for (int k = 0; k < 128 && info.title[k] != 0; ++k)
            title += static_cast<char>(info.title[k] < 128 ? info.title[k] : '?');
        all.emplace_back(info.id, title);
    }
    return all;
}

bool RawProcessing::setInput(const std::vector<Vst::Event>& events,
                             const std::vector<std::pair<Vst::ParamID, double>>& changes)
{
    // Too many events or changes refuse the whole input and leave the lists as they were.
    if (events.size() > lists->in.events.capacity() || changes.size() > lists->changesIn.queues.size())
        return false;
    lists->in.events.assign(events.begin(), events.end());
    lists->changesIn.clear();
    for (const auto& [id, value] : changes)
    {
        int32 index = 0;
        int32 point = 0;
        if (auto* queue = lists->changesIn.addParameterData(id, index))
            queue->addPoint(0, value, point);
    }
    return true;
}

bool RawProcessing::process(int samples, const Vst::ProcessContext& context)
{
    // A block may be 0 up to the maximum given at setup.
    if (!ok() || samples < 0 || samples > maxBlock)
        return false;
    lists->out.events.clear();
    lists->changesOut.clear();
    // The context is copied into Lists so the pointer handed to process() stays valid.
    lists->context = context;
    Vst::ProcessData data{};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = samples;
    data.numInputs = 0;
    data.numOutputs = kProcessingBuses;
    data.outputs = lists->buses;
    data.inputParameterChanges = &lists->changesIn;
    data.outputParameterChanges = &lists->changesOut;
    data.inputEvents = &lists->in;
    data.outputEvents = &lists->out;
    data.processContext = &lists->context;
    const bool done = processor->process(data) == kResultOk;
    // Input is cleared after each block, so a setInput applies to the next block only; output
    // stays readable until the next process().
    lists->in.events.clear();
    lists->changesIn.clear();
    return done;
}

int RawProcessing::outputCount() const
{
    return static_cast<int>(lists->out.events.size());
}

Vst::Event RawProcessing::outputEvent(int index) const
{
    // index must be below outputCount().
    return lists->out.events[static_cast<std::size_t>(index)];
}

// --- view -----------------------------------------------------------------------------------

// The frame a view gets: reference counted, as a host's is, so that a plug-in still making a call
// into it when the host lets the view go finds it there. What its calls share with the resizes
// handed to the host's thread lives apart (Handing): a resize still waiting when the frame goes
// reads only that.
class RawView::Frame final : public IPlugFrame
{
public:
    Frame(HostRunLoop& l, unsigned long w) : loop(l), window(w) {}
    // Clears the shared frame pointer, so a resize still queued for the host's thread sees the
    // frame has gone and skips its work.
    virtual ~Frame()
    {
        // A resize still waiting for the host's thread finds no frame.
        const std::lock_guard<std::mutex> guard(handing->lock);
        handing->frame = nullptr;
    }

    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* size) override
    {
        if (view == nullptr || size == nullptr)
            return kInvalidArgument;
        // The host's thread is the one that made the frame.
        const bool onHostThread = std::this_thread::get_id() == hostThread;
        {
            const std::lock_guard<std::mutex> guard(handing->lock);
            auto& calls = handing->resizeCalls;
            ++(onHostThread ? calls.onHostThread : calls.elsewhere);
        }
        // With hand-over on, a resize from another thread waits for the host's thread; without it,
        // it runs on the caller's thread.
        if (handing->enabled && !onHostThread)
            return resizeOnHostThread(view, *size);
        if (onHostThread)
            runHook(handing, handing->everyResize);
        return resizeIfLive(handing, view, *size) ? kResultTrue : kResultFalse;
    }

    void finishResizesOnHostThread() { handing->enabled = true; }
    void whenHandedAResize(std::function<void()> first) { handing->first = std::move(first); }
    void whenResizing(std::function<void()> first) { handing->everyResize = std::move(first); }
    void windowClosed()
    {
        const std::lock_guard<std::mutex> guard(handing->lock);
        handing->windowGone = true;
    }
    // The host's thread lets the view go: a resize being carried out on another thread ends
    // first (a host that let the view go under it would call a view that is gone), and one
    // asked for after this finds nothing to do.
    void viewGone()
    {
        // At most as long as a handed resize is waited for; the view goes then anyway.
        std::unique_lock<std::recursive_timed_mutex> carrying(handing->carrying, std::defer_lock);
        (void) carrying.try_lock_for(std::chrono::seconds(10));
        // First waits up to 10 s for a resize being carried out; the mutex is recursive, so the
        // host's thread passes at once if it is inside one itself.
        const std::lock_guard<std::mutex> guard(handing->lock);
        handing->viewGone = true;
    }
    HandedResizes handedResizes() const
    {
        const std::lock_guard<std::mutex> guard(handing->lock);
        return handing->stats;
    }
    ResizeCalls resizeCalls() const
    {
        const std::lock_guard<std::mutex> guard(handing->lock);
        return handing->resizeCalls;
    }

    uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refs); }
    uint32 PLUGIN_API release() override
    {
        const auto left = --refs;
        if (left == 0)
            delete this;
        return static_cast<uint32>(left);
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, IPlugFrame::iid) || sameIid(iid, FUnknown::iid))
        {
            addRef();
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        // The run loop is offered only when it reports itself handed out; the frame answers for it
        // without adding a reference.
        if (sameIid(iid, Linux::IRunLoop::iid) && loop.handedOut())
        {
            *obj = static_cast<Linux::IRunLoop*>(&loop);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

private:
    // What the frame and the resizes handed to the host's thread share; a resize outlives its
    // frame when it comes too late.
    struct Handing
    {
        // Atomic because plug-in threads read it in resizeView without the lock.
        std::atomic<bool> enabled{false};
        std::mutex lock;
        std::condition_variable done;
        // Held while a resize is carried out: the view is let go only between resizes.
        std::recursive_timed_mutex carrying;
        Frame* frame = nullptr;
        unsigned long window = 0;
        bool viewGone = false;
        bool windowGone = false;
        std::function<void()> first;       // host's thread only
        std::function<void()> everyResize; // host's thread only
        HandedResizes stats;
        ResizeCalls resizeCalls;
    };

    static void runHook(const std::shared_ptr<Handing>& shared, const std::function<void()>& hook)
    {
        bool live = false;
        {
            const std::lock_guard<std::mutex> guard(shared->lock);
            live = !shared->viewGone;
        }
        // Hooks stop once the view has gone.
        if (live && hook)
            hook();
    }

    // Carries out a resize on the calling thread unless the view has gone: the window, then the
    // view's onSize. True when it was carried out.
    static bool resizeIfLive(const std::shared_ptr<Handing>& shared, IPlugView* view, ViewRect size)
    {
        // Held across the whole resize, so viewGone waits until onSize returns.
        const std::lock_guard<std::recursive_timed_mutex> carrying(shared->carrying);
        bool windowGone = false;
        {
            const std::lock_guard<std::mutex> guard(shared->lock);
            if (shared->viewGone)
            {
                // A resize after the view went is counted and not carried out.
                ++shared->resizeCalls.afterViewGone;
                return false;
            }
            windowGone = shared->windowGone;
        }
        // The window is resized only while it still exists; onSize is called either way.
        if (!windowGone)
            x11::resizeFrame(shared->window, size.getWidth(), size.getHeight());
        {
            const ViewCall call;
            view->onSize(&size);
        }
        const std::lock_guard<std::mutex> guard(shared->lock);
        // Records the size last carried out.
        shared->stats.width = size.getWidth();
        shared->stats.height = size.getHeight();
        return true;
    }

    tresult resizeOnHostThread(IPlugView* view, ViewRect size)
    {
        struct Job
        {
            bool finished = false, abandoned = false;
        };
        const auto job = std::make_shared<Job>();
        // Only this, never the frame's members, from here on: the frame may go while this waits.
        const auto shared = handing;
        const auto start = std::chrono::steady_clock::now();
        // Captures the shared Handing, the job and the view, never the frame.
        juce::MessageManager::callAsync([shared, job, view, size] {
            const auto live = [&] {
                const std::lock_guard<std::mutex> guard(shared->lock);
                return !job->abandoned && shared->frame != nullptr && !shared->viewGone;
            };
            // Each step checks again, since first may close the frame or let the view go.
            if (live() && shared->first)
                shared->first();
            if (live())
                runHook(shared, shared->everyResize);
            if (live())
                resizeIfLive(shared, view, size);
            const std::lock_guard<std::mutex> guard(shared->lock);
            job->finished = true;
            shared->done.notify_all();
        });
        std::unique_lock<std::mutex> guard(shared->lock);
        const bool finished = shared->done.wait_for(guard, std::chrono::seconds(10), [&] { return job->finished; });
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto& stats = shared->stats;
        ++stats.count;
        stats.longestMs = std::max(stats.longestMs, waited);
        if (!finished)
        {
            // The job is marked abandoned so a late run does nothing.
            ++stats.timedOut;
            job->abandoned = true;
        }
        return finished ? kResultTrue : kResultFalse;
    }

    HostRunLoop& loop;
    const unsigned long window;
    const std::thread::id hostThread = std::this_thread::get_id();
    std::atomic<int> refs{1};
    // Initialised after window and hostThread, which are declared before it, so the window number
    // it copies is already set.
    const std::shared_ptr<Handing> handing = [this] {
        auto h = std::make_shared<Handing>();
        h->frame = this;
        h->window = window;
        return h;
    }();
};

RawView::RawView(RawInstance& instance, HostRunLoop& l, int x, int y, bool focusLikeGtk) : loop(l)
{
    if (focusLikeGtk && x11::available())
    {
        // A GTK host reads its connection from its main loop, as events arrive.
        static const bool listening = [] {
            // Registered once per process: frame events are read from the JUCE loop whenever the X
            // connection is readable.
            juce::LinuxEventLoop::registerFdCallback(x11::connectionFd(), [](int) { readFrameEvents(); });
            return true;
        }();
        (void) listening;
    }
    auto* controller = instance.getController();
    if (controller == nullptr || !x11::available())
        return;
    view = controller->createView(Vst::ViewType::kEditor);
    if (view == nullptr)
        return;
    tresult supported = kResultFalse;
    {
        const ViewCall call;
        // A view that does not support X11 embedding is released and the editor stays closed.
        supported = view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID);
    }
    if (supported != kResultTrue)
    {
        {
            const ViewCall call;
            view->release();
        }
        view = nullptr;
        return;
    }
    ViewRect size{};
    {
        const ViewCall call;
        view->getSize(&size);
    }
    // Each side at least 1, as X refuses zero-sized windows; a failed creation leaves window 0.
    frameWindow = x11::createFrame("Vexilo '27 in the test host", x, y, std::max(1, size.getWidth()),
                                   std::max(1, size.getHeight()), focusLikeGtk);
    // Starts with the view's reference, released by the destructor; the plug-in holds its own
    // while it uses the frame.
    frame = new Frame(loop, frameWindow);
    {
        const ViewCall call;
        view->setFrame(frame);
    }
    // Marks the view as attaching so run-loop handlers registered during attached() are tied to
    // it.
    loop.viewAttaching(view);
    tresult attached = kResultFalse;
    {
        const ViewCall call;
        attached = view->attached(reinterpret_cast<void*>(frameWindow), kPlatformTypeX11EmbedWindowID);
    }
    loop.viewAttached();
    // Sends the frame's requests before the test goes on.
    x11::flush();
    // An attach that failed is undone at once.
    if (attached != kResultTrue)
        closeByHost();
}

RawView::~RawView()
{
    if (isOpen())
        closeByHost();
    // The plug-in may still hold the frame (a call into it it has yet to let go of).
    if (frame != nullptr)
        frame->release();
}

void RawView::resize(int width, int height)
{
    if (view == nullptr)
        return;
    ViewRect size(0, 0, width, height);
    {
        const ViewCall call;
        // The view may adjust the size in place; frame and view both get the adjusted size.
        view->checkSizeConstraint(&size);
    }
    if (!windowGone)
        x11::resizeFrame(frameWindow, size.getWidth(), size.getHeight());
    const ViewCall call;
    view->onSize(&size);
}

bool RawView::askSize()
{
    if (view == nullptr)
        return false;
    ViewRect size{};
    tresult got = kResultFalse;
    {
        const ViewCall call;
        got = view->getSize(&size);
    }
    // Example: a view of 800x600 is proposed 808x606; true when either the size or the proposal
    // was accepted.
    ViewRect proposed(0, 0, size.getWidth() + 8, size.getHeight() + 6);
    const ViewCall call;
    return view->checkSizeConstraint(&proposed) == kResultTrue || got == kResultTrue;
}

void RawView::windowClosed()
{
    windowGone = true;
    if (frame != nullptr)
        frame->windowClosed();
}

void RawView::removeView()
{
    if (view == nullptr)
        return;
    const void* key = view;
    // removed() was already sent by removeButKeep when that ran before.
    if (!removed)
    {
        const ViewCall call;
        view->removed();
    }
    {
        const ViewCall call;
        // The frame is taken from the view before the view is let go.
        view->setFrame(nullptr);
    }
    if (frame != nullptr)
        frame->viewGone();
    {
        const ViewCall call;
        view->release();
    }
    view = nullptr;
    // The pointer is used only as a key, the view being gone.
    loop.viewGone(key);
}

void RawView::closeByHost()
{
    removeView();
    // The view goes before its window.
    if (!windowGone && frameWindow != 0)
        x11::destroyFrame(frameWindow);
    windowClosed();
}

void RawView::closeFrameFirst(int turnMs)
{
    // The window goes first and the loop is pumped, so the view sees its window destroyed before
    // it is removed.
    if (!windowGone && frameWindow != 0)
        x11::destroyFrame(frameWindow);
    windowClosed();
    pump(turnMs);
    removeView();
}

void RawView::removeButKeep()
{
    // Sends removed() once and keeps the view, its frame and the window.
    if (view != nullptr && !removed)
    {
        const ViewCall call;
        view->removed();
    }
    removed = true;
}

void RawView::closeAfterFrameDestroyed()
{
    // The frame was destroyed elsewhere, so no destroy request is sent.
    windowClosed();
    removeView();
}

void RawView::releaseWithoutRemoved()
{
    if (view == nullptr)
        return;
    const void* key = view;
    // Neither removed() nor setFrame(nullptr) is called before release.
    if (frame != nullptr)
        frame->viewGone();
    {
        const ViewCall call;
        view->release();
    }
    view = nullptr;
    loop.viewGone(key);
    if (!windowGone && frameWindow != 0)
        x11::destroyFrame(frameWindow);
    windowClosed();
}

void RawView::finishResizesOnHostThread()
{
    if (frame != nullptr)
        frame->finishResizesOnHostThread();
}

void RawView::whenHandedAResize(std::function<void()> first)
{
    if (frame != nullptr)
        frame->whenHandedAResize(std::move(first));
}

void RawView::whenResizing(std::function<void()> first)
{
    if (frame != nullptr)
        frame->whenResizing(std::move(first));
}

RawView::HandedResizes RawView::handedResizes() const
{
    return frame != nullptr ? frame->handedResizes() : HandedResizes{};
}

RawView::ResizeCalls RawView::resizeCalls() const
{
    return frame != nullptr ? frame->resizeCalls() : ResizeCalls{};
}

tresult RawView::keyDown(char16_t key, int keyCode, int modifiers)
{
    if (view == nullptr)
        return kResultFalse;
    const ViewCall call;
    // The character, key code and modifiers are narrowed to VST3's types.
    return view->onKeyDown(static_cast<char16>(key), static_cast<int16>(keyCode), static_cast<int16>(modifiers));
}

tresult RawView::keyUp(char16_t key, int keyCode, int modifiers)
{
    if (view == nullptr)
        return kResultFalse;
    const ViewCall call;
    return view->onKeyUp(static_cast<char16>(key), static_cast<int16>(keyCode), static_cast<int16>(modifiers));
}

bool RawView::closeRequested()
{
    readFrameEvents();
    // Stays true once the window manager asked, since the set is never cleared.
    return closeRequests.count(frameWindow) != 0;
}

bool RawView::frameDestroyed()
{
    readFrameEvents();
    return destroyedFrames.count(frameWindow) != 0;
}

std::unique_ptr<HostRunLoop> makeModelLoop(const LoopModel& model)
{
    auto loop = std::make_unique<HostRunLoop>(model.mode);
    // Negative values leave the loop's defaults in place.
    if (model.refuseAfter >= 0)
        loop->refuseOneAfter(model.refuseAfter);
    if (model.refuseBeyond >= 0)
        loop->refuseBeyond(model.refuseBeyond);
    if (model.refusesTimers)
        loop->refuseTimers();
    return loop;
}

} // namespace vx27host
