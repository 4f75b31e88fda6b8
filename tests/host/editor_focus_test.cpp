// The keyboard after clicks in the panel, in a host that takes focus as a GTK host does (on the
// window manager's WM_TAKE_FOCUS, to a focus window of its own, with the click's time) under
// openbox, which focuses the host's window on every click. One to four clicks on different
// controls, then Space and note keys: the page itself records every key it receives. The same
// with the helper's pointer handling held back (so the editor's focus-out for a click reaches the
// helper before the click does) and with the editor's side held back instead (the host's message
// loop stalls after the click, so the helper's request comes before the editor has read the
// click's focus change). Clicks during close, and keys a host hands to the editor (a synthetic
// KeyPress on its window, IPlugView::onKeyDown and onKeyUp), which reach the page once, also when a
// round trip on the plug-in's connection reads them in.
//
// Real pointer and key events: runs alone.

#include "EditorSession.h"
#include "HostX11.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vx27host;

namespace {

// Controls of the Main screen, in the panel's logical 640 x 256 pixels.
struct FocusTarget
{
    const char* what;
    double x, y;
};
constexpr FocusTarget kFocusTargets[] = {
    {"the first track's note", 76.5, 164.5},
    {"the position's up button", 123.0, 32.0},
    {"the third track's note", 380.5, 172.5},
    {"the pattern's down button", 134.0, 43.0},
};

enum class HeldBack { nothing, helper, editor };

constexpr int kHoldMs = 150;
// How late the helper's side takes a press: the window manager let it through after the editor
// had already told the page the keyboard left (it moves X focus first).
constexpr int kLatePressMs = 60;

// Editors in raw views whose windows take focus like a GTK host's, side by side at the
// editor's smallest size, each with a page that records the codes of the keys it receives.
struct FocusDesk
{
    struct Editor
    {
        std::unique_ptr<RawInstance> instance;
        std::unique_ptr<RawView> view;
        double panel[4] = {}; // the panel's client rectangle in the page: left, top, width, height
    };

    Sandbox sandbox;
    ModuleHandle module;
    Probes probes{module};
    EditorProbes editors{module};
    HostRunLoop loop;
    std::vector<Editor> open;

    explicit FocusDesk(HostRunLoop::Mode mode = HostRunLoop::Mode::framework) : loop(mode) {}
    int (*helperDelay)(int, int) = nullptr;

    bool available()
    {
        helperDelay = reinterpret_cast<int (*)(int, int)>(module.symbol("vx27TestEditorHelperDelay"));
        return probes.available() && editors.available() && helperDelay != nullptr;
    }

    // Opens `count` views at once and waits for their pages.
    bool openEditors(int count)
    {
        open.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            auto& e = open[static_cast<std::size_t>(i)];
            e.instance = std::make_unique<RawInstance>(module);
            if (!e.instance->ok()
                || !probes.applyEdit(i, R"({"type":"cursor","edit":false,"octave":2,"pattern":0,"row":8,"track":0})"))
                return false;
            e.view = std::make_unique<RawView>(*e.instance, loop, 10 + (i % 2) * 790, 40 + (i / 2) * 580, true);
            if (!e.view->ok())
                return false;
            e.view->resize(640, 512);
        }
        for (int i = 0; i < count; ++i)
        {
            if (!pumpUntil([&] { return editors.state(i).panelReady == 1; }, kPageReadyMs))
                return false;
            const auto rect = parse(editors.eval(i, "window.__downs = []; window.__ups = []; window.__blurs = 0;"
                                                    "addEventListener('blur', function () { __blurs++; });"
                                                    "addEventListener('keydown', function (e) { __downs.push(e.code); }, true);"
                                                    "addEventListener('keyup', function (e) { __ups.push(e.code); }, true);"
                                                    "(function () { var r = R.tk.getBoundingClientRect();"
                                                    " return [r.left, r.top, r.width, r.height]; })()"));
            if (!rect.isArray() || rect.size() != 4)
                return false;
            for (int k = 0; k < 4; ++k)
                open[static_cast<std::size_t>(i)].panel[k] = static_cast<double>(rect[k]);
        }
        return true;
    }

    RawView& view(int i) { return *open[static_cast<std::size_t>(i)].view; }

