#include "plugin/HostThreads.h"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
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
    int scope = 0;       // host calls of any kind in progress on this thread
    int turns = 0;       // of them, those holding the turn
    // The run loop whose callback this thread is in (with all it calls meanwhile), and which.
    const RunLoopPort* insidePort = nullptr;
    bool insideTimer = false;
    int busy = 0;        // inside the run loops' update and the settling
};

// The queued calls into the host and who makes them: one drainer at a time, in order.
struct HostThreads::CallQueue
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Call> calls;
    bool draining = false;
    bool exit = false;       // teardown: nothing more is made
    bool threadAlive = false;
    bool inCall = false;     // C is inside the host
    std::thread thread;
    std::atomic<int> timerLoops{0}; // run loops with a timer of ours: then only H makes calls
    long long byHost = 0, byOwn = 0, dropped = 0, longestWaitMs = 0, inlineMade = 0;
    int inlineWaitMs = 50; // how long a thread's outermost host call waits for C's call to end

    // Makes the queued calls on this thread until none is left (or, for C, until a run loop's
    // timer takes over), up to the first one that another thread's host call caused. False when
    // another thread is making them.
    bool drain(bool byHostThread);
    // The end of this thread's outermost host call: makes, in order, the calls it caused and
    // every call queued before them (but those another host call caused).
    void drainInline(std::thread::id me);
    // A call C may make, or this thread's loop may.
    static bool mayMake(const Call& c, std::thread::id me) { return c.inlineOn == std::thread::id{} || c.inlineOn == me; }
    // Under `lock`: the first call is C's to make.
    bool frontIsOpen() const { return !calls.empty() && calls.front().inlineOn == std::thread::id{}; }
    // The rules went: a thread back from a call the host made it may touch nothing of theirs.
    bool over()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return exit;
    }
    bool mayDrain(bool byHostThread) const { return byHostThread || timerLoops.load() == 0; }
};

namespace {

// How long P sleeps at most while nothing wakes it, and how long it waits after turns that found
// a descriptor ready but nothing to do.
constexpr int kIdleSleepMs = 1000;
constexpr int kIdleSpinMs = 10;

bool sameFile(const struct stat& info, dev_t device, ino_t inode)
{
    return info.st_dev == device && info.st_ino == inode;
}

bool contains(const std::vector<int>& fds, int fd)
{
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

// The calling thread's record for `of`; a thread left by other rules starts afresh.
HostThreads::PerThread& perThread(const HostThreads* of)
{
    thread_local HostThreads::PerThread record;
    if (record.of != of && record.depth == 0 && record.scope == 0 && record.busy == 0 && !record.own && !record.caller)
        record = HostThreads::PerThread{of};
    return record;
}

} // namespace

HostThreads::HostThreads(MessageLoop& l, Options o)
    : loop(l), options(std::move(o)), queue(std::make_shared<CallQueue>())
{
    queue->inlineWaitMs = options.stopWaitMs;
    ownWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        const std::lock_guard<std::mutex> guard(m);
        knownFds = loop.descriptors();
    }
    startOwnThread();
}

HostThreads::~HostThreads()
{
    // C first: no call into the host starts from now on. One being made is waited for a moment,
    // then left to end on its own (it may wait for this very thread, in the host). When the host
    // lets go of the rules on C itself, in a call C made, C ends as that call returns.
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
                                                          [this] { return !queue->threadAlive; });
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

    // P ends the turn of its loop it is in: it waits for no thread of the host's.
    std::thread own;
    {
        const std::lock_guard<std::mutex> control(ownControl);
        const std::lock_guard<std::mutex> guard(m);
        exiting = true;
        ownChanged.notify_all();
        own = std::move(ownThread);
    }
    wakeOwn();
    if (own.joinable())
        own.join();
    if (ownWake >= 0)
        ::close(ownWake);

    // Run loops the host never detached from: emptied on their own thread, else left as they are
    // (the host may still call their handlers).
    const auto here = std::this_thread::get_id();
    bool leftBehind = false;
    const auto& me = perThread(this);
    for (auto& l : loops)
    {
        if (l->port == nullptr)
            continue;
        const bool calling = me.insidePort == l->port.get();
        if (l->thread == here && !calling)
        {
            unregisterAll(*l);
            if (l->timer)
                l->port->stopTimer();
            continue;
        }
        // Another thread's, or one whose callback this is (inside a descriptor's nothing of it
        // goes, inside its timer's all but the timer): left with handlers that find nothing.
        if (l->thread == here && me.insideTimer)
            unregisterAll(*l);
        (void) l->port.release();
        leftBehind = true;
    }
    loops.clear();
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

