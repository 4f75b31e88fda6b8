// The keyboard after clicks in the panel, in a host that takes focus as a GTK host does (on the
// window manager's WM_TAKE_FOCUS, to a focus window of its own, with the click's time) under
// openbox, which focuses the host's window on every click. One to four clicks on different
// controls, then Space and note keys: the page itself records every key it receives. The same
// with the helper's pointer handling held back (so the editor's focus-out for a click reaches the
// helper before the click does) and with the editor's side held back instead (the host's message
// loop stalls after the click, so the helper's request comes before the editor has read the
// click's focus change). Clicks during close, and keys a host hands to the editor (a synthetic
// KeyPress on its window, IPlugView::onKeyDown and onKeyUp), which reach the page once.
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

enum class Held { nothing, helper, editor };

constexpr int kHoldMs = 200;

// One editor in a raw view whose window takes focus like a GTK host's, with a page that records
// the codes of the keys it receives.
struct FocusSession
{
    Sandbox sandbox;
    ModuleHandle module;
    Probes probes{module};
    EditorProbes editors{module};
    HostRunLoop loop;
    std::unique_ptr<RawInstance> instance;
    std::unique_ptr<RawView> view;
    int (*helperDelay)(int, int) = nullptr;
    double panel[4] = {}; // the panel's client rectangle in the page: left, top, width, height

    bool available()
    {
        helperDelay = reinterpret_cast<int (*)(int, int)>(module.symbol("vx27TestEditorHelperDelay"));
        return probes.available() && editors.available() && helperDelay != nullptr;
    }

    // Opens the view and waits for the page; false (with a failure recorded) when it cannot.
    bool open()
    {
        instance = std::make_unique<RawInstance>(module);
        if (!instance->ok() || !probes.applyEdit(0, R"({"type":"cursor","edit":false,"octave":2,"pattern":0,"row":8,"track":0})"))
            return false;
        view = std::make_unique<RawView>(*instance, loop, 40, 40, true);
        if (!view->ok())
            return false;
        view->resize(640, 512);
        if (!pumpUntil([&] { return editors.state(0).panelReady == 1; }, 30000))
            return false;
        const auto rect = parse(editors.eval(0, "window.__downs = []; window.__ups = [];"
                                                "addEventListener('keydown', function (e) { __downs.push(e.code); }, true);"
                                                "addEventListener('keyup', function (e) { __ups.push(e.code); }, true);"
                                                "(function () { var r = R.tk.getBoundingClientRect();"
                                                " return [r.left, r.top, r.width, r.height]; })()"));
        if (!rect.isArray() || rect.size() != 4)
            return false;
        for (int i = 0; i < 4; ++i)
            panel[i] = static_cast<double>(rect[i]);
        return true;
    }

    std::string codes(const char* list)
    {
        const auto value = editors.eval(0, std::string("__") + list + ".join(' ')");
        return value ? std::string(parse(value).toString().toRawUTF8()) : "(no page)";
    }
    void forget() { editors.eval(0, "__downs = []; __ups = []; 0"); }

    // A click on a control; returns once the click has had time to be handled.
    void click(const FocusTarget& target, Held held)
    {
        int x = 0, y = 0;
        ASSERT_TRUE(x11::frameOrigin(view->window(), x, y));
        const int atX = x + static_cast<int>(panel[0] + target.x * panel[2] / 640.0);
        const int atY = y + static_cast<int>(panel[1] + target.y * panel[3] / 256.0);
        ASSERT_EQ(runProgram({"xdotool", "mousemove", std::to_string(atX), std::to_string(atY), "click", "1"}), 0);
        if (held == Held::editor)
            std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs)); // the host's loop stalls
        pump(held == Held::helper ? kHoldMs + 250 : 250);
    }
};

#define OPEN_FOCUS_SESSION(s)                                                  \
    if (!haveDisplay())                                                        \
    {                                                                          \
        GTEST_SKIP() << "no X display";                                        \
    }                                                                          \
    FocusSession s;                                                            \
    if (!s.available())                                                        \
    {                                                                          \
        GTEST_SKIP() << "the bundle lacks its probes";                         \
    }                                                                          \
    ASSERT_TRUE(s.open()) << "no editor, or its page never became ready"

// One to four clicks on different controls, then Space and three note keys, each round.
void clicksThenKeys(Held held)
{
    OPEN_FOCUS_SESSION(s);
    if (held == Held::helper)
    {
        ASSERT_EQ(s.helperDelay(0, kHoldMs), 1);
    }
    for (int clicks = 1; clicks <= 4; ++clicks)
    {
        SCOPED_TRACE(std::to_string(clicks) + " click(s)");
        for (int c = 0; c < clicks; ++c)
            s.click(kFocusTargets[c], held);
        s.forget();
        const int hostKeysBefore = x11::hostKeyPresses(s.view->window());
        const auto focus = x11::focusOwner(s.view->window());
        ASSERT_EQ(runProgram({"xdotool", "key", "space", "q", "2", "w"}), 0);
        pumpUntil([&] { return s.codes("downs") == "Space KeyQ Digit2 KeyW"; }, 3000);
        pump(100); // nothing more comes
        EXPECT_EQ(s.codes("downs"), "Space KeyQ Digit2 KeyW")
            << "X focus after the clicks: " << focus << "; keys the host got: "
            << x11::hostKeyPresses(s.view->window()) - hostKeysBefore << " after a click on "
            << kFocusTargets[clicks - 1].what;
        EXPECT_EQ(s.codes("ups"), "Space KeyQ Digit2 KeyW");
    }
}

} // namespace

