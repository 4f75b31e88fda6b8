#pragma once
// Fakes that drive the plug-in's thread rules (plugin/HostThreads.h) with real threads, real waits
// and real descriptors: the framework's message loop, a host with a UI thread of its own and run
// loops that behave the ways real hosts' do, frames and a component handler that answer on the
// calling thread or hand the work to the host's thread, and views whose host-facing methods are
// host calls. Each fake keeps checks of its own, independent of what the rules count.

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
#include <sys/stat.h>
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

    // Every thread that became the message thread, in turn.
    std::vector<pid_t> messageThreadTids() const
    {
        const std::lock_guard<std::mutex> guard(threadLock);
        return becameTids;
    }
    long long overlaps() const { return presence.overlaps(); }
    // Messages or descriptor callbacks run by a thread that was not the message thread.
    long long offThreadRuns() const { return offThread.load(); }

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

    void serve(int fd) override
    {
        noteRunner();
        std::shared_ptr<Descriptor> d;
        {
            const std::lock_guard<std::mutex> guard(m);
            const auto found = fds.find(fd);
            if (found != fds.end())
                d = found->second;
        }
        if (d != nullptr)
            d->onReadable();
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
            [b] {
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
};

class FakeHost;

// How a host's run loop (Linux IRunLoop) behaves.
struct RunLoopModel
{
    enum class Takes
    {
        all,
        none,
        allButTheFirst, // refuses its very first registration only
        upToCapacity
    };
    Takes takes = Takes::all;
    int capacity = 0;
    // One unregistration takes every registration of the handler (else one, and answers false
    // when none is left).
    bool removeTakesAll = false;
    // A registration watches the open file it named: once that file is closed it is never called
    // again, even when the number comes back for another file.
    bool epoll = false;
    bool timer = true; // takes the timer
};

// One run loop of the fake host. Its state is the host's, under the host's lock.
class FakeRunLoop
{
public:
    FakeRunLoop(FakeHost& h, RunLoopModel m) : host(h), model(m) {}

    struct Registration
    {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        int handler = 0;
        bool dead = false; // epoll: its file was closed
    };

    FakeHost& host;
    const RunLoopModel model;

    // Under host.state.
    std::vector<Registration> registrations;
    int handler = 1;
    bool timerOn = false;
    int periodMs = 0;
    Clock::time_point due{};
    vx27::RunLoopPort* port = nullptr;
    int addCalls = 0;
    long long leftWhenLetGo = 0; // registrations or a timer still there when the port went
};

// The host: a UI thread (H) that runs posted tasks, polls the descriptors registered with its run
// loops and calls their handlers while they are readable (level-triggered, as poll and epoll do),
// and fires their timers.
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
        pokeFd(wakeWrite);
        thread.join();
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

    // The rules whose handlers the run loops call (none while they are made or torn down).
    void setRules(vx27::HostThreads* r) { rules.store(r); }

    bool onHostThread() const { return std::this_thread::get_id() == hostId; }
    std::thread::id id() const { return hostId; }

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

    void checkOnHostThread()
    {
        if (!onHostThread())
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

    // Registrations still with any run loop, or left there when their port went.
    long long registrationsLeft() const
    {
        const std::lock_guard<std::mutex> guard(state);
        long long n = 0;
        for (auto& l : loops)
            n += static_cast<long long>(l->registrations.size()) + l->leftWhenLetGo;
        return n;
    }
    int registrationsOf(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return static_cast<int>(l.registrations.size());
    }
    int deadRegistrationsOf(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return static_cast<int>(std::count_if(l.registrations.begin(), l.registrations.end(),
                                              [](const FakeRunLoop::Registration& r) { return r.dead; }));
    }
    bool hasPort(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return l.port != nullptr;
    }
    int handlerOf(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return l.handler;
    }
    bool timerOn(const FakeRunLoop& l) const
    {
        const std::lock_guard<std::mutex> guard(state);
        return l.timerOn;
    }
    // Registrations of `fd`'s number that watch the file it names now.
    bool watches(const FakeRunLoop& l, int fd) const
    {
        struct stat info{};
        if (::fstat(fd, &info) != 0)
            return false;
        const std::lock_guard<std::mutex> guard(state);
        return std::any_of(l.registrations.begin(), l.registrations.end(), [&](const FakeRunLoop::Registration& r) {
            return r.fd == fd && !r.dead && r.device == info.st_dev && r.inode == info.st_ino;
        });
    }

    std::atomic<long long> offThreadPortCalls{0};
    std::atomic<long long> descriptorReadyCalls{0};

    mutable std::mutex state; // the run loops' state

private:
    void run()
    {
        {
            const std::lock_guard<std::mutex> guard(taskLock);
            hostId = std::this_thread::get_id();
            started = true;
        }
        taskChanged.notify_all();
        for (;;)
        {
            // The tasks posted so far; those they post run after the next poll.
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
            int timeoutMs = 5;
            {
                const std::lock_guard<std::mutex> guard(taskLock);
                if (stopping && tasks.empty())
                    break;
                if (!tasks.empty())
                    timeoutMs = 0;
            }
            pollOnce(timeoutMs);
        }
    }

    struct Watch
    {
        FakeRunLoop* loop;
        int fd;
        int handler;
    };

    void pollOnce(int timeoutMs)
    {
        std::vector<Watch> watched;
        std::vector<pollfd> polled{pollfd{wakeRead, POLLIN, 0}};
        std::vector<FakeRunLoop*> all;
        const auto now = Clock::now();
        {
            const std::lock_guard<std::mutex> guard(state);
            for (auto& l : loops)
            {
                all.push_back(l.get());
                for (auto& r : l->registrations)
                {
                    if (r.dead)
                        continue;
                    if (l->model.epoll)
                    {
                        struct stat info{};
                        if (::fstat(r.fd, &info) != 0 || info.st_dev != r.device || info.st_ino != r.inode)
                        {
                            r.dead = true;
                            continue;
                        }
                    }
                    watched.push_back(Watch{l.get(), r.fd, r.handler});
                    polled.push_back(pollfd{r.fd, POLLIN, 0});
                }
                if (l->timerOn)
                {
                    const auto left = std::chrono::duration_cast<Ms>(l->due - now).count();
                    timeoutMs = std::max(0, std::min(timeoutMs, static_cast<int>(left)));
                }
            }
        }
        ::poll(polled.data(), polled.size(), timeoutMs);
        if ((polled[0].revents & POLLIN) != 0)
            drainFd(wakeRead);
        for (std::size_t i = 0; i < watched.size(); ++i)
        {
            if ((polled[i + 1].revents & POLLIN) == 0)
                continue;
            // The handlers before may have changed the registrations.
            vx27::RunLoopPort* port = nullptr;
            {
                const std::lock_guard<std::mutex> guard(state);
                const auto& w = watched[i];
                const auto& regs = w.loop->registrations;
                if (std::any_of(regs.begin(), regs.end(), [&](const FakeRunLoop::Registration& r) {
                        return r.fd == w.fd && r.handler == w.handler && !r.dead;
                    }))
                    port = w.loop->port;
            }
            auto* r = rules.load();
            if (port != nullptr && r != nullptr)
            {
                ++descriptorReadyCalls;
                r->descriptorReady(*port, watched[i].fd);
            }
        }
        for (auto* l : all)
        {
            vx27::RunLoopPort* port = nullptr;
            {
                const std::lock_guard<std::mutex> guard(state);
                if (l->timerOn && l->due <= Clock::now())
                {
                    l->due = Clock::now() + Ms{l->periodMs};
                    port = l->port;
                }
            }
            auto* r = rules.load();
            if (port != nullptr && r != nullptr)
                r->timerFired(*port);
        }
    }

    std::thread thread;
    std::thread::id hostId;
    int wakeRead = -1;
    int wakeWrite = -1;

    std::mutex taskLock;
    std::condition_variable taskChanged;
    std::deque<std::function<void()>> tasks;
    bool started = false;
    bool stopping = false;

    std::vector<std::unique_ptr<FakeRunLoop>> loops; // under state
    std::atomic<vx27::HostThreads*> rules{nullptr};
};

// The rules' port to one fake run loop: each call is checked to come on H.
class FakePort final : public vx27::RunLoopPort
{
public:
    explicit FakePort(FakeRunLoop& l) : loop(l)
    {
        loop.host.checkOnHostThread();
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.port = this;
    }

    ~FakePort() override
    {
        loop.host.checkOnHostThread();
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.leftWhenLetGo += static_cast<long long>(loop.registrations.size()) + (loop.timerOn ? 1 : 0);
        loop.registrations.clear();
        loop.timerOn = false;
        loop.port = nullptr;
    }

    bool add(int fd) override
    {
        loop.host.checkOnHostThread();
        const std::lock_guard<std::mutex> guard(loop.host.state);
        ++loop.addCalls;
        bool takes = true;
        switch (loop.model.takes)
        {
        case RunLoopModel::Takes::all:
            break;
        case RunLoopModel::Takes::none:
            takes = false;
            break;
        case RunLoopModel::Takes::allButTheFirst:
            takes = loop.addCalls > 1;
            break;
        case RunLoopModel::Takes::upToCapacity:
            takes = static_cast<int>(loop.registrations.size()) < loop.model.capacity;
            break;
        }
        if (!takes)
            return false;
        struct stat info{};
        ::fstat(fd, &info);
        loop.registrations.push_back(FakeRunLoop::Registration{fd, info.st_dev, info.st_ino, loop.handler, false});
        return true;
    }

    bool removeOne() override
    {
        loop.host.checkOnHostThread();
        const std::lock_guard<std::mutex> guard(loop.host.state);
        auto& regs = loop.registrations;
        const auto mine = [this](const FakeRunLoop::Registration& r) { return r.handler == loop.handler; };
        if (loop.model.removeTakesAll)
        {
            const auto before = regs.size();
            regs.erase(std::remove_if(regs.begin(), regs.end(), mine), regs.end());
            return regs.size() != before;
        }
        const auto found = std::find_if(regs.begin(), regs.end(), mine);
        if (found == regs.end())
            return false;
        regs.erase(found);
        return true;
    }

    void renewHandlers() override
    {
        loop.host.checkOnHostThread();
        const std::lock_guard<std::mutex> guard(loop.host.state);
        ++loop.handler; // the old handler's registrations, if any, can never be taken back
    }

    bool startTimer(int ms) override
    {
        loop.host.checkOnHostThread();
        const std::lock_guard<std::mutex> guard(loop.host.state);
        if (!loop.model.timer)
            return false;
        loop.timerOn = true;
        loop.periodMs = ms;
        loop.due = Clock::now() + Ms{ms};
        return true;
    }

    void stopTimer() override
    {
        loop.host.checkOnHostThread();
        const std::lock_guard<std::mutex> guard(loop.host.state);
        loop.timerOn = false;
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
    };

    FakeComponentHandler(FakeHost& h, Answer a, Ms c = Ms{3000}) : host(h), answer(a), cap(c) {}

    // performEdit, restartComponent and the like: noted as they arrive, then finished.
    void call(long seq, Clock::time_point queued, int phase, const std::function<void()>& onHost = {})
    {
        {
            const std::lock_guard<std::mutex> guard(m);
            made.push_back(Made{seq, std::this_thread::get_id(), currentTid(), msSince(queued), phase});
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

    // H: the rules learn of the view's run loop (none: its frame gives none), then the editor is
    // made, the framework taking its lock again inside.
    void attached(FakeRunLoop* runLoop, std::chrono::microseconds making = std::chrono::microseconds(3000))
    {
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

    void removed()
    {
        const vx27::HostThreads::HostCall call(rules);
        loop.work([&] {
            editor = false;
            busyFor(std::chrono::microseconds(200));
        });
        rules.detach(this);
    }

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
// the host, and the rules between them, made and torn down in the right order: the rules go on H
// (their run loops' ports with them) before the views, frames and handlers the host may still
// call go, and those before the host.
class Rig
{
public:
    explicit Rig(vx27::HostThreads::Options options = defaultOptions())
    {
        display = loop.addDescriptor([this] {
            ++displayEvents;
            if (host.onHostThread())
                ++displayEventsOnHost;
        });
        options.onHostCallEnd = [this] {
            if (!loop.holdsLock())
                ++endsWithoutTurn;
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
        o.stopWaitMs = 50;
        o.teardownWaitMs = 1000;
        return o;
    }

    // The rules go, on H; returns how long that took.
    double tearDown()
    {
        if (rules == nullptr)
            return 0;
        double took = 0;
        host.run(
            [this, &took] {
                host.setRules(nullptr);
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
    std::atomic<long long> displayEventsOnHost{0};
    std::atomic<int> keepLoadedCalls{0};
    std::atomic<int> endsWithoutTurn{0};
    std::vector<std::unique_ptr<FakeView>> views;
    std::vector<std::unique_ptr<FakeFrame>> frames;
    std::vector<std::unique_ptr<FakeComponentHandler>> handlers;
    std::unique_ptr<vx27::HostThreads> rules;
};

} // namespace vx27::fakes
