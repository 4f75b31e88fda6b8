// The editor in hosts whose run loops are less kind than the framework's hosting: a run loop that
// watches the open file behind a descriptor (an epoll set), which forgets it when it is closed
// even when its number comes back at once; run loops that refuse a registration, for good or once
// (until the next change of the descriptors), while the plug-in's own thread serves them; a frame
// without a run loop; and a frame whose resizeView, called on another thread than the host's UI
// thread, hands the window's resize to that thread and waits for it. The panel comes back after a
// helper that misses its hello, a killed helper and web process and an oversized frame. The
// editor's own resize reaches the host on the host's UI thread wherever the frame gives a run
// loop (its timer makes the call), else from the plug-in's thread of calls into the host; either
// way the editor reaches its size, and no turn of the host's loop is held long. The host's run
// loop is woken for the plug-in's descriptors when it serves them, not while the plug-in's thread
// does, and the page's traffic reaches the editor whichever serves. Label "editor".

#include "DesktopSupport.h"
#include "EditorSession.h"
#include "HostX11.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace vx27host;

namespace {

// How long a turn of the host's loop may take: a resize in it makes round trips to the X server,
// which a loaded machine starves (seen: 913 ms where nothing waited for another thread).
constexpr double kTurnMs = 2000;

std::string loopModelName(const ::testing::TestParamInfo<LoopModel>& info)
{
    return info.param.name;
}

// Where the plug-in's calls into the host that no host call caused are made: with a run loop
// whose timer the host calls on its UI thread, there (whoever serves the descriptors); with no
// run loop, on the plug-in's thread of calls into the host; with a run loop the host calls on
// threads of its own (Carla's engine, a worker), on those, but for the timer ticks and host calls
// that come on its UI thread now and then.
enum class CallsMadeOn
{
    uiThread,
    callsThread,
    runLoopsThreads
};

CallsMadeOn callsMadeOn(const LoopModel& model)
{
    switch (model.mode)
    {
    case HostRunLoop::Mode::none: return CallsMadeOn::callsThread;
    case HostRunLoop::Mode::idleWalk:
    case HostRunLoop::Mode::anotherThread: return CallsMadeOn::runLoopsThreads;
    default: return CallsMadeOn::uiThread;
    }
}

// The editor's trace log, or its last `lastLines` lines.
std::string loopsTrace(const Sandbox& sandbox, std::size_t lastLines = 0)
{
    const auto lines = traceLines(sandbox);
    std::string text;
    for (std::size_t i = lastLines != 0 && lines.size() > lastLines ? lines.size() - lastLines : 0; i < lines.size(); ++i)
        text += lines[i] + "\n";
    return text;
}

// Ready event `n` of the editor's page (the `editor`th editor's: each counts its own), and the
// page answers.
::testing::AssertionResult loopsPanelBack(const Sandbox& sandbox, const EditorProbes& editors, int n, int editor = 1)
{
    if (!pumpUntil([&] { return countTrace(sandbox, "[UI READY] #" + std::to_string(n) + ":") == editor; }, kPageReadyMs))
        return ::testing::AssertionFailure() << "no ready event " << n << "; the trace:\n" << loopsTrace(sandbox);
    if (editors.eval(0, "1 + 1") != std::string("2"))
        return ::testing::AssertionFailure() << "the page of ready event " << n << " does not answer";
    return ::testing::AssertionSuccess();
}

// The probe module with its editor probes and one instance of it, for a case that opens its
// views itself, on run loops made before it (so that they go after the module, as a host's do).
struct ProbedInstance
{
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors{module};
    RawInstance instance{module};
    int (*const resizeSoon)(int, int, int) = reinterpret_cast<int (*)(int, int, int)>(module.symbol("vx27TestEditorResizeSoon"));

