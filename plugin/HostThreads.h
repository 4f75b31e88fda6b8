#pragma once
// Which thread runs the plug-in's messages and its editor, and how the plug-in calls into the
// host, on Linux. Standard C++ and POSIX only: the framework's message loop and the host's run
// loops are reached through the two interfaces below (plugin/WrapperThreads.cpp fills them in for
// the framework's VST3 wrapper), so that the rules can be driven by fakes.
//
// The threads: the host's UI thread (H) makes its calls into the views and gets the callbacks of
// its run loops (Linux IRunLoop); the plug-in's own message thread (P) runs the plug-in's
// messages while the host's run loops do not; a thread of calls into the host (C) runs while no
// run loop with a timer is known.
//
// The rules:
// 1. One turn. Exactly one thread at a time runs the plug-in's messages and its editor. H runs
//    them while the run loops of its views hold every descriptor of the message loop; otherwise P
//    does. Every host call into a view (HostCall) runs on its thread holding the message loop's
//    lock (MessageLoop::lock), unless that thread runs the messages itself; so does every host
//    call into the controller or the component that changes what the messages read (it installs
//    or removes the processor's listeners, or lets go of the processor, whose timers run as
//    messages: CallScope with Editor::changed). Nothing runs the editor beside the lock: no call
//    goes ahead while another thread holds the turn. The thread that holds the turn runs the
//    editor (runsEditor): what the framework does only on its message thread (a parameter's edit
//    reaching the host) it does there too.
// 2. The plug-in's thread never waits for the host's. Neither P nor any thread holding the turn
//    calls into the host: every call into the host (resizeView, the component handler's calls)
//    is queued with callHost and made in order, holding no lock. A call queued while a thread of
//    the host's is inside a call of its own into the plug-in (HostCall, CallScope: the view, the
//    controller, the component) is made by that thread as its outermost call ends, before it
//    returns to the host, together with every call queued before it. Only calls that arise
//    outside any host call are left to H (a timer of its run loops', the end of its calls) or,
//    while no run loop with a timer is known, to C. So a host call waits for the lock at most as
//    long as P takes over one turn of its loop, and a queued call reaches the host within about
//    one timer period (timerMs), or at once.
// 3. Every wait is bounded. H waits at most stopWaitMs for P to stop before it takes over (when P
//    has not stopped by then, it goes on serving and H asks again at its next call). Teardown
//    waits for P to end the turn of its loop it is in (P waits for no thread of the host's) and
//    at most teardownWaitMs for C; a call into the host that C is still making then is left to
//    end on its own, and the module is kept loaded for it. A drain by H makes the calls queued
//    as it began and goes back to the host's loop. The host may let go of the rules inside a
//    call they made into it (it closes the plug-in as it hears of a resize or an edit): the
//    thread that made the call touches nothing of theirs once it returns, and teardown on C
//    itself does not wait for C.
// 4. A host run loop is called only on the thread that attached the view it came with, and only
//    by these rules: at the start and end of that thread's outermost host call and in the run
//    loop's own callbacks. Whatever changes elsewhere (the message loop's descriptors, a view let
//    go on another thread) is noted and brought to the run loops there. Hosts walk their
//    descriptors' registrations while they call them and may read an entry after its callback:
//    inside a descriptor's callback, and all it calls, nothing of that run loop's is registered
//    or unregistered (its timer's callback or the next host call brings it up to date), and
//    inside its timer's callback its timer stays (a run loop let go there keeps it, idle, until
//    the thread's next host call, or teardown, takes it away). Each descriptor is registered
//    once per run loop and known by the open file it names (a run loop on epoll forgets a closed file even when its number comes
//    back for another). A run loop that refuses a descriptor keeps none of ours (it would only
//    be woken for descriptors it does not serve) and the next change tries again; its timer
//    stays. When the last view of a run loop goes, nothing of ours stays registered with it.
// 5. Queued calls belong to an owner (a controller or a view): when the owner goes, its calls not
//    yet made are dropped; a call being made is never waited for. Nothing queued holds the
//    plug-in's own objects alive, so none of them is ever let go by C.
// 6. An idle thread sleeps. P sleeps until one of the message loop's descriptors is readable
//    (a message posted, a timer's message, an event), the descriptors change or it is asked to
//    stop; C sleeps until a call is queued for it.
//
// Threads, per function: "any thread" is safe anywhere; "host's thread" is H; the interfaces'
// functions are called as each says.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vx27 {

