#pragma once
// Fakes that drive the plug-in's thread rules (plugin/HostThreads.h) with real threads, real waits
// and real descriptors: the framework's message loop, a host with a UI thread and an engine thread
// of its own and run loops whose timers either of them calls, as real hosts do, frames and a
// component handler that answer on the calling thread or hand the work to the host's UI thread,
// and views whose host-facing methods are host calls. Each fake keeps checks of its own,
// independent of what the rules count.

#include "plugin/HostThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vx27::fakes {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The longest any wait of these tests may last: far beyond what a loaded machine or
// ThreadSanitizer needs, so reaching it means something hangs.
inline constexpr Ms kHangLimit{15000};

// A wait reached its limit: the run stops here with the reason, instead of hanging.
[[noreturn]] inline void hang(const std::string& what)
{
    ADD_FAILURE() << "hang: " << what;
    std::fprintf(stderr, "hang: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline pid_t currentTid()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The kernel still has the thread (it has not ended, or not been reaped yet).
inline bool threadExists(pid_t tid)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    return ::access(path.c_str(), F_OK) == 0;
}

// The calling thread's name, as the rules and the fakes set them.
inline std::string threadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The rules' thread of calls into the host (C) is the calling thread.
inline bool onCallerThread()
{
    return threadName() == "vx27 host calls";
}

inline double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Polls `done` until it holds or `limit` passes; says whether it held.
template <class Done>
bool waitUntil(Done&& done, Ms limit = kHangLimit)
{
    const auto end = Clock::now() + limit;
    while (!done())
    {
        if (Clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Work that takes CPU for a while, to give another thread time to run into it.
inline void busyFor(std::chrono::microseconds d)
{
    const auto end = Clock::now() + d;
    while (Clock::now() < end)
    {
    }
}

inline void drainFd(int fd)
{
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0)
    {
    }
}

inline void pokeFd(int fd)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1); // a full pipe is readable anyway
}

// Fails the run when a test takes far longer than it should, whatever it is waiting for.
class Watchdog
{
public:
    explicit Watchdog(Ms limit = Ms{90000})
        : thread([this, limit] {
              std::unique_lock<std::mutex> guard(m);
              if (!cv.wait_for(guard, limit, [this] { return done; }))
                  hang("the test still runs after " + std::to_string(limit.count()) + " ms");
          })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> guard(m);
            done = true;
        }
        cv.notify_all();
        thread.join();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

// One thread at a time inside the plug-in's messages and its editor; that thread may nest.
class Presence
{
public:
    class Scope
    {
    public:
        explicit Scope(Presence& p) : presence(p), entered(p.enter()) {}
        ~Scope()
        {
            if (entered)
                presence.leave();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Presence& presence;
        bool entered;
    };

    long long overlaps() const
    {
        const std::lock_guard<std::mutex> guard(m);
        return overlapCount;
    }

private:
    bool enter()
    {
        const std::lock_guard<std::mutex> guard(m);
        const auto me = std::this_thread::get_id();
        if (depth == 0 || who == me)
        {
            who = me;
            ++depth;
            return true;
        }
        ++overlapCount;
        return false;
    }
    void leave()
    {
        const std::lock_guard<std::mutex> guard(m);
        if (--depth == 0)
            who = {};
    }

    mutable std::mutex m;
    std::thread::id who;
    int depth = 0;
    long long overlapCount = 0;
};

// The framework's message loop: a queue of messages behind a wake-up pipe, and descriptors (real
// pipes, so each names a file of its own) whose callbacks run when they are readable. Its lock
// works as the framework's does: a thread other than the message thread posts a message that
// holds the message thread until that thread lets go.
class FakeMessageLoop final : public vx27::MessageLoop
{
public:
    FakeMessageLoop() { wake = addDescriptorRaw([this] { runMessages(); }); }

    ~FakeMessageLoop() override
    {
        for (auto& [fd, d] : fds)
        {
            ::close(d->read);
            ::close(d->write);
        }
    }

    FakeMessageLoop(const FakeMessageLoop&) = delete;
    FakeMessageLoop& operator=(const FakeMessageLoop&) = delete;

    // Any thread: a message for the message thread, counted as the plug-in's work.
    void post(std::function<void()> message) { enqueue(std::move(message), true); }

    // A descriptor whose callback (the plug-in's work, such as the display connection's events)
    // runs on the message thread when it is readable; returns its number.
    int addDescriptor(std::function<void()> onEvent)
    {
        auto event = std::make_shared<std::function<void()>>(std::move(onEvent));
        return addDescriptorRaw([this, event] {
            const Presence::Scope inside(presence);
            (*event)();
        });
    }

    // The number `fd` names a new pipe from now on; the file it named is closed.
    void replaceFile(int fd)
    {
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
            hang("pipe2");
        const std::lock_guard<std::mutex> guard(m);
        const auto found = fds.find(fd);
        if (found == fds.end() || ::dup3(p[0], fd, O_CLOEXEC) != fd)
            hang("replaceFile");
        ::close(p[0]);
        ::close(found->second->write);
        found->second->write = p[1];
    }

    // While unlisted, the loop neither lists nor reads `fd` (as between closing a connection and
    // opening the next one).
    void setListed(int fd, bool listed)
    {
        const std::lock_guard<std::mutex> guard(m);
        if (listed)
            unlisted.erase(fd);
        else
            unlisted.insert(fd);
    }

    // Makes descriptor `fd` readable (one event).
    void poke(int fd)
    {
        const std::lock_guard<std::mutex> guard(m);
        const auto found = fds.find(fd);
        if (found != fds.end())
            pokeFd(found->second->write);
    }

    // Editor work done by a host call: counted with the messages, one thread at a time.
    template <class Work>
    void work(Work&& w)
    {
        const Presence::Scope inside(presence);
        w();
    }

    // The thread that runs the messages now.
    std::thread::id messageThread() const
    {
        const std::lock_guard<std::mutex> guard(threadLock);
        return msgThread;
    }

    // Every thread that became the message thread, in turn.
    std::vector<pid_t> messageThreadTids() const
    {
        const std::lock_guard<std::mutex> guard(threadLock);
        return becameTids;
    }
    long long overlaps() const { return presence.overlaps(); }
    // Messages or descriptor callbacks run by a thread that was not the message thread.
    long long offThreadRuns() const { return offThread.load(); }
    // Locks the message thread has granted so far.
    long long locksGranted() const { return grants.load(); }

    // --- MessageLoop ---

    bool isMessageThread() override
    {
        const std::lock_guard<std::mutex> guard(threadLock);
        return msgThread == std::this_thread::get_id();
    }

    void becomeMessageThread() override
    {
        const std::lock_guard<std::mutex> guard(threadLock);
        msgThread = std::this_thread::get_id();
        becameTids.push_back(currentTid());
    }

    bool dispatch() override
    {
        noteRunner();
        std::vector<std::shared_ptr<Descriptor>> ready;
        {
            const std::lock_guard<std::mutex> guard(m);
            for (auto& [fd, d] : fds)
                if (unlisted.count(fd) == 0)
                    ready.push_back(d);
        }
        std::vector<pollfd> polled;
        for (auto& d : ready)
            polled.push_back(pollfd{d->read, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), 0) <= 0)
            return false;
        bool ran = false;
        for (std::size_t i = 0; i < ready.size(); ++i)
            if ((polled[i].revents & POLLIN) != 0 && current(ready[i]))
            {
                ready[i]->onReadable();
                ran = true;
            }
        return ran;
    }

    std::vector<int> descriptors() override
    {
        const std::lock_guard<std::mutex> guard(m);
        std::vector<int> numbers;
        for (auto& [fd, d] : fds)
            if (unlisted.count(fd) == 0)
                numbers.push_back(fd);
        return numbers;
    }

    void lock() override
    {
        const auto me = std::this_thread::get_id();
        {
            const std::lock_guard<std::mutex> guard(lockState);
            if (holder == me)
            {
                ++holderDepth; // taken again while held: the framework lets it through
                return;
            }
        }
        if (isMessageThread())
            return;
        auto b = std::make_shared<Blocker>();
        enqueue(
            [this, b] {
                ++grants;
                std::unique_lock<std::mutex> guard(b->m);
                b->parked = true;
                b->cv.notify_all();
                if (!b->cv.wait_for(guard, kHangLimit, [&] { return b->released; }))
                    hang("the message thread was held by a lock that was never let go");
            },
            false);
        {
            std::unique_lock<std::mutex> guard(b->m);
            if (!b->cv.wait_for(guard, kHangLimit, [&] { return b->parked; }))
                hang("a lock of the message loop was never granted");
        }
        const std::lock_guard<std::mutex> guard(lockState);
        holder = me;
        holderDepth = 1;
        granted = std::move(b);
    }

    void unlock() override
    {
        std::shared_ptr<Blocker> b;
        {
            const std::lock_guard<std::mutex> guard(lockState);
            if (holder != std::this_thread::get_id())
                return; // the message thread's own, which took nothing
            if (--holderDepth > 0)
                return;
            holder = {};
            b = std::move(granted);
        }
        {
            const std::lock_guard<std::mutex> guard(b->m);
            b->released = true;
        }
        b->cv.notify_all();
    }

    bool holdsLock() override
    {
        {
            const std::lock_guard<std::mutex> guard(lockState);
            if (holder == std::this_thread::get_id())
                return true;
        }
        return isMessageThread();
    }

private:
    struct Descriptor
    {
        int read = -1;
        int write = -1;
        std::function<void()> onReadable;
    };
    struct Message
    {
        std::function<void()> fn;
        bool counted = true;
    };
    struct Blocker
    {
        std::mutex m;
        std::condition_variable cv;
        bool parked = false;
        bool released = false;
    };

    int addDescriptorRaw(std::function<void()> callback)
    {
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
            hang("pipe2");
        auto d = std::make_shared<Descriptor>();
        d->read = p[0];
        d->write = p[1];
        const int fd = p[0];
        d->onReadable = [fd, callback = std::move(callback)] {
            drainFd(fd);
            callback();
        };
        const std::lock_guard<std::mutex> guard(m);
        fds[fd] = std::move(d);
        return fd;
    }

    bool current(const std::shared_ptr<Descriptor>& d) const
    {
        const std::lock_guard<std::mutex> guard(m);
        const auto found = fds.find(d->read);
        return found != fds.end() && found->second == d;
    }

    void enqueue(std::function<void()> fn, bool counted)
    {
        const std::lock_guard<std::mutex> guard(m);
        messages.push_back(Message{std::move(fn), counted});
        pokeFd(fds.at(wake)->write);
    }

    // The wake-up pipe's callback: the messages queued so far, one by one; later ones wake it again.
    void runMessages()
    {
        std::size_t n = 0;
        {
            const std::lock_guard<std::mutex> guard(m);
            n = messages.size();
        }
        for (std::size_t i = 0; i < n; ++i)
        {
            Message message;
            {
                const std::lock_guard<std::mutex> guard(m);
                if (messages.empty())
                    break;
                message = std::move(messages.front());
                messages.pop_front();
            }
            if (message.counted)
            {
                const Presence::Scope inside(presence);
                message.fn();
            }
            else
                message.fn();
        }
        const std::lock_guard<std::mutex> guard(m);
        if (!messages.empty())
            pokeFd(fds.at(wake)->write);
    }

    void noteRunner()
    {
        if (!isMessageThread())
            ++offThread;
    }

    mutable std::mutex m;
    std::map<int, std::shared_ptr<Descriptor>> fds;
    std::set<int> unlisted;
    std::deque<Message> messages;
    int wake = -1;

    mutable std::mutex threadLock;
    std::thread::id msgThread;
    std::vector<pid_t> becameTids;

    mutable std::mutex lockState;
    std::thread::id holder;
    int holderDepth = 0;
    std::shared_ptr<Blocker> granted;

    Presence presence;
    std::atomic<long long> offThread{0};
    std::atomic<long long> grants{0};
};

class FakeHost;
class FakeRunLoop;

// Which of the host's threads calls a run loop's timer.
enum class Fires
{
    onHostThread,   // the UI thread, between its tasks (as the framework's hosting and glib do)
    onEngineThread, // a thread of the host's own that never calls the views (as Carla does)
    onBoth,         // the UI thread and the engine thread in turn
    never           // the host takes the timer and never calls it
};

// How a host's run loop (Linux IRunLoop) behaves.
struct RunLoopModel
{
    bool timer = true; // takes the timer
    Fires fires = Fires::onHostThread;
};

// One timer registered with the host: its list holds it, and so does a walk that calls it, past
// its unregistration (as a host holds a handler it calls).
struct FakeTimer
{
    FakeRunLoop* loop = nullptr;
    vx27::RunLoopPort* port = nullptr; // null once the port went
    int periodMs = 0;
    Clock::time_point due{};
    bool registered = true;
    bool engineNext = false; // Fires::onBoth: whose turn the next call is
};

// One run loop of the fake host. Its state is the host's, under the host's lock.
class FakeRunLoop
{
public:
    FakeRunLoop(FakeHost& h, RunLoopModel m) : host(h), model(m) {}

    FakeHost& host;
    const RunLoopModel model;

    // Under host.state.
    std::shared_ptr<FakeTimer> timer;   // ours, while registered
    vx27::RunLoopPort* port = nullptr;
    std::thread::id attachedOn;         // the thread that attached the last view to it
    long long leftWhenLetGo = 0;        // a timer still there when the port went
    long long callbacks = 0;            // timer callbacks the host made
};

// The host: a UI thread (H) that runs posted tasks and walks the timers it calls, and an engine
// thread that walks those it calls. A walk goes through the whole timer list and calls each timer
// that is due: a timer may unregister itself inside its own callback (the list survives that, as
// it must for the host's own timers), but unregistering another timer the walk holds, on the
// walk's thread, is a fault (the walk would read a freed entry).
class FakeHost
{
public:
    FakeHost()
    {
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
            hang("pipe2");
        wakeRead = p[0];
        wakeWrite = p[1];
        thread = std::thread([this] { run(); });
        engine = std::thread([this] { runEngine(); });
        engineThreadId = engine.get_id();
        std::unique_lock<std::mutex> guard(taskLock);
        if (!taskChanged.wait_for(guard, kHangLimit, [this] { return started; }))
            hang("the host's thread did not start");
    }

    ~FakeHost()
    {
        {
            const std::lock_guard<std::mutex> guard(taskLock);
            stopping = true;
        }
        engineWake.notify_all();
        pokeFd(wakeWrite);
        thread.join();
        engine.join();
        ::close(wakeRead);
        ::close(wakeWrite);
    }

    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    FakeRunLoop& addRunLoop(RunLoopModel model)
    {
        const std::lock_guard<std::mutex> guard(state);
        loops.push_back(std::make_unique<FakeRunLoop>(*this, model));
        return *loops.back();
    }

    // The port the rules get for `runLoop` when they first meet it.
    std::function<std::unique_ptr<vx27::RunLoopPort>()> portMaker(FakeRunLoop& runLoop);

    // The rules whose handlers the run loops call. Letting go of them (null) waits for the
    // callbacks other threads are in, as a host stops calling the handlers before it closes the
    // plug-in; the calling thread's own callback goes on.
    void setRules(vx27::HostThreads* r)
    {
        std::unique_lock<std::mutex> guard(callbackLock);
        rules = r;
        if (r != nullptr)
            return;
        const auto me = std::this_thread::get_id();
        if (!callbackDone.wait_for(guard, kHangLimit, [&] { return std::all_of(inCallback.begin(), inCallback.end(), [me](std::thread::id t) { return t == me; }); }))
            hang("a timer callback never ended");
    }

    bool onHostThread() const { return std::this_thread::get_id() == hostId; }
    std::thread::id id() const { return hostId; }
    std::thread::id engineId() const { return engineThreadId; }
    // The calling thread is inside a timer callback of the host's.
    static bool inTimerCallback() { return walkOfThisThread() != nullptr; }
    // Which timer callback the calling thread is in (each has its own number), or 0.
    static long timerCallback()
    {
        const auto* walk = walkOfThisThread();
        return walk != nullptr ? walk->serial : 0;
    }

    void post(std::function<void()> task)
    {
        {
            const std::lock_guard<std::mutex> guard(taskLock);
            tasks.push_back(std::move(task));
        }
        pokeFd(wakeWrite);
    }

    // Runs `task` on H and waits for it (inline when already on H).
    void run(std::function<void()> task, const std::string& what = "a task on the host's thread")
    {
        if (onHostThread())
        {
            task();
            return;
        }
        if (!handOver(std::move(task), kHangLimit))
            hang(what);
    }

    // Everything posted to H so far has run.
    void flush() { run([] {}); }

    // What some hosts do with a call from another thread: the work is handed to H and waited for,
    // at most `cap`; false when H did not get to it in time (it still runs later).
    bool handOver(std::function<void()> work, Ms cap)
    {
        if (onHostThread())
        {
            work();
            return true;
        }
        struct Handed
        {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        };
        auto handed = std::make_shared<Handed>();
        post([handed, work = std::move(work)] {
            work();
            const std::lock_guard<std::mutex> guard(handed->m);
            handed->done = true;
            handed->cv.notify_all();
        });
        std::unique_lock<std::mutex> guard(handed->m);
        return handed->cv.wait_for(guard, cap, [&] { return handed->done; });
    }

    // --- checks ---

    // A call into `l` (the port made, let go, the timer started or stopped) comes on the thread
    // that attached the view the run loop came with, or inside that run loop's timer callback on
    // the thread the host calls it from.
    void checkOnAttachingThread(const FakeRunLoop& l)
    {
        const auto* walk = walkOfThisThread();
        const bool insideItsTimer = walk != nullptr && walk->current != nullptr && walk->current->loop == &l;
        if (std::this_thread::get_id() != l.attachedOn && !insideItsTimer)
            ++offThreadPortCalls;
    }

    // H, with no rules left: deletes the ports the rules left with their run loops.
    void dropPortsLeft()
    {
        std::vector<vx27::RunLoopPort*> left;
        {
            const std::lock_guard<std::mutex> guard(state);
            for (const auto& l : loops)
                if (l->port != nullptr)
                    left.push_back(l->port);
        }
        for (auto* p : left)
            delete p;
    }

    // Timers of ours still with any run loop, or left there when their port went.
    long long timersLeft() const
    {
        const std::lock_guard<std::mutex> guard(state);
        long long n = 0;
        for (auto& l : loops)
            n += (l->timer != nullptr ? 1 : 0) + l->leftWhenLetGo;
        return n;
    }
    // Timers registered now, with every run loop.
    int timersNow() const
    {
        const std::lock_guard<std::mutex> guard(state);
        return static_cast<int>(timers.size());
    }
    bool hasPort(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return l.port != nullptr;
    }
    bool timerOn(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return l.timer != nullptr;
    }
    long long callbacksOf(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return l.callbacks;
    }

    std::atomic<long long> offThreadPortCalls{0};
    std::atomic<long long> walkFaults{0};  // a timer the walk holds unregistered by another's callback
    std::atomic<long long> extraTimers{0}; // a second timer registered with a run loop that had one
    std::atomic<long> timerCallbacks{0};

    mutable std::mutex state; // the run loops' state

private:
    friend class FakePort;

    enum class Walker
    {
        host,
        engine
    };
    // The timers one walk holds, and the one it calls now.
    struct Walk
    {
        std::vector<std::shared_ptr<FakeTimer>> held;
        std::shared_ptr<FakeTimer> current;
        long serial = 0; // of the callback it is in
    };
    static Walk*& walkOfThisThread()
    {
        thread_local Walk* walk = nullptr;
        return walk;
    }

    // The port's: registers or unregisters its run loop's timer. Under `state`.
    void startTimerLocked(FakeRunLoop& l, vx27::RunLoopPort* port, int ms)
    {
        if (l.timer != nullptr)
        {
            ++extraTimers;
            return;
        }
        auto t = std::make_shared<FakeTimer>();
        t->loop = &l;
        t->port = port;
        t->periodMs = ms;
        t->due = Clock::now() + Ms{ms};
        l.timer = t;
        timers.push_back(std::move(t));
        engineWake.notify_all();
    }
    void stopTimerLocked(FakeRunLoop& l)
    {
        if (l.timer == nullptr)
            return;
        if (const auto* walk = walkOfThisThread(); walk != nullptr && walk->current != l.timer
                                                     && std::find(walk->held.begin(), walk->held.end(), l.timer) != walk->held.end())
            ++walkFaults;
        l.timer->registered = false;
        l.timer->port = nullptr;
        timers.erase(std::remove(timers.begin(), timers.end(), l.timer), timers.end());
        l.timer = nullptr;
    }

    bool firesOn(const FakeTimer& t, Walker w) const
    {
        switch (t.loop->model.fires)
        {
        case Fires::onHostThread:
            return w == Walker::host;
        case Fires::onEngineThread:
            return w == Walker::engine;
        case Fires::onBoth:
            return t.engineNext == (w == Walker::engine);
        case Fires::never:
            return false;
        }
        return false;
    }

    // One pass over the timer list on the calling thread; returns how long until the next of its
    // timers is due (capped).
    Ms walk(Walker w)
    {
        Walk here;
        {
            const std::lock_guard<std::mutex> guard(state);
            here.held = timers;
        }
        walkOfThisThread() = &here;
        for (const auto& t : here.held)
        {
            vx27::RunLoopPort* port = nullptr;
            {
                const std::lock_guard<std::mutex> guard(state);
                if (!t->registered || t->port == nullptr || t->due > Clock::now() || !firesOn(*t, w))
                    continue;
                t->due = Clock::now() + Ms{t->periodMs};
                t->engineNext = !t->engineNext;
                port = t->port;
                ++t->loop->callbacks;
            }
            vx27::HostThreads* r = nullptr;
            {
                const std::lock_guard<std::mutex> guard(callbackLock);
                r = rules;
                if (r != nullptr)
                    inCallback.push_back(std::this_thread::get_id());
            }
            if (r == nullptr)
                continue;
            here.current = t;
            here.serial = ++timerCallbacks;
            r->timerFired(*port);
            here.current = nullptr;
            {
                const std::lock_guard<std::mutex> guard(callbackLock);
                inCallback.erase(std::find(inCallback.begin(), inCallback.end(), std::this_thread::get_id()));
            }
            callbackDone.notify_all();
        }
        walkOfThisThread() = nullptr;

        Ms next{5};
        const auto now = Clock::now();
        const std::lock_guard<std::mutex> guard(state);
        for (const auto& t : timers)
            if (t->loop->model.fires != Fires::never)
                next = std::min(next, std::max(Ms{0}, std::chrono::duration_cast<Ms>(t->due - now)));
        return next;
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "host ui");
        {
            const std::lock_guard<std::mutex> guard(taskLock);
            hostId = std::this_thread::get_id();
            started = true;
        }
        taskChanged.notify_all();
        Ms timeout{5};
        for (;;)
        {
            // The tasks posted so far; those they post run after the next wait.
            std::size_t n = 0;
            {
                const std::lock_guard<std::mutex> guard(taskLock);
                n = tasks.size();
            }
            for (std::size_t i = 0; i < n; ++i)
            {
                std::function<void()> task;
                {
                    const std::lock_guard<std::mutex> guard(taskLock);
                    task = std::move(tasks.front());
                    tasks.pop_front();
                }
                task();
            }
            {
                const std::lock_guard<std::mutex> guard(taskLock);
                if (stopping && tasks.empty())
                    break;
                if (!tasks.empty())
                    timeout = Ms{0};
            }
            pollfd wake{wakeRead, POLLIN, 0};
            ::poll(&wake, 1, static_cast<int>(timeout.count()));
            if ((wake.revents & POLLIN) != 0)
                drainFd(wakeRead);
            timeout = walk(Walker::host);
        }
    }

    void runEngine()
    {
        pthread_setname_np(pthread_self(), "host engine");
        Ms timeout{5};
        std::unique_lock<std::mutex> guard(taskLock);
        while (!stopping)
        {
            engineWake.wait_for(guard, std::max(timeout, Ms{1}), [this] { return stopping; });
            guard.unlock();
            timeout = walk(Walker::engine);
            guard.lock();
        }
    }

    std::thread thread;
    std::thread engine;
    std::thread::id hostId;
    std::thread::id engineThreadId;
    int wakeRead = -1;
    int wakeWrite = -1;

    std::mutex taskLock;
    std::condition_variable taskChanged;
    std::condition_variable engineWake;
    std::deque<std::function<void()>> tasks;
    bool started = false;
    bool stopping = false;

    // Under state.
    std::vector<std::unique_ptr<FakeRunLoop>> loops;
    std::vector<std::shared_ptr<FakeTimer>> timers; // the host's timer list, in registration order

    std::mutex callbackLock;
    std::condition_variable callbackDone;
    vx27::HostThreads* rules = nullptr;   // under callbackLock
    std::vector<std::thread::id> inCallback; // under callbackLock
};