// --- host calls ------------------------------------------------------------------------------

HostThreads::HostCall::HostCall(HostThreads& t) : threads(t)
{
    auto& here = perThread(&t);
    if (here.own)
        return; // P holds the turn already
    if (!here.caller)
        ++here.scope;
    outermost = here.depth++ == 0;
    if (!outermost)
        return;
    onHostThread = !here.caller && here.busy == 0;
    if (onHostThread)
        threads.applyAndSettle();
    if (!threads.loop.isMessageThread())
    {
        // A lock of the framework's own that this thread holds parks the message thread too.
        lent = true;
        if (!threads.loop.holdsLock())
        {
            threads.loop.lock();
            locked = true;
        }
    }
    turn = true;
    ++here.turns;
    threads.enterTurn(lent);
}

HostThreads::HostCall::~HostCall()
{
    auto& here = perThread(&threads);
    if (here.own)
        return;
    if (!here.caller)
        --here.scope;
    if (!outermost)
    {
        --here.depth;
        if (here.scope == 0 && !here.caller)
            threads.endScope();
        return;
    }
    if (onHostThread && threads.options.onHostCallEnd)
        threads.options.onHostCallEnd();
    if (turn)
    {
        --here.turns;
        threads.leaveTurn(lent);
    }
    if (locked)
        threads.loop.unlock();
    --here.depth;
    if (!onHostThread)
        return;
    // Holding nothing now: the calls the plug-in left for the host, then who serves.
    bool isHostThread = false;
    {
        const std::lock_guard<std::mutex> guard(threads.m);
        isHostThread = threads.hostThread == std::this_thread::get_id();
    }
    // The host may let go of the rules in a call made here: the queue outlives them.
    const auto q = threads.queue;
    if (here.scope == 0)
        q->drainInline(std::this_thread::get_id());
    if (q->over())
        return;
    if (isHostThread)
        q->drain(true);
    if (!q->over())
        threads.applyAndSettle();
}

void HostThreads::endScope()
{
    const auto q = queue; // outlives the rules, which the host may let go of in a call made here
    q->drainInline(std::this_thread::get_id());
}

HostThreads::CallScope::CallScope(HostThreads& t, Editor editor) : threads(t)
{
    auto& here = perThread(&t);
    if (here.own || here.caller)
        return;
    counted = true;
    ++here.scope;
    if (editor != Editor::changed || here.turns > 0 || t.loop.isMessageThread())
        return;
    // As a HostCall's: the message thread stays inside the lock's message until this call ends,
    // so none of its messages (a timer of the processor's, its listeners' calls) runs beside it.
    if (!t.loop.holdsLock())
    {
        t.loop.lock();
        locked = true;
    }
    turn = true;
    ++here.turns;
    t.enterTurn(true);
}

HostThreads::CallScope::~CallScope()
{
    if (!counted)
        return;
    auto& here = perThread(&threads);
    if (turn)
    {
        --here.turns;
        threads.leaveTurn(true);
    }
    if (locked)
        threads.loop.unlock();
    // The calls this one caused are made holding nothing.
    if (--here.scope > 0)
        return;
    threads.endScope();
}

bool HostThreads::runsEditor() const
{
    return perThread(this).turns > 0 || loop.isMessageThread();
}

// Marks the calling thread as inside one of a run loop's callbacks, and whatever it calls meanwhile.
struct HostThreads::InsideCallback
{
    InsideCallback(PerThread& h, const RunLoopPort* port, bool timer)
        : here(h), port(std::exchange(h.insidePort, port)), timer(std::exchange(h.insideTimer, timer))
    {
    }
    ~InsideCallback()
    {
        here.insidePort = port;
        here.insideTimer = timer;
    }
    PerThread& here;
    const RunLoopPort* port;
    bool timer;
};