    bool available() const { return editors.available() && resizeSoon != nullptr && instance.ok(); }
};

// Opens a view of the instance on `loop` whose frame finishes resizes on the host's UI thread, and
// waits for its page to be ready; a failure says how far the editor got.
::testing::AssertionResult openHandingView(ProbedInstance& p, HostRunLoop& loop, std::unique_ptr<RawView>& view)
{
    view = std::make_unique<RawView>(p.instance, loop, 40, 40);
    if (!view->ok())
        return ::testing::AssertionFailure() << "the view did not open";
    view->finishResizesOnHostThread();
    const auto start = std::chrono::steady_clock::now();
    if (!pumpUntil([&] { return p.editors.state(0).panelReady == 1; }, kPageReadyMs))
    {
        const auto s = p.editors.state(0);
        return ::testing::AssertionFailure()
            << "the page was not ready after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s (editor open "
            << s.open << ", helper " << s.helperPid << ", page shown " << s.showingPage << ", page loads " << s.pageLoads
            << ", ready events " << s.ready << "); the trace:\n"
            << loopsTrace(p.sandbox);
    }
    return ::testing::AssertionSuccess();
}

// Kills the helper's web processes (WebKit may keep a spare one): the number killed.
int killLoopsWebProcesses(long long helperPid)
{
    int killed = 0;
    for (const int pid : descendantsNamed(static_cast<int>(helperPid), "WebKitWebProces"))
        killed += kill(pid, SIGKILL) == 0 ? 1 : 0;
    return killed;
}

} // namespace

class EditorRecovery : public ::testing::TestWithParam<LoopModel>
{
};

// The first helper hangs before it says hello and is stopped; the next one is the real helper,
// whose channel gets the number the first one's had. The panel comes back, and again after its
// web process is killed, after the helper is killed and after an oversized frame. Nothing of ours
// stays registered, and the host's run loop is called on its own thread only.
TEST_P(EditorRecovery, ThePanelComesBackAfterAMissedHelloAKilledHelperAndWebProcessAndAnOversizedFrame)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    const auto loop = makeModelLoop(GetParam());
    Sandbox sandbox;
    const auto starts = sandbox.root().getChildFile("starts");
    const auto realHelper = moduleFile().getParentDirectory().getChildFile("vexilo-webview").getFullPathName().toStdString();
    const auto startsPath = starts.getFullPathName().toStdString();
    juce::File copy, copiedModule;
    ASSERT_TRUE(bundleWithHelperScript(sandbox,
                                       "#!/bin/sh\n"
                                       "[ \"$1\" = --version ] && exec '" + realHelper + "' \"$@\"\n"
                                       "echo >> '" + startsPath + "'\n"
                                       "[ \"$(wc -l < '" + startsPath + "')\" -eq 1 ] && exec sleep 60\n"
                                       "exec '" + realHelper + "' \"$@\"\n",
                                       copy, copiedModule));
    ModuleHandle module(copiedModule);
    EditorProbes editors(module);
    const auto helloTimeout = reinterpret_cast<int (*)(int)>(module.symbol("vx27TestEditorHelloTimeout"));
    if (!editors.available() || helloTimeout == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());

    // The first helper gets a short time to say hello; the ones after it the usual time. Each
    // takes the time set as it starts, and the first starts as the editor is made (createView):
    // the time goes back up as soon as the view exists, not once the first helper's script has
    // run, which a loaded machine may delay past the first one's time.
    helloTimeout(1500);
    auto view = std::make_unique<RawView>(instance, *loop);
    helloTimeout(20000);
    ASSERT_TRUE(view->ok());
    ASSERT_TRUE(pumpUntil([&] { return starts.existsAsFile(); }, 10000));
    ASSERT_TRUE(pumpUntil([&] { return countTrace(sandbox, "] [EDITOR] web view helper did not start within 1.5 s") == 1; },
                          10000))
        << loopsTrace(sandbox);
    ASSERT_TRUE(loopsPanelBack(sandbox, editors, 1)) << "after a helper that missed its hello";

    ASSERT_GT(killLoopsWebProcesses(editors.state(0).helperPid), 0);
    ASSERT_TRUE(loopsPanelBack(sandbox, editors, 2)) << "after its web process was killed";

    ASSERT_EQ(kill(static_cast<pid_t>(editors.state(0).helperPid), SIGKILL), 0);
    ASSERT_TRUE(loopsPanelBack(sandbox, editors, 3)) << "after the helper was killed";

    EXPECT_EQ(countTrace(sandbox, "] [EDITOR] panel recovery stopped"), 0) << loopsTrace(sandbox);

    // A new editor (the last one has had all the recoveries a minute allows): its helper sends a
    // frame over the limit and is replaced.
    view->closeByHost();
    view = std::make_unique<RawView>(instance, *loop);
    ASSERT_TRUE(view->ok());
    ASSERT_TRUE(loopsPanelBack(sandbox, editors, 1, 2));
    ASSERT_TRUE(editors.call(0, "probe", "'" + std::string(65u << 20, 'q') + "'"));
    ASSERT_TRUE(pumpUntil([&] { return countTrace(sandbox, "] [EDITOR] web view helper fell behind (over 64 MiB queued)") == 1; },
                          10000));
    ASSERT_TRUE(loopsPanelBack(sandbox, editors, 2, 2)) << "after an oversized frame";

    view->closeByHost();
    view.reset();
    pump(200);
    EXPECT_EQ(editors.state(0).open, 0);
    EXPECT_EQ(loop->callsOffThread(), 0) << "of " << loop->calls() << " calls of the host's run loop";
    EXPECT_EQ(loop->registrations(), 0) << "registrations of ours left with the host";
}

