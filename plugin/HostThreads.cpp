#include "plugin/HostThreads.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vx27 {

// What a thread is to one set of rules: P, C, or a thread of the host's, and how deep it is in
// host calls. One set of rules per thread at a time (the plug-in has one; a test may make several
// one after another).
struct HostThreads::PerThread
{
    const HostThreads* of = nullptr;
    bool own = false;    // P
    bool caller = false; // C
    int depth = 0;       // host calls into a view in progress on this thread
    int scope = 0;       // host calls of any kind in progress on this thread (not on C)
    int turns = 0;       // of them, those holding the turn
    bool insideTimer = false; // in a run loop's timer callback, and all it calls
    bool insideWake = false;  // in a run loop's wake callback, and all it calls
};

// The queued calls into the host and who makes them: one thread at a time, in order.
struct HostThreads::CallQueue
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Call> calls;
    bool draining = false;
    std::thread::id drainer; // the thread making calls while `draining`
    bool exit = false;       // teardown: nothing more is made
    std::atomic<bool> closing{false}; // teardown is coming: a callback back from the host leaves
    bool threadAlive = false;
    bool ownInCall = false; // C is inside a call into the host
    std::thread thread;
    int hostLoops = 0; // run loops with views and a timer or a wake of ours: then C makes no calls
    unsigned long long hostLoopsSeen = 0; // the change of the run loops that count is from
    int wakeRead = -1, wakeWrite = -1; // the wake's pipe
    long long hostWakes = 0;
    long long byHost = 0, byOwn = 0, dropped = 0, longestWaitMs = 0, inlineMade = 0;
    int inlineWaitMs = 50;

    // A host's thread (or C, with byHostThread false) makes the calls queued as it came, and
    // every call it caused meanwhile; false when another thread is making calls.
    static bool drain(const std::shared_ptr<CallQueue>& q, bool byHostThread);
    // The end of this thread's outermost host call: makes, in order, the calls it caused and
    // every call queued before them (but those another host call caused).
    static void drainInline(const std::shared_ptr<CallQueue>& q);
    // Starts C unless it runs. Under `lock`.
    static void startCaller(const std::shared_ptr<CallQueue>& q);
    // Under `lock`: an open call waits; a host's run loop (its wake), or else C, is told.
    static void tell(const std::shared_ptr<CallQueue>& q);

    ~CallQueue()
    {
        for (const int fd : {wakeRead, wakeWrite})
            if (fd >= 0)
                ::close(fd);
    }

    // Makes calls on the thread that is `drainer`, until none is left for it: first every call up
    // to the last one `me` caused, then up to `budget` calls open to anyone.
    void make(std::thread::id me, std::size_t budget);
    // A call `me` may make: one nobody's host call caused, or one its own did.
    static bool mayMake(const Call& c, std::thread::id me) { return c.inlineOn == std::thread::id{} || c.inlineOn == me; }
    // Makes the wake readable: a full pipe is awake already.
    void poke() const
    {
        const char one = 1;
        if (wakeWrite >= 0)
            [[maybe_unused]] const auto n = ::write(wakeWrite, &one, 1);
    }
    // The rules went: a thread back from a call the host made it may touch nothing of theirs.
    bool over()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return exit;
    }
};

namespace {

// How long P sleeps at most while nothing wakes it, and how long it waits after turns that found
// a descriptor ready but nothing to do.
constexpr int kIdleSleepMs = 1000;
constexpr int kIdleSpinMs = 10;
// How long after a callback of a run loop's on one thread another thread leaves that run loop
// alone: the host's walk there holds the entry a moment after the callback returns.
constexpr int kWalkSettleMs = 5;

// The calling thread's record for `of`; a thread left by other rules starts afresh.
HostThreads::PerThread& perThread(const HostThreads* of)
{
    thread_local HostThreads::PerThread record;
    if (record.of != of && record.depth == 0 && record.scope == 0 && record.turns == 0 && !record.own && !record.caller)
        record = HostThreads::PerThread{of};
    return record;
}

// Marks the calling thread as inside one of a run loop's callbacks, and whatever it calls
// meanwhile.
struct InsideCallback
{
    InsideCallback(bool& f) : flag(f), was(std::exchange(f, true)) {}
    ~InsideCallback() { flag = was; }
    bool& flag;
    bool was;
};

} // namespace