// The framework's message loop, as the rules use it.
class MessageLoop
{
public:
    virtual ~MessageLoop() = default;
    // Any thread: the calling thread runs the messages.
    virtual bool isMessageThread() = 0;
    // The calling thread runs the messages from now on (P as it starts, H as it takes over).
    virtual void becomeMessageThread() = 0;
    // Message thread: runs what is ready (messages, descriptor callbacks); false when nothing was.
    virtual bool dispatch() = 0;
    // Message thread: runs the callback of `fd` when it is ready to be read (a host may call for
    // a descriptor that is only writable), and what it left ready besides.
    virtual void serve(int fd) = 0;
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
// Called only on the thread the run loop belongs to. The implementation passes the handlers'
// callbacks to HostThreads::descriptorReady and HostThreads::timerFired.
class RunLoopPort
{
public:
    virtual ~RunLoopPort() = default; // lets go of the handlers; nothing is registered by then
    // Registers the event handler for fd: true when the run loop took it.
    virtual bool add(int fd) = 0;
    // One unregistration of the event handler: true when the run loop says it took one away.
    virtual bool removeOne() = 0;
    // Later registrations of descriptors go through a new event handler (the old one is let go);
    // the timer keeps its handler.
    virtual void renewHandlers() = 0;
    // Registers the timer handler: true when the run loop took it.
    virtual bool startTimer(int ms) = 0;
    virtual void stopTimer() = 0;
};

class HostThreads
{
public:
    struct Options
    {
        int timerMs = 20;          // the period of the timer registered with each run loop
        int stopWaitMs = 50;       // how long H waits for P to stop before it takes over
        int teardownWaitMs = 500; // how long teardown waits for C inside a call into the host
        // Host's thread, holding the turn: at the end of each outermost host call into a view.
        std::function<void()> onHostCallEnd;
        // Teardown: a thread could not be waited for; the module must stay loaded.
        std::function<void()> keepLoaded;
    };

    // Starts P (it becomes the message thread before this returns).
    HostThreads(MessageLoop& loop, Options options);
    // Stops C (within teardownWaitMs) and P; run loops still attached are emptied on their own
    // thread and left as they are on another.
    ~HostThreads();
    HostThreads(const HostThreads&) = delete;
    HostThreads& operator=(const HostThreads&) = delete;

    // One host call into a view (or the controller's createView), on the calling thread. The
    // outermost one on a thread of the host's first brings that thread's run loops up to date
    // and settles who serves (only the thread that runs the messages hands them to P); it then
    // holds the turn (the lock, unless this thread runs the messages). As it ends: onHostCallEnd,
    // the lock goes, the queued calls into the host are made (on the host's thread: the one that
    // attached the last view), and the run loops and the serving thread are settled again. On P
    // it changes nothing (P holds the turn already); on C it only takes the lock.
    class HostCall
    {
    public:
        explicit HostCall(HostThreads& threads);
        ~HostCall();
        HostCall(const HostCall&) = delete;
        HostCall& operator=(const HostCall&) = delete;

    private:
        HostThreads& threads;
        bool outermost = false;
        bool onHostThread = false;
        bool locked = false; // this call took the lock
        bool lent = false;   // the message thread waits in a lock this thread holds
        bool turn = false;
    };

    // What a host call into the component or the controller does to what the plug-in's messages
    // read: most calls leave it alone; a call that changes it (the processor's listeners, the
    // processor itself going) holds the turn.
    enum class Editor
    {
        untouched,
        changed,
    };

    // One host call into the component or the controller, on the calling thread: it changes
    // nothing of who serves; the calls into the host it causes are made on this thread as the
    // outermost such call (or HostCall) ends. With Editor::changed it holds the turn meanwhile
    // (the lock, unless this thread runs the messages or holds the turn already), as a HostCall
    // does; otherwise it takes no lock. Nothing on P or C.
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