    std::string codes(int i, const char* list)
    {
        const auto value = editors.eval(i, std::string("__") + list + ".join(' ')");
        return value ? std::string(parse(value).toString().toRawUTF8()) : "(no page)";
    }
    void forget(int i) { editors.eval(i, "__downs = []; __ups = []; 0"); }

    // A click on a control of editor i (xdotool, through the window manager).
    int clickOn(int i, const FocusTarget& target)
    {
        int x = 0, y = 0;
        if (!x11::frameOrigin(view(i).window(), x, y))
            return -1;
        const auto& panel = open[static_cast<std::size_t>(i)].panel;
        const int atX = x + static_cast<int>(panel[0] + target.x * panel[2] / 640.0);
        const int atY = y + static_cast<int>(panel[1] + target.y * panel[3] / 256.0);
        return runProgram({"xdotool", "mousemove", std::to_string(atX), std::to_string(atY), "click", "1"});
    }
};

#define OPEN_FOCUS_DESK(s, count) OPEN_FOCUS_DESK_SERVED(s, count, HostRunLoop::Mode::framework)
#define OPEN_FOCUS_DESK_SERVED(s, count, mode)                                 \
    if (!haveDisplay())                                                        \
    {                                                                          \
        GTEST_SKIP() << "no X display";                                        \
    }                                                                          \
    FocusDesk s(mode);                                                         \
    if (!s.available())                                                        \
    {                                                                          \
        GTEST_SKIP() << "the bundle lacks its probes";                         \
    }                                                                          \
    ASSERT_TRUE(s.openEditors(count)) << "no editor, or its page never became ready"

const char* heldBackName(HeldBack held)
{
    return held == HeldBack::nothing ? "nothing held back" : held == HeldBack::helper ? "the helper held back" : "the editor held back";
}

} // namespace

// One to four clicks on different controls, then Space and three note keys, in each round; the
// rounds again with the helper's pointer handling held back (the editor's focus-out for a click
// reaches the helper before the click does), and with the editor's side held back (the host's
// loop stalls after the click). The page records every key each time, once, and never sees the
// keyboard leave for a click inside it (a drag the press began would end).
TEST(EditorFocus, EveryClickInThePanelKeepsTheKeyboard)
{
    OPEN_FOCUS_DESK(s, 1);
    for (const HeldBack held : {HeldBack::nothing, HeldBack::helper, HeldBack::editor})
    {
        ASSERT_EQ(s.helperDelay(0, held == HeldBack::helper ? kLatePressMs : 0), 1);
        for (int clicks = 1; clicks <= 4; ++clicks)
        {
            SCOPED_TRACE(std::string(heldBackName(held)) + ", " + std::to_string(clicks) + " click(s)");
            s.editors.eval(0, "__blurs = 0");
            for (int c = 0; c < clicks; ++c)
            {
                ASSERT_EQ(s.clickOn(0, kFocusTargets[c]), 0);
                if (held == HeldBack::editor)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs)); // the host's loop stalls
                pump(held == HeldBack::helper ? kLatePressMs + 120 : 120);
            }
            s.forget(0);
            const int hostKeysBefore = x11::hostKeyPresses(s.view(0).window());
            const auto focus = x11::focusOwner(s.view(0).window());
            ASSERT_EQ(runProgram({"xdotool", "key", "space", "q", "2", "w"}), 0);
            pumpUntil([&] { return s.codes(0, "ups") == "Space KeyQ Digit2 KeyW"; }, 3000);
            pump(50); // nothing more comes
            EXPECT_EQ(s.codes(0, "downs"), "Space KeyQ Digit2 KeyW")
                << "X focus after the clicks: " << focus << "; keys the host got: "
                << x11::hostKeyPresses(s.view(0).window()) - hostKeysBefore << " after a click on "
                << kFocusTargets[clicks - 1].what;
            EXPECT_EQ(s.codes(0, "ups"), "Space KeyQ Digit2 KeyW");
            EXPECT_EQ(parse(s.editors.eval(0, "__blurs")).operator int(), 0);
        }
    }
}