void HostThreads::descriptorReady(RunLoopPort& port, int fd)
{
    auto& here = perThread(this);
    if (here.own || here.caller || here.busy > 0)
        return; // the run loop calls again while the descriptor stays ready
    const InsideCallback inside(here, &port, false);
    const bool outermost = here.depth == 0;
    if (outermost)
        applyAndSettle();
    // Only the thread that runs the messages serves: while P does, P reads the descriptor itself.
    if (loop.isMessageThread())
    {
        ++here.depth;
        enterTurn(false);
        loop.serve(fd);
        if (outermost && options.onHostCallEnd)
            options.onHostCallEnd();
        leaveTurn(false);
        --here.depth;
    }
    // Calls into the host wait for the run loop's timer (or a host call): one the host answers by
    // letting go of a view would otherwise want its registrations gone inside their own callback.
    if (outermost)
        applyAndSettle();
}

void HostThreads::timerFired(RunLoopPort& port)
{
    auto& here = perThread(this);
    if (here.own || here.caller || here.busy > 0 || here.depth > 0)
        return;
    const InsideCallback inside(here, &port, true);
    applyAndSettle();
    const auto q = queue; // outlives the rules, which the host may let go of in a call made here
    q->drain(true);
}

// --- run loops and views ----------------------------------------------------------------------

