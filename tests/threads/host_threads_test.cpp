// The plug-in's thread rules (plugin/HostThreads.h), driven by fakes of the framework's message
// loop and of hosts (tests/threads/HostThreadsFakes.h): that the plug-in's own thread runs the
// messages and serves every descriptor, that one thread at a time runs the editor, how calls reach
// the host and in what order, that run loops get one timer each and are touched on the thread that
// attached the view only, and that nothing waits without bound, whichever of the host's threads
// calls the timers (its UI thread, an engine thread, both) or whether it calls them at all.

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

// What holds at the end of every test, whatever it checks besides: no two threads were ever in
// the plug-in's messages or editor at once (by the fake's count and by the rules' own), messages
// ran only on the message thread, run loops were called only on the thread that attached the view,
// never more than one timer of ours per run loop and never another timer taken out of the host's
// walk from inside a callback, and the end of each host call held the turn.
void expectOneTurnAndRunLoopsOnTheirThread(Rig& rig)
{
    EXPECT_EQ(rig.loop.overlaps(), 0) << "two threads in the plug-in at once";
    EXPECT_EQ(rig.loop.offThreadRuns(), 0) << "messages run by a thread that was not the message thread";
    EXPECT_EQ(rig.host.offThreadPortCalls.load(), 0) << "a run loop called off the thread that attached the view";
    EXPECT_EQ(rig.host.walkFaults.load(), 0) << "a timer the host's walk holds was unregistered inside another's callback";
    EXPECT_EQ(rig.host.extraTimers.load(), 0) << "a second timer of ours with one run loop";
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

// The run loops real hosts give, by who calls their timer.
constexpr RunLoopModel kTimerOnH{};
constexpr RunLoopModel kTimerOnEngine{.fires = Fires::onEngineThread};
constexpr RunLoopModel kTimerOnBoth{.fires = Fires::onBoth};
constexpr RunLoopModel kTimerNeverCalled{.fires = Fires::never};
constexpr RunLoopModel kNoTimer{.timer = false};

// The rules' own thread runs the messages now: the message ran on it.
bool ranOnOwnThread(Rig& rig, std::thread::id ranOn)
{
    return ranOn == rig.loop.messageThread() && ranOn != rig.host.id() && ranOn != rig.host.engineId();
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
    bool timer;           // a run loop with a timer the host calls is there while the view is attached
    Answer handlerAnswer; // how the component handler answers a call off H
};

const DeliveryCase kDeliveryCases[] = {
    {"timer called on H", true, kTimerOnH, true, Answer::onHostThread},
    {"timer called on the engine thread, handler finishes on H", true, kTimerOnEngine, true, Answer::onHostThread},
    {"timer called on H and the engine thread in turn", true, kTimerOnBoth, true, Answer::onCaller},
    {"run loop refuses the timer", true, kNoTimer, false, Answer::onHostThread},
    {"no run loop, handler finishes on H", false, {}, false, Answer::onHostThread},
    {"no run loop, handler answers on the caller", false, {}, false, Answer::onCaller},
};

// Editors are made and removed on H (the framework taking its lock again inside) while the
// plug-in's messages keep queueing edits for the host. Nothing hangs, and the calls reach the host
// in order, soon; while a run loop with a timer is there a thread of the host's makes every call
// (the timer's or H, whose host calls end), while no view is there C does.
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
        // The phase is read under the lock that ends it, so that a call counted in a phase was
        // queued while it held.
        constexpr int kNow = -1;
        const auto queueEdit = [&](int ph) {
            const std::lock_guard<std::mutex> guard(queueing);
            if (ph == kNow)
                ph = phase.load();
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
            const long count = [&] {
                const std::lock_guard<std::mutex> guard(queueing);
                phase = kBetween;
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
                queueEdit(kNow);
                if (++ticks % 3 == 0)
                    queueEdit(kNow);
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
            waitForMore(15);
            endPhase(kAttached);
            rig.host.run([&] {
                view.getSize();
                view.checkSizeConstraint(Size{640, 480});
                view.removed();
            });
            phase = kNoView;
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
        std::set<std::thread::id> callers;
        int byHost = 0, strangers = 0;
        for (std::size_t i = 0; i < made.size(); ++i)
        {
            const auto& m = made[i];
            if (m.seq != static_cast<long>(i))
                ++outOfOrder;
            waits.push_back(m.waitedMs);
            const bool onHost = m.thread == rig.host.id() || m.thread == rig.host.engineId();
            byHost += onHost ? 1 : 0;
            if (m.byCaller)
                callers.insert(m.thread);
            else if (!onHost)
                ++strangers;
            if (m.phase == kAttached && c.timer)
            {
                EXPECT_FALSE(m.byCaller) << "call " << m.seq << " made by C while a run loop's timer was there";
            }
            // (A timer callback the engine thread began as the timer went may still make one.)
            if (m.phase == kNoView)
            {
                EXPECT_NE(m.thread, rig.host.id()) << "call " << m.seq << " queued with no view was made by H";
            }
        }
        EXPECT_EQ(outOfOrder, 0);
        EXPECT_EQ(strangers, 0) << "calls made by a thread neither the host's nor C";
        EXPECT_LE(callers.size(), 1u) << "more than one thread of calls into the host";
        // Far beyond a timer period: what a loaded machine stretches a wait to under the checking
        // build (stalls of a second were seen there), yet short of the host's cap on a call it
        // hands to H, which a call stuck behind another thread's wait would reach.
        const double longest = *std::max_element(waits.begin(), waits.end());
        EXPECT_LT(longest, 2500.0) << "a call waited too long to reach the host";
        EXPECT_EQ(handler.gaveUp.load(), 0);
        std::printf("[ %s ] %zu calls (%d by the host's threads): median %.1f ms, 99%% %.1f ms, longest %.1f ms to reach the host\n",
                    c.name, made.size(), byHost, percentile(waits, 0.5), percentile(waits, 0.99), longest);

        expectOneTurnAndRunLoopsOnTheirThread(rig);
        rig.tearDown();
        EXPECT_EQ(rig.host.timersLeft(), 0);
        EXPECT_EQ(rig.keepLoadedCalls.load(), 0);
    }
}

// Calls from P's messages, from H inside host calls and from another thread, queued while the
// host is slow to take them (a backlog builds) and while their maker changes: C alone, H alone
// (a run loop with a timer called on H), the engine thread and H (the timer called on the
// engine thread), and both H and C (a run loop that refuses the timer), arrive in the order they
// were queued.
TEST(HostThreadsCalls, KeepTheirOrderWhileTheirMakerChanges)
{
    const Watchdog dog;
    Rig rig;
    auto& handler = rig.handler(Answer::onCaller);
    FakeRunLoop* runLoops[] = {&rig.host.addRunLoop(kTimerOnH), &rig.host.addRunLoop(kNoTimer), &rig.host.addRunLoop(kTimerOnEngine)};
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
            view.attached(runLoops[cycle % 3]);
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
    std::printf("%ld calls, %lld made by the host's threads, %lld by C, longest wait %lld ms\n", total, counts.callsByHost,
                counts.callsByOwn, counts.longestCallWaitMs);
    expectOneTurnAndRunLoopsOnTheirThread(rig);
}

// A call the plug-in makes while a thread of the host's is inside a call of its own (the
// controller's setComponentState, a view's onKeyDown), or as a view call ends (what the editor
// flushes then), reaches the host on that thread before the call returns, after every call queued
// before it, whether or not a run loop is known and whoever calls its timer, while the plug-in's
// own thread keeps queueing calls of its own; calls that arise outside any host call still go to
// the run loop's timer or to C.
TEST(HostThreadsCalls, CausedByAHostCallReachTheHostOnItsThreadBeforeItReturns)
{
    enum class Where
    {
        controllerCall, // inside a call into the controller (CallScope)
        viewCall,       // inside a call into a view (HostCall)
        viewCallEnd     // as a call into a view ends (onHostCallEnd)
    };
    struct Case
    {
        const char* name;
        bool runLoop;
        RunLoopModel model;
        Where where;
    };
    const Case cases[] = {{"controller call, no run loop", false, {}, Where::controllerCall},
                          {"controller call, timer called on H", true, kTimerOnH, Where::controllerCall},
                          {"view call, no run loop", false, {}, Where::viewCall},
                          {"view call, timer called on H", true, kTimerOnH, Where::viewCall},
                          {"view call, timer called on the engine thread", true, kTimerOnEngine, Where::viewCall},
                          {"view call's end, no run loop", false, {}, Where::viewCallEnd},
                          {"view call's end, timer called on H", true, kTimerOnH, Where::viewCallEnd},
                          {"view call's end, timer called on the engine thread", true, kTimerOnEngine, Where::viewCallEnd}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        // No drain here waits for H, so a host call's end may wait for another thread's drain as
        // long as a loaded machine takes to finish it.
        auto options = Rig::defaultOptions();
        options.inlineWaitMs = 3000;
        Rig rig(options);
        auto& handler = rig.handler(Answer::onCaller);
        auto& view = rig.view();
        auto& runLoop = rig.host.addRunLoop(c.model);
        rig.host.run([&] { view.attached(c.runLoop ? &runLoop : nullptr); });

        std::mutex queueing;
        long queued = 0;
        const auto queueCall = [&](int phase) {
            const std::lock_guard<std::mutex> guard(queueing);
            const long seq = queued++;
            const auto at = Clock::now();
            rig.rules->callHost(&handler, 0, [&handler, seq, at, phase] { handler.call(seq, at, phase); });
            return seq;
        };
        // Only the test's own view calls queue a call as they end.
        long mine = -1;
        std::atomic<bool> armed{false};
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.atHostCallEnd = [&] {
                if (armed.exchange(false))
                    mine = queueCall(1);
            };
        }
        // The plug-in's own calls, from P's messages, all along; the first of them before any host
        // call, so that those are made by the run loop's timer or C.
        Pacer fromMessages(std::chrono::microseconds(1500), [&] { rig.loop.post([&] { queueCall(0); }); });
        if (!waitUntil([&] { return handler.finished.load() >= 3; }))
            hang("the plug-in's own calls never reached the host");
        int onTime = 0;
        for (int i = 0; i < 20; ++i)
        {
            bool heard = false;
            rig.host.run([&] {
                mine = -1;
                {
                    std::optional<HostThreads::HostCall> viewCall;
                    std::optional<HostThreads::CallScope> controllerCall;
                    if (c.where == Where::controllerCall)
                        controllerCall.emplace(*rig.rules);
                    else
                        viewCall.emplace(*rig.rules);
                    if (c.where == Where::viewCallEnd)
                        armed = true;
                    else
                        mine = queueCall(1);
                }
                const auto made = handler.calls();
                heard = std::any_of(made.begin(), made.end(), [&](const auto& m) { return m.seq == mine && m.thread == rig.host.id(); });
            });
            onTime += heard ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        fromMessages.stop();
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.atHostCallEnd = nullptr;
        }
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
        expectOneTurnAndRunLoopsOnTheirThread(rig);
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
}

struct FloodCase
{
    const char* name;
    bool fromMessages; // P's messages queue the calls, else another thread of the plug-in's
};

const FloodCase kFloodCases[] = {
    {"calls from another thread", false},
    {"calls from P's messages", true},
};

// The plug-in queues calls faster than the host takes them (a stream of edits, say) while each
// takes a while on H: a drain by H's timer makes the calls queued as it began and H goes back to
// its own loop, so that the host's own work still runs soon. Once the stream stops, every call has reached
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
    constexpr double kStalledMs = 4000;
    // How long the host's task or a call may wait: far beyond a drain of the backlog, since a
    // loaded machine stalls H for a second at times, yet well short of the stall above.
    constexpr double kWaitBoundMs = 2000;
    for (const auto& c : kFloodCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& handler = rig.handler(Answer::onHostThread);
        auto& runLoop = rig.host.addRunLoop(kTimerOnH);
        auto& view = rig.view();
        rig.host.run([&] { view.attached(&runLoop); });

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
        EXPECT_LT(longestCallWait, kWaitBoundMs) << "a call waited too long to reach the host";
        {
            const std::lock_guard<std::mutex> guard(hostWorkLock);
            const double longest = hostWaits.empty() ? 0 : *std::max_element(hostWaits.begin(), hostWaits.end());
            EXPECT_LT(longest, kWaitBoundMs) << "a drain held H from its own loop";
            // Else the calls never came faster than H made them, and there was nothing to show.
            EXPECT_GT(ranWithCallsWaiting, 0) << "H never went back to its loop with calls still queued";
            std::printf("[ %s ] %zu calls made on H (the stream held back %ld times); the host's work: %zu tasks, %d "
                        "with calls queued, median %.1f ms, longest %.1f ms to run; longest call wait %.1f ms\n",
                        c.name, made.size(), heldBack.load(), hostWaits.size(), ranWithCallsWaiting,
                        percentile(hostWaits, 0.5), longest, longestCallWait);
        }

        expectOneTurnAndRunLoopsOnTheirThread(rig);
        rig.host.run([&] { view.removed(); });
        rig.tearDown();
        EXPECT_EQ(rig.host.timersLeft(), 0);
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
        expectOneTurnAndRunLoopsOnTheirThread(rig);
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
    {"run loop refuses the timer, C makes a resize", true, kNoTimer, true},
    {"run loop refuses the timer, C makes an edit", true, kNoTimer, false},
    {"no run loop, C makes a resize", false, {}, true},
    {"no run loop, C makes an edit", false, {}, false},
    {"the engine thread's timer makes a resize", true, kTimerOnEngine, true},
    {"the engine thread's timer makes an edit", true, kTimerOnEngine, false},
};

// A view and the controller are let go on H while C, or the engine thread in the timer's
// callback, is inside a call that the host finishes on H (it hands the work to H and waits):
// letting go waits for nothing, the calls they had queued are never made, other views' calls go
// on, and the late call completes once H gets to it.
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
        expectOneTurnAndRunLoopsOnTheirThread(rig);
        rig.host.run([&] { staying.removed(); });
        rig.tearDown();
        EXPECT_EQ(rig.host.timersLeft(), 0);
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
    {"H's timer makes the calls", true, kTimerOnH},
    {"the engine thread's timer makes the calls", true, kTimerOnEngine},
    {"the run loop refuses the timer, C makes the calls", true, kNoTimer},
    {"no run loop, C makes the calls", false, {}},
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
        expectOneTurnAndRunLoopsOnTheirThread(rig);
        rig.host.run([&] { view.removed(); });
    }
}

