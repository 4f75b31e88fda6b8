// The editor's X error guard, in a test host that behaves as a GTK 2 host does (any X error it is
// handed ends it with x11::kFatalXErrorStatus, see HostMain): an error on the plug-in's own X
// connection is absorbed while an editor exists and until the framework has let its window go;
// afterwards the host's handler is back and gets such an error; an error of the host's own
// reaches the host's handler even while an editor is open. Label "editor".

#include "EditorSession.h"
#include "HostX11.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <string>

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
        return view->ok() && pumpUntil([&] { return probes.state(0).showingPage == 1; }, 30000);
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

TEST(EditorXErrors, DISABLED_ChildHostErrorWhileAnEditorIsOpen)
{
    OpenEditor e;
    ASSERT_TRUE(e.open());
    x11::provokeHostError();
}

TEST(EditorXErrors, ErrorsTheGuardDoesNotOwnStillReachTheHostsHandler)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    if (ModuleHandle module; module.symbol("vx27TestXError") == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    for (const char* child : {"DISABLED_ChildPlugInErrorWithoutAnEditor", "DISABLED_ChildPlugInErrorAfterTheLastEditorWent",
                              "DISABLED_ChildHostErrorWhileAnEditorIsOpen"})
        EXPECT_EQ(runThisHost(std::string("EditorXErrors.") + child, 60000), x11::kFatalXErrorStatus) << child;
}
