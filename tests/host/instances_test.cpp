// Two instances in one host, each with its own song and its editor open in a window of the
// host's own X connection: either editor closes first, then an instance goes, and the other
// instance's editor, bridge and timer keep working. Run with every kind of host run loop known
// (HostRunLoop::Mode). Label "editor".

#include "EditorSession.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

using namespace vx27host;

namespace {

int pageRevision(const EditorProbes& probes, int index)
{
    const auto rev = probes.eval(index, "S.rev", 5000);
    return rev ? parse(rev).operator int() : -1;
}

// An edit from the page (page -> helper -> editor -> document) comes back to it as a delta.
::testing::AssertionResult answersBridgeOp(const EditorProbes& probes, int index, int row)
{
    const int before = pageRevision(probes, index);
    if (before < 0)
        return ::testing::AssertionFailure() << "the page of processor " << index << " does not answer";
    probes.eval(index, "onSongEdit({type: 'cell', pattern: 1, row: " + std::to_string(row)
                           + ", track: 0, note: 'C-2', sample: 1}), 1", 5000);
    if (!pumpUntil([&] { return pageRevision(probes, index) == before + 1; }, 5000))
        return ::testing::AssertionFailure() << "processor " << index << "'s page stayed at revision "
                                             << pageRevision(probes, index) << " after an edit from "
                                             << before;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult timerTicks(const Probes& probes, int index)
{
    const long long before = probes.timerTicks(index);
    if (pumpUntil([&] { return probes.timerTicks(index) >= before + 3; }, 3000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "processor " << index << "'s timer stood at " << probes.timerTicks(index)
                                         << " ticks (" << before << " before)";
}

// The host's run loops for one test: one for every frame, or one per frame (Mode::perFrame).
// Made before the module is loaded, so they go after it is unloaded, as a host's do: a
// registration left behind is then released into code that is gone.
class RunLoops
{
public:
    explicit RunLoops(HostRunLoop::Mode m) : mode(m) {}
    HostRunLoop& forNewFrame()
    {
        if (loops.empty() || mode == HostRunLoop::Mode::perFrame)
            loops.push_back(std::make_unique<HostRunLoop>(mode));
        return *loops.back();
    }
    // Descriptors' and timers'.
    int registrations() const
    {
        int n = 0;
        for (const auto& loop : loops)
            n += loop->registrations() + loop->timerRegistrations();
        return n;
    }
    int refusals() const
    {
        int n = 0;
        for (const auto& loop : loops)
            n += loop->refusals();
        return n;
    }

private:
    HostRunLoop::Mode mode;
    std::vector<std::unique_ptr<HostRunLoop>> loops;
};

} // namespace

struct RunLoopModel
{
    HostRunLoop::Mode mode;
    const char* name;
};

// The case's name in test listings.
void PrintTo(const RunLoopModel& model, std::ostream* out)
{
    *out << model.name;
}

class EditorRunLoops : public ::testing::TestWithParam<RunLoopModel>
{
};

// Two instances, both editors open. Either editor closes first, the other keeps its bridge and
// its timer; then an instance goes while the other's editor is open; when the last editor has
// gone, the plug-in's own message thread runs the timers, and nothing of ours is registered.
TEST_P(EditorRunLoops, EachInstanceKeepsWorkingWhicheverGoesFirst)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    RunLoops loops(GetParam().mode);
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    EditorProbes editors(module);
    if (!probes.available() || !editors.available() || module.symbol("vx27TestTimerTicks") == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    auto first = std::make_unique<RawInstance>(module);
    auto second = std::make_unique<RawInstance>(module);
    ASSERT_TRUE(first->ok() && second->ok());
    ASSERT_EQ(probes.processorCount(), 2);
    // Each its own song.
    ASSERT_TRUE(probes.applyEdit(0, R"({"type":"songName","name":"FIRST"})"));
    ASSERT_TRUE(probes.applyEdit(1, R"({"type":"songName","name":"SECOND"})"));

    auto firstView = std::make_unique<RawView>(*first, loops.forNewFrame(), 20, 20);
    auto secondView = std::make_unique<RawView>(*second, loops.forNewFrame(), 300, 120);
    ASSERT_TRUE(firstView->ok() && secondView->ok());
    ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1 && editors.state(1).panelReady == 1; }, kPageReadyMs));
    EXPECT_EQ(parse(editors.eval(1, "S.song.name")).toString(), "SECOND");
    EXPECT_TRUE(answersBridgeOp(editors, 0, 0));
    EXPECT_TRUE(answersBridgeOp(editors, 1, 0));
    EXPECT_EQ(loops.refusals(), 0) << "a descriptor was registered twice with one run loop";