// Another thread of the host's calls into a view (getSize, say), every other time inside a lock
// of the framework's own, while H keeps attaching and removing a view (its run loop's timer
// comes and goes, called by H and the engine thread in turn), and P's messages take a while:
// still one thread at a time, and the messages run only on P.
TEST(HostThreadsTurn, CallsFromAnotherHostThreadWhileViewsComeAndGo)
{
    const Watchdog dog;
    Rig rig;
    auto& runLoop = rig.host.addRunLoop(kTimerOnBoth);
    auto& view = rig.view();
    auto& sideView = rig.view();
    rig.host.run([&] { sideView.attached(nullptr); });

    // Messages of 2 ms, so that the host's calls often wait for one.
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
    EXPECT_TRUE(ranOnOwnThread(rig, threadRunningMessages(rig)));
    std::printf("%d calls from the other thread, %ld messages\n", sideCalls.load(), work.ran.load());
    // The engine thread calls this run loop back too, so its timer goes in a timer callback after
    // the last view went (never beside the engine's walk), not as the view goes: on a loaded
    // machine the next one may still be due when the threads above have ended.
    EXPECT_TRUE(waitUntil([&] { return rig.rules->counts().timers == 0 && rig.host.timersLeft() == 0; }))
        << "a timer stayed registered after the last view went: " << rig.host.timersLeft() << " with the host";
    expectOneTurnAndRunLoopsOnTheirThread(rig);
}