void HostThreads::attach(const void* view, const void* loopKey, const std::function<std::unique_ptr<RunLoopPort>()>& makePort)
{
    const auto here = std::this_thread::get_id();
    {
        const std::lock_guard<std::mutex> guard(m);
        hostThread = here;
        for (auto& l : loops)
        {
            const auto found = std::find(l->views.begin(), l->views.end(), view);
            if (found == l->views.end())
                continue;
            if (l->key == loopKey && l->thread == here && l->port != nullptr)
                return;
            l->views.erase(found);
            if (l->registrar == view && !l->views.empty())
                l->renewHandler = true;
            l->dirty = true;
        }
        if (loopKey == nullptr)
            return;
        for (auto& l : loops)
            if (l->key == loopKey && l->thread == here && l->port != nullptr)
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
    l->registrar = view;
    const std::lock_guard<std::mutex> guard(m);
    loops.push_back(std::move(l));
}

void HostThreads::detach(const void* view)
{
    dropCalls(view);
    const std::lock_guard<std::mutex> guard(m);
    for (auto& l : loops)
    {
        const auto found = std::find(l->views.begin(), l->views.end(), view);
        if (found == l->views.end())
            continue;
        l->views.erase(found);
        if (l->registrar == view && !l->views.empty())
            l->renewHandler = true;
        l->dirty = true;
    }
}

void HostThreads::descriptorsChanged()
{
    auto now = loop.descriptors();
    const std::lock_guard<std::mutex> guard(m);
    std::vector<int> gone;
    for (const int fd : knownFds)
        if (!contains(now, fd))
            gone.push_back(fd);
    knownFds = std::move(now);
    for (auto& l : loops)
    {
        l->dirty = true;
        l->closed.insert(l->closed.end(), gone.begin(), gone.end());
    }
    wakeOwn(); // P sleeps on the descriptors it knew
}

void HostThreads::applyAndSettle()
{
    auto& here = perThread(this);
    ++here.busy;
    applyRunLoops(here.insidePort, here.insideTimer);
    settle();
    --here.busy;
}

// What one run loop of this thread is to be told, taken under the lock; the run loop itself is
// called outside it (the host may call back).
struct HostThreads::LoopWork
{
    Loop* loop = nullptr;
    bool insideTimer = false; // this run loop's timer callback is running on this thread
    bool release = false;
    bool renew = false;
    std::vector<int> closed;
};

void HostThreads::applyRunLoops(const RunLoopPort* insidePort, bool insideTimer)
{
    const auto here = std::this_thread::get_id();
    std::vector<LoopWork> work;
    std::vector<Loop*> mine;
    {
        const std::lock_guard<std::mutex> guard(m);
        for (auto& l : loops)
        {
            if (l->thread != here || l->port == nullptr)
                continue;
            const bool calling = insidePort != nullptr && l->port.get() == insidePort;
            if (calling && !insideTimer)
                continue; // brought up to date at its next timer or host call
            mine.push_back(l.get());
            if (!l->dirty && !l->views.empty())
                continue;
            LoopWork w;
            w.loop = l.get();
            w.insideTimer = calling;
            w.release = l->views.empty();
            w.renew = std::exchange(l->renewHandler, false);
            w.closed = std::exchange(l->closed, {});
            l->dirty = false;
            work.push_back(std::move(w));
        }
    }
    if (work.empty())
        return;

    const auto wanted = loop.descriptors();
    for (auto& w : work)
    {
        auto& l = *w.loop;
        if (w.release)
        {
            releaseLoop(l, w.insideTimer);
            continue;
        }
        if (w.renew)
        {
            // Some hosts drop every registration of a handler when the view whose attach brought
            // it goes: the views that stay get handlers of their own, registered outside any
            // view's attach.
            unregisterAll(l);
            l.port->renewHandlers();
        }
        const bool stale = std::any_of(l.fds.begin(), l.fds.end(), [&](const Registration& r) {
            if (!contains(wanted, r.fd) || contains(w.closed, r.fd))
                return true;
            struct stat info{};
            return r.known && (fstat(r.fd, &info) != 0 || !sameFile(info, r.device, r.inode));
        });
        if (stale)
            unregisterAll(l);
        for (const int fd : wanted)
        {
            if (std::any_of(l.fds.begin(), l.fds.end(), [fd](const Registration& r) { return r.fd == fd; }))
                continue;
            if (!l.port->add(fd))
                continue;
            Registration r;
            r.fd = fd;
            struct stat info{};
            r.known = fstat(fd, &info) == 0;
            r.device = info.st_dev;
            r.inode = info.st_ino;
            l.fds.push_back(r);
        }
        if (!l.timer)
        {
            l.timer = l.port->startTimer(options.timerMs);
            if (l.timer)
                ++queue->timerLoops;
        }
        else if (l.timerIdle)
        {
            // Views came back before the timer could go.
            l.timerIdle = false;
            ++queue->timerLoops;
        }
    }

    // A run loop that refused a descriptor would be woken, level-triggered, for descriptors P
    // reads: then none of ours stays with any run loop of this thread, until the next change.
    if (!hostServesAll(here, wanted))
        for (auto* l : mine)
            if (l->port != nullptr)
                unregisterAll(*l);


    int registered = 0, withViews = 0;
    {
        const std::lock_guard<std::mutex> guard(m);
        for (auto* l : mine)
            l->registeredCount = static_cast<int>(l->fds.size());
        // Only this thread's: another thread's update may still hold its own.
        loops.erase(std::remove_if(loops.begin(), loops.end(),
                                   [here](const std::unique_ptr<Loop>& l) { return l->thread == here && l->port == nullptr; }),
                    loops.end());
        for (auto& l : loops)
        {
            withViews += l->views.empty() ? 0 : 1;
            registered += l->registeredCount;
        }
    }
    {
        const std::lock_guard<std::mutex> guard(turnLock);
        tally.runLoops = withViews;
        tally.registrations = registered;
    }
    // Without a run loop's timer, C makes the queued calls.
    const std::lock_guard<std::mutex> guard(queue->lock);
    queue->changed.notify_all();
}

// On the run loop's thread: nothing of ours stays registered with it, and its port goes (the
// loop leaves the list afterwards). Inside the timer's own callback the timer stays, making no
// calls, until the thread's next pass outside it.
void HostThreads::releaseLoop(Loop& l, bool insideTimer)
{
    unregisterAll(l);
    if (l.timer)
    {
        if (!l.timerIdle)
        {
            l.timerIdle = true;
            --queue->timerLoops;
        }
        if (insideTimer)
            return;
        l.port->stopTimer();
        l.timer = false;
    }
    std::unique_ptr<RunLoopPort> port;
    {
        const std::lock_guard<std::mutex> guard(m);
        port = std::move(l.port);
    }
    port.reset();
}

// There is no call to take back one descriptor. Run loops differ in how many registrations one
// unregistration takes (all of the handler's, or one), so it is made until the run loop says
// nothing was left, or once for every registration it took.
void HostThreads::unregisterAll(Loop& l)
{
    for (std::size_t i = 0; i < l.fds.size(); ++i)
        if (!l.port->removeOne())
            break;
    l.fds.clear();
}

bool HostThreads::hostServesAll(std::thread::id thread, const std::vector<int>& wanted) const
{
    const std::lock_guard<std::mutex> guard(m);
    bool any = false;
    for (const auto& l : loops)
        if (l->thread == thread && l->port != nullptr && !l->views.empty())
            any = true;
    if (!any || wanted.empty())
        return false;
    return std::all_of(wanted.begin(), wanted.end(), [&](int fd) {
        return std::any_of(loops.begin(), loops.end(), [&](const std::unique_ptr<Loop>& l) {
            return l->thread == thread && l->port != nullptr && !l->views.empty()
                   && std::any_of(l->fds.begin(), l->fds.end(), [fd](const Registration& r) { return r.fd == fd; });
        });
    });
}

// --- who serves ------------------------------------------------------------------------------

void HostThreads::settle()
{
    const auto here = std::this_thread::get_id();
    if (hostServesAll(here, loop.descriptors()))
    {
        if (loop.isMessageThread())
        {
            const std::lock_guard<std::mutex> guard(m);
            serving = Server::host;
            return;
        }
        // P is held inside this thread's lock and cannot stop now: asked again later.
        if (loop.holdsLock())
            return;
        if (!stopOwnThread(options.stopWaitMs))
            return;
        loop.becomeMessageThread();
        const std::lock_guard<std::mutex> guard(m);
        serving = Server::host;
        return;
    }

    {
        const std::lock_guard<std::mutex> guard(m);
        if (ownRunning && !ownStopWanted)
            return;
    }
    // Only the thread that runs the messages hands them over. Another thread that finds P stopped
    // or stopping has come in the middle of a take-over (the taking thread stops P, then runs the
    // messages): a P started from here would run them beside it.
    if (!loop.isMessageThread())
        return;
    {
        // What this thread posted while it ran the messages (an editor that goes posts its last
        // steps) is delivered here before P takes over.
        auto& me = perThread(this);
        ++me.depth;
        enterTurn(false);
        for (int i = 0; i < 256 && loop.dispatch(); ++i)
        {
        }
        leaveTurn(false);
        --me.depth;
    }
    startOwnThread();
}

HostThreads::Server HostThreads::server() const
{
    const std::lock_guard<std::mutex> guard(m);
    return serving;
}

void HostThreads::startOwnThread()
{
    const std::lock_guard<std::mutex> control(ownControl);
    std::unique_lock<std::mutex> guard(m);
    ownStopWanted = false;
    if (ownRunning || exiting)
        return;
    ownRunning = true;
    ownStarted = false;
    serving = Server::own;
    auto previous = std::move(ownThread);
    guard.unlock();
    // A thread that left its loop has ended, or all but.
    if (previous.joinable())
        previous.join();
    std::thread started([this] { ownThreadRun(); });
    guard.lock();
    ownThread = std::move(started);
    ownChanged.wait_for(guard, std::chrono::seconds(10), [this] { return ownStarted || !ownRunning; });
}

bool HostThreads::stopOwnThread(int waitMs)
{
    const std::lock_guard<std::mutex> control(ownControl);
    std::unique_lock<std::mutex> guard(m);
    if (!ownRunning)
        return true;
    ownStopWanted = true;
    ownChanged.notify_all();
    wakeOwn();
    ownChanged.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return !ownRunning; });
    if (!ownRunning)
        return true;
    ownStopWanted = false;
    guard.unlock();
    const std::lock_guard<std::mutex> turnGuard(turnLock);
    ++tally.stopsTakenBack;
    return false;
}

