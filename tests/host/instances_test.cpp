// Two instances in one host, each with its own song and its editor open in a window of the
// host's own X connection: one editor closes, then its instance goes, and the other instance's
// editor, bridge and timer keep working. Run with the host's run loop as JUCE's hosting has it,
// and as hosts that drop a view's handlers when the view goes. Label "editor".

#include "EditorSession.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <memory>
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

} // namespace

TEST(EditorInstances, ClosingOneEditorAndRemovingItsInstanceLeaveTheOtherWorking)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    const struct
    {
        HostRunLoop::Mode mode;
        const char* name;
    } modes[] = {{HostRunLoop::Mode::framework, "run loop as JUCE's hosting"},
                 {HostRunLoop::Mode::dropWithView, "run loop that drops a view's handlers when it goes"}};
    for (const auto& m : modes)
    {
        SCOPED_TRACE(m.name);
        Sandbox sandbox;
        ModuleHandle module;
        Probes probes(module);
        EditorProbes editors(module);
        if (!probes.available() || !editors.available() || module.symbol("vx27TestTimerTicks") == nullptr)
            GTEST_SKIP() << "the bundle lacks its probes";
        HostRunLoop loop(m.mode);
        auto first = std::make_unique<RawInstance>(module);
        auto second = std::make_unique<RawInstance>(module);
        ASSERT_TRUE(first->ok() && second->ok());
        ASSERT_EQ(probes.processorCount(), 2);
        // Each its own song.
        ASSERT_TRUE(probes.applyEdit(0, R"({"type":"songName","name":"FIRST"})"));
        ASSERT_TRUE(probes.applyEdit(1, R"({"type":"songName","name":"SECOND"})"));

        auto firstView = std::make_unique<RawView>(*first, loop, 20, 20);
        RawView secondView(*second, loop, 300, 120);
        ASSERT_TRUE(firstView->ok() && secondView.ok());
        ASSERT_TRUE(pumpUntil([&] { return editors.state(0).panelReady == 1 && editors.state(1).panelReady == 1; }, 30000));
        EXPECT_EQ(parse(editors.eval(1, "S.song.name")).toString(), "SECOND");
        EXPECT_TRUE(answersBridgeOp(editors, 0, 0));
        EXPECT_TRUE(answersBridgeOp(editors, 1, 0));

        // The first editor closes: the second keeps its bridge and its timer.
        firstView->closeByHost();
        firstView.reset();
        pump(200);
        EXPECT_EQ(editors.state(0).open, 0);
        EXPECT_TRUE(answersBridgeOp(editors, 1, 1));
        EXPECT_TRUE(timerTicks(probes, 1));
        EXPECT_TRUE(timerTicks(probes, 0));

        // The first instance goes; the second is now processor 0. Hosts have been seen to stop
        // servicing the others about a second later, so the checks wait that long first.
        first.reset();
        ASSERT_EQ(probes.processorCount(), 1);
        pump(1500);
        EXPECT_EQ(parse(editors.eval(0, "S.song.name")).toString(), "SECOND");
        EXPECT_TRUE(answersBridgeOp(editors, 0, 2));
        EXPECT_TRUE(timerTicks(probes, 0));

        secondView.closeByHost();
        pump(100);
        EXPECT_TRUE(timerTicks(probes, 0)) << "without a view the plug-in's own message thread runs its timer";
        second.reset();
        EXPECT_EQ(loop.registrations(), 0);
    }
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
        ASSERT_TRUE(pumpUntil([&] { return editors.state(0).showingPage == 1; }, 30000));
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