// The rules' port to one fake run loop: each call is checked to come on the thread that attached
// the view.
class FakePort final : public vx27::RunLoopPort
{
public:
    explicit FakePort(FakeRunLoop& l) : loop(l)
    {
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.host.checkOnAttachingThread(loop);
        loop.port = this;
    }

    ~FakePort() override
    {
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.host.checkOnAttachingThread(loop);
        loop.leftWhenLetGo += loop.timer != nullptr ? 1 : 0;
        loop.host.stopTimerLocked(loop);
        loop.port = nullptr;
    }

    // The fake run loops watch no descriptors: they refuse the wake, and the rules fall back on
    // the timer for it.
    bool watch(int) override
    {
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.host.checkOnAttachingThread(loop);
        return false;
    }
    void unwatch() override
    {
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.host.checkOnAttachingThread(loop);
    }

    bool startTimer(int ms) override
    {
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.host.checkOnAttachingThread(loop);
        if (!loop.model.timer)
            return false;
        loop.host.startTimerLocked(loop, this, ms);
        return true;
    }

    void stopTimer() override
    {
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.host.checkOnAttachingThread(loop);
        loop.host.stopTimerLocked(loop);
    }

private:
    FakeRunLoop& loop;
};

inline std::function<std::unique_ptr<vx27::RunLoopPort>()> FakeHost::portMaker(FakeRunLoop& runLoop)
{
    return [&runLoop] { return std::make_unique<FakePort>(runLoop); };
}