HostThreads::HostThreads(MessageLoop& l, Options o)
    : loop(l), options(std::move(o)), queue(std::make_shared<CallQueue>())
{
    queue->inlineWaitMs = options.inlineWaitMs;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        queue->wakeRead = wake[0];
        queue->wakeWrite = wake[1];
    }
    ownWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // P is the message thread before anything can post to it or lock it.
    std::mutex startLock;
    std::condition_variable started;
    bool up = false;
    ownThread = std::thread([&] {
        pthread_setname_np(pthread_self(), "vx27 messages");
        perThread(this).own = true;
        loop.becomeMessageThread();
        {
            // Told under the lock: the constructor's locals go as soon as it sees `up`.
            const std::lock_guard<std::mutex> guard(startLock);
            up = true;
            started.notify_all();
        }
        ownThreadRun();
    });
    std::unique_lock<std::mutex> guard(startLock);
    started.wait(guard, [&] { return up; });
}

HostThreads::~HostThreads()
{
    // C first: no call into the host starts from now on. One being made is not waited for: it
    // ends on its own (it may wait for this very thread, in the host). When the host lets go of
    // the rules on C itself, in a call C made, C ends as that call returns.
    std::deque<Call> unmade; // let go of outside the lock
    {
        std::unique_lock<std::mutex> guard(queue->lock);
        queue->exit = true;
        unmade.swap(queue->calls);
        queue->changed.notify_all();
        if (queue->thread.joinable())
        {
            const bool onCaller = queue->thread.get_id() == std::this_thread::get_id();
            const bool ended = !onCaller
                               && queue->changed.wait_for(guard, std::chrono::milliseconds(options.teardownWaitMs),
                                                          [this] { return !queue->threadAlive || queue->ownInCall; })
                               && !queue->threadAlive;
            auto c = std::move(queue->thread);
            guard.unlock();
            if (ended)
                c.join();
            else
            {
                c.detach();
                if (options.keepLoaded)
                    options.keepLoaded();
            }
        }
    }

    // P ends the message it is in: it waits for no thread of the host's.
    exiting = true;
    wakeOwn();
    if (ownThread.joinable())
    {
        if (ownThread.get_id() == std::this_thread::get_id())
            ownThread.detach(); // ends as this message returns
        else
            ownThread.join();
    }
    if (ownWake >= 0)
        ::close(ownWake);

    // Registrations left: taken back here on the run loop's own thread outside its callbacks where
    // no other thread calls it back; else left to the handlers' next callback with the queue (and
    // its pipe) kept until then, a run loop without our timer woken for it.
    const auto here = std::this_thread::get_id();
    bool leftBehind = false, wakeLeft = false;
    for (auto& l : loops)
    {
        if (l->port == nullptr)
            continue;
        bool called = false;
        {
            const std::lock_guard<std::mutex> guard(m);
            called = l->elsewhere || l->inside > 0;
        }
        if ((l->thread != here || called) && (l->timer || l->wake) && l->port->leaveToHandlers(queue))
            wakeLeft = wakeLeft || !l->timer;
        else if (l->thread == here)
        {
            if (l->wake)
                l->port->unwatch();
            if (l->timer)
                l->port->stopTimer();
            continue;
        }
        (void) l->port.release();
        leftBehind = true;
    }
    loops.clear();
    if (wakeLeft)
        queue->poke();
    if (leftBehind && options.keepLoaded)
        options.keepLoaded();
}

// --- the turn ------------------------------------------------------------------------------

void HostThreads::enterTurn(bool lockedFromOtherThread)
{
    const std::lock_guard<std::mutex> guard(turnLock);
    const auto me = std::this_thread::get_id();
    if (turnDepth > 0 && turnHolder == me)
    {
        ++turnDepth;
        return;
    }
    if (turnDepth > 0)
    {
        if (!lockedFromOtherThread)
        {
            // Another thread holds the turn, and this one went ahead without waiting for it.
            ++tally.overlaps;
            return;
        }
        // The holder is held inside the lock's message until this thread lets go.
        lenders.emplace_back(turnHolder, turnDepth);
    }
    turnHolder = me;
    turnDepth = 1;
}