void HostThreads::ownThreadRun()
{
    pthread_setname_np(pthread_self(), "vx27 messages");
    auto& here = perThread(this);
    here.own = true;
    loop.becomeMessageThread();
    {
        const std::lock_guard<std::mutex> guard(m);
        ownStarted = true;
        ownChanged.notify_all();
    }
    int idleTurns = 0;
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> guard(m);
            if (ownStopWanted || exiting)
            {
                ownRunning = false;
                ownStopWanted = false;
                ownChanged.notify_all();
                break;
            }
        }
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
            std::unique_lock<std::mutex> guard(m);
            ownChanged.wait_for(guard, std::chrono::milliseconds(kIdleSpinMs), [this] { return ownStopWanted || exiting; });
            idleTurns = 0;
            continue;
        }
        idleTurns = ownSleep(kIdleSleepMs) ? idleTurns + 1 : 0;
    }
    here = PerThread{};
}

bool HostThreads::ownSleep(int ms)
{
    auto fds = loop.descriptors();
    std::vector<pollfd> watched;
    watched.reserve(fds.size() + 1);
    watched.push_back(pollfd{ownWake, POLLIN, 0});
    for (const int fd : fds)
        watched.push_back(pollfd{fd, POLLIN, 0});
    const int ready = poll(watched.data(), static_cast<nfds_t>(watched.size()), ms);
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

void HostThreads::callHost(const void* owner, int kind, std::function<void()> call)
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
        return;
    }
    if (kind != 0)
        for (auto& c : q.calls)
            if (c.owner == owner && c.kind == kind)
            {
                replaced = std::exchange(c.fn, std::move(call));
                if (inlineOn != std::thread::id{})
                    c.inlineOn = inlineOn;
                return;
            }
    q.calls.push_back(Call{owner, kind, std::move(call), std::chrono::steady_clock::now(), inlineOn});
    if (inlineOn != std::thread::id{})
        return; // this thread makes it; C has nothing new
    if (!q.thread.joinable())
    {
        q.threadAlive = true;
        q.thread = std::thread([shared = queue] {
            // C: makes the calls while no run loop's timer does, until teardown. It holds the
            // queue, never the rules, which may be gone when a host call it made returns.
            pthread_setname_np(pthread_self(), "vx27 host calls");
            perThread(nullptr).caller = true;
            std::unique_lock<std::mutex> guard(shared->lock);
            for (;;)
            {
                shared->changed.wait(guard, [&] {
                    return shared->exit || (shared->frontIsOpen() && !shared->draining && shared->mayDrain(false));
                });
                if (shared->exit)
                    break;
                guard.unlock();
                shared->drain(false);
                guard.lock();
            }
            shared->threadAlive = false;
            shared->changed.notify_all();
        });
    }
    q.changed.notify_all();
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
}