struct Size
{
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// How a host answers a call that comes on a thread other than its UI thread.
enum class Answer
{
    onCaller,  // right there, calling back into the plug-in on that thread
    onHostThread // hands the work to H and waits for it, at most a cap
};

class FakeView;

// The host's frame of a view (IPlugFrame): resizeView.
class FakeFrame
{
public:
    FakeFrame(FakeHost& h, Answer a, Ms c = Ms{3000}) : host(h), answer(a), cap(c) {}

    void resizeView(FakeView& view, Size size);

    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    std::atomic<int> answeredOnHost{0};
    std::atomic<int> gaveUp{0}; // H did not get to it within the cap

private:
    FakeHost& host;
    const Answer answer;
    const Ms cap;
};

// The host's component handler: what the plug-in tells of its parameters.
class FakeComponentHandler
{
public:
    struct Made
    {
        long seq = 0;
        std::thread::id thread;
        pid_t tid = 0;
        double waitedMs = 0; // from the plug-in's callHost to the host
        int phase = 0;
        bool byCaller = false; // made by the rules' own thread of calls (C)
        bool inTimer = false;  // made inside a timer callback of the host's
    };

    FakeComponentHandler(FakeHost& h, Answer a, Ms c = Ms{3000}) : host(h), answer(a), cap(c) {}

