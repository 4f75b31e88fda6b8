// The panel comes back by itself: the web process or the helper killed (as the out-of-memory
// killer or a crash would end them) while the editor is shown and while the host keeps it
// hidden; the page is loaded again with the whole state, the song and its undo history as they
// were. A helper that ends at once on every start is restarted a bounded number of times.
// Label "editor" (needs an X display).

#include "EditorSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>

#include <sys/stat.h>

using namespace vx27host;

namespace {

// What the page shows of the song: an edited cell, the revision, the undo flag and the name.
const char* const kSongView = "JSON.stringify({cell: S.song.patterns[0][2][1], rev: S.rev, undo: S.song.undo,"
                              " name: S.song.name, haveSong: S.haveSong})";

// How long a hidden editor may take to start its recovery after a loss: a tenth of a second
// when the machine is quiet; seconds when its two cores are shared with busy loops and another
// case's web processes.
constexpr int kRecoveryStartsMs = 20000;

// A cell written from the page, so that the song differs from the default and has an undo step.
void editFromPage(Session& s)
{
    const int rev = parse(s.eval("S.rev"));
    s.eval("onSongEdit({type: 'cell', pattern: 0, row: 2, track: 1, note: 'C-2', sample: 3}), 1");
    ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("S.rev")).operator int() == rev + 1; }, 5000));
}

// The host hides its window (as Ardour does on close) or shows it again; the editor stays.
void showHostWindow(Session& s, bool shown)
{
    s.window->editor()->setVisible(shown);
    pump(700); // as a user would take
}

// After a loss: the page became ready again (ready event `n`), answers an evaluation, shows the
// same song, and its edits still reach the document, undo included.
void expectPanelBack(Session& s, int n, const std::string& songBefore)
{
    ASSERT_TRUE(s.waitReady(n)) << "ready event " << n;
    ASSERT_TRUE(pumpUntil([&] { return s.eval("1") == std::string("1"); }, 5000));
    EXPECT_EQ(s.eval("typeof window.__beforeLoss"), "\"undefined\"") << "a new page";
    EXPECT_EQ(parse(s.eval(kSongView)).toString().toStdString(), songBefore);
    EXPECT_EQ(s.probes->state(0).showingPage, 1);
    EXPECT_EQ(s.probes->state(0).panelReady, 1);
}

// For the record, not a limit: how long the panel was gone.
void printRecoveryTime(const char* what, std::chrono::steady_clock::time_point lostAt)
{
    std::printf("%s: the panel answered again %.2f s after the kill\n", what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt).count());
}

std::string markPage(Session& s)
{
    s.eval("window.__beforeLoss = 1; 1");
    return parse(s.eval(kSongView)).toString().toStdString();
}

// Kills the helper's web processes (WebKit may keep a spare one): the number killed.
int killWebProcesses(int helperPid)
{
    int killed = 0;
    for (const int pid : descendantsNamed(helperPid, "WebKitWebProces"))
        killed += kill(pid, SIGKILL) == 0 ? 1 : 0;
    return killed;
}

} // namespace

TEST(EditorLife, WebProcessKilledWhileShownAndWhileHiddenIsReplaced)
{
    OPEN_SESSION(s);
    editFromPage(s);
    const auto helper = s.probes->state(0).helperPid;

    // Shown.
    auto song = markPage(s);
    const auto lostAt = std::chrono::steady_clock::now();
    ASSERT_GT(killWebProcesses(static_cast<int>(helper)), 0);
    expectPanelBack(s, 2, song);
    printRecoveryTime("web process", lostAt);
    EXPECT_EQ(s.probes->state(0).helperPid, helper) << "the helper stays";
    EXPECT_EQ(countTrace(s.sandbox, "] [EDITOR] web view: web process crashed"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [EDITOR] panel recovery #1: page loaded again"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] recovery load vexilo://panel/"), 1);

    // Hidden by the host, killed, then shown again.
    song = markPage(s);
    showHostWindow(s, false);
    ASSERT_GT(killWebProcesses(static_cast<int>(helper)), 0);
    ASSERT_TRUE(pumpUntil([&] { return countTrace(s.sandbox, "] [EDITOR] panel recovery #2: page loaded again") == 1; },
                          kRecoveryStartsMs));
    showHostWindow(s, true);
    expectPanelBack(s, 3, song);

    // Recovery loads are the editor's own: the page may still reload itself twice.
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] load #"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "[LOOP GUARD]"), 0);

    // The undo history came through: the page's undo takes the edit back.
    const int rev = parse(s.eval("S.rev"));
    s.eval("onSongEdit({type: 'undo'}), 1");
    ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("S.rev")).operator int() == rev + 1; }, 5000));
    EXPECT_NE(parse(s.eval("S.song.patterns[0][2][1][0]")).toString(), "C-2");
}

TEST(EditorLife, HelperKilledWhileShownAndWhileHiddenIsRestarted)
{
    OPEN_SESSION(s);
    editFromPage(s);

    // Shown.
    auto song = markPage(s);
    const auto first = s.probes->state(0).helperPid;
    ASSERT_GT(first, 0);
    const auto lostAt = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
    expectPanelBack(s, 2, song);
    printRecoveryTime("helper", lostAt);
    const auto second = s.probes->state(0).helperPid;
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(countKilledHelperTrace(s.sandbox), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [EDITOR] panel recovery #1: web view helper started again"), 1);

    // Hidden by the host, killed, then shown again.
    song = markPage(s);
    showHostWindow(s, false);
    ASSERT_EQ(kill(static_cast<pid_t>(second), SIGKILL), 0);
    ASSERT_TRUE(
        pumpUntil([&] { const auto p = s.probes->state(0).helperPid; return p > 0 && p != second; }, kRecoveryStartsMs));
    showHostWindow(s, true);
    expectPanelBack(s, 3, song);
    EXPECT_EQ(countTrace(s.sandbox, "] [EDITOR] panel recovery #2: web view helper started again"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] load #"), 1);
    EXPECT_EQ(zombieChildren(), 0);

    // The page's edits reach the document again.
    const int rev = parse(s.eval("S.rev"));
    s.eval("onSongEdit({type: 'undo'}), 1");
    ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("S.rev")).operator int() == rev + 1; }, 5000));
    EXPECT_NE(parse(s.eval("S.song.patterns[0][2][1][0]")).toString(), "C-2");

    s.close();
    // A helper that did not quit within the close's time (a loaded machine) is reaped just after.
    EXPECT_TRUE(pumpUntil([] { return zombieChildren() == 0 && descendantProcesses().empty(); }, 5000));
}