INSTANTIATE_TEST_SUITE_P(EditorRecovery, EditorRecovery,
                         ::testing::Values(kAsJuceHosting, kWatchesTheOpenFile, kRefusesTheFirstRegistration, kNoRunLoop, kAsCarla,
                                           kFromAnotherThread),
                         loopModelName);

class EditorOwnResize : public ::testing::TestWithParam<LoopModel>
{
};

// The editor resizes itself (as its corner does) in a frame that hands a resizeView made on
// another thread than the host's UI thread to that thread and waits for it. Wherever the frame
// gives a run loop whose timer the host calls on its UI thread, that thread makes the call itself,
// so the frame carries it out at once and nothing is handed, whoever serves the descriptors; with
// none, the plug-in's thread of calls into the host makes it and the frame hands it over; with a
// run loop the host calls on threads of its own, those make most. Either way the editor reaches
// each size, no handed resize is left unfinished, and no turn of the host's loop is held long. The plug-in's message thread never waits for the host, so the editor
// is read through its probes while a resize may still be on its way.
TEST_P(EditorOwnResize, ReachesItsSizeWhenTheHostFinishesTheResizeOnItsThread)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    const auto loop = makeModelLoop(GetParam());
    ProbedInstance p;
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    std::unique_ptr<RawView> opened;
    ASSERT_TRUE(openHandingView(p, *loop, opened));
    auto& view = *opened;
    auto& editors = p.editors;

    double longestTurnMs = 0;
    for (const auto& size : {juce::Point<int>(800, 640), juce::Point<int>(1000, 800), juce::Point<int>(700, 560)})
    {
        const auto name = std::to_string(size.x) + "x" + std::to_string(size.y);
        ASSERT_EQ(p.resizeSoon(0, size.x, size.y), 1);
        double longestMs = 0;
        EXPECT_TRUE(pumpUntilTimingTurns([&] {
            const auto r = view.handedResizes();
            return r.width == size.x && r.height == size.y;
        }, 15000, longestMs)) << name << ": the host never resized its window to it";
        longestTurnMs = std::max(longestTurnMs, longestMs);
        EditorProbes::State state;
        EXPECT_TRUE(pumpUntil([&] {
            state = editors.state(0);
            return state.width == size.x && state.height == size.y;
        }, 5000)) << name << ": the editor is " << state.width << "x" << state.height;
    }
    // A handed resize is counted as its caller's wait ends, which may be a while after the host's
    // thread carried it out on a loaded machine.
    if (callsMadeOn(GetParam()) == CallsMadeOn::uiThread)
    {
        EXPECT_EQ(view.handedResizes().count, 0) << "every resizeView came on the host's UI thread";
    }
    else if (callsMadeOn(GetParam()) == CallsMadeOn::callsThread)
    {
        EXPECT_TRUE(pumpUntil([&] { return view.handedResizes().count >= 3; }, 5000))
            << view.handedResizes().count << " resizes handed: the plug-in's thread of calls into the host asks for each";
    }
    const auto handed = view.handedResizes();
    std::printf("%s: %d resizes handed to the host's thread (the longest wait for it %.1f ms); the longest turn of"
                " the host's loop took %.1f ms\n",
                GetParam().name, handed.count, handed.longestMs, longestTurnMs);
    EXPECT_EQ(handed.timedOut, 0) << "a handed resize the host's thread never finished";
    EXPECT_LT(longestTurnMs, scaledMs(kTurnMs)) << "a turn of the host's loop";
    EXPECT_TRUE(editors.eval(0, "1 + 1") == std::string("2")) << "the page still answers";
    view.closeByHost();
    EXPECT_TRUE(pumpUntil([&] { return loop->registrations() == 0; }, 5000)) << "registrations of ours left with the host";
    EXPECT_EQ(loop->callsOffThread(), 0);
}