    // performEdit, restartComponent and the like: noted as they arrive, then finished.
    void call(long seq, Clock::time_point queued, int phase, const std::function<void()>& onHost = {})
    {
        {
            const std::lock_guard<std::mutex> guard(m);
            made.push_back(Made{seq, std::this_thread::get_id(), currentTid(), msSince(queued), phase, onCallerThread(),
                                FakeHost::inTimerCallback()});
        }
        ++arrived;
        if (answer == Answer::onHostThread && !host.onHostThread())
        {
            if (!host.handOver([onHost] { if (onHost) onHost(); }, cap))
                ++gaveUp;
        }
        else if (onHost)
            onHost();
        ++finished;
    }

    std::vector<Made> calls() const
    {
        const std::lock_guard<std::mutex> guard(m);
        return made;
    }

    std::atomic<long> arrived{0};
    std::atomic<long> finished{0};
    std::atomic<int> gaveUp{0};

private:
    FakeHost& host;
    const Answer answer;
    const Ms cap;
    mutable std::mutex m;
    std::vector<Made> made;
};

// A view of the plug-in, as the host sees it: each host-facing method is one host call doing
// editor work. Its editor state is plain data, touched only under the turn, so ThreadSanitizer
// sees any call that runs beside another.
class FakeView
{
public:
    static constexpr int kResize = 1;