void HostThreads::leaveTurn(bool lockedFromOtherThread)
{
    const std::lock_guard<std::mutex> guard(turnLock);
    if (turnDepth == 0 || turnHolder != std::this_thread::get_id())
        return; // an overlapping entry, counted as it came
    if (--turnDepth > 0)
        return;
    turnHolder = {};
    if (lockedFromOtherThread && !lenders.empty())
    {
        std::tie(turnHolder, turnDepth) = lenders.back();
        lenders.pop_back();
    }
}

bool HostThreads::takeTurn(bool& locked)
{
    auto& here = perThread(this);
    if (here.turns > 0)
        return false;
    // A lock of the framework's own that this thread holds holds P too.
    if (!loop.holdsLock())
    {
        loop.lock();
        locked = true;
    }
    ++here.turns;
    enterTurn(true);
    return true;
}

void HostThreads::giveTurn(bool locked)
{
    --perThread(this).turns;
    leaveTurn(true);
    if (locked)
        loop.unlock();
}

// --- host calls ------------------------------------------------------------------------------

HostThreads::HostCall::HostCall(HostThreads& t) : threads(t)
{
    auto& here = perThread(&t);
    if (here.own)
        return; // P holds the turn already
    counted = !here.caller;
    outermost = here.depth++ == 0;
    if (counted && here.scope++ == 0 && !here.insideTimer && !here.insideWake)
        t.applyRunLoops();
    turn = t.takeTurn(locked);
}

HostThreads::HostCall::~HostCall()
{
    auto& here = perThread(&threads);
    if (here.own)
        return;
    // What runs as the call ends is part of it: the calls into the host it causes are this
    // thread's to make.
    if (outermost && counted && threads.options.onHostCallEnd)
        threads.options.onHostCallEnd();
    if (turn)
        threads.giveTurn(locked);
    --here.depth;
    if (counted && --here.scope == 0)
        threads.endScope(true);
}

HostThreads::CallScope::CallScope(HostThreads& t, Editor editor) : threads(t)
{
    auto& here = perThread(&t);
    if (here.own)
        return;
    if (!here.caller)
    {
        counted = true;
        ++here.scope;
    }
    // As a HostCall's: P stays inside the lock's message until this call ends, so none of its
    // messages (a timer of the processor's, its listeners' calls) runs beside it. On C too: a host
    // may let go of the controller inside a call C made.
    if (editor == Editor::changed)
        turn = t.takeTurn(locked);
}

HostThreads::CallScope::~CallScope()
{
    if (turn)
        threads.giveTurn(locked);
    if (counted && --perThread(&threads).scope == 0)
        threads.endScope(false);
}

void HostThreads::endScope(bool viewCall)
{
    // The queue outlives the rules, which the host may let go of in a call made here.
    const auto q = queue;
    CallQueue::drainInline(q);
    const auto& here = perThread(this);
    if (q->over() || here.insideTimer || here.insideWake)
        return;
    bool isHostThread = false;
    {
        const std::lock_guard<std::mutex> guard(m);
        isHostThread = hostThread == std::this_thread::get_id();
    }
    // The calls left for the host's thread (while a run loop serves them; else they are
    // C's), then its run loops.
    bool hostServes = false;
    {
        const std::lock_guard<std::mutex> guard(q->lock);
        hostServes = q->hostLoops > 0;
    }
    if (isHostThread && hostServes)
        CallQueue::drain(q, true);
    if (!q->over() && (viewCall || isHostThread))
        applyRunLoops();
}

void HostThreads::closing()
{
    queue->closing.store(true);
}

bool HostThreads::runsEditor() const
{
    return perThread(this).turns > 0 || loop.isMessageThread();
}

void HostThreads::wakeReady(RunLoopPort& port)
{
    // Read whatever happens next: a level-triggered host calls again while the wake stays readable.
    char bytes[64];
    while (::read(queue->wakeRead, bytes, sizeof bytes) > 0)
    {
    }
    serveHost(port, false);
}

void HostThreads::timerFired(RunLoopPort& port)
{
    serveHost(port, true);
}

