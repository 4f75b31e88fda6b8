// The editor in hosts whose run loops are less kind than the framework's hosting: a run loop that
// watches the open file behind a descriptor (an epoll set), which forgets it when it is closed
// even when its number comes back at once; a frame whose resizeView hands the window's resize to
// the host's UI thread and waits for it while the plug-in's own thread serves; and a run loop
// that would be woken, level-triggered, for descriptors only the plug-in's thread reads. The
// panel comes back after a helper that misses its hello, a killed helper and web process and an
// oversized frame; the editor's own resize ends without any thread waiting long; the host is not
// woken for what it does not serve. Label "editor".

#include "DesktopSupport.h"
#include "EditorSession.h"
#include "HostX11.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

using namespace vx27host;

struct LoopModel
{
    HostRunLoop::Mode mode;
    int refuseAfter;  // the run loop refuses the registration after this many (-1: none)
    int refuseBeyond; // the run loop holds at most this many registrations (-1: no limit)
    const char* name;
};

void PrintTo(const LoopModel& model, std::ostream* out)
{
    *out << model.name;
}

namespace {

// How long the plug-in's thread may wait for a resize it handed to the host's thread: a few
// milliseconds here; this leaves room for a loaded machine, far below a hang.
constexpr double kBriefMs = 1000;
// How long a turn of the host's loop may take: a resize in it makes round trips to the X server,
// which a loaded machine starves (seen: 913 ms where nothing waited for another thread).
constexpr double kTurnMs = 2000;

std::string loopModelName(const ::testing::TestParamInfo<LoopModel>& info)
{
    return info.param.name;
}

// A host's run loop of the model. Made before the module is loaded, so that it goes after the
// module is unloaded, as a host's does: a registration left behind is then released into code
// that is gone.
std::unique_ptr<HostRunLoop> makeModelLoop(const LoopModel& model)
{
    auto loop = std::make_unique<HostRunLoop>(model.mode);
    if (model.refuseAfter >= 0)
        loop->refuseOneAfter(model.refuseAfter);
    if (model.refuseBeyond >= 0)
        loop->refuseBeyond(model.refuseBeyond);
    return loop;
}

// Whether the host's run loops serve every descriptor of the plug-in in this model (else the
// plug-in's own thread serves them all).
bool modelHostServes(const LoopModel& model)
{
    return model.mode != HostRunLoop::Mode::none && model.refuseAfter < 0 && model.refuseBeyond < 0;
}

const LoopModel kAsJuceHosting{HostRunLoop::Mode::framework, -1, -1, "AsJuceHosting"};
const LoopModel kWatchesTheOpenFile{HostRunLoop::Mode::watchesOpenFile, -1, -1, "WatchesTheOpenFile"};
const LoopModel kRefusesTheFirstRegistration{HostRunLoop::Mode::onePerDescriptor, 0, -1, "RefusesTheFirstRegistration"};
const LoopModel kHoldsOneRegistration{HostRunLoop::Mode::onePerUnregister, -1, 1, "HoldsOneRegistration"};
const LoopModel kNoRunLoop{HostRunLoop::Mode::none, -1, -1, "NoRunLoop"};

std::string loopsTrace(const Sandbox& sandbox)
{
    std::string text;
    for (const auto& line : traceLines(sandbox))
        text += line + "\n";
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

// A view of the instance on `loop` whose frame finishes resizes on the host's UI thread, with its
// page ready; null when it did not open or its page never became ready.
std::unique_ptr<RawView> openHandingView(ProbedInstance& p, HostRunLoop& loop)
{
    auto view = std::make_unique<RawView>(p.instance, loop, 40, 40);
    if (!view->ok())
        return nullptr;
    view->finishResizesOnHostThread();
    if (!pumpUntil([&] { return p.editors.state(0).panelReady == 1; }, kPageReadyMs))
        return nullptr;
    return view;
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

    // The first helper gets a short time to say hello; the ones after it the usual time.
    helloTimeout(1500);
    auto view = std::make_unique<RawView>(instance, *loop);
    ASSERT_TRUE(view->ok());
    ASSERT_TRUE(pumpUntil([&] { return starts.existsAsFile(); }, 10000));
    helloTimeout(20000);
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
                         ::testing::Values(kAsJuceHosting, kWatchesTheOpenFile, kRefusesTheFirstRegistration, kNoRunLoop),
                         loopModelName);

class EditorOwnResize : public ::testing::TestWithParam<LoopModel>
{
};

// The editor resizes itself (as its corner does) while its frame hands the resize, with the
// view's onSize, to the host's UI thread and waits for it. The editor reaches each new size, the
// plug-in's thread waits for the host's thread no more than a moment, and no turn of the host's
// loop is held long. Where the plug-in's own thread serves, the resize really is handed over.
// Reading the editor through a probe waits for the plug-in's thread, so it is read only between
// resizes.
TEST_P(EditorOwnResize, ReachesItsSizeWhenTheHostFinishesTheResizeOnItsThread)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    const auto loop = makeModelLoop(GetParam());
    ProbedInstance p;
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    const auto opened = openHandingView(p, *loop);
    ASSERT_NE(opened, nullptr);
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
        }, 15000, longestMs)) << name;
        longestTurnMs = std::max(longestTurnMs, longestMs);
        pump(200);
        const auto state = editors.state(0);
        EXPECT_EQ(state.width, size.x) << name;
        EXPECT_EQ(state.height, size.y) << name;
    }
    const auto handed = view.handedResizes();
    std::printf("%d resizes handed to the host's thread; the plug-in's thread waited %.1f ms at most; the longest turn"
                " of the host's loop took %.1f ms\n",
                handed.count, handed.longestMs, longestTurnMs);
    EXPECT_EQ(handed.timedOut, 0);
    EXPECT_LT(handed.longestMs, kBriefMs) << "the plug-in's thread waited for the host's thread";
    EXPECT_LT(longestTurnMs, kTurnMs) << "a turn of the host's loop";
    if (!modelHostServes(GetParam()))
    {
        EXPECT_GE(handed.count, 3) << "the plug-in's own thread asked the host for each resize";
    }
    EXPECT_TRUE(editors.eval(0, "1 + 1") == std::string("2")) << "the page still answers";
    view.closeByHost();
    pump(100);
    EXPECT_EQ(loop->callsOffThread(), 0);
    EXPECT_EQ(loop->registrations(), 0);
}

