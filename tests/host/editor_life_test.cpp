// The editor's guards (page reloads, resize storms, the size rules), external links, input from
// the desktop, and the life of the web view helper: open and close cycles, a close that a helper
// which will not end cannot hold up, a missing or killed helper, an oversized message, and a
// killed host. Label "editor" (needs an X display).

#include "EditorSession.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace vx27host;

namespace {

bool processGone(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// What the stop of a helper may take beyond its 0.5 s and the time its thread waited for a core
// meanwhile (which a loaded machine makes as long as it likes: up to a second seen on eight cores
// that other builds and web processes kept four times over busy): the thread's last steps, a
// few milliseconds.
constexpr double kStopMarginMs = 50;
// What the rest of a close may take (the plug-in's other parts, the framework's windows and the
// host's own) beyond the time the host's thread waited for a core: 10 to 40 ms on a quiet
// machine, up to 1 s seen on the loaded one above, whose X server other cases' web pages kept
// busy. It holds no wait for the helper.
constexpr double kRestOfCloseMs = 1500;

// How long each thread of this process has waited for a core so far, as the kernel counts
// (milliseconds, by thread id).
std::map<int, double> coreWaits()
{
    std::map<int, double> waits;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
            unsigned long long running = 0, waiting = 0;
            if (in >> running >> waiting)
                waits[std::atoi(e->d_name)] = static_cast<double>(waiting) / 1e6;
        }
        closedir(d);
    }
    return waits;
}

// A close on the host's thread: how long it held that thread, how long of it the helper's stop
// took, and how long the stop's thread and the host's thread waited for a core meanwhile.
struct TimedClose
{
    double closeMs = 0, stopMs = -1, stopWaitMs = 0, hostWaitMs = 0;
};

TimedClose timeClose(const ModuleHandle& module, const std::function<void()>& close)
{
    const auto probe = reinterpret_cast<long long (*)(int*)>(module.symbol("vx27TestEditorLastStop"));
    const auto before = coreWaits();
    const auto start = std::chrono::steady_clock::now();
    close();
    TimedClose timed;
    timed.closeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto after = coreWaits();
    int thread = 0;
    const long long micros = probe != nullptr ? probe(&thread) : -1;
    timed.stopMs = micros < 0 ? -1.0 : static_cast<double>(micros) / 1000.0;
    const auto waited = [&](int tid) {
        const auto now = after.find(tid);
        const auto then = before.find(tid);
        return now == after.end() ? 0.0 : now->second - (then != before.end() ? then->second : 0.0);
    };
    timed.stopWaitMs = waited(thread);
    timed.hostWaitMs = waited(static_cast<int>(gettid()));
    return timed;
}

// The helper's stop held its thread 0.5 s at most (and the margin) but for the time that thread
// waited for a core, and the rest of the close waited for nothing of the helper's either.
void expectCloseInTime(const TimedClose& timed)
{
    EXPECT_GE(timed.stopMs, 0.0) << "the probe of the stop's time";
    EXPECT_LT(timed.stopMs, 500 + kStopMarginMs + timed.stopWaitMs)
        << "the helper's stop, whose thread waited " << timed.stopWaitMs << " ms for a core";
    EXPECT_LT(timed.closeMs - timed.stopMs, kRestOfCloseMs + timed.hostWaitMs)
        << "the rest of the close; the host's thread waited " << timed.hostWaitMs << " ms for a core";
}

// The helper stops (SIGSTOP): it reads nothing, so it never hears that its channel closed, and
// nothing but SIGKILL reaches it, as a helper that hangs. True once it shows as stopped.
bool stopHelperProcess(int pid)
{
    if (kill(pid, SIGSTOP) != 0)
        return false;
    for (int i = 0; i < 500; ++i)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'T' || text[close + 2] == 't'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Makes `pid` slow to die: a process of ours traces it (which changes nothing while it runs) and
// ends `holdMs` later. A traced process that dies is seen dead by its tracer alone, so its parent
// finds it running until then, as it would find a killed process that takes that long to end.
// The tracer's process id, or -1 when the system refuses to trace.
pid_t holdDeathOf(int pid, int holdMs)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t tracer = fork();
    if (tracer == 0)
    {
        // Only calls that are safe in the child of a threaded process.
        const char traced = ptrace(PTRACE_SEIZE, static_cast<pid_t>(pid), nullptr, nullptr) == 0 ? 1 : 0;
        if (write(ready[1], &traced, 1) == 1 && traced == 1)
        {
            timespec left{holdMs / 1000, (holdMs % 1000) * 1000000L};
            while (nanosleep(&left, &left) != 0 && errno == EINTR)
            {
            }
        }
        _exit(0);
    }
    close(ready[1]);
    char traced = 0;
    const bool told = tracer > 0 && read(ready[0], &traced, 1) == 1;
    close(ready[0]);
    if (tracer > 0 && !(told && traced == 1))
    {
        waitpid(tracer, nullptr, 0);
        return -1;
    }
    return tracer;
}

