#pragma once
// Which thread runs the plug-in's messages and its editor, and how the plug-in calls into the
// host, on Linux. Standard C++ and POSIX only: the framework's message loop and the host's run
// loops are reached through the two interfaces below (plugin/WrapperThreads.cpp fills them in for
// the framework's VST3 wrapper), so that the rules can be driven by fakes.
//
// The threads: the plug-in's own message thread (P) runs the plug-in's messages and serves every
// descriptor of the message loop, whatever the host does; the host's threads (H: any thread that
// calls into the plug-in) make their calls and get their run loops' callbacks (Linux IRunLoop),
// on whichever thread the host makes them; a thread of calls into the host (C) runs while no run
// loop with views serves calls (holds our timer or our wake).
//
// The rules:
// 1. One turn. Exactly one thread at a time runs the plug-in's messages and its editor: P, or a
//    host's thread that holds the turn. Every host call into a view (HostCall), and every host
//    call into the controller or the component that changes what the messages read (it installs
//    or removes the processor's listeners, or lets go of the processor, whose timers run as
//    messages: CallScope with Editor::changed), holds the turn: its thread takes the message
//    loop's lock (MessageLoop::lock), which P grants between two messages, unless it holds it
//    already. The thread that holds the turn runs the editor (runsEditor).
// 2. The plug-in's thread never waits for the host's. Neither P nor any thread holding the turn
//    calls into the host: every call into the host (resizeView, the component handler's calls)
//    is queued with callHost and made in order, holding no lock, by one thread at a time. A call
//    queued inside a host call of a thread's own (HostCall, CallScope) is made by that thread as
//    its outermost call ends, with every call queued before it. Others are made in a host's run
//    loop's callbacks (the wake's or the timer's, on whichever thread the host makes them), at
//    the end of a host call on the thread that attached the last view, or by C while no run loop
//    with views serves calls. Whoever stops making calls with some left tells the run loop (its
//    wake becomes readable) or C: a queued call reaches the host at the run loop's next turn.
// 3. Every wait is bounded. Teardown waits for P to end the message it is in (P waits for no
//    thread of the host's) and at most teardownWaitMs for C between two calls; C inside a call
//    into the host is not waited for (the host may be waiting for the very thread that lets go):
//    it ends on its own, holding only the queue, and the module is kept loaded for it. The last
//    teardown (plugin/WrapperThreads.cpp) waits at most a second for run loop callbacks on other
//    threads to leave the rules (closing); one making its calls into the host is not waited for,
//    and touches nothing of the rules once back. The host may let go of the rules inside a call
//    they made into it: the thread that made it touches nothing of theirs once it returns.
// 4. The host's run loops get a timer each and one descriptor of the rules' own, the wake: it is
//    readable only while calls wait for the host (a pipe's end that is never writable). A run
//    loop is called only on the thread that attached its view (as that thread's outermost host
//    call begins and ends, and in the run loop's callbacks there), and inside its own callbacks
//    on whichever thread the host makes them. Registrations are taken back only where the host
//    allows it: on the run loop's thread outside its callbacks, or in a callback of its own, never
//    beside one on another thread (hosts walk their registrations unguarded while they call them,
//    so the wake is not taken back inside its own callback while a timer is registered that can
//    take both). When the last view of a run loop goes, its registrations go at the first such
//    moment; where the host calls it back on another thread (Carla's engine thread), in its
//    callback there: the timer's, or the wake's where the run loop refused the timer (the wake
//    is made readable for it). At teardown, what the thread that lets go may not take back so is
//    left to the handlers' next callback (RunLoopPort::leaveToHandlers), with the wake's pipe
//    kept open until then: nothing stays registered, and no descriptor a host watches is closed.
//    A run loop that refuses either is asked again at the next change.
// 5. Queued calls belong to an owner (a controller or a view): when the owner goes, its calls not
//    yet made are dropped; a call being made is never waited for. Nothing queued holds the
//    plug-in's own objects alive, so none of them is ever let go by C.
// 6. An idle thread sleeps. P sleeps until one of the message loop's descriptors is readable,
//    the descriptors change or teardown comes; C sleeps until a call is queued for it.
//
// Threads, per function: "any thread" is safe anywhere; the interfaces' functions are called as
// each says.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vx27 {

// The framework's message loop, as the rules use it.
class MessageLoop
{
public:
    virtual ~MessageLoop() = default;
    // Any thread: the calling thread runs the messages.
    virtual bool isMessageThread() = 0;
    // P, as it starts: the calling thread runs the messages from now on.
    virtual void becomeMessageThread() = 0;
    // Message thread: runs what is ready (messages, descriptor callbacks); false when nothing was.
    virtual bool dispatch() = 0;
    // Any thread: the descriptors the message loop reads.
    virtual std::vector<int> descriptors() = 0;
    // Any thread but the message thread: returns once the message thread is held inside a
    // message of the lock's, where it stays until unlock() on the same thread.
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Any thread: the calling thread holds the lock (this one's or the framework's own), or runs
    // the messages.
    virtual bool holdsLock() = 0;
};

