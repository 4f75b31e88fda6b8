// The editor's X error guard, in a test host that behaves as a GTK 2 host does (an X error on
// the plug-in's connection that reaches its handler ends it with x11::kFatalXErrorStatus, see
// HostMain): an error on the plug-in's own X connection is absorbed while an editor exists and
// until the framework has let its window go; afterwards the host's handler is back and gets such
// an error; an error of the host's own reaches the host's handler even while an editor is open,
// and is trapped there, whichever of the host's connections it arose on. Label "editor".

#include "DesktopSupport.h"
#include "EditorSession.h"
#include "FrameworkX11.h"
#include "HostX11.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace vx27host;

namespace {

// An X error on the plug-in's own connection (XQueryTree on a window it just destroyed).
int provokePluginError(const ModuleHandle& module)
{
    const auto probe = reinterpret_cast<int (*)()>(module.symbol("vx27TestXError"));
    return probe != nullptr ? probe() : -1;
}

int guardInstalled(const ModuleHandle& module)
{
    const auto probe = reinterpret_cast<int (*)()>(module.symbol("vx27TestXErrorGuard"));
    return probe != nullptr ? probe() : -1;
}

// The module's XSetErrorHandler calls since counting began: all, and those made on another
// thread than the host's UI thread (this one). The first call starts counting.
bool countHandlerCalls(const ModuleHandle& module, int* calls = nullptr)
{
    const auto probe = reinterpret_cast<int (*)(int*)>(module.symbol("vx27TestCountXHandlerCalls"));
    return probe != nullptr && probe(calls) == 1;
}

// One editor open in a window of the host's own connection, its page shown.
struct OpenEditor
{
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes probes{module};
    HostRunLoop loop;
    RawInstance instance{module};
    std::unique_ptr<RawView> view;

    bool open()
    {
        if (!instance.ok() || !probes.available())
            return false;
        view = std::make_unique<RawView>(instance, loop);
        return view->ok() && pumpUntil([&] { return probes.state(0).showingPage == 1; }, kPageReadyMs);
    }
};

} // namespace

TEST(EditorXErrors, ThePlugInsOwnErrorsAreAbsorbedWhileAnEditorExists)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    OpenEditor e;
    if (e.module.symbol("vx27TestXError") == nullptr || !e.probes.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    ASSERT_EQ(guardInstalled(e.module), 0);
    ASSERT_TRUE(e.open());
    EXPECT_EQ(guardInstalled(e.module), 1);
    // Without the guard the host would end at the first of these.
    EXPECT_EQ(provokePluginError(e.module), 1);
    EXPECT_EQ(provokePluginError(e.module), 1);
    // A second editor of another instance shares the guard; the first one closing keeps it.
    RawInstance other(e.module);
    ASSERT_TRUE(other.ok());
    {
        RawView second(other, e.loop, 300, 100);
        ASSERT_TRUE(second.ok());
        e.view->closeFrameFirst();
        pump(100);
        EXPECT_EQ(guardInstalled(e.module), 1);
        EXPECT_EQ(provokePluginError(e.module), 1);
    }
    // The last editor went: once the framework has let its window go, the host's handler is back.
    EXPECT_TRUE(pumpUntil([&] { return guardInstalled(e.module) == 0; }, 2000));
}

// A toolkit that saves the handler, calls the plug-in (which opens its editor) and restores what
// it saved takes the guard out from above. The next editor puts it back on top.
TEST(EditorXErrors, AToolkitTrapAroundTheOpeningLeavesTheNextEditorGuarded)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    OpenEditor e;
    if (e.module.symbol("vx27TestXError") == nullptr || !e.probes.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    x11::pushTrap(false);
    ASSERT_TRUE(e.open());
    x11::popTrap();
    EXPECT_EQ(x11::handlerOnTop(), 0);
    e.view->closeByHost();
    ASSERT_TRUE(pumpUntil([&] { return guardInstalled(e.module) == 0; }, 2000));
    EXPECT_EQ(x11::handlerOnTop(), 0);

    ASSERT_TRUE(e.open());
    EXPECT_EQ(guardInstalled(e.module), 1);
    // Had the guard stayed off, the host's handler would end the process here.
    EXPECT_EQ(provokePluginError(e.module), 1);
    EXPECT_EQ(x11::trapErrors(), 0);
    e.view->closeByHost();
    ASSERT_TRUE(pumpUntil([&] { return guardInstalled(e.module) == 0; }, 2000));
    EXPECT_EQ(x11::handlerOnTop(), 0) << "the host's handler is back on top";
}

// The host puts a handler of its own on top while an editor is open, one that passes errors on
// to the handler it replaced or one that doesn't. The next editor puts the guard on top again,
// above it: the plug-in's errors stay with the guard, the host's reach the host's handler and
// end there even when it passes them back to the guard, and when the editors have gone the
// host's handler is on top again.
TEST(EditorXErrors, AHandlerSwappedInDuringAnEditorsLifeIsPassedOnAndPutBack)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    OpenEditor e;
    if (e.module.symbol("vx27TestXError") == nullptr || !e.probes.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance other(e.module);
    ASSERT_TRUE(other.ok());
    for (const bool chain : {false, true})
    {
        SCOPED_TRACE(chain ? "the host's handler passes errors on" : "the host's handler keeps them");
        ASSERT_TRUE(e.open());
        x11::pushTrap(chain);
        RawView second(other, e.loop, 300, 100);
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(pumpUntil([&] { return e.probes.state(1).showingPage == 1; }, kPageReadyMs));
        EXPECT_EQ(x11::handlerOnTop(), 2) << "the guard is on top again";
        EXPECT_EQ(provokePluginError(e.module), 1);
        EXPECT_EQ(x11::trapErrors(), 0) << "the plug-in's error reached the host's handler";
        x11::provokeHostError();
        EXPECT_EQ(x11::trapErrors(), 1) << "the host's error reached its handler once";
        second.closeByHost();
        e.view->closeByHost();
        ASSERT_TRUE(pumpUntil([&] { return guardInstalled(e.module) == 0; }, 2000));
        EXPECT_EQ(x11::handlerOnTop(), 1) << "the host's handler is on top again";
        x11::installHostErrorHandler();
    }
}