// Gone from the process table: reaped, not a zombie.
bool reapedProcess(int pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits up to `ms` for `pid` to be reaped, without a single call into the plug-in or a turn of
// the host's loop: the plug-in reaps it on its own.
bool reapedUnaided(int pid, int ms, double& afterMs)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(ms);
    while (!reapedProcess(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    afterMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return reapedProcess(pid);
}

double msSinceStart(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(Editor, ReloadGuardResizeStormAndSizeRules)
{
    OPEN_SESSION(s);
    // Reloads: the 2nd and 3rd load, the 4th is refused once.
    for (int n = 2; n <= 3; ++n)
    {
        s.eval("setTimeout(function () { location.reload(); }, 0), 1");
        ASSERT_TRUE(s.waitReady(n)) << "load " << n;
    }
    s.eval("setTimeout(function () { location.reload(); }, 0), 1");
    ASSERT_TRUE(pumpUntil([&] { return countTrace(s.sandbox, "] [LOOP GUARD] page load #4 refused (cap 3)") == 1; }, 10000));
    s.eval("setTimeout(function () { location.reload(); }, 0), 1");
    pump(500);
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] load #2 vexilo://panel/"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] load #3 vexilo://panel/"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] load #4"), 0);
    EXPECT_EQ(countTrace(s.sandbox, "[LOOP GUARD] page load"), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [UI READY] #4"), 0);
    EXPECT_TRUE(parse(s.eval("S.haveSong")).operator bool()) << "the page stays on what it shows";

    // 100 quick host resizes: one storm line.
    auto* host = s.window->editor();
    // (Each reaches the editor at once; the loop turns every tenth, so that a loaded machine
    // still makes them within the guard's two seconds.)
    for (int i = 0; i < 100; ++i)
    {
        host->setSize(i % 2 == 0 ? 1000 : 1200, i % 2 == 0 ? 800 : 900);
        if (i % 10 == 9)
            pump(1);
    }
    pump(200);
    EXPECT_EQ(countTrace(s.sandbox, "] [LOOP GUARD] resize storm: 50 resizes within 2 s (now "), 1);

    // A size the host imposes stays; a corner drag keeps 5:4 within the limits.
    host->setSize(1000, 600);
    ASSERT_TRUE(pumpUntil([&] { const auto st = s.probes->state(0); return st.width == 1000 && st.height == 600; }, 3000))
        << s.probes->state(0).width << "x" << s.probes->state(0).height;
    const struct { int w, h; bool drag; } cases[] = {{1000, 600, true}, {1600, 1000, true}, {300, 300, true}, {1000, 600, false}};
    for (const auto& c : cases)
    {
        int w = c.w, h = c.h;
        ASSERT_TRUE(s.probes->constrain(0, c.drag, w, h));
        if (c.drag)
        {
            EXPECT_EQ(w * 4, h * 5) << c.w << "x" << c.h << " gave " << w << "x" << h;
            EXPECT_TRUE(w >= 640 && w <= 1920 && h >= 512 && h <= 1536);
        }
        else
        {
            EXPECT_EQ(w, 1000);
            EXPECT_EQ(h, 600);
        }
    }
}

TEST(Editor, ExternalLinksGoToXdgOpenWithoutAShell)
{
    OPEN_SESSION(s);
    const auto bin = s.sandbox.root().getChildFile("bin");
    ASSERT_TRUE(bin.createDirectory());
    const auto out = s.sandbox.root().getChildFile("xdg-open.args");
    const auto stub = bin.getChildFile("xdg-open");
    ASSERT_TRUE(stub.replaceWithText("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '"
                                     + out.getFullPathName() + "'\n", false, false, "\n"));
    ASSERT_EQ(chmod(stub.getFullPathName().toRawUTF8(), 0755), 0);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin.getFullPathName().toStdString() + ":" + oldPath).c_str(), 1);
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    const std::string url = "https://example.com/$(mkdir$IFS'pwned')";
    s.eval("(function () { var a = document.createElement('a'); a.href = \"" + url + "\"; document.body.appendChild(a); a.click(); })(), 1");
    const bool launched = pumpUntil([&] { return out.existsAsFile() && out.getSize() > 0; }, 10000);
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(launched);
    pump(200);
    EXPECT_EQ(out.loadFileAsString().toStdString(), "[" + url + "]\n");
    EXPECT_EQ(countTrace(s.sandbox, "] [LINK] opened in system browser: " + url), 1);
    EXPECT_FALSE(cwd.getChildFile("pwned").exists());
    EXPECT_FALSE(s.sandbox.root().getChildFile("pwned").exists());
    EXPECT_FALSE(bin.getChildFile("pwned").exists());
    // The page stays where it was.
    EXPECT_EQ(s.eval("location.href"), "\"vexilo://panel/\"");
    EXPECT_EQ(countTrace(s.sandbox, "] [PAGE] load #2"), 0);
}

TEST(Editor, KeysAndClicksFromTheDesktopReachThePage)
{
    OPEN_SESSION(s);
    s.eval("window.__input = []; document.addEventListener('pointerdown', function () { __input.push('down'); }, true);"
           "document.addEventListener('keydown', function (e) { __input.push('key ' + e.key); }, true); 1");
    auto* host = s.window->editor();
    const auto centre = host->localPointToGlobal(host->getLocalBounds().getCentre());
    ASSERT_EQ(runProgram({"xdotool", "mousemove", std::to_string(centre.x), std::to_string(centre.y), "click", "1"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("__input.indexOf('down') >= 0")).operator bool(); }, 5000))
        << *s.eval("JSON.stringify(__input)");
    pump(200);
    ASSERT_EQ(runProgram({"xdotool", "key", "k"}), 0);
    EXPECT_TRUE(pumpUntil([&] { return parse(s.eval("__input.indexOf('key k') >= 0")).operator bool(); }, 5000))
        << *s.eval("JSON.stringify(__input)");
}