// One run loop of the host, with the event handler and timer handler the rules register with it.
// Called only on the thread that attached the view it came with. The implementation passes the
// handlers' callbacks, on whichever thread the host makes them, to HostThreads::wakeReady and
// HostThreads::timerFired.
class RunLoopPort
{
public:
    virtual ~RunLoopPort() = default; // lets go of the handlers; nothing is registered by then
    // Register the event handler for fd, or the timer handler: true when the run loop took it;
    // and take the registration back.
    virtual bool watch(int fd) = 0;
    virtual void unwatch() = 0;
    virtual bool startTimer(int ms) = 0;
    virtual void stopTimer() = 0;
    // Teardown, where the registrations may not be taken back now: the handlers' next callback,
    // on whichever thread the host makes it and once no other thread is inside one, takes them
    // back (the timer's both, reading the wake empty until then; the wake's itself where no timer
    // is registered) and lets the port go, and `keep` with it; true when the port is given up so
    // (the module stays loaded for it). Any thread.
    virtual bool leaveToHandlers(std::shared_ptr<void> /*keep*/) { return false; }
};

class HostThreads
{
public:
    struct Options
    {
        int timerMs = 20;          // the period of the timer registered with each run loop
        int inlineWaitMs = 50;     // how long a host call's end waits for another thread's drain
        int teardownWaitMs = 500;  // how long teardown waits for C between two calls
        // Host's thread, holding the turn: at the end of each outermost host call into a view.
        // Calls into the host it queues are made on that thread as the call ends.
        std::function<void()> onHostCallEnd;
        // Teardown: a thread could not be waited for; the module must stay loaded.
        std::function<void()> keepLoaded;
        // A run loop's callback on a thread of the host's leaves the rules for the calls it makes
        // into the host (inside which the host may let go of them) and comes back after them:
        // whoever counts callbacks inside the rules (to let them go only once none is) counts it
        // out meanwhile. Plain functions: they are called with the rules possibly gone.
        void (*leavingRules)() = nullptr;
        void (*backInRules)() = nullptr;
    };

    // Starts P (it becomes the message thread before this returns).
    HostThreads(MessageLoop& loop, Options options);
    // Stops C and P; what run loops still hold is taken back or left to their handlers (rule 4).
    ~HostThreads();
    // Teardown is coming: a run loop's callback back from its calls into the host touches nothing
    // of the rules' from now on (told before waiting for the callbacks inside them to leave).
    void closing();
    HostThreads(const HostThreads&) = delete;
    HostThreads& operator=(const HostThreads&) = delete;

    // One host call into a view (or the controller's createView), on the calling thread. The
    // outermost one on a thread of the host's brings that thread's run loops up to date and
    // holds the turn (the lock, unless this thread holds it already). As it ends: onHostCallEnd,
    // the lock goes, the queued calls it caused are made on this thread (and those left for the
    // host, on the thread that attached the last view), and the run loops are brought up to date
    // again. Nothing on P; on C it only holds the turn.
    class HostCall
    {
    public:
        explicit HostCall(HostThreads& threads);
        ~HostCall();
        HostCall(const HostCall&) = delete;
        HostCall& operator=(const HostCall&) = delete;

    private:
        HostThreads& threads;
        bool counted = false;   // a host's thread: its calls are made as the outermost call ends
        bool outermost = false;
        bool locked = false;    // this call took the lock
        bool turn = false;
    };

    // What a host call into the component or the controller does to what the plug-in's messages
    // read: most leave it alone; one that changes it (the processor's listeners, the processor
    // itself going) holds the turn.
    enum class Editor { untouched, changed };

    // One host call into the component or the controller, on the calling thread: the calls into
    // the host it causes are made on this thread as the outermost such call (or HostCall) ends.
    // With Editor::changed it holds the turn meanwhile (the lock, unless this thread holds it
    // already), on C too; otherwise it takes no lock. Nothing on P.
    class CallScope
    {
    public:
        explicit CallScope(HostThreads& threads, Editor editor = Editor::untouched);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        HostThreads& threads;
        bool counted = false;
        bool locked = false; // this call took the lock
        bool turn = false;
    };

    // Any thread: this thread runs the plug-in's editor now (it runs the messages, or it holds
    // the turn inside a host call).
    bool runsEditor() const;

    // Host's thread, just before the host call that attaches the view: the view is attached to
    // the run loop named by `loopKey` (null: its frame gives none). `makePort` makes the run
    // loop's port when the run loop is new to the rules. This thread becomes the host's thread.
    void attach(const void* view, const void* loopKey, const std::function<std::unique_ptr<RunLoopPort>()>& makePort);
    // Any thread: the view is gone from its frame (removed, another frame, let go). Its queued
    // calls are dropped; its run loop learns of it on the run loop's thread.
    void detach(const void* view);
    // Any thread: the message loop's descriptors changed (one was added or removed).
    void descriptorsChanged();