    // The editor opened first closes: the second keeps its bridge and its timer.
    firstView->closeByHost();
    firstView.reset();
    pump(200);
    EXPECT_EQ(editors.state(0).open, 0);
    EXPECT_TRUE(answersBridgeOp(editors, 1, 1));
    EXPECT_TRUE(timerTicks(probes, 1));
    EXPECT_TRUE(timerTicks(probes, 0));

    // It opens again, now after the other; the other closes first, through the window manager's
    // order (the window goes, then the view).
    firstView = std::make_unique<RawView>(*first, loops.forNewFrame(), 20, 20);
    ASSERT_TRUE(firstView->ok());
    ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1; }, kPageReadyMs));
    EXPECT_TRUE(answersBridgeOp(editors, 0, 1));
    secondView->closeFrameFirst();
    secondView.reset();
    pump(200);
    EXPECT_TRUE(answersBridgeOp(editors, 0, 2));
    EXPECT_TRUE(timerTicks(probes, 0));
    EXPECT_TRUE(timerTicks(probes, 1));

    // The second instance goes; the first is still processor 0. Hosts have been seen to stop
    // servicing the others about a second later, so the checks wait that long first.
    second.reset();
    ASSERT_EQ(probes.processorCount(), 1);
    pump(1500);
    EXPECT_EQ(parse(editors.eval(0, "S.song.name")).toString(), "FIRST");
    EXPECT_TRUE(answersBridgeOp(editors, 0, 3));
    EXPECT_TRUE(timerTicks(probes, 0));

    firstView->closeByHost();
    firstView.reset();
    pump(100);
    EXPECT_TRUE(timerTicks(probes, 0)) << "without a view the plug-in's own message thread runs its timer";
    EXPECT_EQ(loops.registrations(), 0) << "registrations of ours left with the host";
    first.reset();
    EXPECT_EQ(loops.registrations(), 0);
    EXPECT_EQ(loops.refusals(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EditorInstances, EditorRunLoops,
    ::testing::Values(RunLoopModel{HostRunLoop::Mode::framework, "AsJuceHosting"},
                      RunLoopModel{HostRunLoop::Mode::dropWithView, "DropsAViewsHandlersWithIt"},
                      RunLoopModel{HostRunLoop::Mode::onePerDescriptor, "OneHandlerPerDescriptor"},
                      RunLoopModel{HostRunLoop::Mode::perFrame, "ARunLoopPerFrame"},
                      RunLoopModel{HostRunLoop::Mode::onePerUnregister, "OneDescriptorPerUnregister"},
                      RunLoopModel{HostRunLoop::Mode::idleWalk, "AsCarla"},
                      RunLoopModel{HostRunLoop::Mode::anotherThread, "FromAnotherThread"}),
    [](const ::testing::TestParamInfo<RunLoopModel>& info) { return std::string(info.param.name); });

// A host run loop that refuses the plug-in's wake descriptor, its timer, or both: whatever it
// takes, the plug-in's own message thread serves the editor, the page's edits reach it, the
// processor's timer runs, and nothing of ours stays registered once the view goes.
TEST(EditorInstances, ARefusedTimerLeavesThePlugInsOwnThreadsServing)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    RunLoops loops(HostRunLoop::Mode::onePerDescriptor);
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    EditorProbes editors(module);
    if (!probes.available() || !editors.available() || module.symbol("vx27TestTimerTicks") == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    // The wake comes first, then the timer.
    const struct
    {
        int refuseAfter, refuseBeyond;
        const char* name;
    } cases[] = {{0, -1, "the wake refused"}, {1, -1, "the timer refused"}, {-1, 0, "both refused"}};
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto& loop = loops.forNewFrame();
        loop.refuseOneAfter(c.refuseAfter);
        loop.refuseBeyond(c.refuseBeyond);
        RawView view(instance, loop);
        ASSERT_TRUE(view.ok());
        ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1; }, kPageReadyMs));
        EXPECT_TRUE(answersBridgeOp(editors, 0, static_cast<int>(i)));
        EXPECT_TRUE(timerTicks(probes, 0));
        view.closeByHost();
        pump(100);
        EXPECT_TRUE(timerTicks(probes, 0));
        EXPECT_EQ(loops.registrations(), 0);
    }
    EXPECT_EQ(loops.refusals(), 4);
}