void HostThreads::serveHost(RunLoopPort& port, bool byTimer)
{
    auto& here = perThread(this);
    // Inside a host call of this thread's (a host that runs its loop in one), its end makes them.
    if (here.own || here.caller || here.scope > 0 || here.insideTimer || here.insideWake)
        return;
    const InsideCallback inside(byTimer ? here.insideTimer : here.insideWake);
    // Counted while it runs: the run loop is not taken back beside a callback on another thread.
    const auto me = std::this_thread::get_id();
    const auto count = [&](bool in) {
        const std::lock_guard<std::mutex> guard(m);
        for (auto& l : loops)
            if (l->port.get() == &port && (in || l->inside > 0))
            {
                l->inside += in ? 1 : -1;
                if (in && l->thread != me)
                {
                    l->elsewhere = true;
                    loopsCalledElsewhere.insert(l->key);
                }
                if (in)
                    continue;
                if (const auto found = std::find_if(l->ends.begin(), l->ends.end(), [me](const auto& e) { return e.first == me; });
                    found != l->ends.end())
                    found->second = std::chrono::steady_clock::now();
                else
                    l->ends.emplace_back(me, std::chrono::steady_clock::now());
            }
    };
    count(true);
    const auto q = queue; // outlives the rules, which the host may let go of in a call made here
    if (!byTimer)
    {
        const std::lock_guard<std::mutex> guard(q->lock);
        ++q->hostWakes;
    }
    if (byTimer)
        applyRunLoops(&port);
    // Only the queue (which outlives the rules) and the host from here until back.
    const auto leaving = options.leavingRules;
    const auto back = options.backInRules;
    if (leaving != nullptr)
        leaving();
    CallQueue::drain(q, true);
    if (back != nullptr)
        back();
    if (q->closing.load() || q->over())
        return; // the rules go or went in a call made here: nothing of theirs is touched
    count(false);
    applyRunLoops(&port, false);
}

// --- run loops and views ----------------------------------------------------------------------

void HostThreads::attach(const void* view, const void* loopKey, const std::function<std::unique_ptr<RunLoopPort>()>& makePort)
{
    // However it ends, the run loops that serve calls may have changed.
    struct Publish
    {
        HostThreads& t;
        ~Publish() { t.publishHostLoops(); }
    } publish{*this};
    const auto here = std::this_thread::get_id();
    {
        const std::lock_guard<std::mutex> guard(m);
        hostThread = here;
        for (auto& l : loops)
        {
            const auto found = std::find(l->views.begin(), l->views.end(), view);
            if (found == l->views.end())
                continue;
            if (l->key == loopKey && l->thread == here && l->port != nullptr && !l->releasing)
                return;
            l->views.erase(found);
        }
        if (loopKey == nullptr)
            return;
        for (auto& l : loops)
            if (l->key == loopKey && l->thread == here && l->port != nullptr && !l->releasing)
            {
                l->views.push_back(view);
                l->dirty = true;
                return;
            }
    }
    // Made outside the lock: making it may call the host.
    auto made = makePort ? makePort() : nullptr;
    if (made == nullptr)
        return;
    auto l = std::make_unique<Loop>();
    l->key = loopKey;
    l->port = std::move(made);
    l->thread = here;
    l->views.push_back(view);
    const std::lock_guard<std::mutex> guard(m);
    l->elsewhere = loopsCalledElsewhere.count(loopKey) != 0;
    loops.push_back(std::move(l));
}

void HostThreads::detach(const void* view)
{
    dropCalls(view);
    {
        const std::lock_guard<std::mutex> guard(m);
        for (auto& l : loops)
            l->views.erase(std::remove(l->views.begin(), l->views.end(), view), l->views.end());
    }
    publishHostLoops();
}

void HostThreads::publishHostLoops()
{
    int serving = 0, withViews = 0;
    unsigned long long change = 0;
    {
        const std::lock_guard<std::mutex> guard(m);
        for (const auto& l : loops)
        {
            serving += l->serving && !l->views.empty() && !l->releasing ? 1 : 0;
            withViews += l->views.empty() ? 0 : 1;
        }
        change = ++published;
    }
    {
        const std::lock_guard<std::mutex> guard(turnLock);
        tally.runLoops = withViews;
    }
    // Without a run loop that serves them, C makes the queued calls; with one, it is woken. A
    // later change told first stands.
    const std::lock_guard<std::mutex> guard(queue->lock);
    if (change < queue->hostLoopsSeen)
        return;
    queue->hostLoopsSeen = change;
    queue->hostLoops = serving;
    if (!queue->calls.empty())
        CallQueue::tell(queue);
}

void HostThreads::descriptorsChanged()
{
    wakeOwn(); // P sleeps on the descriptors it knew
}