TEST(Editor, HelperThatDiesIsReapedAndReplaced)
{
    OPEN_SESSION(s);
    const auto before = s.probes->state(0);
    ASSERT_GT(before.helperPid, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(before.helperPid), SIGKILL), 0);
    // Calls into the page while it is gone do nothing.
    // (At once on a quiet machine; seconds beside busy loops and another case's web processes.)
    ASSERT_TRUE(pumpUntil([&] { return s.probes->state(0).helperPid != before.helperPid; }, 20000));
    EXPECT_TRUE(s.probes->call(0, "setSong", "{}"));
    ASSERT_TRUE(pumpUntil([&] { return s.probes->state(0).showingPage == 1; }, 20000));
    const auto after = s.probes->state(0);
    EXPECT_EQ(after.open, 1);
    EXPECT_GT(after.helperPid, 0);
    EXPECT_TRUE(processGone(static_cast<int>(before.helperPid)));
    EXPECT_EQ(countKilledHelperTrace(s.sandbox), 1);
    EXPECT_EQ(countTrace(s.sandbox, "] [EDITOR] panel recovery #1: web view helper started again"), 1);
    pump(300);
    EXPECT_EQ(zombieChildren(), 0);
    s.close();
    // A helper that did not quit within the close's time (a loaded machine) is reaped just after.
    EXPECT_TRUE(pumpUntil([] { return zombieChildren() == 0; }, 5000));
}

TEST(Editor, OversizedMessageDropsTheHelper)
{
    OPEN_SESSION(s);
    const auto pid = s.probes->state(0).helperPid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(s.probes->call(0, "probe", "'" + std::string(65u << 20, 'q') + "'"));
    ASSERT_TRUE(pumpUntil([&] { return s.probes->state(0).helperPid != pid; }, 5000));
    EXPECT_EQ(countTrace(s.sandbox, "] [EDITOR] web view helper fell behind (over 64 MiB queued); stopped"), 1);
    // Killed once its stop's time ran out; on a loaded machine the kernel may take a moment more.
    EXPECT_TRUE(pumpUntil([&] { return processGone(static_cast<int>(pid)); }, 2000));
    EXPECT_EQ(s.probes->state(0).open, 1);
    // A new helper takes its place, and its page gets the whole state again.
    EXPECT_TRUE(s.waitReady(2));
}