TEST(EditorInstances, AViewRemovedButKeptByTheHostLeavesTheOtherInstancesTimerRunning)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    EditorProbes editors(module);
    if (!probes.available() || !editors.available() || module.symbol("vx27TestTimerTicks") == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    HostRunLoop loop;
    RawInstance first(module);
    RawInstance second(module);
    ASSERT_TRUE(first.ok() && second.ok());
    {
        RawView view(first, loop);
        ASSERT_TRUE(view.ok());
        ASSERT_TRUE(pumpUntil([&] { return editors.state(0).showingPage == 1; }, kPageReadyMs));
        EXPECT_TRUE(timerTicks(probes, 1));
        // The host removes the view but keeps the window and the view object (some hosts hide
        // a closed editor): nothing of the plug-in is registered with the host any more, so the
        // plug-in's own message thread must run the timers again.
        view.removeButKeep();
        EXPECT_EQ(loop.registrations(), 0);
        EXPECT_TRUE(timerTicks(probes, 1));
        EXPECT_TRUE(timerTicks(probes, 0));
    }
    EXPECT_TRUE(timerTicks(probes, 1));
    EXPECT_TRUE(timerTicks(probes, 0));
}

TEST(EditorInstances, TheTraceLogStartsOncePerProcessAndStaysTrimmed)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    if (!editors.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    // An old log of 300 KiB: the first editor cuts it to its last 128 KiB.
    const auto log = sandbox.logFolder().getChildFile("ui_trace.log");
    ASSERT_TRUE(sandbox.logFolder().createDirectory());
    const std::string oldLine(99, 'x');
    std::string old;
    while (old.size() < 300 * 1024)
        old += oldLine + "\n";
    ASSERT_TRUE(log.replaceWithText(old, false, false, "\n"));

    HostRunLoop loop;
    RawInstance first(module);
    RawInstance second(module);
    ASSERT_TRUE(first.ok() && second.ok());
    for (int n = 0; n < 4; ++n) // the editor made again and again, as hosts do (hidden probes too)
    {
        RawView view(n % 2 == 0 ? first : second, loop);
        ASSERT_TRUE(view.ok());
        pump(50);
        if (n == 1)
        {
            EXPECT_LE(log.getSize(), 128 * 1024 + 4096);
            EXPECT_EQ(countTrace(sandbox, "Log started: "), 1);
            EXPECT_EQ(countTrace(sandbox, "Vexilo '27 UI<->engine trace"), 1);
            EXPECT_EQ(countTrace(sandbox, "] [EDITOR] constructed; "), 2);
            // The log grows past the limit while editors come and go: the next one trims it
            // again (the banner goes with the old lines) and writes no banner of its own.
            ASSERT_TRUE(log.appendText(juce::String(old), false, false, "\n"));
        }
    }
    EXPECT_LE(log.getSize(), 128 * 1024 + 4096);
    EXPECT_EQ(countTrace(sandbox, "Log started: "), 0);
    EXPECT_EQ(countTrace(sandbox, "] [EDITOR] constructed; "), 2);
}
