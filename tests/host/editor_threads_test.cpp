// The editor while the host's UI thread and the plug-in's own message thread both run: the host
// calls the view on its thread while the plug-in's thread serves the plug-in's messages (a host
// run loop that refuses a registration, a frame without a run loop) or while the host's run loop
// serves them (every kind known). The page floods the editor with large events while the host
// forwards keys, its web process and its helper are killed and come back, the editor closes:
// nothing crashes or hangs, the host's run loop is called only on the host's thread, and the X
// error handler is changed only as the editor opens and after it has gone, on that thread too.
// Then a page that stops answering while the host forwards keys, and a helper that never says
// hello. Label "editor".

#include "EditorSession.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

using namespace vx27host;

namespace {

// The module's XSetErrorHandler calls since counting began: all, and those made on another
// thread than this one (the host's UI thread). The first call starts counting.
bool countXHandlerChanges(const ModuleHandle& module, int* calls = nullptr)
{
    const auto probe = reinterpret_cast<int (*)(int*)>(module.symbol("vx27TestCountXHandlerCalls"));
    return probe != nullptr && probe(calls) == 1;
}

// Two large events of a kind the editor does not listen to, every 5 ms, from the page.
constexpr const char* kPageTraffic =
    "window.__flood = setInterval(function () { for (var i = 0; i < 2; ++i)"
    " window.__JUCE__.backend.emitEvent('testFlood', { blob: 'x'.repeat(100000) }); }, 5), 1";

// The host forwards `count` keys, down and up, turning its loop between them.
::testing::AssertionResult forwardKeys(RawView& view, int count)
{
    for (int i = 0; i < count; ++i)
    {
        const auto down = view.keyDown(i % 3 == 0 ? u'2' : u'a');
        const auto up = view.keyUp(i % 3 == 0 ? u'2' : u'a');
        if ((down != Steinberg::kResultTrue && down != Steinberg::kResultFalse) || up != down)
            return ::testing::AssertionFailure() << "key " << i << ": down " << down << ", up " << up;
        pump(2);
    }
    return ::testing::AssertionSuccess();
}

// The editor's trace, for a failure's message.
std::string traceText(const Sandbox& sandbox)
{
    std::string text;
    for (const auto& line : traceLines(sandbox))
        text += line + "\n";
    return text;
}

} // namespace

struct ThreadModel
{
    HostRunLoop::Mode mode;
    int refuseAfter; // the run loop refuses the registration after this many (-1: none)
    const char* name;
};

void PrintTo(const ThreadModel& model, std::ostream* out)
{
    *out << model.name;
}

class EditorThreads : public ::testing::TestWithParam<ThreadModel>
{
};