INSTANTIATE_TEST_SUITE_P(EditorOwnResize, EditorOwnResize,
                         ::testing::Values(kAsJuceHosting, kRefusesTheFirstRegistration, kHoldsOneRegistration, kNoRunLoop, kAsCarla,
                                           kFromAnotherThread),
                         loopModelName);

// The user closes the window while the host's UI thread has a resize of the editor's to finish
// (a frame without a run loop: the plug-in's thread of calls into the host made the call and
// waits in it): the host removes and lets go of the view first. The resize then finds no view
// and only ends; the editor goes at once (nothing waits for a call into the host being made),
// nothing hangs or crashes, and a new editor opens and works.
TEST(EditorOwnResizeClosing, TheWindowClosedWhileTheHostHasAResizeToFinish)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    const auto loop = makeModelLoop(kNoRunLoop);
    ProbedInstance p;
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    auto& editors = p.editors;
    {
        std::unique_ptr<RawView> opened;
        ASSERT_TRUE(openHandingView(p, *loop, opened));
        auto& view = *opened;
        bool closed = false;
        view.whenHandedAResize([&] {
            view.closeByHost();
            closed = true;
        });
        ASSERT_EQ(p.resizeSoon(0, 900, 720), 1);
        double longestMs = 0;
        EXPECT_TRUE(pumpUntilTimingTurns([&] { return closed; }, 15000, longestMs)) << "the resize never reached the host";
        EXPECT_TRUE(pumpUntil([&] { return view.handedResizes().count >= 1; }, 5000)) << "the resize's wait never ended";
        EXPECT_EQ(view.handedResizes().timedOut, 0);
        EXPECT_LT(longestMs, scaledMs(kTurnMs)) << "a turn of the host's loop";
    }
    EXPECT_TRUE(pumpUntil([&] { return editors.state(0).open == 0; }, 5000)) << "the editor went";
    std::unique_ptr<RawView> again;
    ASSERT_TRUE(openHandingView(p, *loop, again)) << "a new editor opens";
    EXPECT_TRUE(editors.eval(0, "1 + 1") == std::string("2"));
}

// The same with the corner dragged by the X pointer (XTest, through xdotool), in a host whose
// frame gives no run loop: each step of the drag is a resize the plug-in's thread of calls into
// the host asks for and the host finishes on its own thread. A newer size replaces one not yet
// asked for, and the last may come late; the window ends at the editor's size. Run on a desktop
// of its own by the next case.
TEST(EditorOwnResizeDrag, DISABLED_TheCornerDraggedWhileTheHostFinishesResizesOnItsThread)
{
    const auto loop = makeModelLoop(kNoRunLoop);
    ProbedInstance p;
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    std::unique_ptr<RawView> opened;
    ASSERT_TRUE(openHandingView(p, *loop, opened));
    auto& view = *opened;
    auto& editors = p.editors;
    pump(500);
    const auto before = editors.state(0);
    int x = 0, y = 0;
    ASSERT_TRUE(x11::frameOrigin(view.window(), x, y));
    const juce::Point<int> from(x + static_cast<int>(before.width) - 3, y + static_cast<int>(before.height) - 3);
    const auto xdotool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        const int status = runProgram(args);
        pump(40);
        return status;
    };
    ASSERT_EQ(xdotool({"mousemove", std::to_string(from.x), std::to_string(from.y)}), 0);
    pump(200);
    ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
    for (int i = 1; i <= 10; ++i)
        ASSERT_EQ(xdotool({"mousemove", std::to_string(from.x - 30 * i), std::to_string(from.y - 20 * i)}), 0);
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);

    // The drag has ended once the host has carried out no resize for half a second, and the
    // editor has the size the host gave its window last.
    double longestTurnMs = 0;
    int lastCount = -1;
    auto lastChange = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntilTimingTurns([&] {
        const int count = view.handedResizes().count;
        const auto now = std::chrono::steady_clock::now();
        if (count != lastCount)
        {
            lastCount = count;
            lastChange = now;
        }
        return count > 0 && now - lastChange >= std::chrono::milliseconds(500);
    }, 20000, longestTurnMs)) << "the host went on resizing the window";
    const auto handed = view.handedResizes();
    std::printf("%d resizes of the drag handed to the host's thread (the longest wait for it %.1f ms); the longest"
                " turn of the host's loop took %.1f ms\n",
                handed.count, handed.longestMs, longestTurnMs);
    EXPECT_GE(handed.count, 3) << "the drag resized the window step by step";
    EXPECT_EQ(handed.timedOut, 0) << "a handed resize the host's thread never finished";
    EXPECT_LT(longestTurnMs, scaledMs(kTurnMs)) << "a turn of the host's loop";
    EditorProbes::State after;
    EXPECT_TRUE(pumpUntil([&] {
        after = editors.state(0);
        return after.width == handed.width && after.height == handed.height;
    }, 5000)) << "the editor is " << after.width << "x" << after.height << ", the window " << handed.width << "x"
              << handed.height;
    EXPECT_LT(after.width, before.width) << "the window became smaller";
    EXPECT_LE(std::abs(after.width * 4 - after.height * 5), 2) << after.width << "x" << after.height << " keeps 5:4";
    EXPECT_TRUE(editors.eval(0, "1 + 1") == std::string("2")) << "the page still answers";
}