    // A run loop's callbacks, on whichever thread the host calls them from: the wake descriptor
    // is ready; the timer fired.
    void wakeReady(RunLoopPort& port);
    void timerFired(RunLoopPort& port);

    // Any thread: queues a call into the host for `owner`. A call with a `kind` other than 0
    // replaces a queued call of the same owner and kind in its place (a newer size for the same
    // window, say). Made in order, holding no lock. False when the rules are going and the call
    // will not be made.
    bool callHost(const void* owner, int kind, std::function<void()> call);
    // Any thread: drops the queued calls of `owner`. A call already being made goes on; nothing
    // waits for it.
    void dropCalls(const void* owner);

    // Any thread: what the rules counted, for tests and probes.
    struct Counts
    {
        long long overlaps = 0;       // a thread took the turn while another held it
        long long callsByHost = 0;    // queued calls made on a thread of the host's
        long long callsByOwn = 0;     // queued calls made by C
        long long callsDropped = 0;   // queued calls dropped with their owner
        long long longestCallWaitMs = 0; // the longest a queued call waited before it was made
        long long callsInline = 0;    // queued calls made by the thread whose host call caused them
        long long ownWakes = 0;       // P woke from its sleep
        int runLoops = 0;             // run loops with views
        int timers = 0;               // timers of ours registered with run loops
        long long hostWakes = 0;      // the host's run loops called the wake's handler
    };
    Counts counts() const;

private:
    // One run loop with views. Its port and timer are touched only on its thread; the rest under
    // `m`.
    struct Loop
    {
        const void* key = nullptr;
        std::unique_ptr<RunLoopPort> port; // null once released, until it leaves the list
        std::thread::id thread;
        std::vector<const void*> views;
        bool dirty = true;  // views came: a refused timer or wake is asked for again
        bool timer = false; // the thread that registers and takes back only, as `wake`
        bool wake = false;
        bool elsewhere = false; // the host calls the run loop back on another thread
        bool releasing = false; // taken back now: no view joins it
        bool serving = false;   // it has a timer or a wake (under `m`)
        int inside = 0;         // threads inside its callbacks now (under `m`)
        // When each thread's last callback ended (under `m`): the host's walk on that thread may
        // still hold the entry a moment after.
        std::vector<std::pair<std::thread::id, std::chrono::steady_clock::time_point>> ends;
    };
    struct Call
    {
        const void* owner = nullptr;
        int kind = 0;
        std::function<void()> fn;
        std::chrono::steady_clock::time_point queued;
        std::thread::id inlineOn; // the thread whose host call caused it, which makes it
    };
    struct CallQueue;

    // The turn, for the overlap count: who holds it, and who lent theirs by waiting in the lock.
    void enterTurn(bool lockedFromOtherThread);
    void leaveTurn(bool lockedFromOtherThread);
    // The calling thread takes the turn for a host call; false when it held it already.
    bool takeTurn(bool& locked);
    void giveTurn(bool locked);

    // Host's thread: its run loops up to date (timer and wake registered, and taken back with
    // their last view). Inside a callback, only that run loop (`firing`): the host's walk may hold
    // the others' entries; inside the wake's, not even that one.
    // `firingCounted`: the calling thread is still counted inside a callback of `firing`.
    void applyRunLoops(const RunLoopPort* firing = nullptr, bool firingCounted = true);
    // A run loop's callback on this thread: the calls waiting for the host, and the run loops.
    void serveHost(RunLoopPort& port, bool byTimer);
    // Any thread: the queue learns how many run loops with views serve calls (C makes them while
    // none does; a run loop without views serves none, even before its timer goes).
    void publishHostLoops();
    // The end of a thread's outermost host call: the calls it caused, made on it.
    void endScope(bool hostThreadDrains);

    // P.
    void ownThreadRun();
    // P: sleeps until a descriptor is readable, wakeOwn() or `ms`; true when a descriptor was.
    bool ownSleep(int ms);
    void wakeOwn();

public:
    struct PerThread;
    friend struct CallQueue;

private:
    MessageLoop& loop;
    const Options options;

    // Run loops and views: under `m`.
    mutable std::mutex m;
    std::vector<std::unique_ptr<Loop>> loops;
    // Run loops (by key) the host has called back on another thread than the one they were attached
    // on: a run loop made again for the same key is taken back as that one would be, before its
    // first callback there (under `m`).
    std::set<const void*> loopsCalledElsewhere;
    std::thread::id hostThread;
    unsigned long long published = 0; // changes to the serving run loops, under `m`

    std::thread ownThread;
    std::atomic<bool> exiting{false};
    int ownWake = -1; // an eventfd that ends P's sleep

    // The queued calls into the host; C holds it too, so that it outlives a teardown that could
    // not wait for C.
    std::shared_ptr<CallQueue> queue;

    // The turn and the counts.
    mutable std::mutex turnLock;
    std::thread::id turnHolder;
    int turnDepth = 0;
    std::vector<std::pair<std::thread::id, int>> lenders; // waiting in the lock for the holder
    Counts tally;
};

} // namespace vx27