TEST(EditorLife, TwentyOpenCloseCyclesLeaveNothingBehind)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    auto plugin = createInstance();
    ModuleHandle module;
    EditorProbes probes(module);
    ASSERT_TRUE(plugin != nullptr && probes.available());
    int descriptors = -1;
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        {
            EditorWindow window(*plugin);
            ASSERT_NE(window.editor(), nullptr);
            ASSERT_TRUE(pumpUntil([&] { return probes.state(0).showingPage == 1; }, 20000)) << "cycle " << cycle;
            if (cycle % 5 == 0)
                pumpUntil([&] { return probes.state(0).panelReady == 1; }, 20000);
        }
        pump(20);
        EXPECT_EQ(probes.state(0).open, 0);
        // A helper that did not quit when asked is killed, and one that takes long to end (on a
        // loaded machine) is reaped by the module's reaper once it has: the close does not wait.
        EXPECT_TRUE(pumpUntil([] { return descendantProcesses().empty() && zombieChildren() == 0; }, 10000))
            << "cycle " << cycle << ": " << descendantProcesses().size() << " descendants, " << zombieChildren()
            << " zombies";
        if (cycle == 0)
            descriptors = openDescriptors();
    }
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The editor is closed while its helper quits when asked, while it hangs (stopped: it never hears
// the quit), and while it hangs and, once killed, takes seconds to die. The helper's stop holds
// the host's thread at most 0.5 s (and the margin), the close that and the rest of the close; a
// helper that did not end by then is reaped soon after, with no further call from the host.
// Figures are printed.
TEST(EditorLife, AClosePutsUpWithAHelperThatWillNotEnd)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    auto plugin = createInstance();
    ModuleHandle module;
    EditorProbes probes(module);
    ASSERT_TRUE(plugin != nullptr && probes.available());
    const struct
    {
        const char* helper;
        bool stopped;
        int deathHeldMs; // from just before the close; 0: it dies when killed
    } cases[] = {{"quits when asked", false, 0},
                 {"hangs", true, 0},
                 {"hangs, and takes 3 s to die", true, 3000}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.helper);
        auto window = std::make_unique<EditorWindow>(*plugin);
        ASSERT_NE(window->editor(), nullptr);
        ASSERT_TRUE(pumpUntil([&] { const auto st = probes.state(0); return st.showingPage == 1 && st.panelReady == 1; },
                              kPageReadyMs));
        const int pid = static_cast<int>(probes.state(0).helperPid);
        ASSERT_GT(pid, 0);
        if (c.stopped)
        {
            ASSERT_TRUE(stopHelperProcess(pid));
        }
        pid_t tracer = -1;
        if (c.deathHeldMs > 0 && (tracer = holdDeathOf(pid, c.deathHeldMs)) < 0)
        {
            std::printf("| a helper that %s: not run, this system refuses to trace it\n", c.helper);
            kill(pid, SIGCONT);
            window.reset();
            continue;
        }
        const auto timed = timeClose(module, [&] { window.reset(); });
        double reapedMs = 0;
        EXPECT_TRUE(reapedUnaided(pid, c.deathHeldMs + 10000, reapedMs));
        if (tracer > 0)
            waitpid(tracer, nullptr, 0);
        std::printf("| a helper that %s: the close held the host's thread %.1f ms, the helper's stop %.1f ms of it (its"
                    " thread waited %.1f ms for a core); reaped %.1f ms later\n",
                    c.helper, timed.closeMs, timed.stopMs, timed.stopWaitMs, reapedMs);
        expectCloseInTime(timed);
        EXPECT_EQ(zombieChildren(), 0);
    }
}

