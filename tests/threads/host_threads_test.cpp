// The plug-in's thread rules (plugin/HostThreads.h), driven by fakes of the framework's message
// loop and of hosts (tests/threads/HostThreadsFakes.h): who runs the messages and the editor, how
// calls reach the host and in what order, that run loops are touched on the host's thread only,
// and that nothing waits without bound, for each kind of run loop that real hosts have.

#include "threads/HostThreadsFakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vx27::fakes;
using vx27::HostThreads;
using Takes = RunLoopModel::Takes;

// What holds at the end of every test, whatever it checks besides: no two threads were ever in
// the plug-in's messages or editor at once (by the fake's count and by the rules' own), messages
// ran only on the message thread, run loops were called on H only, and the end of each host call
// held the turn.
void expectOneTurnAndHostThreadOnly(Rig& rig)
{
    EXPECT_EQ(rig.loop.overlaps(), 0) << "two threads in the plug-in at once";
    EXPECT_EQ(rig.loop.offThreadRuns(), 0) << "messages run by a thread that was not the message thread";
    EXPECT_EQ(rig.host.offThreadPortCalls.load(), 0) << "a run loop called off the host's thread";
    EXPECT_EQ(rig.endsWithoutTurn.load(), 0) << "onHostCallEnd without the turn";
    if (rig.rules != nullptr)
    {
        EXPECT_EQ(rig.rules->counts().overlaps, 0);
    }
}

// Posts a message and waits until it has run (and so every message posted before it); returns
// the thread that ran it.
std::thread::id threadRunningMessages(Rig& rig)
{
    std::mutex m;
    std::optional<std::thread::id> ran;
    rig.loop.post([&] {
        const std::lock_guard<std::mutex> guard(m);
        ran = std::this_thread::get_id();
    });
    if (!waitUntil([&] {
            const std::lock_guard<std::mutex> guard(m);
            return ran.has_value();
        }))
        hang("a message never ran");
    const std::lock_guard<std::mutex> guard(m);
    return *ran;
}