INSTANTIATE_TEST_SUITE_P(EditorOwnResize, EditorOwnResize,
                         ::testing::Values(kAsJuceHosting, kRefusesTheFirstRegistration, kHoldsOneRegistration, kNoRunLoop),
                         loopModelName);

// The user closes the window while the host's UI thread has a resize of the editor's to finish:
// the host removes and lets go of the view first. The editor goes once the plug-in's thread has
// left it, nothing hangs or crashes, and a new editor opens and works.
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
        const auto opened = openHandingView(p, *loop);
        ASSERT_NE(opened, nullptr);
        auto& view = *opened;
        bool closed = false;
        view.whenHandedAResize([&] {
            view.closeByHost();
            closed = true;
        });
        ASSERT_EQ(p.resizeSoon(0, 900, 720), 1);
        double longestMs = 0;
        EXPECT_TRUE(pumpUntilTimingTurns([&] { return closed; }, 15000, longestMs));
        pump(300);
        EXPECT_EQ(view.handedResizes().timedOut, 0);
        EXPECT_LT(view.handedResizes().longestMs, kBriefMs);
        EXPECT_LT(longestMs, kTurnMs);
    }
    EXPECT_TRUE(pumpUntil([&] { return editors.state(0).open == 0; }, 5000)) << "the editor went";
    const auto again = openHandingView(p, *loop);
    ASSERT_NE(again, nullptr) << "a new editor opens";
    EXPECT_TRUE(editors.eval(0, "1 + 1") == std::string("2"));
}