TEST_P(EditorThreads, OneThreadRunsTheEditorWhicheverServes)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    HostRunLoop loop(GetParam().mode);
    if (GetParam().refuseAfter >= 0)
        loop.refuseOneAfter(GetParam().refuseAfter);
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    if (!editors.available() || module.symbol("vx27TestCountXHandlerCalls") == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    ASSERT_TRUE(countXHandlerChanges(module));

    auto view = std::make_unique<RawView>(instance, loop);
    ASSERT_TRUE(view->ok());
    const auto readyCount = [&](int n) {
        return pumpUntil([&] { return countTrace(sandbox, "[UI READY] #" + std::to_string(n) + ":") == 1; }, kPageReadyMs);
    };
    ASSERT_TRUE(readyCount(1));
    int opened[2] = {0, 0};
    ASSERT_TRUE(countXHandlerChanges(module, opened));

    // Keys while the page floods the editor; then its web process goes, then its helper.
    ASSERT_TRUE(editors.eval(0, kPageTraffic).has_value());
    EXPECT_TRUE(forwardKeys(*view, 60));
    const auto helper = static_cast<int>(editors.state(0).helperPid);
    ASSERT_GT(helper, 0);
    for (const int pid : descendantsNamed(helper, "WebKitWebProces"))
        kill(pid, SIGKILL);
    EXPECT_TRUE(forwardKeys(*view, 20)) << "while the page is gone";
    ASSERT_TRUE(readyCount(2)) << "the page came back after its web process went";
    ASSERT_TRUE(editors.eval(0, kPageTraffic).has_value());
    EXPECT_TRUE(forwardKeys(*view, 40));
    ASSERT_EQ(kill(static_cast<pid_t>(editors.state(0).helperPid), SIGKILL), 0);
    EXPECT_TRUE(forwardKeys(*view, 20)) << "while the helper is gone";
    ASSERT_TRUE(readyCount(3)) << "the page came back with a new helper";
    ASSERT_TRUE(editors.eval(0, kPageTraffic).has_value());
    EXPECT_TRUE(forwardKeys(*view, 40));
    int beforeClose[2] = {0, 0};
    ASSERT_TRUE(countXHandlerChanges(module, beforeClose));

    const auto closing = std::chrono::steady_clock::now();
    view->closeByHost();
    view.reset();
    std::printf("closing the editor held the host's thread %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count());
    pump(300);
    EXPECT_EQ(editors.state(0).open, 0);
    int closed[2] = {0, 0};
    ASSERT_TRUE(countXHandlerChanges(module, closed));

    EXPECT_EQ(loop.callsOffThread(), 0) << "of " << loop.calls() << " calls of the host's run loop";
    EXPECT_EQ(loop.registrations(), 0) << "registrations of ours left with the host";
    EXPECT_GE(opened[0], 1) << "the guard went on top as the editor opened";
    EXPECT_LE(beforeClose[0] - opened[0], 2) << "handler changes while the editor was open";
    // Where the host's run loop serves the plug-in, its handler is back at once; otherwise at
    // the host's next call into a view, or when the module goes.
    // (A run loop served by another host thread never serves on the UI thread.)
    const bool hostServes = GetParam().mode != HostRunLoop::Mode::none && GetParam().mode != HostRunLoop::Mode::anotherThread
                            && GetParam().refuseAfter < 0;
    if (hostServes)
    {
        EXPECT_GT(closed[0], beforeClose[0]) << "the host's handler went back after the editor";
    }
    EXPECT_EQ(closed[1], 0) << "handler changes made off the host's thread";
}

INSTANTIATE_TEST_SUITE_P(
    EditorThreads, EditorThreads,
    ::testing::Values(ThreadModel{HostRunLoop::Mode::framework, -1, "AsJuceHosting"},
                      ThreadModel{HostRunLoop::Mode::dropWithView, -1, "DropsAViewsHandlersWithIt"},
                      ThreadModel{HostRunLoop::Mode::onePerDescriptor, -1, "OneHandlerPerDescriptor"},
                      ThreadModel{HostRunLoop::Mode::perFrame, -1, "ARunLoopPerFrame"},
                      ThreadModel{HostRunLoop::Mode::onePerUnregister, -1, "OneDescriptorPerUnregister"},
                      ThreadModel{HostRunLoop::Mode::onePerDescriptor, 0, "RefusesTheFirstRegistration"},
                      ThreadModel{HostRunLoop::Mode::none, -1, "NoRunLoop"},
                      ThreadModel{HostRunLoop::Mode::idleWalk, -1, "AsCarla"},
                      ThreadModel{HostRunLoop::Mode::anotherThread, -1, "FromAnotherThread"}),
    [](const ::testing::TestParamInfo<ThreadModel>& info) { return std::string(info.param.name); });

// The web process stops (a hung page, a long collection) while the host forwards Space: the first
// key waits a moment for the page, the others are answered at once, 20 keys holding the host far
// less than a second in all. When the page runs again, it has had exactly the keys the host was
// told it took: no key acted in both.
TEST(EditorThreadsKeys, KeysForwardedToAStuckPageHoldTheHostBrieflyAndActOnce)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    HostRunLoop loop;
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    if (!editors.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    RawView view(instance, loop);
    ASSERT_TRUE(view.ok());
    ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1; }, kPageReadyMs));
    ASSERT_TRUE(editors.eval(0, "window.__spaces = 0; window.__letters = 0; addEventListener('keydown', function (e) {"
                                " if (e.code === 'Space') __spaces++; if (e.code === 'KeyA') __letters++; }, true), 1")
                    .has_value());
    const auto spaces = [&] { return static_cast<int>(parse(editors.eval(0, "__spaces"))); };
    const auto letters = [&] { return static_cast<int>(parse(editors.eval(0, "__letters"))); };
    // The page takes Space (its transport), and 'a' (no note on it) stays with the host. A page
    // that is slow to answer (a loaded machine) gets a few tries.
    int spacesTaken = 0;
    bool learnt = false;
    for (int round = 0; round < 5 && !learnt; ++round)
    {
        const auto space = view.keyDown(u' ');
        view.keyUp(u' ');
        spacesTaken += space == Steinberg::kResultTrue ? 1 : 0;
        learnt = space == Steinberg::kResultTrue && view.keyDown(u'a') == Steinberg::kResultFalse;
        view.keyUp(u'a');
        pump(200);
    }
    ASSERT_TRUE(learnt);
    ASSERT_TRUE(pumpUntil([&] { return spaces() == spacesTaken; }, 5000)) << spaces() << " of " << spacesTaken;

    const auto helper = static_cast<int>(editors.state(0).helperPid);
    const auto webProcesses = descendantsNamed(helper, "WebKitWebProces");
    ASSERT_FALSE(webProcesses.empty());
    const int lettersBefore = letters();
    for (const int pid : webProcesses)
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
    int taken = 0, lettersTaken = 0;
    std::chrono::steady_clock::duration held{};
    for (int i = 0; i < 20; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        taken += view.keyDown(u' ') == Steinberg::kResultTrue ? 1 : 0;
        view.keyUp(u' ');
        lettersTaken += view.keyDown(u'a') == Steinberg::kResultTrue ? 1 : 0;
        view.keyUp(u'a');
        held += std::chrono::steady_clock::now() - start;
        pump(5);
    }
    for (const int pid : webProcesses)
        kill(pid, SIGCONT);
    const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
    std::printf("40 keys forwarded to a stopped page held the host %lld ms\n", static_cast<long long>(heldMs));
    EXPECT_LT(heldMs, 1000) << "40 keys forwarded to a stopped page";
    EXPECT_EQ(lettersTaken, 0) << "a key the page does not take stays with the host";
    ASSERT_TRUE(pumpUntil([&] { return spaces() >= spacesTaken + taken; }, 10000)) << spaces() << " of " << spacesTaken + taken;
    pump(300);
    EXPECT_EQ(spaces(), spacesTaken + taken) << "every Space the host was told the page took, and no other, reached it";
    EXPECT_EQ(taken, 20);
    EXPECT_EQ(letters(), lettersBefore) << "a key the host kept never reached the page";
    // The page answers again: keys go to it once more, and it answers for them ('a' no).
    bool asked = false;
    for (int round = 0; round < 5 && !asked; ++round)
    {
        const int before = letters();
        const auto a = view.keyDown(u'a');
        view.keyUp(u'a');
        pump(100);
        asked = a == Steinberg::kResultFalse && letters() > before;
    }
    EXPECT_TRUE(asked);
}