TEST(EditorOwnResizeDrag, OnADesktopOfItsOwn)
{
    OwnDesktop desktop(1600, 1200);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    std::string output;
    const int status = runSelfOnDisplay("EditorOwnResizeDrag.DISABLED_TheCornerDraggedWhileTheHostFinishesResizesOnItsThread",
                                        desktop.display(), output, 100000);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    if (const auto at = output.find(" resizes of the drag "); at != std::string::npos)
    {
        const auto start = output.rfind('\n', at);
        std::printf("%s\n", output.substr(start + 1, output.find('\n', at) - start - 1).c_str());
    }
}

namespace {

struct WakesCase
{
    LoopModel model;
    bool restart; // the helper is killed and another started: its channel is a new descriptor
};

// How long each measurement of the page's traffic lasts, and how many of its events it needs to
// tell one way of serving from another: a loaded machine starves the page's timer (seen: 21 events
// a second instead of 200), and the measurement then goes on, up to a limit.
constexpr int kTrafficMs = 3000;
constexpr int kEnoughEvents = 60;
constexpr int kTrafficLimitMs = 20000;
// The page's events go to the editor's trace log, one line each.
const std::string kTrafficLine = "] [UI JS ERROR] host wakes traffic ";
// The editor started its helper again: a new channel, so a change of the plug-in's descriptors.
const std::string kHelperRestarted = ": web view helper started again";

struct Traffic
{
    double seconds = 0;
    long long sent = 0;    // events the page sent
    long long arrived = 0; // events the editor handled meanwhile
    long long wakes = 0;   // the host's run loop's calls of the plug-in's handlers
    double perSecond(long long n) const { return seconds > 0 ? static_cast<double>(n) / seconds : 0.0; }
};

std::optional<long long> pageNumber(const EditorProbes& editors, const std::string& script)
{
    const auto text = editors.eval(0, script);
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(*text);
}

// The page sends one event every 5 ms (an error report, which the editor writes to its trace log)
// for kTrafficMs (longer while fewer than kEnoughEvents arrived): what it sent, what reached the
// editor meanwhile and how often the host's run loop called the plug-in's handlers. Then it stops,
// and every event it sent must arrive, once.
::testing::AssertionResult measureTraffic(const Sandbox& sandbox, const EditorProbes& editors, const HostRunLoop& loop,
                                          Traffic& t)
{
    const int base = countTrace(sandbox, kTrafficLine);
    if (!pageNumber(editors, "window.__sent = 0; window.__traffic = setInterval(function () {"
                             " window.__JUCE__.backend.emitEvent('uiJsError', {message: 'host wakes traffic ' + window.__sent++,"
                             " source: '', line: 0}); }, 5), 1"))
        return ::testing::AssertionFailure() << "the page did not start sending";
    const auto sentBefore = pageNumber(editors, "window.__sent");
    const int arrivedBefore = countTrace(sandbox, kTrafficLine);
    const auto wakesBefore = loop.handlerCalls();
    const auto start = std::chrono::steady_clock::now();
    pump(kTrafficMs);
    while (countTrace(sandbox, kTrafficLine) - arrivedBefore < kEnoughEvents
           && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kTrafficLimitMs))
        pump(500);
    t.arrived = countTrace(sandbox, kTrafficLine) - arrivedBefore;
    t.wakes = loop.handlerCalls() - wakesBefore;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto sentAfter = pageNumber(editors, "window.__sent");
    const auto total = pageNumber(editors, "clearInterval(window.__traffic), window.__sent");
    if (!sentBefore || !sentAfter || !total)
        return ::testing::AssertionFailure() << "the page did not answer while it was sending";
    t.sent = *sentAfter - *sentBefore;
    int arrivedInAll = 0;
    pumpUntil([&] { return (arrivedInAll = countTrace(sandbox, kTrafficLine) - base) >= *total; }, 30000);
    if (arrivedInAll != *total)
        return ::testing::AssertionFailure() << arrivedInAll << " of the page's " << *total << " events reached the editor";
    return ::testing::AssertionSuccess();
}

} // namespace