// The same with the corner dragged by the X pointer (XTest, through xdotool), in a host whose
// frame gives no run loop: each step of the drag is a resize the plug-in's thread asks for and
// the host finishes on its own thread. Run on a desktop of its own by the next case.
TEST(EditorOwnResizeDrag, DISABLED_TheCornerDraggedWhileTheHostFinishesResizesOnItsThread)
{
    const auto loop = makeModelLoop(kNoRunLoop);
    ProbedInstance p;
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    const auto opened = openHandingView(p, *loop);
    ASSERT_NE(opened, nullptr);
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

    // The drag has ended once the host has carried out no resize for half a second.
    double longestTurnMs = 0;
    int lastCount = -1, still = 0;
    pumpUntilTimingTurns([&] {
        const int count = view.handedResizes().count;
        still = count == lastCount ? still + 1 : 0;
        lastCount = count;
        return count > 0 && still >= 50;
    }, 20000, longestTurnMs);
    const auto handed = view.handedResizes();
    std::printf("%d resizes of the drag handed to the host's thread; the plug-in's thread waited %.1f ms at most;"
                " the longest turn of the host's loop took %.1f ms\n",
                handed.count, handed.longestMs, longestTurnMs);
    EXPECT_GE(handed.count, 3) << "the drag resized the window step by step";
    EXPECT_EQ(handed.timedOut, 0);
    EXPECT_LT(handed.longestMs, kBriefMs);
    EXPECT_LT(longestTurnMs, kTurnMs);
    const auto after = editors.state(0);
    EXPECT_LT(after.width, before.width) << "the window became smaller";
    EXPECT_EQ(after.width, handed.width) << "the editor has the size the host gave its window last";
    EXPECT_EQ(after.height, handed.height);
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

// While the plug-in's own thread serves its descriptors (a run loop that refuses one, a frame
// without a run loop), the host's run loop is not woken for them: with the page sending 200
// events a second, the host calls the plug-in's handlers at most about twice as often as when it
// serves them all itself.
TEST(EditorHostWakes, TheHostIsNotWokenForDescriptorsThePlugInsThreadServes)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    std::vector<std::unique_ptr<HostRunLoop>> loops;
    const LoopModel models[] = {kAsJuceHosting, kRefusesTheFirstRegistration, kHoldsOneRegistration, kNoRunLoop};
    for (const auto& model : models)
        loops.push_back(makeModelLoop(model));
    ProbedInstance p;
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    auto& editors = p.editors;

    double perSecond[4] = {};
    for (std::size_t i = 0; i < loops.size(); ++i)
    {
        SCOPED_TRACE(models[i].name);
        auto& loop = *loops[i];
        RawView view(p.instance, loop);
        ASSERT_TRUE(view.ok());
        ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1; }, kPageReadyMs));
        ASSERT_TRUE(editors.eval(0, "window.__traffic = setInterval(function () {"
                                    " window.__JUCE__.backend.emitEvent('testTraffic', {n: 1}); }, 5), 1")
                        .has_value());
        pump(500);
        const auto before = loop.handlerCalls();
        const auto start = std::chrono::steady_clock::now();
        pump(2000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        perSecond[i] = static_cast<double>(loop.handlerCalls() - before) / seconds;
        std::printf("%s: the host's run loop called the plug-in %.0f times a second\n", models[i].name, perSecond[i]);
        EXPECT_TRUE(editors.eval(0, "clearInterval(window.__traffic), 1").has_value());
        view.closeByHost();
        pump(100);
        EXPECT_EQ(loop.registrations(), 0);
        EXPECT_EQ(loop.callsOffThread(), 0);
    }
    ASSERT_GT(perSecond[0], 0) << "the host serves the plug-in in the framework's model";
    for (std::size_t i = 1; i < loops.size(); ++i)
        EXPECT_LE(perSecond[i], 2 * perSecond[0] + 20) << models[i].name;
}