bool HostThreads::CallQueue::drain(bool byHostThread)
{
    // The host's thread makes the calls that were queued as it came, then goes back to its own
    // loop: calls queued faster than the host takes them never hold it here.
    std::size_t budget = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (draining || exit || calls.empty() || !mayDrain(byHostThread))
            return false;
        draining = true;
        budget = calls.size();
    }
    const auto me = byHostThread ? std::this_thread::get_id() : std::thread::id{};
    for (;;)
    {
        Call c;
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (calls.empty() || exit || !mayDrain(byHostThread) || (byHostThread && budget-- == 0)
                || !mayMake(calls.front(), me))
            {
                draining = false;
                changed.notify_all();
                return true;
            }
            c = std::move(calls.front());
            calls.pop_front();
            inCall = !byHostThread;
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
        c.fn = nullptr;
        const std::lock_guard<std::mutex> guard(lock);
        inCall = false;
        ++(byHostThread ? byHost : byOwn);
    }
}

void HostThreads::CallQueue::drainInline(std::thread::id me)
{
    const auto mine = [me](const Call& k) { return k.inlineOn == me; };
    {
        // One thread makes calls at a time, so that they reach the host in order. C may be inside
        // a call the host finishes on this very thread: after a moment, this thread's calls are
        // left to C, in their place.
        std::unique_lock<std::mutex> guard(lock);
        if (exit || std::none_of(calls.begin(), calls.end(), mine))
            return;
        changed.wait_for(guard, std::chrono::milliseconds(inlineWaitMs), [this] { return !draining || exit; });
        if (exit)
            return;
        if (draining)
        {
            for (auto& k : calls)
                if (k.inlineOn == me)
                    k.inlineOn = {};
            changed.notify_all();
            return;
        }
        draining = true;
    }
    for (;;)
    {
        Call c;
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (exit)
            {
                draining = false;
                changed.notify_all();
                return;
            }
            // The last call this thread caused: every call before it that is not another host
            // call's goes first, in order.
            const auto last = std::find_if(calls.rbegin(), calls.rend(), [me](const Call& k) { return k.inlineOn == me; });
            if (last == calls.rend())
            {
                draining = false;
                changed.notify_all();
                return;
            }
            const auto next = std::find_if(calls.begin(), calls.end(), [me](const Call& k) { return mayMake(k, me); });
            c = std::move(*next);
            calls.erase(next);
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
        const bool caused = c.inlineOn == me;
        c.fn = nullptr;
        const std::lock_guard<std::mutex> guard(lock);
        ++byHost;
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
    return c;
}

} // namespace vx27