void HostThreads::applyRunLoops(const RunLoopPort* firing, bool firingCounted)
{
    // Inside the wake's callback the host's walk holds the wake's entry: a run loop with our timer
    // is taken back in the timer's. The run loops are told outside the lock (the host may call back).
    const bool insideWake = perThread(this).insideWake;
    const auto here = std::this_thread::get_id();
    const bool insideTimer = perThread(this).insideTimer;
    std::vector<Loop*> start, stop;
    bool wakeFor = false; // a run loop only its wake's callback may take back waits for it
    {
        const std::lock_guard<std::mutex> guard(m);
        for (auto& l : loops)
        {
            if (l->port == nullptr || l->releasing || (firing != nullptr && l->port.get() != firing)
                || (insideWake && l->timer))
                continue;
            const bool mine = l->thread == here;
            if (l->views.empty())
            {
                // Where the host calls it back on another thread too, only its own callback takes it
                // back, while no other thread is inside one or just left one; elsewhere, its thread.
                const int others = l->inside - (firing == l->port.get() && firingCounted ? 1 : 0);
                const auto now = std::chrono::steady_clock::now();
                const bool othersLately = std::any_of(l->ends.begin(), l->ends.end(), [&](const auto& e) {
                    return e.first != here && now - e.second < std::chrono::milliseconds(kWalkSettleMs);
                });
                if (l->elsewhere ? ((insideTimer || insideWake) && others <= 0 && !othersLately) : mine)
                {
                    l->releasing = true;
                    stop.push_back(l.get());
                }
                else
                    wakeFor = wakeFor || (l->elsewhere && l->wake && !l->timer);
            }
            else if (mine && std::exchange(l->dirty, false) && (!l->timer || !l->wake))
                start.push_back(l.get());
        }
    }
    if (wakeFor)
        queue->poke();
    if (start.empty() && stop.empty())
        return;
    // The flags change under the lock (other threads count them); only this thread changes them.
    for (auto* l : start)
    {
        bool wake = false, timer = false;
        {
            const std::lock_guard<std::mutex> guard(m);
            wake = l->wake;
            timer = l->timer;
        }
        // The timer first: where a run loop has room for one, it is the one that can take both
        // back in any of its callbacks.
        if (!timer)
            timer = l->port->startTimer(options.timerMs);
        if (!wake && queue->wakeRead >= 0)
            wake = l->port->watch(queue->wakeRead);
        const std::lock_guard<std::mutex> guard(m);
        l->wake = wake;
        l->timer = timer;
        l->serving = timer || wake;
    }
    std::vector<std::unique_ptr<RunLoopPort>> gone; // let go of outside the lock
    for (auto* l : stop)
    {
        bool wake = false, timer = false;
        {
            const std::lock_guard<std::mutex> guard(m);
            wake = std::exchange(l->wake, false);
            timer = std::exchange(l->timer, false);
            l->serving = false;
        }
        if (wake)
            l->port->unwatch();
        if (timer)
            l->port->stopTimer();
        const std::lock_guard<std::mutex> guard(m);
        gone.push_back(std::move(l->port));
    }

    int withViews = 0, timers = 0;
    {
        const std::lock_guard<std::mutex> guard(m);
        // Only those taken back here: another thread's update may still hold its own.
        loops.erase(std::remove_if(loops.begin(), loops.end(),
                                   [&stop](const std::unique_ptr<Loop>& l) {
                                       return l->port == nullptr && std::find(stop.begin(), stop.end(), l.get()) != stop.end();
                                   }),
                    loops.end());
        for (auto& l : loops)
        {
            withViews += l->views.empty() ? 0 : 1;
            timers += l->timer ? 1 : 0;
        }
    }
    {
        const std::lock_guard<std::mutex> guard(turnLock);
        tally.runLoops = withViews;
        tally.timers = timers;
    }
    publishHostLoops();
}

// --- P -----------------------------------------------------------------------------------------

void HostThreads::ownThreadRun()
{
    int idleTurns = 0;
    while (!exiting)
    {
        enterTurn(false);
        const bool ran = loop.dispatch();
        leaveTurn(false);
        if (ran)
        {
            idleTurns = 0;
            continue;
        }
        // A descriptor that stays readable while its callback takes nothing from it (a closed
        // one, say) would wake the thread at once, over and over: after two such turns it waits
        // a moment instead.
        if (idleTurns >= 2)
        {
            ownSleep(-kIdleSpinMs);
            idleTurns = 0;
            continue;
        }
        idleTurns = ownSleep(kIdleSleepMs) ? idleTurns + 1 : 0;
    }
    perThread(this) = PerThread{};
}