// A host call into the controller or the component that changes what the plug-in's messages
// read (it installs or removes the processor's listener, or lets the processor go: terminate)
// waits until no message is running and holds the turn while it works: from H, from another
// thread of the host's, and from inside a call the plug-in made into the host, on C or on the
// engine thread in its timer's callback. The messages take a while and come back to back, as a
// busy processor's timer would.
TEST(HostThreadsTurn, ControllerCallsThatChangeTheEditorNeverRunBesideAMessage)
{
    enum class From
    {
        hostThread,
        otherThread,       // another thread of the host's
        insideAQueuedCall  // inside a call into the host, made by C or the timer's thread
    };
    struct Case
    {
        const char* name;
        bool runLoop;
        RunLoopModel model;
        From from;
    };
    const Case cases[] = {{"no run loop, H calls", false, {}, From::hostThread},
                          {"timer called on H, H calls", true, kTimerOnH, From::hostThread},
                          {"timer called on the engine thread, another thread of the host's calls", true, kTimerOnEngine, From::otherThread},
                          {"no run loop, inside a call C makes", false, {}, From::insideAQueuedCall},
                          {"inside a call the engine thread's timer makes", true, kTimerOnEngine, From::insideAQueuedCall}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& handler = rig.handler(Answer::onCaller);
        auto& runLoop = rig.host.addRunLoop(c.model);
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
        std::atomic<int> madeBy[2] = {}; // by C, by the engine thread
        long messagesBefore = work.ran.load();
        for (int i = 0; i < kCalls; ++i)
        {
            // A message between each two calls, however fast either side runs.
            if (!waitUntil([&] { return work.ran.load() > messagesBefore; }))
                hang("the messages stopped");
            messagesBefore = work.ran.load();
            switch (c.from)
            {
            case From::hostThread:
                rig.host.run(controllerCall);
                break;
            case From::otherThread:
                std::thread(controllerCall).join();
                break;
            case From::insideAQueuedCall:
            {
                std::atomic<bool> done{false};
                rig.rules->callHost(&handler, 0, [&] {
                    handler.call(i, Clock::now(), 0, controllerCall);
                    if (onCallerThread())
                        ++madeBy[0];
                    else if (std::this_thread::get_id() == rig.host.engineId())
                        ++madeBy[1];
                    done = true;
                });
                if (!waitUntil([&] { return done.load(); }))
                    hang("a queued call was never made");
                break;
            }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (c.from == From::insideAQueuedCall)
        {
            EXPECT_EQ(madeBy[c.runLoop ? 1 : 0].load(), kCalls) << "the calls were not made by the thread expected";
        }
        messages.stop();
        threadRunningMessages(rig);
        std::printf("[ %s ] %d calls beside %ld messages; fake overlaps %lld\n", c.name, kCalls, work.ran.load(),
                    rig.loop.overlaps());
        EXPECT_GE(work.ran.load(), kCalls) << "the messages kept coming";
        EXPECT_EQ(withoutEditor.load(), 0) << "calls that did not run the editor";
        rig.host.run([&] { view.removed(); });
        expectOneTurnAndRunLoopsOnTheirThread(rig);
    }
}

// --- calls made inside calls ---------------------------------------------------------------------

struct NestedCase
{
    const char* name;
    RunLoopModel model;
    bool fromHostCall; // the drain is the end of a host call on H, else a timer's callback
};

const NestedCase kNestedCases[] = {
    {"the end of a host call on H", kTimerOnH, true},
    {"H's timer", kTimerOnH, false},
    {"the engine thread's timer", kTimerOnEngine, false},
};

// A drain makes a resize, and the host answers it right there with onSize, a host call of its own
// on the same thread (as the SDK's editorhost does); the editor tells the host of a parameter as
// it takes the size. That call is made by the drain it happened in, after every call queued
// before it, before the drain goes back to the host: on H as its host call ends, or in the
// timer's callback. Nothing waits for another drain meanwhile (the wait for one is set far beyond
// what the calls take, so that a wait shows).
TEST(HostThreadsCalls, ANestedHostCallInsideADrainLeavesItsCallsToThatDrain)
{
    constexpr int kRounds = 10;
    for (const auto& c : kNestedCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        auto options = Rig::defaultOptions();
        options.inlineWaitMs = 3000;
        Rig rig(options);
        auto& frame = rig.frame(Answer::onCaller);
        auto& handler = rig.handler(Answer::onCaller);
        auto& runLoop = rig.host.addRunLoop(c.model);
        auto& view = rig.view();
        rig.host.run([&] { view.attached(&runLoop); });

        struct Step
        {
            char what; // 'a' an edit, 'r' the resize queued after it, 'b' the edit queued in onSize
            std::thread::id thread;
            bool inTimer;
            long callback;      // the timer callback it was made in
            bool outerReturned; // the host call whose end made it had returned
        };
        std::mutex m;
        std::vector<Step> steps;
        std::atomic<bool> outerReturned{false};
        const auto note = [&](char what) {
            const std::lock_guard<std::mutex> guard(m);
            steps.push_back(Step{what, std::this_thread::get_id(), FakeHost::inTimerCallback(), FakeHost::timerCallback(),
                                 outerReturned.load()});
        };
        view.onSizeTaken = [&](Size) { rig.rules->callHost(&handler, 0, [&] { note('b'); }); };
        int resized = 0;
        double longestOuterMs = 0;
        for (int round = 0; round < kRounds; ++round)
        {
            const auto queueBoth = [&] {
                rig.rules->callHost(&handler, 0, [&] { note('a'); });
                rig.rules->callHost(&view, FakeView::kResize, [&, round] {
                    note('r');
                    frame.resizeView(view, Size{500 + round, 400});
                });
            };
            outerReturned = false;
            if (c.fromHostCall)
            {
                rig.host.run([&] {
                    const auto start = Clock::now();
                    view.hostCall(queueBoth);
                    longestOuterMs = std::max(longestOuterMs, msSince(start));
                    outerReturned = true;
                });
            }
            else
                rig.loop.post(queueBoth); // outside any host call: the timer's drain makes them
            resized += 3;
            if (!waitUntil([&] {
                    const std::lock_guard<std::mutex> guard(m);
                    return static_cast<int>(steps.size()) == resized;
                }))
                hang("the calls were never made");
        }

        const std::lock_guard<std::mutex> guard(m);
        ASSERT_EQ(static_cast<int>(steps.size()), 3 * kRounds);
        for (int round = 0; round < kRounds; ++round)
        {
            const auto* s = &steps[static_cast<std::size_t>(3 * round)];
            EXPECT_EQ(std::string() + s[0].what + s[1].what + s[2].what, "arb") << "round " << round;
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_EQ(s[k].thread, s[0].thread) << "round " << round << ": made on another thread";
                EXPECT_FALSE(s[k].outerReturned) << "round " << round << ": made after the host call returned";
                EXPECT_EQ(s[k].inTimer, !c.fromHostCall) << "round " << round;
            }
            // The edit made as the editor took the size went in the same drain as the resize.
            EXPECT_EQ(s[2].callback, s[1].callback) << "round " << round << ": made by another drain";
            const auto expected = c.fromHostCall || c.model.fires == Fires::onHostThread ? rig.host.id() : rig.host.engineId();
            EXPECT_EQ(s[0].thread, expected) << "round " << round;
        }
        if (c.fromHostCall)
        {
            std::printf("[ %s ] the longest host call took %.1f ms with its nested calls\n", c.name, longestOuterMs);
            EXPECT_LT(longestOuterMs, options.inlineWaitMs / 3.0) << "the nested call waited for the drain it was in";
        }
        const auto waited = rig.rules->counts().longestCallWaitMs;
        EXPECT_LT(waited, options.inlineWaitMs / 3) << "a call waited for the drain it was made in";
        EXPECT_EQ(frame.answered.load(), kRounds);
        view.onSizeTaken = nullptr;
        expectOneTurnAndRunLoopsOnTheirThread(rig);
        rig.host.run([&] { view.removed(); });
    }
}

// --- waits ---------------------------------------------------------------------------------------

struct WaitCase
{
    const char* name;
    bool runLoop;
    RunLoopModel model;
};

const WaitCase kWaitCases[] = {
    {"timer called on H", true, kTimerOnH},
    {"timer called on the engine thread", true, kTimerOnEngine},
    {"no run loop", false, {}},
};

// A host call comes while P is inside a long message: it waits for that message (it never runs
// beside it) and no longer, and a message posted meanwhile runs on P after it.
TEST(HostThreadsTurn, AHostCallWaitsOnlyForTheMessageInProgress)
{
    for (const auto& c : kWaitCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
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
        rig.host.post([&] {
            view.attached(runLoop);
            attachDone = true;
        });
        std::optional<std::thread::id> meanwhileOn;
        rig.loop.post([&] {
            const std::lock_guard<std::mutex> guard(m);
            meanwhileOn = std::this_thread::get_id();
        });
        // Time for H to come to the lock; it must still be waiting there.
        std::this_thread::sleep_for(Ms{100});
        EXPECT_FALSE(attachDone.load()) << "the host call went ahead beside a message";
        const auto letGoAt = Clock::now();
        {
            const std::lock_guard<std::mutex> guard(m);
            letGo = true;
        }
        cv.notify_all();
        if (!waitUntil([&] { return attachDone.load(); }))
            hang("H's call never ended");
        const double afterMs = msSince(letGoAt);
        std::printf("[ %s ] H's call ended %.1f ms after the message\n", c.name, afterMs);
        EXPECT_LT(afterMs, 1000.0) << "the host call waited for more than the message in progress";
        EXPECT_TRUE(ranOnOwnThread(rig, threadRunningMessages(rig)));
        {
            const std::lock_guard<std::mutex> guard(m);
            ASSERT_TRUE(meanwhileOn.has_value());
            EXPECT_EQ(*meanwhileOn, longOn) << "a message posted while H waited did not run on P";
            EXPECT_TRUE(ranOnOwnThread(rig, longOn));
        }
        rig.host.run([&] { view.removed(); });
        expectOneTurnAndRunLoopsOnTheirThread(rig);
    }
}

// A worker thread of the host's makes a call that changes what the messages read (terminate, say:
// the processor's listeners go) while the host's UI thread waits for that worker with a bounded
// join, running nothing of its loop, and P's messages keep coming. The worker's call returns at
// once, and the call into the host it caused is made on the worker before it returns.
TEST(HostThreadsTurn, AWorkerCallReturnsWhileTheHostsThreadWaitsForIt)
{
    constexpr int kRounds = 10;
    for (const auto& c : kWaitCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        // No drain here waits for H: the worker's call is made on the worker even when another
        // thread's drain is slow to end on a loaded machine.
        auto options = Rig::defaultOptions();
        options.inlineWaitMs = 3000;
        Rig rig(options);
        auto& handler = rig.handler(Answer::onCaller);
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
        auto& view = rig.view();
        rig.host.run([&] { view.attached(runLoop); });

        Outstanding work;
        Pacer messages(std::chrono::microseconds(1000), [&] {
            if (work.messages() >= 2)
                return;
            ++work.posted;
            rig.loop.post([&] {
                ++work.ran;
                busyFor(std::chrono::microseconds(500));
            });
        });
        double longestMs = 0;
        int joined = 0, madeInside = 0;
        for (int round = 0; round < kRounds; ++round)
        {
            rig.host.run([&] {
                struct Worker
                {
                    std::mutex m;
                    std::condition_variable cv;
                    bool done = false;
                    double tookMs = 0;
                    std::thread::id id;
                    std::atomic<bool> madeOnWorker{false};
                    bool callMade = false;
                };
                auto w = std::make_shared<Worker>();
                std::thread worker([&rig, &handler, w, round] {
                    w->id = std::this_thread::get_id();
                    const auto start = Clock::now();
                    {
                        const HostThreads::CallScope call(*rig.rules, HostThreads::Editor::changed);
                        rig.loop.work([] { busyFor(std::chrono::microseconds(200)); });
                        rig.rules->callHost(&handler, 0, [&handler, w, round] {
                            handler.call(round, Clock::now(), 0);
                            w->madeOnWorker = std::this_thread::get_id() == w->id;
                        });
                    }
                    const std::lock_guard<std::mutex> guard(w->m);
                    w->tookMs = msSince(start);
                    w->callMade = w->madeOnWorker.load();
                    w->done = true;
                    w->cv.notify_all();
                });
                // The host's bounded join: it gives up on the worker after a while.
                std::unique_lock<std::mutex> guard(w->m);
                if (w->cv.wait_for(guard, Ms{5000}, [&] { return w->done; }))
                {
                    ++joined;
                    longestMs = std::max(longestMs, w->tookMs);
                    madeInside += w->callMade ? 1 : 0;
                }
                guard.unlock();
                worker.join();
            });
        }
        messages.stop();
        threadRunningMessages(rig);
        std::printf("[ %s ] the longest worker call took %.1f ms beside %ld messages\n", c.name, longestMs, work.ran.load());
        EXPECT_EQ(joined, kRounds) << "the host's thread gave up on the worker";
        EXPECT_LT(longestMs, 500.0) << "the worker's call waited for the host's thread";
        EXPECT_EQ(madeInside, kRounds) << "the call it caused was not made on the worker before it returned";
        rig.host.run([&] { view.removed(); });
        expectOneTurnAndRunLoopsOnTheirThread(rig);
    }
}

// --- run loops -----------------------------------------------------------------------------------

struct ElsewhereCase
{
    const char* name;
    RunLoopModel model;
    bool goesInItsCallback; // else at H's next host call
};

const ElsewhereCase kElsewhereCases[] = {
    {"timer called on H: it goes in its own callback", kTimerOnH, true},
    {"timer called on the engine thread: it goes at H's next call", kTimerOnEngine, false},
    {"timer never called: it goes at H's next call", kTimerNeverCalled, false},
    {"the run loop refuses the timer: its port goes at H's next call", kNoTimer, false},
};

// The last view of a run loop of H's is let go on another thread of the host's (without
// removed()) while a view stays on a second run loop of H's, whose timer comes first in the
// host's list. The run loop hears of it on H only: in its own timer's callback, or at H's next
// host call; never inside the other run loop's callback, whose walk holds its timer. The other
// run loop keeps its timer.
TEST(HostThreadsRunLoops, ALastViewLetGoElsewhereTakesItsTimerOnTheAttachingThread)
{
    for (const auto& c : kElsewhereCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& staying = rig.host.addRunLoop(c.model);
        auto& leaving = rig.host.addRunLoop(c.model);
        auto& stayingView = rig.view();
        auto& leavingView = rig.view();
        rig.host.run([&] {
            stayingView.attached(&staying);
            leavingView.attached(&leaving);
        });
        ASSERT_EQ(rig.host.timerOn(leaving), c.model.timer);
        ASSERT_EQ(rig.rules->counts().timers, c.model.timer ? 2 : 0);

        std::thread([&] { leavingView.released(); }).join();
        const auto gone = [&] { return !rig.host.hasPort(leaving) && !rig.host.timerOn(leaving); };
        if (c.goesInItsCallback)
        {
            EXPECT_TRUE(waitUntil(gone)) << "the timer's callback did not take it";
        }
        else if (c.model.fires == Fires::onEngineThread || c.model.fires == Fires::onBoth)
        {
            // A run loop the host walks on another thread goes in its timer's callback there.
            EXPECT_TRUE(waitUntil(gone)) << "the timer's callback on the engine thread did not take it";
        }
        else
        {
            // Several of the timer's periods, for a callback elsewhere to do wrong.
            std::this_thread::sleep_for(Ms{100});
            EXPECT_TRUE(rig.host.hasPort(leaving)) << "the run loop was let go off H";
            rig.host.run([&] { stayingView.getSize(); });
            EXPECT_TRUE(gone()) << "H's next call did not take the run loop";
        }
        EXPECT_EQ(rig.host.timerOn(staying), c.model.timer);
        const auto counts = rig.rules->counts();
        EXPECT_EQ(counts.runLoops, 1);
        EXPECT_EQ(counts.timers, c.model.timer ? 1 : 0);
        EXPECT_EQ(rig.host.timersNow(), c.model.timer ? 1 : 0);
        expectOneTurnAndRunLoopsOnTheirThread(rig);
        rig.host.run([&] { stayingView.removed(); });
        // At once, or in the timer's next callback where the engine thread calls it.
        EXPECT_TRUE(waitUntil([&] { return !rig.host.hasPort(staying); }));
        EXPECT_EQ(rig.host.timersNow(), 0);
        rig.tearDown();
        EXPECT_EQ(rig.host.timersLeft(), 0);
    }
}

// The host lets go of the last view of a run loop inside a call the plug-in made from that run
// loop's timer callback (it closes the editor as it hears of a resize). Called on H, the timer
// goes inside that very callback; called on the engine thread, whose host hands the closing to H,
// it goes as the host call on H that removed the view ends. Either way the host calls it no more.
TEST(HostThreadsRunLoops, TheLastViewGoingInsideATimersCallTakesTheTimer)
{
    const WaitCase cases[] = {{"timer called on H", true, kTimerOnH}, {"timer called on the engine thread", true, kTimerOnEngine}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& runLoop = rig.host.addRunLoop(c.model);
        auto& view = rig.view();
        rig.host.run([&] { view.attached(&runLoop); });
        ASSERT_TRUE(rig.host.timerOn(runLoop));

        std::atomic<bool> closed{false};
        std::atomic<bool> inTimer{false};
        std::atomic<long long> callbacksAtClose{-1};
        // Queued outside any host call (from a message), so that the timer makes it.
        rig.loop.post([&] {
            rig.rules->callHost(&view, FakeView::kResize, [&] {
                inTimer = FakeHost::inTimerCallback();
                const auto close = [&] { view.removed(); };
                if (rig.host.onHostThread())
                    close();
                else if (!rig.host.handOver(close, Ms{5000}))
                    hang("H never closed the editor");
                callbacksAtClose = rig.host.callbacksOf(runLoop);
                closed = true;
            });
        });
        if (!waitUntil([&] { return closed.load(); }))
            hang("the resize never reached the host");
        rig.host.flush(); // H's walk with that callback (if it was H's) is over
        EXPECT_TRUE(inTimer.load()) << "the resize was not made in the timer's callback";
        if (c.model.fires == Fires::onHostThread)
        {
            EXPECT_FALSE(rig.host.timerOn(runLoop)) << "the timer outlived the callback it went in";
        }
        else
        {
            // Walked on the engine thread: the timer goes in its next callback there.
            EXPECT_TRUE(waitUntil([&] { return !rig.host.timerOn(runLoop) && !rig.host.hasPort(runLoop); }))
                << "the timer outlived its next callback on the engine thread";
        }
        EXPECT_FALSE(rig.host.hasPort(runLoop));
        // Several periods of the timer.
        const auto callbacksGone = rig.host.callbacksOf(runLoop);
        std::this_thread::sleep_for(Ms{100});
        EXPECT_EQ(rig.host.callbacksOf(runLoop), callbacksGone) << "the host went on calling the timer";
        EXPECT_LE(callbacksGone - callbacksAtClose.load(), 1) << "more than the one callback that took the timer";
        const auto counts = rig.rules->counts();
        EXPECT_EQ(counts.runLoops, 0);
        EXPECT_EQ(counts.timers, 0);
        expectOneTurnAndRunLoopsOnTheirThread(rig);
        rig.tearDown();
        EXPECT_EQ(rig.host.timersLeft(), 0);
    }
}

// Views move between run loops (without removed() in between, as to another frame) whose timers
// H calls, the engine thread calls, or that refuse the timer: each run loop with views has exactly
// one timer of ours, none without views, and the port of a run loop without views goes. What a
// view posted as it went runs on P, once and in order.
TEST(HostThreadsRunLoops, ViewsMovingBetweenRunLoopsLeaveOneTimerPerRunLoopWithViews)
{
    const Watchdog dog;
    Rig rig;
    auto& onH = rig.host.addRunLoop(kTimerOnH);
    auto& onEngine = rig.host.addRunLoop(kTimerOnEngine);
    auto& refuses = rig.host.addRunLoop(kNoTimer);
    auto& a = rig.view();
    auto& b = rig.view();
    // Which run loops have views now.
    const auto expectTimers = [&](bool h, bool engine, bool refusing) {
        EXPECT_EQ(rig.host.timerOn(onH), h);
        EXPECT_EQ(rig.host.timerOn(onEngine), engine);
        EXPECT_FALSE(rig.host.timerOn(refuses));
        EXPECT_EQ(rig.host.hasPort(onH), h);
        EXPECT_EQ(rig.host.hasPort(onEngine), engine);
        EXPECT_EQ(rig.host.hasPort(refuses), refusing);
        const int timers = (h ? 1 : 0) + (engine ? 1 : 0);
        EXPECT_EQ(rig.host.timersNow(), timers);
        const auto counts = rig.rules->counts();
        EXPECT_EQ(counts.timers, timers);
        EXPECT_EQ(counts.runLoops, timers + (refusing ? 1 : 0));
        EXPECT_TRUE(ranOnOwnThread(rig, threadRunningMessages(rig)));
    };

    rig.host.run([&] { a.attached(&onH); });
    {
        SCOPED_TRACE("a on H's run loop");
        expectTimers(true, false, false);
    }

    // The editor posts its last steps as it goes, on H; then the last view is removed.
    std::mutex m;
    std::vector<int> lastSteps;
    int lastStepsOnOwn = 0;
    rig.host.run([&] {
        {
            const HostThreads::HostCall call(*rig.rules);
            for (int i = 0; i < 50; ++i)
                rig.loop.post([&, i] {
                    const std::lock_guard<std::mutex> guard(m);
                    lastSteps.push_back(i);
                    lastStepsOnOwn += ranOnOwnThread(rig, std::this_thread::get_id()) ? 1 : 0;
                });
        }
        a.removed();
    });
    {
        SCOPED_TRACE("a removed");
        expectTimers(false, false, false);
        const std::lock_guard<std::mutex> guard(m);
        ASSERT_EQ(lastSteps.size(), 50u);
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(lastSteps[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(lastStepsOnOwn, 50);
    }

    const struct Move
    {
        const char* name;
        FakeView* view;
        FakeRunLoop* to;
        bool h, engine, refusing; // run loops with views afterwards
    } moves[] = {
        {"b on the engine's run loop", &b, &onEngine, false, true, false},
        {"a on H's run loop too", &a, &onH, true, true, false},
        {"a moves to the engine's run loop", &a, &onEngine, false, true, false},
        {"a moves to the refusing run loop", &a, &refuses, false, true, true},
        {"b moves to H's run loop", &b, &onH, true, false, true},
        {"a moves to H's run loop", &a, &onH, true, false, false},
        {"b moves to the engine's run loop", &b, &onEngine, true, true, false},
        {"a moves to a frame without a run loop", &a, nullptr, false, true, false},
    };
    for (const auto& move : moves)
    {
        SCOPED_TRACE(move.name);
        rig.host.run([&] { move.view->attached(move.to); });
        // The engine thread's run loop, left without views, goes in its timer's next callback.
        EXPECT_TRUE(waitUntil([&] { return rig.host.hasPort(onEngine) == move.engine; }));
        expectTimers(move.h, move.engine, move.refusing);
        // A few of the timers' periods, for their callbacks to do wrong.
        std::this_thread::sleep_for(Ms{60});
        expectTimers(move.h, move.engine, move.refusing);
    }
    rig.host.run([&] {
        a.removed();
        b.removed();
    });
    // The engine thread's run loop goes in its timer's next callback there.
    EXPECT_TRUE(waitUntil([&] { return !rig.host.hasPort(onEngine); }));
    expectTimers(false, false, false);
    EXPECT_EQ(rig.host.timersLeft(), 0);
    expectOneTurnAndRunLoopsOnTheirThread(rig);
}

// --- who serves ----------------------------------------------------------------------------------

struct ServingCase
{
    const char* name;
    bool runLoop;
    RunLoopModel model;
    bool viewCallsElsewhere; // the view calls come from another thread of the host's, else from H
};

const ServingCase kServingCases[] = {
    {"timer called on H", true, kTimerOnH, false},
    {"timer called on the engine thread", true, kTimerOnEngine, false},
    {"timer called on H and the engine thread in turn", true, kTimerOnBoth, false},
    {"timer never called", true, kTimerNeverCalled, false},
    {"the run loop refuses the timer", true, kNoTimer, false},
    {"no run loop", false, {}, false},
    {"timer called on the engine thread, view calls from another thread", true, kTimerOnEngine, true},
    {"timer never called, view calls from another thread", true, kTimerNeverCalled, true},
    {"no run loop, view calls from another thread", false, {}, true},
};

// Host calls into the view, one after another for a while: on H as posted tasks, or back to back
// from another thread of the host's (as a host forwarding keys in a row).
class ViewCalls
{
public:
    ViewCalls(Rig& r, FakeView& view, bool elsewhere, bool backToBack) : rig(r)
    {
        const auto one = [&view] { view.hostCall(); };
        if (elsewhere)
        {
            thread = std::thread([this, one, backToBack] {
                while (!stop.load())
                {
                    one();
                    ++calls;
                    if (!backToBack)
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
            return;
        }
        if (backToBack)
        {
            // One task that keeps H in host calls until it is stopped.
            rig.host.post([this, one] {
                while (!stop.load())
                {
                    one();
                    ++calls;
                }
            });
            return;
        }
        pacer.emplace(std::chrono::microseconds(500), [this, one] {
            if (posted.exchange(true))
                return;
            rig.host.post([this, one] {
                one();
                ++calls;
                posted = false;
            });
        });
    }
    ~ViewCalls()
    {
        stop = true;
        pacer.reset();
        if (thread.joinable())
            thread.join();
        rig.host.flush(); // the tasks it posted have run
    }
    ViewCalls(const ViewCalls&) = delete;
    ViewCalls& operator=(const ViewCalls&) = delete;

    std::atomic<long> calls{0};

private:
    Rig& rig;
    std::atomic<bool> stop{false};
    std::atomic<bool> posted{false};
    std::optional<Pacer> pacer;
    std::thread thread;
};

// P runs every message and serves every descriptor, whichever thread the host's run loop timer
// and its view calls come from, and whether the host calls its timer or never; the host is given
// one timer per run loop and nothing else, and once the last view goes, nothing.
TEST(HostThreadsServing, OwnThreadServesEveryDescriptorWhateverTheHostDoes)
{
    for (const auto& c : kServingCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
        auto& view = rig.view();
        rig.host.run([&] { view.attached(runLoop); });
        std::atomic<long> eventsOffOwn{0};
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.onDisplayEvent = [&](Clock::time_point) {
                if (!ranOnOwnThread(rig, std::this_thread::get_id()))
                    ++eventsOffOwn;
            };
        }

        const auto timers = c.runLoop && c.model.timer ? 1 : 0;
        {
            ViewCalls calls(rig, view, c.viewCallsElsewhere, false);
            // The calls are under way before the traffic.
            if (!waitUntil([&] { return calls.calls.load() >= 5; }))
                hang("the host's calls never started");
            std::atomic<long> messagesOffOwn{0};
            const auto eventsBefore = rig.displayEvents.load();
            for (int i = 0; i < 40; ++i)
            {
                rig.loop.post([&] {
                    if (!ranOnOwnThread(rig, std::this_thread::get_id()))
                        ++messagesOffOwn;
                });
                if (i % 4 == 0)
                {
                    rig.loop.poke(rig.display);
                    // One event at a time, so that each is one wake-up.
                    if (!waitUntil([&] { return rig.displayEvents.load() > eventsBefore + i / 4; }))
                        hang("an event of the display connection was never read");
                }
                std::this_thread::sleep_for(Ms{2});
            }
            EXPECT_TRUE(ranOnOwnThread(rig, threadRunningMessages(rig)));
            EXPECT_EQ(messagesOffOwn.load(), 0);
            EXPECT_EQ(rig.displayEvents.load() - eventsBefore, 10);
            if (runLoop != nullptr)
            {
                EXPECT_EQ(rig.host.timerOn(*runLoop), c.model.timer);
                EXPECT_TRUE(rig.host.hasPort(*runLoop));
            }
            const auto counts = rig.rules->counts();
            EXPECT_EQ(counts.timers, timers);
            EXPECT_EQ(counts.runLoops, c.runLoop ? 1 : 0);
            EXPECT_EQ(rig.host.timersNow(), timers);
        }
        EXPECT_EQ(eventsOffOwn.load(), 0);

        // The last view goes: P serves on, and the run loop keeps nothing of ours.
        rig.host.run([&] { view.removed(); });
        EXPECT_TRUE(ranOnOwnThread(rig, threadRunningMessages(rig)));
        // At once, or in the timer's next callback where the engine thread calls it.
        EXPECT_TRUE(waitUntil([&] { return rig.host.timersLeft() == 0 && (runLoop == nullptr || !rig.host.hasPort(*runLoop)); }));
        if (runLoop != nullptr)
        {
            EXPECT_FALSE(rig.host.hasPort(*runLoop));
        }
        const auto counts = rig.rules->counts();
        EXPECT_EQ(counts.runLoops, 0);
        EXPECT_EQ(counts.timers, 0);
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.onDisplayEvent = nullptr;
        }
        expectOneTurnAndRunLoopsOnTheirThread(rig);
    }
}

// The host makes short calls into the view back to back (keys forwarded in a row), each holding
// the lock, while the display connection gets events: P takes each event between two of the
// host's calls (the lock is granted between messages, and P reads the descriptors between
// messages too), so the lock holder never starves P. That is a bound of at most two calls'
// time, which is what the events' latency shows; the test holds it to the count of calls, which
// a loaded machine cannot stretch, and to a time far beyond it.
TEST(HostThreadsServing, AReadableDescriptorIsServedWhileTheHostCallsBackToBack)
{
    constexpr int kEvents = 30;
    constexpr long long kCallsBetween = 2; // the call in progress as the event came, and the next one
    for (const auto& c : kServingCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        FakeRunLoop* runLoop = c.runLoop ? &rig.host.addRunLoop(c.model) : nullptr;
        auto& view = rig.view();
        rig.host.run([&] { view.attached(runLoop); });

        struct Event
        {
            Clock::time_point at;
            long long locksGranted;
        };
        std::mutex m;
        std::vector<Event> events;
        std::atomic<long> eventsOffOwn{0};
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.onDisplayEvent = [&](Clock::time_point at) {
                if (!ranOnOwnThread(rig, std::this_thread::get_id()))
                    ++eventsOffOwn;
                const std::lock_guard<std::mutex> eventsGuard(m);
                events.push_back(Event{at, rig.loop.locksGranted()});
            };
        }
        std::vector<double> latencies;
        long long mostCallsBetween = 0;
        long callsMeanwhile = 0;
        {
            ViewCalls calls(rig, view, c.viewCallsElsewhere, true);
            const long callsBefore = calls.calls.load();
            for (int i = 0; i < kEvents; ++i)
            {
                // The host's calls go on between the events.
                const long target = calls.calls.load() + 3;
                if (!waitUntil([&] { return calls.calls.load() >= target; }))
                    hang("the host's calls stopped");
                const auto pokedAt = Clock::now();
                rig.loop.poke(rig.display);
                // Read after the poke: a pause of this thread in between can only make the count
                // smaller, never larger.
                const auto granted = rig.loop.locksGranted();
                if (!waitUntil([&] {
                        const std::lock_guard<std::mutex> guard(m);
                        return static_cast<int>(events.size()) > i;
                    }))
                    hang("an event of the display connection was never read");
                const std::lock_guard<std::mutex> guard(m);
                latencies.push_back(std::chrono::duration<double, std::milli>(events.back().at - pokedAt).count());
                mostCallsBetween = std::max(mostCallsBetween, events.back().locksGranted - granted);
            }
            callsMeanwhile = calls.calls.load() - callsBefore;
        }
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.onDisplayEvent = nullptr;
        }
        const double longest = *std::max_element(latencies.begin(), latencies.end());
        std::printf("[ %s ] %ld host calls back to back; events read after median %.2f ms, longest %.2f ms, at most %lld "
                    "host calls between\n",
                    c.name, callsMeanwhile, percentile(latencies, 0.5), longest, mostCallsBetween);
        EXPECT_LE(mostCallsBetween, kCallsBetween) << "an event waited behind the host's calls";
        EXPECT_LT(longest, 1000.0) << "an event waited behind the host's calls";
        EXPECT_EQ(eventsOffOwn.load(), 0);
        rig.host.run([&] { view.removed(); });
        expectOneTurnAndRunLoopsOnTheirThread(rig);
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

// The display connection is closed and its number comes back for a new connection (another open
// file behind the same number): P reads the new connection's events.
TEST(HostThreadsServing, OwnThreadServesAReusedNumber)
{
    for (const auto& c : kReuseCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        Rig rig;
        auto& runLoop = rig.host.addRunLoop(kTimerOnH);
        auto& view = rig.view();
        rig.host.run([&] { view.attached(&runLoop); });
        threadRunningMessages(rig);

        if (c.notedGone)
        {
            rig.loop.setListed(rig.display, false);
            rig.rules->descriptorsChanged();
        }
        rig.loop.replaceFile(rig.display);
        if (c.notedGone)
            rig.loop.setListed(rig.display, true);
        rig.rules->descriptorsChanged();

        std::atomic<long> eventsOnOwn{0};
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.onDisplayEvent = [&](Clock::time_point) {
                if (ranOnOwnThread(rig, std::this_thread::get_id()))
                    ++eventsOnOwn;
            };
        }
        for (int i = 1; i <= 3; ++i)
        {
            rig.loop.poke(rig.display);
            EXPECT_TRUE(waitUntil([&] { return eventsOnOwn.load() >= i; })) << "an event of the new connection was never read";
        }
        {
            const std::lock_guard<std::mutex> guard(rig.hooks);
            rig.onDisplayEvent = nullptr;
        }
        rig.host.run([&] { view.removed(); });
        EXPECT_EQ(rig.host.timersLeft(), 0);
        expectOneTurnAndRunLoopsOnTheirThread(rig);
    }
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
    RunLoopModel model;
    bool keepsLoaded;
    int timersLeft; // with the host, until it lets go of what the rules left it
};

const TeardownCase kTeardownCases[] = {
    {"nothing in flight", AtTeardown::nothing, {}, false, 0},
    {"C waits for H in the host", AtTeardown::callWaitingForH, {}, true, 0},
    {"a view on H's run loop, torn down on H", AtTeardown::viewOnHostsRunLoop, kTimerOnH, false, 0},
    {"a view on H's run loop whose timer the engine thread calls, torn down on H", AtTeardown::viewOnHostsRunLoop, kTimerOnEngine, false, 0},
    {"a view on H's run loop, torn down elsewhere", AtTeardown::viewOnOtherRunLoop, kTimerOnH, true, 1},
};

// Tearing the rules down ends P and C within the bounds: one that cannot be waited for is left,
// and the module kept loaded; with nothing in flight every thread is joined.
TEST(HostThreadsTeardown, EndsWithinTheBounds)
{
    // Long enough that an idle thread, told to end, has always ended by then on a loaded machine.
    constexpr int kTeardownWaitMs = 1000;
    for (const auto& c : kTeardownCases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        auto options = Rig::defaultOptions();
        options.teardownWaitMs = kTeardownWaitMs;
        Rig rig(options);
        auto& handler = rig.handler(Answer::onHostThread, Ms{5000});
        auto& view = rig.view();
        auto& runLoop = rig.host.addRunLoop(c.model);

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
            ASSERT_TRUE(rig.host.timerOn(runLoop));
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
        EXPECT_EQ(rig.host.timersLeft(), c.timersLeft);
        EXPECT_EQ(rig.host.offThreadPortCalls.load(), 0);
        EXPECT_EQ(rig.loop.overlaps(), 0);
        EXPECT_EQ(rig.loop.offThreadRuns(), 0);
    }
}


// The host lets go of the rules inside a call they made into it, as a host does that closes the
// plug-in when it hears of an edit or a resize: in its run loop's timer callback, on H or on the
// engine thread, or on C, with no run loop. The thread back from the call touches nothing of the
// rules (the checking build sees any use after they went), and teardown on C does not wait for C.
TEST(HostThreadsTeardown, FromInsideACallTheyMadeIntoTheHost)
{
    enum class Maker
    {
        hostThread,
        engineThread,
        caller
    };
    struct Case
    {
        const char* name;
        bool runLoop;
        RunLoopModel model;
        Maker maker;
        bool keepsLoaded; // a thread returns into the module's code, or a timer stays with the host
        int timersLeft;   // with the host, until it lets go of what the rules left it
    };
    // On H the timer goes inside its own callback. On the engine thread it cannot (the run loop is
    // H's): it stays with the host, with a handler that finds nothing, and the module stays loaded
    // for it.
    const Case cases[] = {{"on H, from its run loop's timer", true, kTimerOnH, Maker::hostThread, false, 0},
                          {"on the engine thread, from its run loop's timer", true, kTimerOnEngine, Maker::engineThread, true, 1},
                          {"on C, with no run loop", false, {}, Maker::caller, true, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Watchdog dog;
        auto options = Rig::defaultOptions();
        options.teardownWaitMs = 1000;
        auto rig = std::make_unique<Rig>(options);
        auto& handler = rig->handler(Answer::onCaller);
        auto& view = rig->view();
        auto& runLoop = rig->host.addRunLoop(c.model);
        const auto ownTids = rig->loop.messageThreadTids(); // P
        ASSERT_EQ(ownTids.size(), 1u);
        rig->host.run([&] { view.attached(c.runLoop ? &runLoop : nullptr); });

        std::atomic<bool> done{false};
        std::atomic<pid_t> madeOn{0};
        std::atomic<Maker> madeBy{Maker::caller};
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
                madeBy = rig->host.onHostThread()                               ? Maker::hostThread
                         : std::this_thread::get_id() == rig->host.engineId() ? Maker::engineThread
                                                                                : Maker::caller;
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
        EXPECT_EQ(madeBy.load(), c.maker);
        std::printf("[ %s ] teardown took %.1f ms (C waits %d ms at most)\n", c.name, tookMs, options.teardownWaitMs);
        EXPECT_LT(tookMs, options.teardownWaitMs / 2.0) << "teardown waited for the thread it ran on";
        EXPECT_EQ(made.load(), 3) << "calls made after the rules went";
        EXPECT_EQ(rig->keepLoadedCalls.load() > 0, c.keepsLoaded);
        EXPECT_TRUE(waitUntil([&] { return !threadExists(ownTids[0]); }, Ms{5000})) << "P still runs";
        if (c.maker == Maker::caller)
        {
            EXPECT_TRUE(waitUntil([&] { return !threadExists(madeOn.load()); }, Ms{5000})) << "C still runs";
        }
        // The host goes on turning its loop (and calling what timers it has) with nothing of the
        // rules left in it.
        rig->host.run([] {});
        std::this_thread::sleep_for(Ms{60});
        EXPECT_EQ(rig->host.timersLeft(), c.timersLeft);
        EXPECT_EQ(rig->host.offThreadPortCalls.load(), 0);
        EXPECT_EQ(rig->host.walkFaults.load(), 0);
        EXPECT_EQ(rig->loop.overlaps(), 0);
        rig.reset();
    }
}

} // namespace