    FakeView(vx27::HostThreads& r, FakeMessageLoop& l, FakeHost& h) : rules(r), loop(l), host(h) {}

    // The host's thread: the rules learn of the view's run loop (none: its frame gives none), then
    // the editor is made, the framework taking its lock again inside.
    void attached(FakeRunLoop* runLoop, std::chrono::microseconds making = std::chrono::microseconds(3000))
    {
        if (runLoop != nullptr)
        {
            const std::lock_guard<std::mutex> guard(host.state);
            runLoop->attachedOn = std::this_thread::get_id();
        }
        rules.attach(this, runLoop, runLoop != nullptr ? host.portMaker(*runLoop) : nullptr);
        const vx27::HostThreads::HostCall call(rules);
        loop.work([&] {
            loop.lock();
            editor = true;
            size = Size{800, 600};
            busyFor(making);
            loop.unlock();
        });
    }

    // The view leaves its frame inside the host call, as the wrapper's removed() does.
    void removed()
    {
        const vx27::HostThreads::HostCall call(rules);
        loop.work([&] {
            editor = false;
            busyFor(std::chrono::microseconds(200));
        });
        rules.detach(this);
    }

    // The host lets go of the view without removed(), on any thread: the editor goes, then the
    // view leaves its frame, inside one host call, as the wrapper's destructor does.
    void released() { removed(); }