// A click in the panel, then at once (or a moment later, while its request for the keyboard is
// on its way) the editor closes, in each way a host closes it. The host, which ends on any X
// error as GTK 2 hosts do, lives on; no focus request reaches a view that is gone.
TEST(EditorFocus, AClickDuringCloseRaisesNoXError)
{
    enum class Close { windowManager, host, otherClient, removedThenClicked };
    const struct
    {
        Close close;
        int gapMs;
    } cases[] = {{Close::windowManager, 0}, {Close::host, 30}, {Close::otherClient, 10}, {Close::removedThenClicked, 30}};
    OPEN_FOCUS_DESK(s, 4);
    for (int i = 0; i < 4; ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE("close " + std::to_string(static_cast<int>(c.close)) + " after " + std::to_string(c.gapMs) + " ms");
        RawView& view = s.view(i);
        ASSERT_EQ(s.clickOn(i, kFocusTargets[0]), 0);
        switch (c.close)
        {
            case Close::windowManager:
                pump(c.gapMs);
                x11::requestWindowManagerClose(view.window());
                ASSERT_TRUE(pumpUntil([&] { return view.closeRequested(); }, 5000));
                view.closeFrameFirst(0);
                break;
            case Close::host:
                pump(c.gapMs);
                view.closeByHost();
                break;
            case Close::otherClient:
                pump(c.gapMs);
                ASSERT_EQ(runProgram({"xdotool", "windowclose", std::to_string(view.window())}), 0);
                ASSERT_TRUE(pumpUntil([&] { return view.frameDestroyed(); }, 5000));
                view.closeAfterFrameDestroyed();
                break;
            case Close::removedThenClicked:
                view.removeButKeep(); // the request for the click finds the view gone
                pump(c.gapMs);
                ASSERT_EQ(s.clickOn(i, kFocusTargets[2]), 0); // a click on the window the host kept
                pump(200);
                view.closeByHost();
                break;
        }
        pump(200);
        EXPECT_EQ(s.editors.state(i).open, 0);
    }
}

// The host's loop stalls after a click in the panel, and meanwhile the user clicks into another
// application: the editor's answer to the click, which comes after that, leaves the keyboard
// where the user put it.
TEST(EditorFocus, ALateAnswerToAClickLeavesTheKeyboardWhereTheUserPutIt)
{
    OPEN_FOCUS_DESK(s, 1);
    const auto other = x11::createFrame("another application", 820, 60, 240, 160);
    ASSERT_NE(other, 0u);
    pump(300);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_EQ(s.clickOn(0, kFocusTargets[round]), 0);
        pump(300);
        ASSERT_EQ(x11::focusOwner(s.view(0).window()), "plug-in") << "a click in the panel gives it the keyboard";
        ASSERT_EQ(s.clickOn(0, kFocusTargets[2 + round]), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs)); // the host's loop stalls; the helper asks
        int x = 0, y = 0;
        ASSERT_TRUE(x11::frameOrigin(other, x, y));
        s.editors.eval(0, "__blurs = 0");
        ASSERT_EQ(runProgram({"xdotool", "mousemove", std::to_string(x + 120), std::to_string(y + 80), "click", "1"}), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(x11::focusOwner(other), "host") << "the click gave the other window the keyboard";
        pump(400); // the editor reads the click's request only now
        EXPECT_EQ(x11::focusOwner(other), "host") << "the panel took the keyboard back: "
                                                  << x11::focusOwner(s.view(0).window());
        // The page learns that the keyboard has gone, soon.
        EXPECT_TRUE(pumpUntil([&] { return parse(s.editors.eval(0, "__blurs")).operator int() >= 1; }, 2000));
    }
    x11::destroyFrame(other);
}