// A helper that hangs before it says hello (a stand-in that only sleeps) is stopped after the
// hello time-out, started once more, and then no more: the window says so. Stopping it holds
// the host's thread a few milliseconds, not the time an orderly quit gets (made 3 s here, so
// that the bound below tells the two apart on a loaded machine too; both times the time scale).
TEST(EditorThreadsKeys, AHelperThatNeverSaysHelloStopsBeingRestarted)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    const auto starts = sandbox.root().getChildFile("starts");
    juce::File copy, copiedModule;
    ASSERT_TRUE(bundleWithHelperScript(sandbox,
                                       "#!/bin/sh\n[ \"$1\" = --version ] && exit 1\necho >> '"
                                           + starts.getFullPathName().toStdString() + "'\nexec sleep 60\n",
                                       copy, copiedModule));
    const auto startCount = [&] { return starts.existsAsFile() ? starts.loadFileAsString().length() : 0; };
    auto plugin = createInstanceFromBundle(copy);
    ASSERT_NE(plugin, nullptr);
    ModuleHandle module(copiedModule);
    EditorProbes probes(module);
    const auto helloTimeout = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestEditorHelloTimeout"));
    const auto quitWait = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestEditorQuitWait"));
    if (!probes.available() || helloTimeout == nullptr || quitWait == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    helloTimeout(400);
    const int quitWaitBefore = quitWait(scaledMs(3000));
    {
        EditorWindow window(*plugin);
        ASSERT_NE(window.editor(), nullptr);
        // From the first stop on, the host's loop, each turn timed: no turn waits for a helper to
        // quit.
        ASSERT_TRUE(pumpUntil([&] { return countTrace(sandbox, "] [EDITOR] web view helper did not start") >= 1; }, 10000))
            << traceText(sandbox);
        double longestMs = 0;
        ASSERT_TRUE(pumpUntilTimingTurns([&] { return countTrace(sandbox, "] [EDITOR] panel recovery stopped") == 1; },
                                         10000, longestMs))
            << traceText(sandbox);
        pump(1500);
        EXPECT_EQ(startCount(), 2) << "the first helper and one more";
        EXPECT_EQ(countTrace(sandbox, "] [EDITOR] web view helper did not start within 0.4 s; stopped ("), 2);
        EXPECT_EQ(countTrace(sandbox, "] [EDITOR] panel recovery stopped: the web view helper did not start 2 times in a row;"
                                      " next try when the window is shown again"),
                  1);
        int lit = 0;
        EXPECT_EQ(probes.message(0, lit), "The panel stopped working.\nHide this window and show it again to restart it.");
        EXPECT_GT(lit, 100) << "the message is drawn";
        EXPECT_LT(longestMs, scaledMs(1500)) << "the longest turn of the host's loop";
        EXPECT_TRUE(childrenNamed("sleep").empty());
        EXPECT_EQ(zombieChildren(), 0);
    }
    helloTimeout(20000);
    quitWait(quitWaitBefore);
}