// A helper that hangs and takes seconds to die once killed is still running when its view is
// closed, the instance let go and the module unloaded at once: the unload waits for it a bounded
// time (1 s in all) and leaves no thread of the module behind (the one that was waiting for the
// helper included); the helper, once it has died, is the host's to reap.
TEST(EditorLife, AHelperThatWillNotEndHoldsTheModulesUnloadASecondAtMost)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    auto loop = makeModelLoop(kAsJuceHosting); // made before the module, as a host's
    ASSERT_TRUE(moduleThreads().empty());
    auto module = std::make_unique<ModuleHandle>();
    ASSERT_TRUE(module->ok());
    EditorProbes probes(*module);
    if (!probes.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    auto instance = std::make_unique<RawInstance>(*module);
    ASSERT_TRUE(instance->ok());
    auto view = std::make_unique<RawView>(*instance, *loop);
    ASSERT_TRUE(view->ok());
    ASSERT_TRUE(pumpUntil([&] { return probes.state(0).panelReady == 1; }, kPageReadyMs));
    const int pid = static_cast<int>(probes.state(0).helperPid);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(stopHelperProcess(pid));
    const pid_t tracer = holdDeathOf(pid, 4000);
    if (tracer < 0)
    {
        kill(pid, SIGCONT);
        GTEST_SKIP() << "this system refuses to trace the helper";
    }

    const auto timed = timeClose(*module, [&] { view->closeByHost(); });
    expectCloseInTime(timed);
    EXPECT_FALSE(reapedProcess(pid)) << "the helper is still dying";
    const auto waiting = moduleThreads();
    EXPECT_TRUE(std::find(waiting.begin(), waiting.end(), "vx27 reaper") != waiting.end())
        << "a thread of the module waits for the helper";
    pump(50);
    instance.reset();
    const auto start = std::chrono::steady_clock::now();
    module.reset();
    const double unloadMs = msSinceStart(start);
    view.reset();
    const bool reaped = reapedProcess(pid);
    const auto left = moduleThreads();
    waitpid(tracer, nullptr, 0);
    std::printf("| the close held the host's thread %.1f ms, the helper's stop %.1f ms of it (its thread waited %.1f ms"
                " for a core); the unload %.1f ms; module threads while the helper was dying: %zu, after the unload: %zu\n",
                timed.closeMs, timed.stopMs, timed.stopWaitMs, unloadMs, waiting.size(), left.size());
    EXPECT_LT(unloadMs, scaledMs(1000) + 250) << "the unload waited too long for a helper that would not end";
    EXPECT_FALSE(reaped) << "the helper was still dying as the module went";
    for (const auto& name : left)
        ADD_FAILURE() << "a thread of the module after it was unloaded: " << name;
    // As a host that reaps its children: the helper, once dead, is reaped here.
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(zombieChildren(), 0);
}

TEST(EditorLife, WithoutTheHelperTheEditorStillOpensAndCloses)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    const auto copy = sandbox.root().getChildFile("Vexilo27.vst3");
    ASSERT_TRUE(bundleDir().copyDirectoryTo(copy));
    const auto arch = moduleFile().getParentDirectory().getFileName();
    ASSERT_TRUE(copy.getChildFile("Contents").getChildFile(arch).getChildFile("vexilo-webview").deleteFile());
    auto plugin = createInstanceFromBundle(copy);
    ASSERT_NE(plugin, nullptr);
    ModuleHandle module(copy.getChildFile("Contents").getChildFile(arch).getChildFile(moduleFile().getFileName()));
    EditorProbes probes(module);
    ASSERT_TRUE(probes.available());
    {
        EditorWindow window(*plugin);
        ASSERT_NE(window.editor(), nullptr);
        pump(300);
        const auto st = probes.state(0);
        EXPECT_EQ(st.open, 1);
        EXPECT_EQ(st.helperPid, 0);
        EXPECT_EQ(st.showingPage, 0);
    }
    pump(50);
    EXPECT_EQ(probes.state(0).open, 0);
    EXPECT_EQ(countTrace(sandbox, "] [EDITOR] constructed; WebKitGTK runtime not installed / unavailable; primary display scale "), 1);
    EXPECT_TRUE(descendantProcesses().empty());
}