// Xlib's handler is one unlocked global that toolkits change on their UI thread: every change
// the guard makes is made on the thread that made the editor, the host's, also the last one
// after the last editor has gone (when the plug-in's own message thread runs again).
TEST(EditorXErrors, EveryHandlerChangeIsMadeOnTheEditorsThread)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    OpenEditor e;
    if (e.module.symbol("vx27TestXError") == nullptr || !e.probes.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    ASSERT_TRUE(countHandlerCalls(e.module));
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_TRUE(e.open());
        if (round == 0)
            e.view->closeByHost();
        else
            e.view->closeFrameFirst();
        ASSERT_TRUE(pumpUntil([&] { return guardInstalled(e.module) == 0; }, 2000));
        pump(200);
        EXPECT_EQ(x11::handlerOnTop(), 0);
    }
    int calls[2] = {0, 0};
    ASSERT_TRUE(countHandlerCalls(e.module, calls));
    EXPECT_GE(calls[0], 4) << "the guard was put on top and taken off twice";
    EXPECT_EQ(calls[1], 0) << "handler changes made on another thread than the editor's";
}

// Run in child processes by the next case; each must end with the host's X error status.
TEST(EditorXErrors, DISABLED_ChildPlugInErrorWithoutAnEditor)
{
    Sandbox sandbox;
    ModuleHandle module;
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    provokePluginError(module);
}

TEST(EditorXErrors, DISABLED_ChildPlugInErrorAfterTheLastEditorWent)
{
    OpenEditor e;
    ASSERT_TRUE(e.open());
    e.view->closeByHost();
    ASSERT_TRUE(pumpUntil([&] { return guardInstalled(e.module) == 0; }, 2000));
    provokePluginError(e.module);
}

// The host's own errors, on each of its connections, are its toolkit's: trapped and counted,
// the process goes on.
TEST(EditorXErrors, DISABLED_ChildHostErrorsWhileAnEditorIsOpen)
{
    OpenEditor e;
    ASSERT_TRUE(e.open());
    const int xlib = x11::hostErrorsTrapped(x11::HostConnection::xlib);
    const int framework = x11::hostErrorsTrapped(x11::HostConnection::framework);
    x11::provokeHostError();
    x11::provokeFrameworkError();
    EXPECT_EQ(x11::hostErrorsTrapped(x11::HostConnection::xlib), xlib + 1);
    EXPECT_EQ(x11::hostErrorsTrapped(x11::HostConnection::framework), framework + 1);
    EXPECT_EQ(guardInstalled(e.module), 1);
}

// The framework's error without an editor (the host's handler on top, nothing between) is
// trapped; the plug-in's that follows still ends the host.
TEST(EditorXErrors, DISABLED_ChildFrameworkErrorThenPlugInError)
{
    Sandbox sandbox;
    ModuleHandle module;
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    ASSERT_EQ(x11::handlerOnTop(), 0);
    const int framework = x11::hostErrorsTrapped(x11::HostConnection::framework);
    x11::provokeFrameworkError();
    EXPECT_EQ(x11::hostErrorsTrapped(x11::HostConnection::framework), framework + 1);
    provokePluginError(module);
}

TEST(EditorXErrors, ErrorsTheGuardDoesNotOwnStillReachTheHostsHandler)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    if (ModuleHandle module; module.symbol("vx27TestXError") == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    const std::string pluginEnds = "on the plug-in's connection; ending as a GTK 2 host does";
    const std::string trapped = "connection; trapped as the host's toolkit traps its own";
    const struct
    {
        const char* child;
        int status;
        std::vector<std::string> lines; // what the host's handler wrote, in this order
    } children[] = {
        {"DISABLED_ChildPlugInErrorWithoutAnEditor", x11::kFatalXErrorStatus, {pluginEnds}},
        {"DISABLED_ChildPlugInErrorAfterTheLastEditorWent", x11::kFatalXErrorStatus, {pluginEnds}},
        {"DISABLED_ChildHostErrorsWhileAnEditorIsOpen", 0,
         {"on the host's own Xlib " + trapped, "on the host's framework " + trapped}},
        {"DISABLED_ChildFrameworkErrorThenPlugInError", x11::kFatalXErrorStatus,
         {"on the host's framework " + trapped, pluginEnds}},
    };
    for (const auto& c : children)
    {
        std::string output;
        EXPECT_EQ(runSelfOnDisplay(std::string("EditorXErrors.") + c.child, std::getenv("DISPLAY"), output, 60000),
                  c.status)
            << c.child << ":\n" << output;
        std::size_t at = 0;
        for (const auto& line : c.lines)
        {
            at = output.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.child << " lacks \"" << line << "\":\n" << output;
        }
    }
}