    // A run loop's callbacks, on its thread: a descriptor is ready; the timer fired.
    void descriptorReady(RunLoopPort& port, int fd);
    void timerFired(RunLoopPort& port);

    // Any thread: queues a call into the host for `owner`. A call with a `kind` other than 0
    // replaces a queued call of the same owner and kind in its place (a newer size for the same
    // window, say). Made in order, by H or C, holding no lock.
    void callHost(const void* owner, int kind, std::function<void()> call);
    // Any thread: drops the queued calls of `owner`. A call already being made goes on; nothing
    // waits for it.
    void dropCalls(const void* owner);

    // Any thread: which thread runs the messages now.
    enum class Server
    {
        own, // P (or nobody for a moment while H takes over)
        host // the host's thread
    };
    Server server() const;

    // Any thread: what the rules counted, for tests and probes.
    struct Counts
    {
        long long overlaps = 0;       // a thread took the turn while another held it
        long long callsByHost = 0;    // queued calls made on the host's thread
        long long callsByOwn = 0;     // queued calls made by C
        long long callsDropped = 0;   // queued calls dropped with their owner
        long long longestCallWaitMs = 0; // the longest a queued call waited before it was made
        long long stopsTakenBack = 0; // H asked P to stop and P went on serving
        long long callsInline = 0;    // queued calls made by the thread whose host call caused them
        long long ownWakes = 0;       // P woke from its sleep
        int runLoops = 0;             // run loops with views
        int registrations = 0;        // descriptors registered with them
    };
    Counts counts() const;

private:
    struct Registration
    {
        int fd = -1;
        bool known = false; // fstat worked
        dev_t device = 0;
        ino_t inode = 0;
    };
    // One run loop with views. Its registrations, timer and port are touched only on its thread;
    // the rest under `m`.
    struct Loop
    {
        const void* key = nullptr;
        std::unique_ptr<RunLoopPort> port; // null once released, until it leaves the list
        std::thread::id thread;
        std::vector<const void*> views;
        const void* registrar = nullptr; // the view whose attach brought the handler, if any
        bool renewHandler = false;       // the registrar went while other views stay
        bool dirty = true;               // views or descriptors changed since the last update
        std::vector<int> closed;         // descriptors that went since the last update
        int registeredCount = 0;
        // The run loop's thread only.
        std::vector<Registration> fds;
        bool timer = false;
        bool timerIdle = false; // the views went inside the timer's callback: it stays until the next pass
    };
    struct Call
    {
        const void* owner = nullptr;
        int kind = 0;
        std::function<void()> fn;
        std::chrono::steady_clock::time_point queued;
        std::thread::id inlineOn; // the thread whose host call caused it, which makes it
    };
    struct LoopWork;
    struct CallQueue;

    // The turn, for the overlap count: who holds it, and who lent theirs by waiting in the lock.
    void enterTurn(bool lockedFromOtherThread);
    void leaveTurn(bool lockedFromOtherThread);

    // Host's thread, holding nothing: the run loops of this thread up to date, then who serves.
    // Inside a run loop's callback (and all it calls), that run loop is left as it is inside a
    // descriptor's, and keeps its timer inside the timer's.
    void applyAndSettle();
    void applyRunLoops(const RunLoopPort* insidePort, bool insideTimer);
    struct InsideCallback;
    // The end of a thread's outermost host call: the calls it caused, made on it.
    void endScope();
    void settle();
    void releaseLoop(Loop& l, bool insideTimer);
    static void unregisterAll(Loop& l);
    bool hostServesAll(std::thread::id thread, const std::vector<int>& wanted) const;

    // P.
    void startOwnThread();
    bool stopOwnThread(int waitMs);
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

    // Run loops, views, descriptors and P's state: under `m`.
    mutable std::mutex m;
    std::vector<std::unique_ptr<Loop>> loops;
    std::thread::id hostThread;
    std::vector<int> knownFds;

    std::mutex ownControl; // one start or stop of P at a time
    std::condition_variable ownChanged;
    std::thread ownThread;
    bool ownRunning = false;
    bool ownStopWanted = false;
    bool ownStarted = false;
    Server serving = Server::own;
    bool exiting = false;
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