TEST(EditorFocus, KeysTheHostHandsToTheEditorReachThePageOnce)
{
    OPEN_FOCUS_DESK(s, 1);
    // The window manager gave the new window focus, which the host keeps: no key goes to the
    // page through X.
    ASSERT_NE(x11::focusOwner(s.view(0).window()), "plug-in");

    const struct
    {
        const char* what;
        char16_t character;
        int virtualKey;
        bool taken; // on the Main screen with edit mode off and octave 2
        const char* code;
    } forwarded[] = {
        {"a note key", u'2', 0, true, "Digit2"},
        {"a letter that plays nothing", u'a', 0, false, "KeyA"},
        {"Space by its virtual key code", 0, 7, true, "Space"},
        {"Space by its character", u' ', 0, true, "Space"},
        {"an arrow key", 0, 12, true, "ArrowUp"},
    };
    for (const auto& key : forwarded)
    {
        SCOPED_TRACE(key.what);
        s.forget(0);
        const auto down = s.view(0).keyDown(key.character, key.virtualKey);
        EXPECT_EQ(down, key.taken ? Steinberg::kResultTrue : Steinberg::kResultFalse);
        const auto up = s.view(0).keyUp(key.character, key.virtualKey);
        EXPECT_EQ(up, key.taken ? Steinberg::kResultTrue : Steinberg::kResultFalse);
        pump(150);
        EXPECT_EQ(s.codes(0, "downs"), key.code);
        EXPECT_EQ(s.codes(0, "ups"), key.code);
    }

    // As Ardour forwards a key it has no shortcut for: to the plug-in's own window.
    for (const unsigned long keysym : {0x32ul /* 2 */, 0x77ul /* w */})
    {
        SCOPED_TRACE("synthetic key " + std::to_string(keysym));
        s.forget(0);
        ASSERT_TRUE(x11::sendKeyToPlugin(s.view(0).window(), keysym, true));
        pump(20);
        ASSERT_TRUE(x11::sendKeyToPlugin(s.view(0).window(), keysym, false));
        const std::string code = keysym == 0x32 ? "Digit2" : "KeyW";
        pumpUntil([&] { return s.codes(0, "ups") == code; }, 3000);
        pump(150);
        EXPECT_EQ(s.codes(0, "downs"), code);
        EXPECT_EQ(s.codes(0, "ups"), code);
    }
    EXPECT_EQ(x11::hostKeyPresses(s.view(0).window()), 0);
}

// A key event that reaches the plug-in's connection while it waits for the reply of a round trip
// (ours, the framework's) comes in with the reply, into Xlib's queue, where the connection's
// descriptor shows nothing: it still reaches the page at once, not with whatever event comes
// next, whether the host's run loop serves the plug-in or the plug-in's own thread does.
TEST(EditorFocus, AKeyReadInByARoundTripReachesThePageAtOnce)
{
    for (const auto mode : {HostRunLoop::Mode::framework, HostRunLoop::Mode::none, HostRunLoop::Mode::idleWalk,
                            HostRunLoop::Mode::anotherThread})
    {
        SCOPED_TRACE(mode == HostRunLoop::Mode::none            ? "no run loop"
                     : mode == HostRunLoop::Mode::idleWalk      ? "an idle's walk"
                     : mode == HostRunLoop::Mode::anotherThread ? "a run loop served by another host thread"
                                                                : "the host's run loop");
        OPEN_FOCUS_DESK_SERVED(s, 1, mode);
        const auto readInByARoundTrip = reinterpret_cast<int (*)(unsigned long, unsigned long, int)>(
            s.module.symbol("vx27TestXKeyReadInByARoundTrip"));
        ASSERT_NE(readInByARoundTrip, nullptr);
        const struct
        {
            unsigned long keysym;
            const char* code;
            bool pressReadIn; // else the press comes as any other
        } keys[] = {{0x32ul, "Digit2", false}, {0x77ul, "KeyW", true}};
        for (const auto& key : keys)
        {
            SCOPED_TRACE(key.code);
            s.forget(0);
            const auto window = x11::pluginWindow(s.view(0).window());
            if (key.pressReadIn)
                ASSERT_EQ(readInByARoundTrip(window, key.keysym, 1), 1);
            else
                ASSERT_TRUE(x11::sendKeyToPlugin(s.view(0).window(), key.keysym, true));
            EXPECT_TRUE(pumpUntil([&] { return s.codes(0, "downs") == key.code; }, 2000)) << s.codes(0, "downs");
            ASSERT_EQ(readInByARoundTrip(window, key.keysym, 0), 1);
            EXPECT_TRUE(pumpUntil([&] { return s.codes(0, "ups") == key.code; }, 2000)) << s.codes(0, "ups");
        }
    }
}