bool HostThreads::ownSleep(int ms)
{
    // A negative time: only the wake-up, for that long.
    std::vector<pollfd> watched{pollfd{ownWake, POLLIN, 0}};
    if (ms > 0)
        for (const int fd : loop.descriptors())
            watched.push_back(pollfd{fd, POLLIN, 0});
    const int ready = poll(watched.data(), static_cast<nfds_t>(watched.size()), ms > 0 ? ms : -ms);
    {
        const std::lock_guard<std::mutex> guard(turnLock);
        ++tally.ownWakes;
    }
    if (ready <= 0)
        return false;
    if (watched[0].revents != 0)
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(ownWake, &count, sizeof count);
    }
    return std::any_of(watched.begin() + 1, watched.end(), [](const pollfd& p) { return p.revents != 0; });
}

void HostThreads::wakeOwn()
{
    if (ownWake < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(ownWake, &one, sizeof one);
}

// --- calls into the host -----------------------------------------------------------------------

bool HostThreads::callHost(const void* owner, int kind, std::function<void()> call)
{
    // A call caused inside a host call of this thread's is made by this thread as that call ends.
    const auto& here = perThread(this);
    const auto inlineOn = !here.own && !here.caller && here.scope > 0 ? std::this_thread::get_id() : std::thread::id{};
    auto& q = *queue;
    // A call that goes lets go of what it holds of the host's outside the lock.
    std::function<void()> replaced;
    const std::lock_guard<std::mutex> guard(q.lock);
    if (q.exit)
    {
        replaced = std::move(call);
        return false;
    }
    if (kind != 0)
        for (auto& c : q.calls)
            if (c.owner == owner && c.kind == kind)
            {
                replaced = std::exchange(c.fn, std::move(call));
                if (inlineOn != std::thread::id{})
                    c.inlineOn = inlineOn;
                return true;
            }
    q.calls.push_back(Call{owner, kind, std::move(call), std::chrono::steady_clock::now(), inlineOn});
    if (inlineOn == std::thread::id{})
        CallQueue::tell(queue);
    return true; // a call this thread's host call caused is made as it ends
}

void HostThreads::dropCalls(const void* owner)
{
    auto& q = *queue;
    std::vector<Call> dropped; // let go of outside the lock
    const std::lock_guard<std::mutex> guard(q.lock);
    for (auto it = q.calls.begin(); it != q.calls.end();)
    {
        if (it->owner != owner)
        {
            ++it;
            continue;
        }
        dropped.push_back(std::move(*it));
        it = q.calls.erase(it);
    }
    q.dropped += static_cast<long long>(dropped.size());
    // A call left waiting behind a dropped one (C waits while the first call is another thread's
    // to make) is free to go now.
    if (!dropped.empty() && !q.calls.empty())
    {
        q.changed.notify_all();
        CallQueue::tell(queue);
    }
}

void HostThreads::CallQueue::tell(const std::shared_ptr<CallQueue>& q)
{
    if (q->hostLoops == 0)
        startCaller(q);
    else
        q->poke();
    q->changed.notify_all();
}

void HostThreads::CallQueue::startCaller(const std::shared_ptr<CallQueue>& q)
{
    if (q->thread.joinable() || q->exit)
        return;
    q->threadAlive = true;
    q->thread = std::thread([shared = q] {
        // C: makes the calls while no run loop's timer does, until teardown. It holds the queue,
        // never the rules, which may be gone when a host call it made returns.
        pthread_setname_np(pthread_self(), "vx27 host calls");
        perThread(nullptr).caller = true;
        std::unique_lock<std::mutex> guard(shared->lock);
        for (;;)
        {
            shared->changed.wait(guard, [&] {
                return shared->exit
                       || (!shared->calls.empty() && shared->calls.front().inlineOn == std::thread::id{}
                           && !shared->draining && shared->hostLoops == 0);
            });
            if (shared->exit)
                break;
            guard.unlock();
            drain(shared, false);
            guard.lock();
        }
        shared->threadAlive = false;
        shared->changed.notify_all();
    });
}

bool HostThreads::CallQueue::drain(const std::shared_ptr<CallQueue>& q, bool byHostThread)
{
    // A host's thread makes the calls that were queued as it came, then goes back to its own
    // loop: calls queued faster than the host takes them never hold it here.
    std::size_t budget = 0;
    const auto me = byHostThread ? std::this_thread::get_id() : std::thread::id{};
    {
        const std::lock_guard<std::mutex> guard(q->lock);
        if (q->draining || q->exit || q->calls.empty() || (!byHostThread && q->hostLoops > 0))
            return false;
        // Nothing this thread may make (the first call is another host call's to make): it takes
        // no turn at making calls, which that call's thread would have to wait for.
        if (!mayMake(q->calls.front(), me))
            return false;
        q->draining = true;
        q->drainer = std::this_thread::get_id();
        budget = byHostThread ? q->calls.size() : static_cast<std::size_t>(-1);
    }
    q->make(me, budget);
    return true;
}

void HostThreads::CallQueue::drainInline(const std::shared_ptr<CallQueue>& q)
{
    const auto me = std::this_thread::get_id();
    {
        // One thread makes calls at a time, so that they reach the host in order. A host call
        // inside this thread's own drain leaves its calls to that drain, which makes them next.
        // C may be inside a call the host finishes on this very thread: after a moment, this
        // thread's calls are left to C, in their place.
        std::unique_lock<std::mutex> guard(q->lock);
        const auto mine = [me](const Call& k) { return k.inlineOn == me; };
        if (q->exit || std::none_of(q->calls.begin(), q->calls.end(), mine))
            return;
        if (q->draining && q->drainer == me)
            return;
        q->changed.wait_for(guard, std::chrono::milliseconds(q->inlineWaitMs), [&] { return !q->draining || q->exit; });
        if (q->exit)
            return;
        if (q->draining)
        {
            for (auto& k : q->calls)
                if (k.inlineOn == me)
                    k.inlineOn = {};
            tell(q);
            return;
        }
        q->draining = true;
        q->drainer = me;
    }
    q->make(me, 0);
}

void HostThreads::CallQueue::make(std::thread::id me, std::size_t budget)
{
    const bool byHostThread = me != std::thread::id{};
    for (;;)
    {
        Call c;
        {
            const std::lock_guard<std::mutex> guard(lock);
            auto next = calls.end();
            if (!exit && (byHostThread || hostLoops == 0))
            {
                const bool callsOfMine = byHostThread && std::any_of(calls.begin(), calls.end(), [me](const Call& k) { return k.inlineOn == me; });
                // A host's thread makes others' calls only while a run loop serves them (a
                // run loop whose last view went may still call its timer): else they are C's.
                if (callsOfMine)
                    next = std::find_if(calls.begin(), calls.end(), [me](const Call& k) { return mayMake(k, me); });
                else if (budget > 0 && !calls.empty() && (!byHostThread || hostLoops > 0) && mayMake(calls.front(), me))
                {
                    next = calls.begin();
                    --budget;
                }
            }
            if (next == calls.end())
            {
                draining = false;
                drainer = {};
                // Calls left behind, by a host's thread that made its share or by C as a run loop
                // began to serve: the run loop's next turn, which may have come and gone meanwhile.
                if (!exit && !calls.empty() && calls.front().inlineOn == std::thread::id{} && hostLoops > 0)
                    poke();
                changed.notify_all();
                return;
            }
            c = std::move(*next);
            calls.erase(next);
            ownInCall = !byHostThread;
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.queued).count();
            longestWaitMs = std::max(longestWaitMs, static_cast<long long>(waited));
        }
        try
        {
            c.fn();
        }
        catch (...)
        {
        }
        const bool caused = byHostThread && c.inlineOn == me;
        c.fn = nullptr;
        const std::lock_guard<std::mutex> guard(lock);
        ownInCall = false;
        ++(byHostThread ? byHost : byOwn);
        if (caused)
            ++inlineMade;
    }
}

HostThreads::Counts HostThreads::counts() const
{
    Counts c;
    {
        const std::lock_guard<std::mutex> guard(turnLock);
        c = tally;
    }
    const std::lock_guard<std::mutex> guard(queue->lock);
    c.callsByHost = queue->byHost;
    c.callsByOwn = queue->byOwn;
    c.callsDropped = queue->dropped;
    c.longestCallWaitMs = queue->longestWaitMs;
    c.callsInline = queue->inlineMade;
    c.hostWakes = queue->hostWakes;
    return c;
}

} // namespace vx27