// The page floods its channel (four 150 KB events every 5 ms) while the host forwards 1,500 keys
// in a row, without a turn of its loop between them, and its run loop refuses every registration
// (the plug-in's own thread serves): the channel is read whichever thread holds the editor, so
// the helper never finds the editor stopped reading, and stays.
TEST(EditorThreadsKeys, AFloodingPageKeepsItsHelperWhileTheHostForwardsKeysInARow)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    const auto loop = makeModelLoop(kRefusesEveryRegistration);
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    if (!editors.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    RawView view(instance, *loop);
    ASSERT_TRUE(view.ok());
    ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1; }, kPageReadyMs)) << traceText(sandbox);
    const auto helper = editors.state(0).helperPid;
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(editors.eval(0, "window.__flood = setInterval(function () { for (var i = 0; i < 4; ++i)"
                                " window.__JUCE__.backend.emitEvent('testFlood', { blob: 'x'.repeat(150000) }); }, 5), 1")
                    .has_value());
    pump(200);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1500; ++i)
    {
        view.keyDown(u'a');
        view.keyUp(u'a');
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pump(300);
    const auto stopped = editors.eval(0, "clearInterval(window.__flood), 1");
    std::printf("1,500 keys in a row beside a flooding page took %.1f s\n", seconds);
    EXPECT_TRUE(stopped.has_value()) << "the page did not answer after the keys";
    EXPECT_EQ(editors.state(0).helperPid, helper) << "the helper was replaced; the trace:\n" << traceText(sandbox);
    EXPECT_EQ(countTrace(sandbox, "web view helper ended"), 0) << traceText(sandbox);
    view.closeByHost();
    EXPECT_EQ(loop->callsOffThread(), 0);
}