// The page sends an event every 5 ms. The plug-in's own thread serves its descriptors whatever
// the host's run loop does, so the host is never woken for them, level-triggered, over and over;
// in every model the events reach the editor at about the rate the page sends them. A new
// helper's channel (after the first was killed) changes nothing of that.
TEST(EditorHostWakes, TheHostIsNotWokenForDescriptorsThePlugInsThreadServes)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    const WakesCase cases[] = {
        {kAsJuceHosting, true},
        {kRefusesTheFirstRegistration, false},
        {kHoldsOneRegistration, false},
        {kNoRunLoop, true},
        {kAsCarla, true},
        {kFromAnotherThread, false},
    };
    std::vector<std::unique_ptr<HostRunLoop>> loops;
    for (const auto& c : cases)
        loops.push_back(makeModelLoop(c.model));
    ProbedInstance p;
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    auto& editors = p.editors;

    const auto check = [&](const HostRunLoop& loop, const char* when) {
        SCOPED_TRACE(when);
        Traffic t;
        ASSERT_TRUE(measureTraffic(p.sandbox, editors, loop, t));
        std::printf("  %s: the page sent %.0f events a second, %.0f a second reached the editor; the host's run loop"
                    " called the plug-in %.0f times a second\n",
                    when, t.perSecond(t.sent), t.perSecond(t.arrived), t.perSecond(t.wakes));
        ASSERT_GE(t.sent, kEnoughEvents) << "the page sent too few events to tell";
        // Served, not merely picked up now and then: most arrive while the page sends (a loaded
        // machine delays some: seen 87 of 152).
        EXPECT_GE(t.arrived, t.sent / 3) << "the events reached the editor slower than the page sent them";
        EXPECT_LE(t.wakes, t.arrived / 50 + 2) << "the host's run loop was woken for descriptors it does not serve";
    };

    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(c.model.name);
        std::printf("%s\n", c.model.name);
        auto& loop = *loops[i];
        const int restartsBefore = countTrace(p.sandbox, kHelperRestarted);
        RawView view(p.instance, loop);
        ASSERT_TRUE(view.ok());
        ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1; }, kPageReadyMs))
            << "the page never became ready; the trace ends:\n" << loopsTrace(p.sandbox, 40);
        // A loaded machine may have started the helper again before the page was ready (it missed
        // its hello).
        if (countTrace(p.sandbox, kHelperRestarted) != restartsBefore)
            std::printf("  (the helper was started again before the page was ready)\n");
        check(loop, "with the first helper");
        if (HasFatalFailure())
            return;
        if (c.restart)
        {
            const int restarted = countTrace(p.sandbox, "[UI READY] #2:");
            const auto helper = editors.state(0).helperPid;
            ASSERT_GT(helper, 0);
            ASSERT_EQ(kill(static_cast<pid_t>(helper), SIGKILL), 0);
            ASSERT_TRUE(pumpUntil([&] { return countTrace(p.sandbox, "[UI READY] #2:") == restarted + 1; }, kPageReadyMs))
                << "the panel did not come back after its helper was killed; the trace ends:\n" << loopsTrace(p.sandbox, 40);
            check(loop, "after the helper was restarted");
            if (HasFatalFailure())
                return;
        }
        view.closeByHost();
        EXPECT_TRUE(pumpUntil([&] { return loop.registrations() == 0; }, 5000)) << "registrations of ours left with the host";
        EXPECT_EQ(loop.callsOffThread(), 0);
    }
}