// A producer's work not yet done (messages posted but not run, calls queued but not made): a
// producer skips its tick while too much is outstanding, so that a machine loaded enough to starve
// the consumers makes the test slower, never an ever-growing backlog.
struct Outstanding
{
    std::atomic<long> posted{0};
    std::atomic<long> ran{0};
    long messages() const { return posted.load() - ran.load(); }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// --- calls into the host -------------------------------------------------------------------------

// What was true as a call was queued. A phase ends only once every call queued in it was made, so
// that each call is known to have been made while its phase held.
enum Phase
{
    kNoView,   // no view attached
    kMaking,   // inside the host call that makes the editor
    kAttached, // a view attached and settled
    kBetween,  // a phase is ending
    kPhases
};

struct DeliveryCase
{
    const char* name;
    bool runLoop;
    RunLoopModel model;
    bool hostServes;      // H runs the messages while the view is attached
    bool timer;           // a run loop with a timer is there while the view is attached: H makes every call
    Answer handlerAnswer; // how the component handler answers a call off H
};

const DeliveryCase kDeliveryCases[] = {
    {"run loop takes every descriptor and the timer", true, {}, true, true, Answer::onHostThread},
    {"run loop takes every descriptor, refuses the timer", true, {.timer = false}, true, false, Answer::onHostThread},
    {"run loop refuses descriptors, takes the timer", true, {.takes = Takes::none}, false, true, Answer::onCaller},
    {"no run loop, handler finishes on H", false, {}, false, false, Answer::onHostThread},
    {"no run loop, handler answers on the caller", false, {}, false, false, Answer::onCaller},
};

// Waits until the rules serve as expected: H may take a few tries to stop a busy P.
void expectServer(Rig& rig, bool host)
{
    if (host)
    {
        EXPECT_TRUE(waitUntil([&] { return rig.rules->server() == HostThreads::Server::host; })) << "H never took over";
    }
    else
        EXPECT_EQ(rig.rules->server(), HostThreads::Server::own);
}

// Editors are made and removed on H (the framework taking its lock again inside) while the
// plug-in's messages keep queueing edits for the host. Nothing hangs, and the calls reach the host
// in order, soon; while a run loop with a timer is there H makes every call, while no view is
// there C does.
TEST(HostThreadsCalls, ReachTheHostInOrderWhileEditorsAreMade)
{
    for (const auto& c : kDeliveryCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& handler = rig.handler(c.handlerAnswer);
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
        auto& view = rig.view();
        std::atomic<int> phase{kNoView};

        // The sequence number is taken with the call queued, so that its order is the queue's.
        std::mutex queueing;
        long queued = 0;
        long queuedIn[kPhases] = {};
        const auto queueEdit = [&](int ph) {
            const std::lock_guard<std::mutex> guard(queueing);
            const long seq = queued++;
            ++queuedIn[ph];
            const auto at = Clock::now();
            rig.rules->callHost(&handler, 0, [&handler, seq, at, ph] { handler.call(seq, at, ph); });
        };
        const auto queuedSoFar = [&] {
            const std::lock_guard<std::mutex> guard(queueing);
            return queued;
        };
        const auto endPhase = [&](int ending) {
            phase = kBetween;
            const long count = [&] {
                const std::lock_guard<std::mutex> guard(queueing);
                return queuedIn[ending];
            }();
            if (!waitUntil([&] {
                    const auto made = handler.calls();
                    return std::count_if(made.begin(), made.end(), [&](const auto& m) { return m.phase == ending; }) == count;
                }))
                hang("calls queued in a phase were never made");
        };

        // The plug-in's timer posts a message every 2 ms; each queues an edit, every third one a
        // second call (a restartComponent, say). It skips a tick while many are still on their
        // way, so that on a loaded machine the figure is how long the rules take to deliver a
        // call, not how long a backlog has grown.
        std::atomic<int> ticks{0};
        Outstanding work;
        Pacer edits(std::chrono::microseconds(2000), [&] {
            if (work.messages() + queuedSoFar() - handler.finished.load() >= 12)
                return;
            ++work.posted;
            rig.loop.post([&] {
                ++work.ran;
                queueEdit(phase.load());
                if (++ticks % 3 == 0)
                    queueEdit(phase.load());
            });
        });
        const auto waitForMore = [&](long more) {
            const long target = handler.arrived.load() + more;
            if (!waitUntil([&] { return handler.arrived.load() >= target; }))
                hang("calls stopped reaching the host");
        };

        waitForMore(10);
        endPhase(kNoView);
        for (int cycle = 0; cycle < 3; ++cycle)
        {
            rig.host.run([&] {
                phase = kMaking;
                view.attached(runLoop);
                const HostThreads::HostCall call(*rig.rules);
                queueEdit(kMaking);
                queueEdit(kMaking);
            });
            phase = kAttached;
            expectServer(rig, c.hostServes);
            waitForMore(15);
            endPhase(kAttached);
            rig.host.run([&] {
                view.getSize();
                view.checkSizeConstraint(Size{640, 480});
                view.removed();
            });
            phase = kNoView;
            expectServer(rig, false);
            waitForMore(15);
            endPhase(kNoView);
        }
        edits.stop();
        threadRunningMessages(rig); // the messages it posted have run
        if (!waitUntil([&] { return handler.finished.load() == queuedSoFar(); }))
            hang("queued calls never reached the host");

        const auto made = handler.calls();
        ASSERT_EQ(static_cast<long>(made.size()), queuedSoFar());
        long outOfOrder = 0;
        std::vector<double> waits;
        std::set<std::thread::id> otherMakers;
        int byHost = 0;
        for (std::size_t i = 0; i < made.size(); ++i)
        {
            const auto& m = made[i];
            if (m.seq != static_cast<long>(i))
                ++outOfOrder;
            waits.push_back(m.waitedMs);
            const bool onHost = m.thread == rig.host.id();
            byHost += onHost ? 1 : 0;
            if (!onHost)
                otherMakers.insert(m.thread);
            if (m.phase == kAttached && c.timer)
            {
                EXPECT_TRUE(onHost) << "call " << m.seq << " made by C while a run loop's timer was there";
            }
            if (m.phase == kNoView)
            {
                EXPECT_FALSE(onHost) << "call " << m.seq << " queued with no view was made by H";
            }
        }
        EXPECT_EQ(outOfOrder, 0);
        EXPECT_LE(otherMakers.size(), 1u) << "calls made by more than one thread besides H";
        const double longest = *std::max_element(waits.begin(), waits.end());
        EXPECT_LT(longest, 1000.0) << "a call waited too long to reach the host";
        EXPECT_EQ(handler.gaveUp.load(), 0);
        std::printf("[ %s ] %zu calls (%d by H): median %.1f ms, 99%% %.1f ms, longest %.1f ms to reach the host\n",
                    c.name, made.size(), byHost, percentile(waits, 0.5), percentile(waits, 0.99), longest);

        expectOneTurnAndHostThreadOnly(rig);
        rig.tearDown();
        EXPECT_EQ(rig.host.registrationsLeft(), 0);
        EXPECT_EQ(rig.keepLoadedCalls.load(), 0);
    }
}

// Calls from P's messages, from H inside host calls and from another thread, queued while the
// host is slow to take them (a backlog builds) and while their maker changes: C alone, H alone
// (a run loop with a timer), and both H and C (H runs the messages, its run loop has no timer),
// arrive in the order they were queued.
TEST(HostThreadsCalls, KeepTheirOrderWhileTheirMakerChanges)
{
    const Watchdog dog;
    Rig rig;
    auto& handler = rig.handler(Answer::onCaller);
    FakeRunLoop* runLoops[] = {&rig.host.addRunLoop(RunLoopModel{}), &rig.host.addRunLoop(RunLoopModel{.timer = false})};
    auto& view = rig.view();

    std::mutex queueing;
    long queued = 0;
    const auto queueCall = [&] {
        const std::lock_guard<std::mutex> guard(queueing);
        const long seq = queued++;
        const auto at = Clock::now();
        // A slow host (calls pile up at times) that works a while before it notes a call, longer
        // for some calls than others, so that two calls made at once would arrive out of order.
        rig.rules->callHost(&handler, 0, [&handler, seq, at] {
            busyFor(std::chrono::microseconds(seq % 3 == 0 ? 300 : 20));
            handler.call(seq, at, 0);
            busyFor(std::chrono::microseconds(50));
        });
    };
    // Up to 32 calls on their way: enough for a backlog to form, bounded on a loaded machine.
    Outstanding work;
    const auto tooMuch = [&] {
        const std::lock_guard<std::mutex> guard(queueing);
        return work.messages() + queued - handler.finished.load() >= 32;
    };
    Pacer fromMessages(std::chrono::microseconds(1000), [&] {
        if (tooMuch())
            return;
        ++work.posted;
        rig.loop.post([&] {
            ++work.ran;
            queueCall();
            queueCall();
        });
    });
    Pacer fromElsewhere(std::chrono::microseconds(2000), [&] {
        if (!tooMuch())
            queueCall();
    });
    const auto waitForMore = [&](long more) {
        const long target = handler.arrived.load() + more;
        if (!waitUntil([&] { return handler.arrived.load() >= target; }))
            hang("calls stopped reaching the host");
    };

    for (int cycle = 0; cycle < 6; ++cycle)
    {
        waitForMore(40);
        rig.host.run([&] {
            view.attached(runLoops[cycle % 2]);
            const HostThreads::HostCall call(*rig.rules);
            for (int i = 0; i < 5; ++i)
                queueCall();
        });
        waitForMore(40);
        rig.host.run([&] {
            {
                const HostThreads::HostCall call(*rig.rules);
                queueCall();
            }
            view.removed();
        });
    }
    fromMessages.stop();
    fromElsewhere.stop();
    threadRunningMessages(rig); // the messages they posted have run
    const long total = [&] {
        const std::lock_guard<std::mutex> guard(queueing);
        return queued;
    }();
    if (!waitUntil([&] { return handler.finished.load() == total; }))
        hang("queued calls never reached the host");

    const auto made = handler.calls();
    ASSERT_EQ(static_cast<long>(made.size()), total);
    long outOfOrder = 0;
    for (std::size_t i = 0; i < made.size(); ++i)
        outOfOrder += made[i].seq != static_cast<long>(i) ? 1 : 0;
    EXPECT_EQ(outOfOrder, 0);
    const auto counts = rig.rules->counts();
    EXPECT_GT(counts.callsByHost, 0);
    EXPECT_GT(counts.callsByOwn, 0);
    std::printf("%ld calls, %lld made by H, %lld by C, longest wait %lld ms\n", total, counts.callsByHost,
                counts.callsByOwn, counts.longestCallWaitMs);
    expectOneTurnAndHostThreadOnly(rig);
}

// A call the plug-in makes while a thread of the host's is inside a call of its own (the
// controller's setComponentState, a view's onKeyDown) reaches the host on that thread before the
// call returns, after every call queued before it, whether or not a run loop is known and while
// the plug-in's own thread keeps queueing calls of its own; calls that arise outside any host call
// still go to the run loop's timer or to C.
TEST(HostThreadsCalls, CausedByAHostCallReachTheHostOnItsThreadBeforeItReturns)
{
    struct Case
    {
        const char* name;
        bool runLoop;
        bool viewCall; // a call into a view (HostCall), else into the controller (CallScope)
    };
    const Case cases[] = {{"controller call, no run loop", false, false},
                          {"controller call, a run loop", true, false},
                          {"view call, no run loop", false, true},
                          {"view call, a run loop", true, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& handler = rig.handler(Answer::onCaller);
        auto& view = rig.view();
        auto& runLoop = rig.host.addRunLoop(RunLoopModel{});
        rig.host.run([&] { view.attached(c.runLoop ? &runLoop : nullptr); });

        std::mutex queueing;
        long queued = 0;
        const auto queueCall = [&](int phase) {
            const std::lock_guard<std::mutex> guard(queueing);
            const long seq = queued++;
            const auto at = Clock::now();
            rig.rules->callHost(&handler, 0, [&handler, seq, at, phase] { handler.call(seq, at, phase); });
        };
        // The plug-in's own calls, from P's messages, all along.
        Pacer fromMessages(std::chrono::microseconds(1500), [&] { rig.loop.post([&] { queueCall(0); }); });
        int onTime = 0;
        for (int i = 0; i < 20; ++i)
        {
            long mine = -1;
            bool heard = false;
            rig.host.run([&] {
                {
                    std::optional<HostThreads::HostCall> viewCall;
                    std::optional<HostThreads::CallScope> controllerCall;
                    if (c.viewCall)
                        viewCall.emplace(*rig.rules);
                    else
                        controllerCall.emplace(*rig.rules);
                    queueCall(1);
                    const std::lock_guard<std::mutex> guard(queueing);
                    mine = queued - 1;
                }
                const auto made = handler.calls();
                heard = std::any_of(made.begin(), made.end(), [&](const auto& m) { return m.seq == mine && m.thread == rig.host.id(); });
            });
            onTime += heard ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        fromMessages.stop();
        threadRunningMessages(rig);
        const long total = [&] {
            const std::lock_guard<std::mutex> guard(queueing);
            return queued;
        }();
        if (!waitUntil([&] { return handler.finished.load() == total; }))
            hang("queued calls never reached the host");
        const auto made = handler.calls();
        long outOfOrder = 0;
        for (std::size_t k = 0; k < made.size(); ++k)
            outOfOrder += made[k].seq != static_cast<long>(k) ? 1 : 0;
        const auto counts = rig.rules->counts();
        std::printf("[ %s ] %d of 20 calls caused by a host call made on its thread before it returned; %lld inline,"
                    " %lld by H, %lld by C\n",
                    c.name, onTime, counts.callsInline, counts.callsByHost, counts.callsByOwn);
        EXPECT_EQ(onTime, 20);
        EXPECT_EQ(outOfOrder, 0);
        EXPECT_GE(counts.callsInline, 20);
        if (!c.runLoop)
        {
            EXPECT_GT(counts.callsByOwn, 0) << "the plug-in's own calls went to C";
        }
        rig.host.run([&] { view.removed(); });
        expectOneTurnAndHostThreadOnly(rig);
    }
}

// With nothing to do, the plug-in's own thread sleeps: it wakes for a message posted to it, a
// descriptor that becomes readable, a change of the descriptors or a stop, not over and over.
TEST(HostThreadsServing, AnIdleOwnThreadSleepsUntilWorkIsDue)
{
    const Watchdog dog;
    Rig rig;
    threadRunningMessages(rig);
    const auto idle = rig.rules->counts().ownWakes;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto afterIdle = rig.rules->counts().ownWakes;
    EXPECT_LE(afterIdle - idle, 3) << "woke with nothing to do";

    // A message, a readable descriptor and a new descriptor each get served at once.
    std::atomic<int> ran{0};
    rig.loop.post([&] { ++ran; });
    EXPECT_TRUE(waitUntil([&] { return ran.load() == 1; }, Ms{500}));
    std::atomic<int> events{0};
    const int fd = rig.loop.addDescriptor([&] { ++events; });
    rig.rules->descriptorsChanged();
    rig.loop.poke(fd);
    EXPECT_TRUE(waitUntil([&] { return events.load() >= 1; }, Ms{500})) << "a descriptor added while it slept";
    EXPECT_EQ(rig.rules->server(), HostThreads::Server::own);
}

struct FloodCase
{
    const char* name;
    RunLoopModel model;
    bool hostServes;
    bool fromMessages; // P's messages queue the calls, else another thread of the plug-in's
};

const FloodCase kFloodCases[] = {
    {"run loop takes everything, calls from another thread", {}, true, false},
    {"run loop refuses descriptors, takes the timer, calls from P's messages", {.takes = Takes::none}, false, true},
};

// The plug-in queues calls faster than the host takes them (a stream of edits, say) while each
// takes a while on H: a drain by H makes the calls queued as it began and H goes back to its own
// loop, so that the host's own work still runs soon. Once the stream stops, every call has reached
// the host, in order, on H.
TEST(HostThreadsCalls, QueuedFasterThanTheHostTakesThemNeverHoldItsThread)
{
    constexpr auto kCallOnHost = std::chrono::microseconds(150);
    // Calls on their way at most: a drain of them all holds H for some 40 ms, and a drain that
    // took the calls queued meanwhile too would end only if the stream stalled that long.
    constexpr long kBacklog = 256;
    constexpr int kBurst = 8;     // calls per tick of the stream, every 200 us: several times what H makes
    constexpr int kHostWork = 20; // the host's own tasks to see run while the stream goes on
    // A task of the host's that waits this long is taken to wait until the stream stops.
    constexpr double kStalledMs = 2000;
    for (const auto& c : kFloodCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& handler = rig.handler(Answer::onHostThread);
        auto& runLoop = rig.host.addRunLoop(c.model);
        auto& view = rig.view();
        rig.host.run([&] { view.attached(&runLoop); });
        expectServer(rig, c.hostServes);

        std::mutex queueing;
        long queued = 0;
        const auto queueCalls = [&](int n) {
            const std::lock_guard<std::mutex> guard(queueing);
            for (int i = 0; i < n; ++i)
            {
                const long seq = queued++;
                const auto at = Clock::now();
                rig.rules->callHost(&handler, 0, [&handler, seq, at, kCallOnHost] {
                    handler.call(seq, at, 0, [kCallOnHost] { busyFor(kCallOnHost); });
                });
            }
        };
        const auto queuedSoFar = [&] {
            const std::lock_guard<std::mutex> guard(queueing);
            return queued;
        };
        // Calls not yet made, counting those of messages not yet run.
        Outstanding work;
        const auto backlog = [&] { return kBurst * work.messages() + queuedSoFar() - handler.finished.load(); };
        std::atomic<long> heldBack{0};
        Pacer stream(std::chrono::microseconds(200), [&] {
            if (backlog() > kBacklog - kBurst)
            {
                ++heldBack;
                return;
            }
            if (!c.fromMessages)
            {
                queueCalls(kBurst);
                return;
            }
            ++work.posted;
            rig.loop.post([&] {
                queueCalls(kBurst);
                ++work.ran;
            });
        });
        // On a loaded machine the stream may take a while to start: the host's work is timed
        // once calls come faster than H makes them.
        if (!waitUntil([&] { return heldBack.load() > 0; }))
            hang("the calls never came faster than the host made them");

        // The host's own work: one task at a time posted to H's loop; how long each waits for H
        // is how long H was kept from its loop.
        std::mutex hostWorkLock;
        std::optional<Clock::time_point> pending;
        std::vector<double> hostWaits;
        int ranWithCallsWaiting = 0;
        Pacer hostWork(std::chrono::microseconds(5000), [&] {
            const std::lock_guard<std::mutex> guard(hostWorkLock);
            if (pending.has_value())
                return;
            pending = Clock::now();
            rig.host.post([&] {
                const bool callsWaiting = queuedSoFar() > handler.finished.load();
                const std::lock_guard<std::mutex> guard(hostWorkLock);
                hostWaits.push_back(msSince(*pending));
                ranWithCallsWaiting += callsWaiting ? 1 : 0;
                pending.reset();
            });
        });
        const auto hostWorkDone = [&] {
            const std::lock_guard<std::mutex> guard(hostWorkLock);
            return static_cast<int>(hostWaits.size());
        };
        const auto hostWorkStalled = [&] {
            const std::lock_guard<std::mutex> guard(hostWorkLock);
            return pending.has_value() && msSince(*pending) > kStalledMs;
        };
        // A drain that never ends keeps the task waiting until the stream stops: given up on
        // early, so that the figure below says how long.
        waitUntil([&] { return hostWorkDone() >= kHostWork || hostWorkStalled(); });
        EXPECT_GE(hostWorkDone(), kHostWork) << "the host's own work stopped while the calls kept coming";
        hostWork.stop();
        stream.stop();
        threadRunningMessages(rig); // the messages it posted have run
        rig.host.flush();           // and so has the host's last task
        if (!waitUntil([&] { return handler.finished.load() == queuedSoFar(); }))
            hang("queued calls never reached the host");

        const auto made = handler.calls();
        ASSERT_EQ(static_cast<long>(made.size()), queuedSoFar());
        long outOfOrder = 0, offHost = 0;
        double longestCallWait = 0;
        for (std::size_t i = 0; i < made.size(); ++i)
        {
            outOfOrder += made[i].seq != static_cast<long>(i) ? 1 : 0;
            offHost += made[i].thread != rig.host.id() ? 1 : 0;
            longestCallWait = std::max(longestCallWait, made[i].waitedMs);
        }
        EXPECT_EQ(outOfOrder, 0);
        EXPECT_EQ(offHost, 0) << "calls made by C while a run loop's timer was there";
        EXPECT_EQ(handler.gaveUp.load(), 0);
        EXPECT_LT(longestCallWait, 1000.0) << "a call waited too long to reach the host";
        {
            const std::lock_guard<std::mutex> guard(hostWorkLock);
            const double longest = hostWaits.empty() ? 0 : *std::max_element(hostWaits.begin(), hostWaits.end());
            EXPECT_LT(longest, 1000.0) << "a drain held H from its own loop";
            // Else the calls never came faster than H made them, and there was nothing to show.
            EXPECT_GT(ranWithCallsWaiting, 0) << "H never went back to its loop with calls still queued";
            std::printf("[ %s ] %zu calls made on H (the stream held back %ld times); the host's work: %zu tasks, %d "
                        "with calls queued, median %.1f ms, longest %.1f ms to run; longest call wait %.1f ms\n",
                        c.name, made.size(), heldBack.load(), hostWaits.size(), ranWithCallsWaiting,
                        percentile(hostWaits, 0.5), longest, longestCallWait);
        }

        expectOneTurnAndHostThreadOnly(rig);
        rig.host.run([&] { view.removed(); });
        rig.tearDown();
        EXPECT_EQ(rig.host.registrationsLeft(), 0);
    }
}

// Queueing scripts run while C is held inside a call (so that nothing queued is made meanwhile):
// a call of a kind replaces the same owner's queued call of that kind where it stands; dropping
// an owner's calls takes those and no others.
struct Queued
{
    bool drop = false; // drops `owner`'s calls instead
    int owner = 0;
    int kind = 0;
    int value = 0;
};

struct ScriptCase
{
    const char* name;
    std::vector<Queued> script;
    std::vector<int> made;
    long long dropped;
};

Queued queuedCall(int owner, int kind, int value)
{
    return Queued{false, owner, kind, value};
}
Queued dropOf(int owner)
{
    return Queued{true, owner, 0, 0};
}

const ScriptCase kScripts[] = {
    {"a newer size replaces the queued one in its place", {queuedCall(1, 1, 10), queuedCall(2, 0, 20), queuedCall(1, 1, 11)}, {11, 20}, 0},
    {"kind 0 never replaces", {queuedCall(1, 0, 10), queuedCall(1, 0, 11)}, {10, 11}, 0},
    {"the same kind of another owner stays", {queuedCall(1, 1, 10), queuedCall(2, 1, 20), queuedCall(1, 1, 11)}, {11, 20}, 0},
    {"another kind of the same owner stays", {queuedCall(1, 1, 10), queuedCall(1, 2, 12), queuedCall(1, 1, 11)}, {11, 12}, 0},
    {"a drop takes that owner's calls only", {queuedCall(1, 0, 10), queuedCall(2, 0, 20), queuedCall(1, 1, 11), queuedCall(3, 0, 30), dropOf(1)}, {20, 30}, 2},
    {"calls queued after a drop are made", {queuedCall(1, 0, 10), dropOf(1), queuedCall(1, 0, 11)}, {11}, 1},
    {"a replaced call is dropped once", {queuedCall(1, 1, 10), queuedCall(1, 1, 11), dropOf(1), queuedCall(2, 0, 20)}, {20}, 1},
};

// What a queued call holds of the host's (its frame, say) is let go as the call goes: made,
// replaced or dropped. Letting go may call back into the plug-in, so the queue's lock must not be
// held then: another thread reads the counts (which take that lock) meanwhile.
class LetGoProbe
{
public:
    LetGoProbe(HostThreads& r, std::atomic<int>& held) : rules(r), heldUnderLock(held) {}
    LetGoProbe(const LetGoProbe&) = delete;
    LetGoProbe& operator=(const LetGoProbe&) = delete;
    ~LetGoProbe()
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto* r = &rules;
        std::thread reader([r, done] {
            r->counts();
            *done = true;
        });
        if (waitUntil([&] { return done->load(); }, Ms{2000}))
            reader.join();
        else
        {
            // It gets the lock as soon as this returns; the rules outlive it by far.
            ++heldUnderLock;
            reader.detach();
        }
    }

private:
    HostThreads& rules;
    std::atomic<int>& heldUnderLock;
};

TEST(HostThreadsCalls, KindReplacesInPlaceAndDropTakesOnlyTheOwners)
{
    for (const auto& c : kScripts)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        int owners[4] = {};
        const int gateOwner = 0;
        std::mutex m;
        std::condition_variable cv;
        bool inGate = false, open = false;
        std::vector<int> made;
        std::atomic<int> letGoUnderLock{0};

        rig.rules->callHost(&owners[gateOwner], 0, [&] {
            std::unique_lock<std::mutex> guard(m);
            inGate = true;
            cv.notify_all();
            if (!cv.wait_for(guard, kHangLimit, [&] { return open; }))
                hang("the gate was never opened");
        });
        {
            std::unique_lock<std::mutex> guard(m);
            if (!cv.wait_for(guard, kHangLimit, [&] { return inGate; }))
                hang("C never made the first call");
        }
        for (const auto& q : c.script)
        {
            if (q.drop)
                rig.rules->dropCalls(&owners[q.owner]);
            else
            {
                auto held = std::make_shared<LetGoProbe>(*rig.rules, letGoUnderLock);
                rig.rules->callHost(&owners[q.owner], q.kind, [&made, &m, v = q.value, held] {
                    const std::lock_guard<std::mutex> guard(m);
                    made.push_back(v);
                });
            }
        }
        // The call being made is not waited for: dropping its owner returns at once.
        const auto dropStart = Clock::now();
        rig.rules->dropCalls(&owners[gateOwner]);
        EXPECT_LT(msSince(dropStart), 1000.0);
        {
            const std::lock_guard<std::mutex> guard(m);
            open = true;
        }
        cv.notify_all();
        // One more call after all, to know when the script's calls are through.
        std::atomic<bool> last{false};
        rig.rules->callHost(&owners[3], 0, [&] { last = true; });
        if (!waitUntil([&] { return last.load(); }))
            hang("the calls after the gate were never made");
        {
            const std::lock_guard<std::mutex> guard(m);
            EXPECT_EQ(made, c.made);
        }
        EXPECT_EQ(rig.rules->counts().callsDropped, c.dropped);
        EXPECT_EQ(letGoUnderLock.load(), 0) << "a call was let go of under the queue's lock";
        expectOneTurnAndHostThreadOnly(rig);
    }
}

// --- releasing while the host is busy --------------------------------------------------------------

struct ReleaseCase
{
    const char* name;
    bool runLoop;
    RunLoopModel model;
    bool resizeInFlight; // else a component handler's call
};

const ReleaseCase kReleaseCases[] = {
    {"H serves, a resize in flight", true, {.timer = false}, true},
    {"H serves, an edit in flight", true, {.timer = false}, false},
    {"P serves, a resize in flight", false, {}, true},
    {"P serves, an edit in flight", false, {}, false},
};

// A view and the controller are let go on H while C is inside a call that the host finishes on H
// (it hands the work to H and waits): letting go waits for nothing, the calls they had queued are
// never made, other views' calls go on, and the late call completes once H gets to it.
TEST(HostThreadsRelease, ReturnsAtOnceWhileTheHostFinishesACallOnItsThread)
{
    for (const auto& c : kReleaseCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        // The host waits for H longer than releasing may take, so a release that waited shows.
        auto& frame = rig.frame(Answer::onHostThread, Ms{3000});
        auto& handler = rig.handler(Answer::onHostThread, Ms{3000});
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
        auto& leaving = rig.view();
        auto& staying = rig.view();
        int controller = 0;
        rig.host.run([&] {
            leaving.attached(runLoop);
            staying.attached(runLoop);
        });
        expectServer(rig, c.runLoop);

        const auto inFlight = [&] { return c.resizeInFlight ? frame.calls.load() : static_cast<int>(handler.arrived.load()); };
        std::atomic<bool> stayingCallMade{false};
        double releaseMs = -1;
        // H waits for the call to be in flight, then lets go while C waits for it.
        rig.host.post([&] {
            if (!waitUntil([&] { return inFlight() == 1; }))
                hang("the call never reached the host");
            // Queued behind the call in flight, to be dropped with their owners.
            leaving.askForSize(frame, Size{700, 500});
            rig.rules->callHost(&controller, 0, [&] { handler.call(1, Clock::now(), 0); });
            const auto start = Clock::now();
            leaving.removed();
            rig.rules->dropCalls(&controller);
            staying.getSize();
            staying.onSize(Size{500, 400});
            rig.rules->callHost(&staying, 0, [&] { stayingCallMade = true; });
            releaseMs = msSince(start);
        });
        if (c.resizeInFlight)
            leaving.askForSize(frame, Size{640, 480});
        else
            rig.rules->callHost(&controller, 0, [&] { handler.call(0, Clock::now(), 0); });

        if (!waitUntil([&] { return stayingCallMade.load(); }))
            hang("calls stopped after the release");
        rig.host.flush();
        EXPECT_GE(releaseMs, 0.0);
        EXPECT_LT(releaseMs, 1000.0) << "letting go waited for the call in flight";
        std::printf("[ %s ] letting go took %.2f ms\n", c.name, releaseMs);
        EXPECT_EQ(frame.gaveUp.load() + handler.gaveUp.load(), 0) << "H did not get to the late call";
        EXPECT_EQ(frame.calls.load(), c.resizeInFlight ? 1 : 0) << "a resize of the view let go was made";
        EXPECT_EQ(handler.arrived.load(), c.resizeInFlight ? 0 : 1) << "an edit of the controller let go was made";
        EXPECT_EQ(rig.rules->counts().callsDropped, 2);
        if (c.resizeInFlight)
        {
            EXPECT_EQ(leaving.sizesTaken.load() + leaving.sizesLate.load(), 1) << "the late resize neither completed nor was dropped";
        }
        expectOneTurnAndHostThreadOnly(rig);
        rig.host.run([&] { staying.removed(); });
        rig.tearDown();
        EXPECT_EQ(rig.host.registrationsLeft(), 0);
    }
}

// --- one turn ------------------------------------------------------------------------------------

struct InlineCase
{
    const char* name;
    bool runLoop;
    RunLoopModel model;
};

const InlineCase kInlineCases[] = {
    {"H serves, H makes the calls", true, {}},
    {"H serves, C makes the calls", true, {.timer = false}},
    {"P serves, H makes the calls", true, {.takes = Takes::none}},
    {"P serves, C makes the calls", false, {}},
};

// A host that answers resizeView right there, calling the view back on the thread that asked (as
// Ardour and Carla do), while H makes many calls of its own into the view: never two threads in
// the editor at once, and the last size asked for is the one the editor ends with.
TEST(HostThreadsTurn, InlineAnswersNeverRunBesideTheHostsCalls)
{
    for (const auto& c : kInlineCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& frame = rig.frame(Answer::onCaller);
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
        auto& view = rig.view();
        rig.host.run([&] { view.attached(runLoop); });

        constexpr int kAsks = 150;
        constexpr int kHostCalls = 300;
        std::atomic<int> asked{0};
        std::atomic<int> lastWidth{0}, lastHeight{0};
        Outstanding work;
        Pacer resizes(std::chrono::microseconds(1000), [&] {
            if (work.messages() >= 4)
                return;
            ++work.posted;
            rig.loop.post([&] {
                ++work.ran;
                if (asked.load() >= kAsks)
                    return;
                const int n = ++asked;
                const Size s{400 + n % 200, 300 + n % 100};
                lastWidth = s.width;
                lastHeight = s.height;
                view.askForSize(frame, s);
            });
        });
        // One host call per turn of H's loop, so that its run loops are served in between.
        std::atomic<int> hostCalls{0};
        std::function<void()> next = [&] {
            view.getSize();
            view.checkSizeConstraint(Size{500, 400});
            if (++hostCalls < kHostCalls)
                rig.host.post(next);
        };
        rig.host.post(next);
        if (!waitUntil([&] { return hostCalls.load() == kHostCalls && asked.load() == kAsks; }))
            hang("the host's calls or the resizes stopped");
        resizes.stop();
        threadRunningMessages(rig); // the messages it posted have run
        const Size last{lastWidth.load(), lastHeight.load()};
        Size now;
        EXPECT_TRUE(waitUntil([&] {
            rig.host.run([&] { now = view.getSize(); });
            return now == last;
        })) << "the editor ends at " << now.width << "x" << now.height << ", not " << last.width << "x" << last.height;
        EXPECT_GT(frame.calls.load(), 0);
        // The frame counts an answer once the view's onSize has returned.
        EXPECT_TRUE(waitUntil([&] { return frame.answered.load() == frame.calls.load(); }));
        std::printf("[ %s ] %d host calls, %d resizes asked, %d made (%d answered on H), fake overlaps %lld, rules' "
                    "overlaps %lld\n",
                    c.name, kHostCalls, kAsks, frame.calls.load(), frame.answeredOnHost.load(), rig.loop.overlaps(),
                    rig.rules->counts().overlaps);
        expectOneTurnAndHostThreadOnly(rig);
        rig.host.run([&] { view.removed(); });
    }
}

// Another thread of the host's calls into a view (getSize, say), every other time inside a lock
// of the framework's own, while H keeps taking the messages over from P and handing them back,
// and P's messages take a while: still one thread at a time, and the messages run only on the
// message thread.
TEST(HostThreadsTurn, CallsFromAnotherHostThreadWhileHTakesOver)
{
    const Watchdog dog;
    Rig rig;
    auto& runLoop = rig.host.addRunLoop(RunLoopModel{});
    auto& view = rig.view();
    auto& sideView = rig.view();
    rig.host.run([&] { sideView.attached(nullptr); });

    // Messages of 2 ms, so that P takes a while to stop (less than H waits for it).
    Outstanding work;
    Pacer slowMessages(std::chrono::microseconds(5000), [&] {
        if (work.messages() >= 2)
            return;
        ++work.posted;
        rig.loop.post([&] {
            ++work.ran;
            busyFor(std::chrono::microseconds(2000));
        });
    });
    std::atomic<bool> stop{false};
    std::atomic<int> sideCalls{0};
    std::thread other([&] {
        while (!stop.load())
        {
            const bool framework = sideCalls.load() % 2 == 1;
            if (framework)
                rig.loop.lock();
            sideView.getSize();
            if (framework)
                rig.loop.unlock();
            ++sideCalls;
        }
    });
    for (int cycle = 0; cycle < 10; ++cycle)
    {
        rig.host.run([&] { view.attached(&runLoop); });
        rig.host.run([&] {
            view.getSize();
            view.removed();
        });
    }
    stop = true;
    other.join();
    slowMessages.stop();
    threadRunningMessages(rig);
    std::printf("%d calls from the other thread, %lld stops taken back\n", sideCalls.load(),
                rig.rules->counts().stopsTakenBack);
    expectOneTurnAndHostThreadOnly(rig);
}

// A host call into the controller or the component that changes what the plug-in's messages
// read (it installs or removes the processor's listener, or lets the processor go) waits until
// no message is running and holds the turn while it works: from H while P serves, from H while
// its own run loop serves, and from another thread of the host's while H's run loop serves. The
// messages take a while and come back to back, as a busy processor's timer would.
TEST(HostThreadsTurn, ControllerCallsThatChangeTheEditorNeverRunBesideAMessage)
{
    struct Case
    {
        const char* name;
        bool runLoop;      // a view attached to a run loop of H's, so H serves
        bool otherThread;  // the calls come from another thread of the host's
    };
    const Case cases[] = {{"P serves, H calls", false, false},
                          {"H serves, H calls", true, false},
                          {"H serves, another thread of the host's calls", true, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& runLoop = rig.host.addRunLoop(RunLoopModel{});
        auto& view = rig.view();
        rig.host.run([&] { view.attached(c.runLoop ? &runLoop : nullptr); });

        Outstanding work;
        Pacer messages(std::chrono::microseconds(500), [&] {
            if (work.messages() >= 3)
                return;
            ++work.posted;
            rig.loop.post([&] {
                ++work.ran;
                busyFor(std::chrono::microseconds(700));
            });
        });
        constexpr int kCalls = 120;
        std::atomic<int> withoutEditor{0};
        const auto controllerCall = [&] {
            const HostThreads::CallScope call(*rig.rules, HostThreads::Editor::changed);
            rig.loop.work([&] {
                if (!rig.rules->runsEditor())
                    ++withoutEditor;
                busyFor(std::chrono::microseconds(300));
            });
        };
        for (int i = 0; i < kCalls; ++i)
        {
            if (c.otherThread)
                std::thread(controllerCall).join();
            else
                rig.host.run(controllerCall);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        messages.stop();
        threadRunningMessages(rig);
        std::printf("[ %s ] %d calls beside %ld messages; fake overlaps %lld\n", c.name, kCalls, work.ran.load(),
                    rig.loop.overlaps());
        EXPECT_GT(work.ran.load(), kCalls / 2) << "the messages kept coming";
        EXPECT_EQ(withoutEditor.load(), 0) << "calls that did not run the editor";
        rig.host.run([&] { view.removed(); });
        expectOneTurnAndHostThreadOnly(rig);
    }
}

// --- run loops -----------------------------------------------------------------------------------

enum class Elsewhere
{
    lastViewGoes,      // the run loop's only view is let go
    registrarGoes,     // the view whose attach brought the handler goes, another stays
    descriptorAdded    // the message loop gets one more descriptor
};

struct ElsewhereCase
{
    const char* name;
    RunLoopModel model;
    Elsewhere change;
};

const ElsewhereCase kElsewhereCases[] = {
    {"last view let go; the timer empties the run loop, H's next call takes the timer", {}, Elsewhere::lastViewGoes},
    {"last view let go; no timer: H's next call empties it", {.timer = false}, Elsewhere::lastViewGoes},
    {"last view let go; one unregistration takes all", {.removeTakesAll = true}, Elsewhere::lastViewGoes},
    {"the registrar's view let go, another stays", {}, Elsewhere::registrarGoes},
    {"the registrar's view let go, another stays, no timer", {.timer = false}, Elsewhere::registrarGoes},
    {"a descriptor added", {}, Elsewhere::descriptorAdded},
    {"a descriptor added, no timer", {.timer = false}, Elsewhere::descriptorAdded},
};

// What changes on another thread (a view let go without removed(), a new descriptor) reaches the
// run loop on H only: at its timer or at H's next call into the plug-in. Nothing stays registered
// with a run loop that has no view left; inside its own callback the timer stays (hosts walk their
// registrations while they call them), idle, until H's next call.
TEST(HostThreadsRunLoops, ChangesElsewhereReachThemOnTheHostsThread)
{
    for (const auto& c : kElsewhereCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& runLoop = rig.host.addRunLoop(c.model);
        auto& first = rig.view();
        auto& second = rig.view();
        rig.host.run([&] {
            first.attached(&runLoop);
            second.attached(c.change == Elsewhere::lastViewGoes ? nullptr : &runLoop);
        });
        ASSERT_EQ(rig.host.registrationsOf(runLoop), 2);
        expectServer(rig, true);

        int added = -1;
        std::thread elsewhere([&] {
            if (c.change == Elsewhere::descriptorAdded)
            {
                added = rig.loop.addDescriptor([] {});
                rig.rules->descriptorsChanged();
            }
            else
                rig.rules->detach(&first);
        });
        elsewhere.join();

        const auto applied = [&] {
            switch (c.change)
            {
            case Elsewhere::lastViewGoes:
                if (c.model.timer)
                    return rig.host.registrationsOf(runLoop) == 0 && rig.rules->server() == HostThreads::Server::own;
                return !rig.host.hasPort(runLoop) && rig.rules->server() == HostThreads::Server::own;
            case Elsewhere::registrarGoes:
                return rig.host.handlerOf(runLoop) == 2 && rig.host.registrationsOf(runLoop) == 2;
            case Elsewhere::descriptorAdded:
                return rig.host.registrationsOf(runLoop) == 3 && rig.host.watches(runLoop, added);
            }
            return false;
        };
        if (c.model.timer)
        {
            EXPECT_TRUE(waitUntil(applied)) << "the timer did not bring the change to the run loop";
            if (c.change == Elsewhere::lastViewGoes)
            {
                EXPECT_TRUE(rig.host.hasPort(runLoop)) << "the timer went inside its own callback";
                rig.host.run([&] { second.getSize(); });
                EXPECT_FALSE(rig.host.hasPort(runLoop)) << "H's next call did not take the timer";
            }
        }
        else
        {
            rig.host.run([&] { second.getSize(); });
            EXPECT_TRUE(applied()) << "H's next call did not bring the change to the run loop";
        }
        EXPECT_EQ(rig.host.offThreadPortCalls.load(), 0);
        if (c.change == Elsewhere::lastViewGoes)
        {
            EXPECT_EQ(rig.host.registrationsLeft(), 0);
            EXPECT_EQ(rig.rules->counts().runLoops, 0);
            EXPECT_EQ(rig.rules->server(), HostThreads::Server::own);
        }
        else
        {
            // The run loop still serves every descriptor: H goes on running the messages.
            EXPECT_EQ(rig.rules->server(), HostThreads::Server::host);
            EXPECT_EQ(threadRunningMessages(rig), rig.host.id());
        }
        rig.host.run([&] {
            first.removed();
            second.removed();
        });
        EXPECT_TRUE(waitUntil([&] { return !rig.host.hasPort(runLoop); }));
        EXPECT_EQ(rig.host.registrationsLeft(), 0);
        expectOneTurnAndHostThreadOnly(rig);
        rig.tearDown();
        EXPECT_EQ(rig.host.registrationsLeft(), 0);
        EXPECT_EQ(rig.host.offThreadPortCalls.load(), 0);
    }
}

// --- who serves ----------------------------------------------------------------------------------

struct ServingCase
{
    const char* name;
    bool runLoop;
    RunLoopModel model;
    bool hostServes;
    bool servesAfterAChange = false; // the next change of descriptors is tried again, and taken
};

const ServingCase kServingCases[] = {
    {"takes all", true, {}, true},
    {"takes all, on epoll", true, {.epoll = true}, true},
    {"takes all, one unregistration takes all", true, {.removeTakesAll = true}, true},
    {"takes all, refuses the timer", true, {.timer = false}, true},
    {"refuses all", true, {.takes = Takes::none}, false},
    {"refuses all and the timer", true, {.takes = Takes::none, .timer = false}, false},
    {"holds one", true, {.takes = Takes::upToCapacity, .capacity = 1}, false},
    {"holds one, one unregistration takes all", true, {.takes = Takes::upToCapacity, .capacity = 1, .removeTakesAll = true}, false},
    {"refuses the first registration only", true, {.takes = Takes::allButTheFirst}, false, true},
    {"no run loop", false, {}, false},
};

// Which thread runs the messages, for each kind of run loop: H when the run loop takes every
// descriptor, else P, and then nothing of ours stays registered (the host would be woken for
// descriptors it does not serve) while the timer stays.
TEST(HostThreadsServing, HostServesOnlyWhenItsRunLoopTakesEveryDescriptor)
{
    for (const auto& c : kServingCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
        auto& view = rig.view();
        rig.host.run([&] { view.attached(runLoop); });

        const auto expectServing = [&](bool host) {
            expectServer(rig, host);
            const auto ranOn = threadRunningMessages(rig);
            EXPECT_EQ(ranOn == rig.host.id(), host) << "messages ran on the wrong thread";
            if (runLoop != nullptr)
            {
                EXPECT_EQ(rig.host.registrationsOf(*runLoop), host ? 2 : 0);
            }
            // Some traffic: messages and events of the display connection.
            const auto readyBefore = rig.host.descriptorReadyCalls.load();
            const auto eventsBefore = rig.displayEvents.load();
            const auto eventsOnHostBefore = rig.displayEventsOnHost.load();
            for (int i = 0; i < 20; ++i)
            {
                rig.loop.post([] {});
                if (i % 4 == 0)
                {
                    rig.loop.poke(rig.display);
                    // One event at a time, so that each is one wake-up.
                    if (!waitUntil([&] { return rig.displayEvents.load() > eventsBefore + i / 4; }))
                        hang("an event of the display connection was never read");
                }
            }
            threadRunningMessages(rig);
            const auto ready = rig.host.descriptorReadyCalls.load() - readyBefore;
            if (host)
            {
                EXPECT_GT(ready, 0);
                EXPECT_EQ(rig.displayEventsOnHost.load() - eventsOnHostBefore, 5);
            }
            else
            {
                EXPECT_EQ(ready, 0) << "the host was woken for descriptors it does not serve";
                EXPECT_EQ(rig.displayEventsOnHost.load(), eventsOnHostBefore);
            }
            if (runLoop != nullptr)
            {
                EXPECT_EQ(rig.host.timerOn(*runLoop), c.model.timer);
            }
        };
        expectServing(c.hostServes);

        if (c.servesAfterAChange)
        {
            rig.loop.addDescriptor([] {});
            rig.rules->descriptorsChanged();
            EXPECT_TRUE(waitUntil([&] { return rig.rules->server() == HostThreads::Server::host; }));
            EXPECT_EQ(threadRunningMessages(rig), rig.host.id());
            EXPECT_EQ(rig.host.registrationsOf(*runLoop), 3);
        }

        // The last view goes: P serves, and the run loop keeps nothing of ours.
        rig.host.run([&] { view.removed(); });
        EXPECT_EQ(rig.rules->server(), HostThreads::Server::own);
        EXPECT_NE(threadRunningMessages(rig), rig.host.id());
        EXPECT_EQ(rig.host.registrationsLeft(), 0);
        if (runLoop != nullptr)
        {
            EXPECT_FALSE(rig.host.hasPort(*runLoop));
            EXPECT_FALSE(rig.host.timerOn(*runLoop));
        }
        const auto counts = rig.rules->counts();
        EXPECT_EQ(counts.runLoops, 0);
        EXPECT_EQ(counts.registrations, 0);
        expectOneTurnAndHostThreadOnly(rig);
    }
}

struct ReuseCase
{
    const char* name;
    bool notedGone; // the loop lists the number as gone, then back, with a change each time
};

const ReuseCase kReuseCases[] = {
    {"the number never leaves the list", false},
    {"the number leaves the list and comes back", true},
};

// A run loop on epoll watches the open file a registration named: once the display connection is
// closed and its number comes back for a new connection, the old registration is dead. The rules
// register the new file, and its events reach H.
TEST(HostThreadsServing, EpollRunLoopGetsAReusedNumberRegisteredAgain)
{
    for (const auto& c : kReuseCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& runLoop = rig.host.addRunLoop(RunLoopModel{.epoll = true});
        auto& view = rig.view();
        rig.host.run([&] { view.attached(&runLoop); });
        expectServer(rig, true);
        ASSERT_TRUE(rig.host.watches(runLoop, rig.display));

        if (c.notedGone)
        {
            rig.loop.setListed(rig.display, false);
            rig.rules->descriptorsChanged();
        }
        rig.loop.replaceFile(rig.display);
        if (c.notedGone)
            rig.loop.setListed(rig.display, true);
        rig.rules->descriptorsChanged();

        EXPECT_TRUE(waitUntil([&] { return rig.host.watches(runLoop, rig.display); }))
            << "the new file behind the number was never registered";
        EXPECT_TRUE(waitUntil([&] { return rig.host.deadRegistrationsOf(runLoop) == 0; }))
            << "the dead registration stays";
        const auto before = rig.displayEventsOnHost.load();
        rig.loop.poke(rig.display);
        EXPECT_TRUE(waitUntil([&] { return rig.displayEventsOnHost.load() > before; }))
            << "an event of the new connection never reached H";
        EXPECT_EQ(rig.rules->server(), HostThreads::Server::host);
        rig.host.run([&] { view.removed(); });
        EXPECT_EQ(rig.host.registrationsLeft(), 0);
        expectOneTurnAndHostThreadOnly(rig);
    }
}

// Views move between run loops that serve and run loops that do not: H takes the messages over
// and hands them back, and what H posted before handing them back still runs, once and in order.
TEST(HostThreadsServing, ViewsMovingBetweenRunLoops)
{
    const Watchdog dog;
    Rig rig;
    auto& takesAll = rig.host.addRunLoop(RunLoopModel{});
    auto& refuses = rig.host.addRunLoop(RunLoopModel{.takes = Takes::none});
    auto& a = rig.view();
    auto& b = rig.view();
    const auto serving = [&](bool host) {
        expectServer(rig, host);
        EXPECT_EQ(threadRunningMessages(rig) == rig.host.id(), host);
    };

    rig.host.run([&] { a.attached(&takesAll); });
    serving(true);

    // The editor posts its last steps as it goes, on H; then the last view is removed.
    std::mutex m;
    std::vector<int> lastSteps;
    int lastStepsOnHost = 0;
    rig.host.run([&] {
        {
            const HostThreads::HostCall call(*rig.rules);
            for (int i = 0; i < 50; ++i)
                rig.loop.post([&, i] {
                    const std::lock_guard<std::mutex> guard(m);
                    lastSteps.push_back(i);
                    lastStepsOnHost += rig.host.onHostThread() ? 1 : 0;
                });
        }
        a.removed();
    });
    serving(false);
    {
        const std::lock_guard<std::mutex> guard(m);
        ASSERT_EQ(lastSteps.size(), 50u);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(lastSteps[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(lastStepsOnHost, 50) << "H handed over before running what it had posted";
    }
    EXPECT_FALSE(rig.host.hasPort(takesAll));

    rig.host.run([&] { b.attached(&refuses); });
    serving(false);
    EXPECT_EQ(rig.host.registrationsOf(refuses), 0);

    // One run loop that serves is enough, whatever the other refuses.
    rig.host.run([&] { a.attached(&takesAll); });
    serving(true);
    EXPECT_EQ(rig.host.registrationsOf(refuses), 0);

    // The view moves to the other frame's run loop without being removed.
    rig.host.run([&] { a.attached(&refuses); });
    serving(false);
    EXPECT_FALSE(rig.host.hasPort(takesAll));

    // Back again, then both go.
    rig.host.run([&] { b.attached(&takesAll); });
    serving(true);
    rig.host.run([&] {
        a.removed();
        b.removed();
    });
    serving(false);
    EXPECT_EQ(rig.rules->counts().runLoops, 0);
    EXPECT_EQ(rig.host.registrationsLeft(), 0);
    expectOneTurnAndHostThreadOnly(rig);
}

// H wants the messages while P is inside a message longer than H waits for P to stop: H does not
// hang, P goes on serving (messages posted meanwhile run on P), and H takes over at a later call.
TEST(HostThreadsServing, TakesOverOnceTheOwnThreadIsFree)
{
    const Watchdog dog;
    Rig rig;
    auto& runLoop = rig.host.addRunLoop(RunLoopModel{});
    auto& view = rig.view();

    std::mutex m;
    std::condition_variable cv;
    bool inLong = false, letGo = false;
    std::thread::id longOn;
    rig.loop.post([&] {
        std::unique_lock<std::mutex> guard(m);
        inLong = true;
        longOn = std::this_thread::get_id();
        cv.notify_all();
        if (!cv.wait_for(guard, kHangLimit, [&] { return letGo; }))
            hang("the long message was never let go");
    });
    {
        std::unique_lock<std::mutex> guard(m);
        if (!cv.wait_for(guard, kHangLimit, [&] { return inLong; }))
            hang("the long message never started");
    }

    std::atomic<bool> attachDone{false};
    std::atomic<double> attachMs{0};
    rig.host.post([&] {
        const auto start = Clock::now();
        view.attached(&runLoop);
        attachMs = msSince(start);
        attachDone = true;
    });
    if (!waitUntil([&] { return rig.rules->counts().stopsTakenBack > 0; }))
        hang("H never gave up waiting for P");
    EXPECT_FALSE(attachDone.load());
    std::optional<std::thread::id> meanwhileOn;
    rig.loop.post([&] {
        const std::lock_guard<std::mutex> guard(m);
        meanwhileOn = std::this_thread::get_id();
    });
    {
        const std::lock_guard<std::mutex> guard(m);
        letGo = true;
    }
    cv.notify_all();

    if (!waitUntil([&] { return attachDone.load(); }))
        hang("H's call never ended");
    EXPECT_LT(attachMs.load(), 1000.0);
    EXPECT_TRUE(waitUntil([&] { return rig.rules->server() == HostThreads::Server::host; }))
        << "H never took over";
    EXPECT_EQ(threadRunningMessages(rig), rig.host.id());
    {
        const std::lock_guard<std::mutex> guard(m);
        ASSERT_TRUE(meanwhileOn.has_value());
        EXPECT_EQ(*meanwhileOn, longOn) << "a message posted while H waited did not run on P";
        EXPECT_NE(longOn, rig.host.id());
    }
    std::printf("H's attach took %.1f ms, %lld stops taken back\n", attachMs.load(), rig.rules->counts().stopsTakenBack);
    rig.host.run([&] { view.removed(); });
    expectOneTurnAndHostThreadOnly(rig);
}

// --- teardown ------------------------------------------------------------------------------------

enum class AtTeardown
{
    nothing,             // P and C idle
    callWaitingForH,     // C is inside a host call that the host finishes on H, the thread tearing down
    viewOnHostsRunLoop,  // a view still attached to a run loop of H (torn down on H)
    viewOnOtherRunLoop   // a view still attached to a run loop of H, torn down on another thread
};

struct TeardownCase
{
    const char* name;
    AtTeardown at;
    bool keepsLoaded;
    int registrationsLeft;
};

const TeardownCase kTeardownCases[] = {
    {"nothing in flight", AtTeardown::nothing, false, 0},
    {"C waits for H in the host", AtTeardown::callWaitingForH, true, 0},
    {"a view on H's run loop, torn down on H", AtTeardown::viewOnHostsRunLoop, false, 0},
    {"a view on H's run loop, torn down elsewhere", AtTeardown::viewOnOtherRunLoop, true, 2},
};

// Tearing the rules down ends P and C within the bounds: one that cannot be waited for is left,
// and the module kept loaded; with nothing in flight every thread is joined.
TEST(HostThreadsTeardown, EndsWithinTheBounds)
{
    constexpr int kTeardownWaitMs = 300;
    for (const auto& c : kTeardownCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        auto options = Rig::defaultOptions();
        options.teardownWaitMs = kTeardownWaitMs;
        Rig rig(options);
        auto& handler = rig.handler(Answer::onHostThread, Ms{5000});
        auto& view = rig.view();
        auto& runLoop = rig.host.addRunLoop(RunLoopModel{});

        // C has made a call, so that it runs.
        std::atomic<pid_t> callerTid{0};
        rig.rules->callHost(&handler, 0, [&] { callerTid = currentTid(); });
        if (!waitUntil([&] { return callerTid.load() != 0; }))
            hang("C never made a call");
        const auto ownTids = rig.loop.messageThreadTids();
        ASSERT_EQ(ownTids.size(), 1u);

        if (c.at == AtTeardown::viewOnHostsRunLoop || c.at == AtTeardown::viewOnOtherRunLoop)
        {
            rig.host.run([&] { view.attached(&runLoop); });
            ASSERT_EQ(rig.host.registrationsOf(runLoop), 2);
        }

        double tookMs = -1;
        if (c.at == AtTeardown::callWaitingForH)
        {
            // H waits until C is in the host, then tears down; C's call waits for H meanwhile.
            std::atomic<bool> done{false};
            auto* rules = rig.rules.get();
            rig.host.post([&] {
                if (!waitUntil([&] { return handler.arrived.load() == 1; }))
                    hang("C's call never reached the host");
                rig.host.setRules(nullptr);
                const auto start = Clock::now();
                rig.rules.reset();
                tookMs = msSince(start);
                done = true;
            });
            rules->callHost(&handler, 0, [&] { handler.call(0, Clock::now(), 0, [] { busyFor(std::chrono::microseconds(100)); }); });
            if (!waitUntil([&] { return done.load(); }))
                hang("the teardown never ended");
            // H is free again: the host's work is done and C's call returns, then C ends.
            EXPECT_TRUE(waitUntil([&] { return handler.finished.load() == 1; }));
            EXPECT_EQ(handler.gaveUp.load(), 0);
        }
        else if (c.at == AtTeardown::viewOnOtherRunLoop)
        {
            rig.host.setRules(nullptr);
            const auto start = Clock::now();
            rig.rules.reset();
            tookMs = msSince(start);
        }
        else
            tookMs = rig.tearDown();

        std::printf("[ %s ] teardown took %.1f ms (bound %d ms)\n", c.name, tookMs, kTeardownWaitMs);
        EXPECT_LT(tookMs, kTeardownWaitMs + 700.0);
        if (c.at == AtTeardown::nothing || c.at == AtTeardown::viewOnHostsRunLoop)
        {
            EXPECT_LT(tookMs, static_cast<double>(kTeardownWaitMs)) << "waited for a thread that was idle";
        }
        EXPECT_EQ(rig.keepLoadedCalls.load() > 0, c.keepsLoaded);
        // P and C end (at once when joined; a C left behind as soon as its call returns).
        EXPECT_TRUE(waitUntil([&] { return !threadExists(ownTids[0]); }, Ms{5000})) << "P still runs";
        EXPECT_TRUE(waitUntil([&] { return !threadExists(callerTid.load()); }, Ms{5000})) << "C still runs";
        EXPECT_EQ(rig.host.registrationsLeft(), c.registrationsLeft);
        EXPECT_EQ(rig.host.offThreadPortCalls.load(), 0);
        EXPECT_EQ(rig.loop.overlaps(), 0);
        EXPECT_EQ(rig.loop.offThreadRuns(), 0);
    }
}


// The host lets go of the rules inside a call they made into it, as a host does that closes the
// plug-in when it hears of an edit or a resize: on H, which made the call from its run loop, or on
// C, with no run loop. The thread back from the call touches nothing of the rules (the checking
// build sees any use after they went), and teardown on C does not wait for C.
TEST(HostThreadsTeardown, FromInsideACallTheyMadeIntoTheHost)
{
    struct Case
    {
        const char* name;
        bool runLoop;
        bool keepsLoaded; // C returns into the module's code after the teardown
    };
    // On H the call is made in the run loop's timer callback: the timer stays with the host (it
    // may walk its timers while it calls them), with handlers that find nothing, and the module
    // stays loaded for them.
    const Case cases[] = {{"on H, from its run loop", true, true}, {"on C, with no run loop", false, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        auto options = Rig::defaultOptions();
        options.teardownWaitMs = 1000;
        auto rig = std::make_unique<Rig>(options);
        auto& handler = rig->handler(Answer::onCaller);
        auto& view = rig->view();
        auto& runLoop = rig->host.addRunLoop(RunLoopModel{});
        const auto ownTids = rig->loop.messageThreadTids(); // P
        ASSERT_EQ(ownTids.size(), 1u);
        rig->host.run([&] { view.attached(c.runLoop ? &runLoop : nullptr); });

        std::atomic<bool> done{false};
        std::atomic<pid_t> madeOn{0};
        std::atomic<bool> onHost{false};
        double tookMs = -1;
        // Calls before and after the one that ends the rules: those after are never made.
        // The host lets go only once this thread has queued every call: the
        // rules' owner never calls them after they are gone.
        std::atomic<int> made{0};
        std::atomic<bool> allQueued{false};
        for (int i = 0; i < 3; ++i)
            rig->rules->callHost(&handler, 0, [&] { ++made; });
        rig->rules->callHost(&handler, 0, [&] {
            handler.call(0, Clock::now(), 0, [&] {
                if (!waitUntil([&] { return allQueued.load(); }))
                    hang("the calls after the teardown were never queued");
                madeOn = currentTid();
                onHost = rig->host.onHostThread();
                rig->host.setRules(nullptr);
                const auto start = Clock::now();
                rig->rules.reset();
                tookMs = msSince(start);
                done = true;
            });
        });
        for (int i = 0; i < 3; ++i)
            rig->rules->callHost(&handler, 0, [&] { ++made; });
        allQueued = true;
        if (!waitUntil([&] { return done.load() && handler.finished.load() == 1; }))
            hang("the host never let go of the rules, or its call never returned");
        EXPECT_EQ(onHost.load(), c.runLoop);
        std::printf("[ %s ] teardown took %.1f ms (C waits %d ms at most)\n", c.name, tookMs, options.teardownWaitMs);
        EXPECT_LT(tookMs, options.teardownWaitMs / 2.0) << "teardown waited for the thread it ran on";
        EXPECT_EQ(made.load(), 3) << "calls made after the rules went";
        EXPECT_EQ(rig->keepLoadedCalls.load() > 0, c.keepsLoaded);
        EXPECT_TRUE(waitUntil([&] { return !threadExists(ownTids[0]); }, Ms{5000})) << "P still runs";
        EXPECT_TRUE(waitUntil([&] { return !threadExists(madeOn.load()) || onHost.load(); }, Ms{5000})) << "C still runs";
        // The host goes on turning its loop with nothing of the rules left in it.
        rig->host.run([] {});
        EXPECT_EQ(rig->host.registrationsLeft(), 0);
        EXPECT_EQ(rig->host.offThreadPortCalls.load(), 0);
        EXPECT_EQ(rig->loop.overlaps(), 0);
        rig.reset();
    }
}

} // namespace