    // Any other host call into the view (a key forwarded, a focus change): editor work, then
    // `inside` within the call.
    void hostCall(const std::function<void()>& inside = {})
    {
        const vx27::HostThreads::HostCall call(rules);
        loop.work([&] { busyFor(std::chrono::microseconds(50)); });
        if (inside)
            inside();
    }

    // Runs inside onSize, holding the turn, once the editor took the size: what the editor does
    // as it resizes (it tells the host of a parameter, say). Set before the host calls onSize.
    std::function<void(Size)> onSizeTaken;

    Size getSize()
    {
        const vx27::HostThreads::HostCall call(rules);
        Size s;
        loop.work([&] {
            s = size;
            busyFor(std::chrono::microseconds(50));
        });
        return s;
    }

    bool checkSizeConstraint(Size s)
    {
        const vx27::HostThreads::HostCall call(rules);
        bool fits = false;
        loop.work([&] {
            fits = s.width > 0 && s.height > 0;
            busyFor(std::chrono::microseconds(50));
        });
        return fits;
    }

    void onSize(Size s)
    {
        const vx27::HostThreads::HostCall call(rules);
        loop.work([&] {
            if (editor)
            {
                size = s;
                ++sizesTaken;
            }
            else
                ++sizesLate; // the editor went while the host answered
            busyFor(std::chrono::microseconds(100));
        });
        if (onSizeTaken)
            onSizeTaken(s);
    }