TEST(EditorLife, HelperThatEndsAtOnceIsRestartedThreeTimesAMinute)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    Sandbox sandbox;
    const auto starts = sandbox.root().getChildFile("starts");
    juce::File copy, copiedModule;
    ASSERT_TRUE(bundleWithHelperScript(sandbox, "#!/bin/sh\necho >> '" + starts.getFullPathName().toStdString() + "'\nexit 3\n",
                                       copy, copiedModule));
    // Each start adds a line; the first is the editor's question for the runtime's version.
    const auto startCount = [&] { return starts.existsAsFile() ? starts.loadFileAsString().length() - 1 : 0; };
    auto plugin = createInstanceFromBundle(copy);
    ASSERT_NE(plugin, nullptr);
    ModuleHandle module(copiedModule);
    EditorProbes probes(module);
    ASSERT_TRUE(probes.available());
    {
        EditorWindow window(*plugin);
        ASSERT_NE(window.editor(), nullptr);
        // The first start and three more, then a stop with a message in the window.
        ASSERT_TRUE(pumpUntil([&] { return countTrace(sandbox, "] [EDITOR] panel recovery stopped") == 1; }, 10000));
        pump(1000);
        auto st = probes.state(0);
        EXPECT_EQ(st.open, 1);
        EXPECT_EQ(st.helperPid, 0);
        EXPECT_EQ(st.showingPage, 0);
        EXPECT_EQ(zombieChildren(), 0);
        EXPECT_EQ(startCount(), 4);
        EXPECT_EQ(countTrace(sandbox, "] [EDITOR] web view helper ended (exit status 3)"), 4);
        EXPECT_EQ(countTrace(sandbox, "] [EDITOR] panel recovery #3: web view helper started again"), 1);
        EXPECT_EQ(countTrace(sandbox, "] [EDITOR] panel recovery stopped: 3 within 60 s; next try when the window is shown again"), 1);
        int lit = 0;
        EXPECT_EQ(probes.message(0, lit), "The panel stopped working.\nHide this window and show it again to restart it.");
        EXPECT_GT(lit, 100) << "the message is drawn";

        // Hidden and shown again, as a host closes and reopens it: three more starts, then a stop.
        window.editor()->setVisible(false);
        pump(1500);
        EXPECT_EQ(startCount(), 4) << "nothing while hidden";
        window.editor()->setVisible(true);
        ASSERT_TRUE(pumpUntil([&] { return countTrace(sandbox, "] [EDITOR] panel recovery stopped") == 2; }, 10000));
        pump(1000);
        EXPECT_EQ(startCount(), 7);
        EXPECT_EQ(countTrace(sandbox, "] [EDITOR] panel recovery #4: web view helper started again"), 1);
        EXPECT_NE(probes.message(0, lit), "");
        st = probes.state(0);
        EXPECT_EQ(st.open, 1);
        EXPECT_EQ(st.helperPid, 0);
        EXPECT_EQ(zombieChildren(), 0);
    }
    EXPECT_EQ(countTrace(sandbox, "] [EDITOR] constructed; WebKitGTK runtime not installed / unavailable; "), 1);
    EXPECT_EQ(countTrace(sandbox, "] [EDITOR] web view helper ended (exit status 3)"), 7);
    EXPECT_EQ(countTrace(sandbox, "] [EDITOR] panel recovery #"), 6);
    EXPECT_EQ(countTrace(sandbox, "] [EDITOR] "), 1 + 7 + 6 + 2);
    EXPECT_TRUE(descendantProcesses().empty());
}

// Run in a child process by the next test: opens the editor, reports READY, then waits to be killed.
TEST(EditorLife, DISABLED_HoldOpenUntilKilled)
{
    OPEN_SESSION(s);
    std::cout << "READY" << std::endl;
    pump(60000);
}

TEST(EditorLife, KillingTheHostEndsTheHelperAndWebKit)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no X display";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
    const char* argv[] = {self.c_str(), "--gtest_filter=EditorLife.DISABLED_HoldOpenUntilKilled",
                          "--gtest_also_run_disabled_tests", nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (output.find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    const auto family = descendantProcesses(); // the child host, its helper and WebKit's processes
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_NE(output.find("READY"), std::string::npos) << output;
    EXPECT_GE(family.size(), 3u) << "host, helper and at least one WebKit process";
    const bool allGone = pumpUntil([&] {
        for (const int pid : family)
            if (!processGone(pid))
                return false;
        return true;
    }, 10000);
    EXPECT_TRUE(allGone);
}