TEST(EditorFocus, EveryClickInThePanelKeepsTheKeyboard)
{
    clicksThenKeys(Held::nothing);
}

TEST(EditorFocus, EveryClickKeepsTheKeyboardWhenTheFocusOutReachesTheHelperFirst)
{
    clicksThenKeys(Held::helper);
}

TEST(EditorFocus, EveryClickKeepsTheKeyboardWhenTheEditorReadsTheClickLate)
{
    clicksThenKeys(Held::editor);
}

// A click in the panel, then at once (or a moment later, while its request for the keyboard is
// on its way) the editor closes in each way a host closes it. The host, which ends on any X
// error as GTK 2 hosts do, lives on; no focus request reaches a view that is gone.
TEST(EditorFocus, AClickDuringCloseRaisesNoXError)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    enum class Close { windowManager, host, otherClient, removedThenClicked };
    const struct
    {
        Close close;
        int gapMs;
    } cases[] = {{Close::windowManager, 0}, {Close::host, 30}, {Close::otherClient, 10}, {Close::removedThenClicked, 30}};
    FocusSession s;
    if (!s.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    for (const auto& c : cases)
    {
        SCOPED_TRACE("close " + std::to_string(static_cast<int>(c.close)) + " after " + std::to_string(c.gapMs) + " ms");
        ASSERT_TRUE(s.open());
        int x = 0, y = 0;
        ASSERT_TRUE(x11::frameOrigin(s.view->window(), x, y));
        const int atX = x + static_cast<int>(s.panel[0] + 76.5 * s.panel[2] / 640.0);
        const int atY = y + static_cast<int>(s.panel[1] + 164.5 * s.panel[3] / 256.0);
        const auto clickNow = [&] {
            return runProgram({"xdotool", "mousemove", std::to_string(atX), std::to_string(atY), "click", "1"});
        };
        if (c.close == Close::removedThenClicked)
        {
            ASSERT_EQ(clickNow(), 0);
            s.view->removeButKeep(); // the request for the click finds the view gone
            pump(c.gapMs);
            ASSERT_EQ(clickNow(), 0); // a click on the window the host kept
            pump(300);
            s.view->closeByHost();
        }
        else
        {
            ASSERT_EQ(clickNow(), 0);
            pump(c.gapMs);
            switch (c.close)
            {
                case Close::windowManager:
                    x11::requestWindowManagerClose(s.view->window());
                    ASSERT_TRUE(pumpUntil([&] { return s.view->closeRequested(); }, 5000));
                    s.view->closeFrameFirst(0);
                    break;
                case Close::host:
                    s.view->closeByHost();
                    break;
                default:
                    ASSERT_EQ(runProgram({"xdotool", "windowclose", std::to_string(s.view->window())}), 0);
                    ASSERT_TRUE(pumpUntil([&] { return s.view->frameDestroyed(); }, 5000));
                    s.view->closeAfterFrameDestroyed();
                    break;
            }
        }
        pump(300);
        EXPECT_EQ(s.editors.state(0).open, 0);
        s.view.reset();
        s.instance.reset();
    }
}

// Keys a host hands to the editor rather than to the page reach the page once, as if typed
// there: through IPlugView::onKeyDown and onKeyUp (which answer kResultTrue only for keys the
// page takes), and as a synthetic KeyPress and KeyRelease sent to the editor's window.
TEST(EditorFocus, KeysTheHostHandsToTheEditorReachThePageOnce)
{
    OPEN_FOCUS_SESSION(s);
    // The window manager gave the new window focus, which the host keeps: no key goes to the
    // page through X.
    ASSERT_NE(x11::focusOwner(s.view->window()), "plug-in");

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
        s.forget();
        const auto down = s.view->keyDown(key.character, key.virtualKey);
        EXPECT_EQ(down, key.taken ? Steinberg::kResultTrue : Steinberg::kResultFalse);
        const auto up = s.view->keyUp(key.character, key.virtualKey);
        EXPECT_EQ(up, key.taken ? Steinberg::kResultTrue : Steinberg::kResultFalse);
        pump(150);
        EXPECT_EQ(s.codes("downs"), key.code);
        EXPECT_EQ(s.codes("ups"), key.code);
    }

    // As Ardour forwards a key it has no shortcut for: to the plug-in's own window.
    for (const unsigned long keysym : {0x32ul /* 2 */, 0x77ul /* w */})
    {
        SCOPED_TRACE("synthetic key " + std::to_string(keysym));
        s.forget();
        ASSERT_TRUE(x11::sendKeyToPlugin(s.view->window(), keysym, true));
        pump(20);
        ASSERT_TRUE(x11::sendKeyToPlugin(s.view->window(), keysym, false));
        const std::string code = keysym == 0x32 ? "Digit2" : "KeyW";
        pumpUntil([&] { return s.codes("ups") == code; }, 3000);
        pump(150);
        EXPECT_EQ(s.codes("downs"), code);
        EXPECT_EQ(s.codes("ups"), code);
    }
    EXPECT_EQ(x11::hostKeyPresses(s.view->window()), 0);
}