    // The plug-in's side (message thread or holding the lock): the editor wants a new size.
    void askForSize(FakeFrame& frame, Size s)
    {
        rules.callHost(this, kResize, [this, &frame, s] { frame.resizeView(*this, s); });
    }

    std::atomic<int> sizesTaken{0};
    std::atomic<int> sizesLate{0};

private:
    vx27::HostThreads& rules;
    FakeMessageLoop& loop;
    FakeHost& host;
    bool editor = false;
    Size size;
};

inline void FakeFrame::resizeView(FakeView& view, Size size)
{
    ++calls;
    if (answer == Answer::onCaller || host.onHostThread())
    {
        // As Ardour and Carla do: the new size goes straight back to the view, on this thread.
        view.checkSizeConstraint(size);
        view.onSize(size);
        ++answered;
        if (host.onHostThread())
            ++answeredOnHost;
        return;
    }
    if (!host.handOver(
            [this, &view, size] {
                view.onSize(size);
                ++answered;
                ++answeredOnHost;
            },
            cap))
        ++gaveUp;
}

// Runs `tick` every `period` on a thread of its own (the plug-in's timer thread, say) until stopped.
class Pacer
{
public:
    Pacer(std::chrono::microseconds period, std::function<void()> tick)
        : thread([this, period, tick = std::move(tick)] {
              std::unique_lock<std::mutex> guard(m);
              while (!stopWanted)
              {
                  guard.unlock();
                  tick();
                  guard.lock();
                  cv.wait_for(guard, period, [this] { return stopWanted; });
              }
          })
    {
    }
    ~Pacer() { stop(); }
    void stop()
    {
        {
            const std::lock_guard<std::mutex> guard(m);
            stopWanted = true;
        }
        cv.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool stopWanted = false;
    std::thread thread;
};

// The message loop (with the wake-up pipe and one more descriptor, the display connection's),
// the host, and the rules between them, made and torn down in the right order: the host stops
// calling the timers, the rules go on H (their run loops' ports with them) before the views,
// frames and handlers the host may still call go, and those before the host.
class Rig
{
public:
    explicit Rig(vx27::HostThreads::Options options = defaultOptions())
    {
        display = loop.addDescriptor([this] {
            ++displayEvents;
            const auto at = Clock::now();
            const std::lock_guard<std::mutex> guard(hooks);
            if (onDisplayEvent)
                onDisplayEvent(at);
        });
        options.onHostCallEnd = [this] {
            if (!loop.holdsLock())
                ++endsWithoutTurn;
            std::function<void()> hook;
            {
                const std::lock_guard<std::mutex> guard(hooks);
                hook = atHostCallEnd;
            }
            if (hook)
                hook();
        };
        options.keepLoaded = [this] { ++keepLoadedCalls; };
        rules = std::make_unique<vx27::HostThreads>(loop, std::move(options));
        host.setRules(rules.get());
    }

