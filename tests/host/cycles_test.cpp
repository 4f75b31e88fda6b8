// Many editor sessions in a host that behaves as a GTK 2 host does (any X error ends it, see
// HostMain): open the editor in a window of the host's own X connection, click in the panel,
// type a note, and close, in turn through the window manager (_NET_CLOSE_WINDOW, as wmctrl and
// xdotool send it; the host then lets its window go first, as GTK hosts do), by the host (the
// view removed first, as JUCE's hosting does) and after another client destroyed the window
// (xdotool windowclose); in every fifth session the web view helper is killed halfway. The host
// survives every session, every typed note reaches the song and marks the host's project as
// changed, and no vexilo-webview outlives its editor.
//
// Two instances take turns, side by side at the editor's smallest size, so that the next
// session's editor starts (the helper and WebKit, the slow part) while the current one is used
// and closed. Real pointer and key events: runs on a desktop of its own (the last case), beside
// the other editor tests. VX27_EDITOR_CYCLES sets the number of sessions (50 by default).

#include "DesktopSupport.h"
#include "EditorSession.h"
#include "HostX11.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace vx27host;

namespace {

int sessionCount()
{
    const char* text = std::getenv("VX27_EDITOR_CYCLES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 50;
}

enum class Close { windowManager, host, otherClient };

constexpr int kWidth = 640, kHeight = 512; // the editor's smallest size: two fit side by side
const char* const kNoteKeys = "zsxdcvgbhnjm";

} // namespace

TEST(EditorCycles, DISABLED_OpenClickTypeAndCloseFiftyTimes)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes(module);
    EditorProbes editors(module);
    const auto guard = reinterpret_cast<int (*)()>(module.symbol("vx27TestXErrorGuard"));
    const auto cells = reinterpret_cast<int (*)(int, int, unsigned char*, int)>(module.symbol("vx27TestPatternCells"));
    if (!probes.available() || !editors.available() || guard == nullptr || cells == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    HostRunLoop loop;
    std::array<std::unique_ptr<RawInstance>, 2> instances;
    for (int i = 0; i < 2; ++i)
    {
        instances[i] = std::make_unique<RawInstance>(module);
        ASSERT_TRUE(instances[i]->ok());
        // Notes typed go into the pattern: edit mode on, one row per note.
        ASSERT_TRUE(probes.applyEdit(i, R"({"type":"cursor","edit":true,"step":1,"octave":2})"));
    }

    const int sessions = sessionCount();
    std::array<std::unique_ptr<RawView>, 2> views;
    // Session s runs in instance s % 2; its cursor starts on a row of its own (the first track's
    // note field), so that each note typed changes the song.
    const auto open = [&](int s) {
        const int i = s % 2;
        if (!probes.applyEdit(i, R"({"type":"cursor","pattern":0,"track":0,"row":)" + std::to_string((s / 2) % 64) + "}"))
            return false;
        views[i] = std::make_unique<RawView>(*instances[i], loop, 10 + i * (kWidth + 150), 40);
        if (!views[i]->ok())
            return false;
        views[i]->resize(kWidth, kHeight);
        return true;
    };

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(open(0));
    for (int session = 0; session < sessions; ++session)
    {
        SCOPED_TRACE("session " + std::to_string(session));
        const int i = session % 2;
        RawView& view = *views[i];
        const Close close = static_cast<Close>(session % 3);
        const bool killHelper = session % 5 == 4;
        if (session + 1 < sessions)
        {
            ASSERT_TRUE(open(session + 1));
            // The window manager gives a new window the keyboard as it maps it. Should that come
            // after the click below, the note would go to the new window, so the click waits for
            // it (a window manager that leaves focus alone costs a moment here, nothing more).
            const unsigned long next = views[(session + 1) % 2]->window();
            pumpUntil([&] { return x11::focusOwner(next) != "elsewhere"; }, 2000);
        }

        // A session whose helper is killed halfway goes on once the page is shown.
        ASSERT_TRUE(pumpUntil([&] {
            const auto now = editors.state(i);
            return killHelper ? now.showingPage == 1 : now.panelReady == 1;
        }, kPageReadyMs));
        const auto st = editors.state(i);
        const int helper = static_cast<int>(st.helperPid);
        ASSERT_GT(helper, 0);
        ASSERT_EQ(st.width, kWidth);
        if (killHelper)
        {
            ASSERT_EQ(kill(helper, SIGKILL), 0);
            // A new helper takes its place and its page gets the whole state again. (Typing into
            // the new page is the recovery tests' part; here the session only clicks and types.)
            ASSERT_TRUE(pumpUntil([&] { return editors.state(i).helperPid != helper; }, 5000));
            ASSERT_TRUE(pumpUntil([&] { return editors.state(i).panelReady == 1; }, kPageReadyMs));
        }

        // A click on the cursor's cell (logical 76, 164 of the 640 x 256 panel: the first
        // track's note field on the ninth row shown), then a note.
        int x = 0, y = 0;
        ASSERT_TRUE(x11::frameOrigin(view.window(), x, y));
        int clickX = x + kWidth / 2, clickY = y + kHeight / 2;
        const int dirtyBefore = instances[i]->calls().dirty;
        if (!killHelper)
        {
            const auto panel = parse(editors.eval(i, "window.__keys = 0; document.addEventListener('keydown', function () { __keys++; }, true);"
                                                     "(function () { var r = R.tk.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()"));
            ASSERT_TRUE(panel.isArray() && panel.size() == 4);
            clickX = x + static_cast<int>(static_cast<double>(panel[0]) + 76.5 * static_cast<double>(panel[2]) / 640.0);
            clickY = y + static_cast<int>(static_cast<double>(panel[1]) + 164.5 * static_cast<double>(panel[3]) / 256.0);
        }
        ASSERT_EQ(runProgram({"xdotool", "mousemove", std::to_string(clickX), std::to_string(clickY), "click", "1"}), 0);
        if (!killHelper)
        {
            ASSERT_TRUE(pumpUntil([&] { return x11::focusOwner(view.window()) == "plug-in"; }, 5000))
                << "the click did not give the panel the keyboard: " << x11::focusOwner(view.window());
        }
        else
            pump(20);
        ASSERT_EQ(runProgram({"xdotool", "key", std::string(1, kNoteKeys[session % 12])}), 0);
        if (!killHelper)
        {
            EXPECT_TRUE(pumpUntil([&] { return parse(editors.eval(i, "__keys")).operator int() >= 1; }, 5000))
                << "the key never reached the page";
            EXPECT_TRUE(pumpUntil([&] { return instances[i]->calls().dirty > dirtyBefore; }, 5000))
                << "the typed note did not mark the host's project as changed";
        }
        else
            pump(20);

        switch (close)
        {
            case Close::windowManager:
                x11::requestWindowManagerClose(view.window());
                ASSERT_TRUE(pumpUntil([&] { return view.closeRequested(); }, 5000)) << "no WM_DELETE_WINDOW";
                view.closeFrameFirst();
                break;
            case Close::host:
                view.closeByHost();
                break;
            case Close::otherClient:
                ASSERT_EQ(runProgram({"xdotool", "windowclose", std::to_string(view.window())}), 0);
                ASSERT_TRUE(pumpUntil([&] { return view.frameDestroyed(); }, 5000));
                view.closeAfterFrameDestroyed();
                break;
        }
        views[i].reset();
        // The helper went with its editor: asked to quit, or killed once the close's time ran out
        // (on a loaded machine the kernel, and the thread that reaps it, may take a moment more);
        // only the next session's may run.
        EXPECT_EQ(editors.state(i).open, 0);
        EXPECT_TRUE(pumpUntil([&] {
            const auto helpers = childrenNamed("vexilo-webview");
            return std::count(helpers.begin(), helpers.end(), helper) == 0;
        }, 2000)) << "the session's helper still runs";
        // A helper killed halfway through the session was sent SIGKILL then; on a loaded machine
        // the kernel may take a moment more to end it.
        EXPECT_TRUE(pumpUntil([&] { return childrenNamed("vexilo-webview").size() <= 1; }, 2000))
            << childrenNamed("vexilo-webview").size() << " helpers run";
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d editor sessions in %.1f s\n", sessions, seconds);
    EXPECT_TRUE(childrenNamed("vexilo-webview").empty());
    EXPECT_TRUE(pumpUntil([&] { return guard() == 0; }, 2000)) << "the host's X error handler is back";
    EXPECT_EQ(loop.registrations(), 0);

    // Every note typed into a live page is in its instance's song.
    for (int i = 0; i < 2; ++i)
    {
        std::vector<unsigned char> pattern(5 * 64 * 4);
        ASSERT_EQ(cells(i, 0, pattern.data(), static_cast<int>(pattern.size())), static_cast<int>(pattern.size()));
        for (int session = i; session < sessions; session += 2)
        {
            const std::size_t cell = static_cast<std::size_t>(5 * (((session / 2) % 64) * 4));
            const int period = (pattern[cell] << 8) | pattern[cell + 1];
            if (session % 5 != 4 && session + 128 >= sessions) // rows are reused after 64 turns
            {
                EXPECT_NE(period, 0) << "session " << session << "'s note";
            }
        }
    }
}

TEST(EditorCycles, OpenClickTypeAndCloseFiftyTimesOnADesktopOfItsOwn)
{
    OwnDesktop desktop(1600, 1200);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    std::string output;
    const int status = runSelfOnDisplay("EditorCycles.DISABLED_OpenClickTypeAndCloseFiftyTimes", desktop.display(), output, 560000);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    if (const auto at = output.find(" editor sessions in "); at != std::string::npos)
    {
        const auto start = output.rfind('\n', at);
        std::printf("%s\n", output.substr(start + 1, output.find('\n', at) - start - 1).c_str());
    }
}