    ~Rig()
    {
        tearDown();
        host.flush();
        // A port left with a run loop the rules could not empty from their thread: the host lets
        // go of it as it ends, on its own thread.
        host.run([this] { host.dropPortsLeft(); }, "letting go of ports left behind");
    }

    static vx27::HostThreads::Options defaultOptions()
    {
        vx27::HostThreads::Options o;
        o.timerMs = 20;
        o.inlineWaitMs = 50;
        o.teardownWaitMs = 1000;
        return o;
    }

    // The rules go, on H; returns how long that took.
    double tearDown()
    {
        if (rules == nullptr)
            return 0;
        // Here, so that a timer callback on another thread that hands work to H still gets it.
        host.setRules(nullptr);
        double took = 0;
        host.run(
            [this, &took] {
                const auto start = Clock::now();
                rules.reset();
                took = msSince(start);
            },
            "tearing the rules down");
        return took;
    }

    FakeView& view()
    {
        views.push_back(std::make_unique<FakeView>(*rules, loop, host));
        return *views.back();
    }
    FakeFrame& frame(Answer answer, Ms cap = Ms{3000})
    {
        frames.push_back(std::make_unique<FakeFrame>(host, answer, cap));
        return *frames.back();
    }
    FakeComponentHandler& handler(Answer answer, Ms cap = Ms{3000})
    {
        handlers.push_back(std::make_unique<FakeComponentHandler>(host, answer, cap));
        return *handlers.back();
    }

    FakeMessageLoop loop;
    FakeHost host;
    int display = -1; // the display connection's descriptor
    std::atomic<long long> displayEvents{0};
    std::atomic<int> keepLoadedCalls{0};
    std::atomic<int> endsWithoutTurn{0};
    std::vector<std::unique_ptr<FakeView>> views;
    std::vector<std::unique_ptr<FakeFrame>> frames;
    std::vector<std::unique_ptr<FakeComponentHandler>> handlers;
    std::unique_ptr<vx27::HostThreads> rules;

    // Set by a test while nothing calls them.
    std::function<void()> atHostCallEnd;                 // inside each outermost host call's end
    std::function<void(Clock::time_point)> onDisplayEvent; // on each event of the display connection
    std::mutex hooks;
};

} // namespace vx27::fakes
