// The plug-in's thread rules against the hosts it meets: one thread at a time runs its editor, its
// calls into the host are made by the host's UI thread or a thread of their own (never by its own
// message thread, never holding its lock), and letting go of a view, an instance or the module
// ends within a moment whatever the host is in the middle of. The host kinds: the framework's own
// hosting, run loops as Ardour, the SDK's sample host and an epoll set keep them, a run loop per
// frame, a run loop that refuses a registration or has room for one, no run loop at all; frames
// that answer resizeView at once on the calling thread and frames that finish it on the host's
// UI thread, and a component handler that does the same.
//
// Each case runs in a process of its own with a watchdog: a host thread held for good shows as
// this case's failure, with every thread's stack, not as the test runner's time-out. Figures
// the case measured are printed. Label "editor".

#include "DescriptorWatch.h"
#include "EditorSession.h"
#include "RawHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace juce {
// The framework's own step of the host's message loop: one message or event; false when none.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

using namespace vx27host;

namespace hostthreads {

// --- a process of the case's own, and its watchdog -----------------------------------------

constexpr const char* kOwnProcessVariable = "VX27_HOST_THREADS_OWN_PROCESS";
// How long the host's thread may go without turning its loop before the case counts as hung: a
// release that waits for a stuck thread (10 s, the test frame's cap) still ends well within it.
// This and the bounds below are times the time scale (timeScale()).
constexpr int kStallMs = 25000;
// How long the whole process of a case may take (ctest's own limit is 300 s; under
// ThreadSanitizer, with the time scale, 900 s).
constexpr int kCaseLimitMs = 270000;

// The host's thread names what it is doing and beats as it turns its loop. A thread of its own
// watches: when the host's thread has not beaten for kStallMs, it prints the step and every
// thread's stack, and ends the process.
class Watchdog
{
public:
    static Watchdog& get()
    {
        // Never destroyed: the watching thread outlives every static.
        static auto* dog = new Watchdog();
        return *dog;
    }

    void start()
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (started)
            return;
        started = true;
        last = std::chrono::steady_clock::now();
        std::thread([this] { watch(); }).detach();
        // A crash shows its stacks too, and the step it came in.
        for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        {
            struct sigaction action{};
            action.sa_handler = crashed;
            action.sa_flags = SA_RESETHAND;
            sigaction(signal, &action, nullptr);
        }
    }

    void step(std::string what)
    {
        const std::lock_guard<std::mutex> guard(lock);
        current = std::move(what);
        last = std::chrono::steady_clock::now();
    }

    void beat()
    {
        const std::lock_guard<std::mutex> guard(lock);
        last = std::chrono::steady_clock::now();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            changed.wait_for(guard, std::chrono::milliseconds(200));
            const auto held = std::chrono::steady_clock::now() - last;
            if (held < std::chrono::milliseconds(scaledMs(kStallMs)))
                continue;
            const auto what = current;
            guard.unlock();
            std::printf("\nHUNG: the host's thread has not come back for %d s from: %s\n"
                        "Every thread of the process:\n",
                        scaledMs(kStallMs) / 1000, what.c_str());
            std::fflush(stdout);
            dumpStacks();
            std::printf("HUNG: the case is stopped here.\n");
            std::fflush(stdout);
            _exit(3);
        }
    }

    // Diagnostics on the way out of a crashed process: the step is read without its lock.
    static void crashed(int signal)
    {
        std::printf("\nCRASHED: signal %d in: %s\nEvery thread of the process:\n", signal, get().current.c_str());
        std::fflush(stdout);
        dumpStacks();
        std::fflush(stdout);
        raise(signal);
    }

    static void dumpStacks()
    {
        const std::string pid = std::to_string(getpid());
        const char* argv[] = {"timeout", "120", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "set pagination off",
                              "-ex", "thread apply all bt 40", nullptr};
        pid_t child = 0;
        if (posix_spawnp(&child, "timeout", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        {
            std::printf("(no stacks: gdb could not be started)\n");
            return;
        }
        int status = 0;
        waitpid(child, &status, 0);
    }

    std::mutex lock;
    std::condition_variable changed;
    std::string current = "the case's start";
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    bool started = false;
};

void step(std::string what)
{
    Watchdog::get().step(std::move(what));
}

void beat()
{
    Watchdog::get().beat();
}

// The host's loop, turned while the watchdog hears of it.
void turn(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
    {
        beat();
        pump(static_cast<int>(std::min<long long>(
            10, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count() + 1)));
    }
    beat();
}

bool turnUntil(const std::function<bool()>& done, int timeoutMs)
{
    return pumpUntil([&] {
        beat();
        return done();
    }, timeoutMs);
}

enum class Where
{
    here,   // the case's own process: the case goes on
    over,   // the process that started it: the case has been checked
    skipped // the case's own process skipped it
};

void readAll(int fd, std::string& output, std::chrono::steady_clock::time_point until,
             const std::function<bool()>& stop)
{
    char buffer[8192];
    while (std::chrono::steady_clock::now() < until && !stop())
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Runs the current case alone in a new process of this program, with kOwnProcessVariable set:
// its exit status (128 + the signal when one ended it; -1 when it could not start or was killed
// after kCaseLimitMs), and its output.
int runCaseAlone(std::string& output)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back(*e);
    environment.push_back(std::string(kOwnProcessVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {self.c_str(), filter.c_str(), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0)
    {
        close(fds[0]);
        return -1;
    }
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(kCaseLimitMs));
    const auto hasEnded = [&] { return ended = ended || waitpid(child, &status, WNOHANG) == child; };
    readAll(fds[0], output, deadline, hasEnded);
    while (!hasEnded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // What is still in the pipe (the web view's helpers share it and end with the process).
    readAll(fds[0], output, std::chrono::steady_clock::now() + std::chrono::seconds(1), [] { return false; });
    close(fds[0]);
    if (!ended)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        output += "\n(killed: the case did not end within " + std::to_string(scaledMs(kCaseLimitMs) / 1000) + " s)\n";
        return -1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In the process ctest started: runs the case in a process of its own, prints the figures it
// printed (lines that begin "| ") and fails when it did. In that process: starts the watchdog.
Where caseProcess()
{
    if (std::getenv(kOwnProcessVariable) != nullptr)
    {
        Watchdog::get().start();
        return Where::here;
    }
    std::string output;
    const int status = runCaseAlone(output);
    std::size_t at = 0;
    while (at < output.size())
    {
        const auto end = output.find('\n', at);
        const auto line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("| ", 0) == 0)
            std::printf("%s\n", line.c_str());
        at = end == std::string::npos ? output.size() : end + 1;
    }
    if (status == 0 && output.find("[  SKIPPED ] 1 test") != std::string::npos)
        return Where::skipped;
    const bool passed = output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(status == 0 && passed) << (status == 3 ? "the host's thread hung"
                                           : status > 128 ? "the case's own process crashed"
                                                          : "the case failed in its own process")
                                       << " (exit status " << status << "); its output:\n"
                                       << output;
    return Where::over;
}

#define HOST_THREADS_CASE()                                                                                 \
    if (!haveDisplay())                                                                                     \
        GTEST_SKIP() << "no X display";                                                                     \
    if (const auto where = hostthreads::caseProcess(); where != hostthreads::Where::here)                   \
    {                                                                                                       \
        if (where == hostthreads::Where::skipped)                                                           \
            GTEST_SKIP() << "skipped in its own process";                                                   \
        return;                                                                                             \
    }

// --- what the plug-in and the process tell --------------------------------------------------

// What the plug-in's thread rules counted (vx27TestThreadRules); not available in a module
// without the probe, zeros while no rules exist.
struct Rules
{
    bool available = false;
    long long overlaps = 0, callsByHost = 0, callsByOwn = 0, dropped = 0, longestWaitMs = 0, stopsTakenBack = 0,
              runLoops = 0, registrations = 0, callsInline = 0, ownWakes = 0;
};

Rules rules(const ModuleHandle& module)
{
    Rules r;
    const auto probe = reinterpret_cast<int (*)(long long*, int)>(module.symbol("vx27TestThreadRules"));
    if (probe == nullptr)
        return r;
    r.available = true;
    long long v[10] = {};
    if (probe(v, 10) >= 8)
    {
        r.callsInline = v[8];
        r.ownWakes = v[9];
        r.overlaps = v[0];
        r.callsByHost = v[1];
        r.callsByOwn = v[2];
        r.dropped = v[3];
        r.longestWaitMs = v[4];
        r.stopsTakenBack = v[5];
        r.runLoops = v[6];
        r.registrations = v[7];
    }
    return r;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's time on a core and waiting for one so far (ms), from the scheduler's own
// count: what is left of a stretch of wall time is the time the thread slept (waited for another
// thread or a timer), which a loaded machine does not lengthen. -1 where the system does not say.
double scheduledMs()
{
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (f == nullptr)
        return -1;
    unsigned long long onCpu = 0, waiting = 0;
    const bool read = std::fscanf(f, "%llu %llu", &onCpu, &waiting) == 2;
    std::fclose(f);
    return read ? static_cast<double>(onCpu + waiting) / 1e6 : -1;
}

// The panel of editor `index` becomes ready; when it does not, what there is to know: the editor's
// state and trace, what the rules counted and what the host's run loop holds.
::testing::AssertionResult pageReady(const Sandbox& sandbox, const ModuleHandle& module, const EditorProbes& editors,
                                     int index, const HostRunLoop& loop)
{
    if (turnUntil([&] { return editors.state(index).panelReady == 1; }, kPageReadyMs))
        return ::testing::AssertionSuccess();
    const auto state = editors.state(index);
    const auto r = rules(module);
    auto failure = ::testing::AssertionFailure();
    failure << "the page of editor " << index << " never became ready (open " << state.open << ", helper "
            << state.helperPid << ", page shown " << state.showingPage << ", page loads " << state.pageLoads
            << ", ready events " << state.ready << "); rules: " << r.runLoops << " run loops, " << r.registrations
            << " registrations, " << r.stopsTakenBack << " stops taken back; the run loop: " << loop.registrations()
            << " registrations, " << loop.refusals() << " refused, " << loop.calls() << " calls, "
            << loop.handlerCalls() << " handler calls; the trace:\n";
    for (const auto& line : traceLines(sandbox))
        failure << line << "\n";
    failure << "web view helpers running: " << childrenNamed("vexilo-webview").size();
    return failure;
}

// --- host models -----------------------------------------------------------------------------

using Model = LoopModel;

// The page keeps the editor busy: every `periodMs` a parameter change (beginEdit, performEdit,
// endEdit for the host), a song edit (the project marked changed on the processor's next timer
// tick) and events the editor does not listen to.
std::string chattyPage(int periodMs)
{
    return "window.__chat = setInterval(function () { var n = (window.__n = (window.__n || 0) + 1);"
           " onParamChange('/Vexilo27/Board/Model', n % 2);"
           " onSongEdit({type: 'songName', name: 'CHAT' + (n % 100)});"
           " for (var i = 0; i < 3; ++i) window.__JUCE__.backend.emitEvent('testTraffic', {n: n}); }, "
           + std::to_string(periodMs) + "), 1";
}
constexpr const char* kQuietPage = "clearInterval(window.__chat), 1";

// Song edits from a thread of the test's own (not the host's), as fast as the plug-in's message
// thread takes them: the processor's timer then marks the project changed each tick
// (setDirty, restartComponent) with no editor open.
class SongEdits
{
public:
    SongEdits(const Probes& probes, int index) : probes(probes), index(index) {}
    ~SongEdits() { stop(); }

    void start()
    {
        worker = std::thread([this] {
            for (int i = 0; !stopping; ++i)
            {
                if (probes.applyEdit(index, R"({"type":"songName","name":"EDIT)" + std::to_string(i % 100) + "\"}"))
                    ++made;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void stop()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
    }
    int count() const { return made.load(); }

private:
    const Probes& probes;
    const int index;
    std::atomic<bool> stopping{false};
    std::atomic<int> made{0};
    std::thread worker;
};

// --- the component handler's calls ------------------------------------------------------------

// The order of the edits: for each parameter, beginEdit, any performEdits, endEdit. An empty
// string when it holds, else the first place it does not.
std::string editOrder(const std::vector<HandlerCall>& log)
{
    std::map<unsigned, bool> open;
    for (std::size_t i = 0; i < log.size(); ++i)
    {
        const auto& c = log[i];
        const auto fail = [&](const char* why) {
            return "call " + std::to_string(i) + " (" + handlerCallName(c.kind) + " of " + std::to_string(c.id) + "): " + why;
        };
        switch (c.kind)
        {
        case HandlerCall::Kind::beginEdit:
            if (open[c.id])
                return fail("a second beginEdit before endEdit");
            open[c.id] = true;
            break;
        case HandlerCall::Kind::performEdit:
            if (!open[c.id])
                return fail("performEdit outside beginEdit and endEdit");
            break;
        case HandlerCall::Kind::endEdit:
            if (!open[c.id])
                return fail("endEdit without beginEdit");
            open[c.id] = false;
            break;
        default:
            break;
        }
    }
    return {};
}

// The threads the calls came on: "host" for the host's UI thread, else the thread's name.
std::map<std::string, int> callThreads(const std::vector<HandlerCall>& log)
{
    std::map<std::string, int> threads;
    for (const auto& c : log)
        ++threads[c.onHostThread ? "host" : c.threadName];
    return threads;
}

std::string describe(const std::map<std::string, int>& threads)
{
    std::string text;
    for (const auto& [name, n] : threads)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " on " + name;
    return text.empty() ? "none" : text;
}

// Gestures asked of the plug-in's message thread (vx27TestParameterGestureSoon), each with a
// value of its own, and how long each took to reach the host (its performEdit) and to be carried
// out there.
struct Gestures
{
    explicit Gestures(const ModuleHandle& module)
        : ask(reinterpret_cast<int (*)(int, int, double)>(module.symbol("vx27TestParameterGestureSoon"))),
          times(reinterpret_cast<int (*)(long long*, int)>(module.symbol("vx27TestParameterGestureTimes")))
    {
    }
    bool available() const { return ask != nullptr && times != nullptr; }

    // Values a float holds exactly, none of them the page's 0 or 1.
    static double value(int k) { return (1 + k % 1000) / 1024.0; }

    bool askNext(int index)
    {
        return available() && ask(index, kParameter, value(asked++)) == 1;
    }

    struct Latency
    {
        int matched = 0, missing = 0;
        double longestToHostMs = 0, longestCarriedOutMs = 0, medianToHostMs = 0;
    };
    // Gestures [from, to) that were made, each matched with the first performEdit of its value
    // that came after it.
    Latency latency(const std::vector<HandlerCall>& log, int from, int to) const
    {
        Latency l;
        if (!available())
            return l;
        std::vector<long long> made(static_cast<std::size_t>(std::max(0, times(nullptr, 0))));
        const int n = times(made.data(), static_cast<int>(made.size()));
        std::vector<double> toHost;
        for (int k = from; k < n && k < to; ++k)
        {
            const auto askedAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(made[static_cast<std::size_t>(k)]));
            const auto found = std::find_if(log.begin(), log.end(), [&](const HandlerCall& c) {
                return c.kind == HandlerCall::Kind::performEdit && std::abs(c.value - value(k)) < 1e-9 && c.made >= askedAt;
            });
            if (found == log.end())
            {
                ++l.missing;
                continue;
            }
            ++l.matched;
            const double ms = std::chrono::duration<double, std::milli>(found->made - askedAt).count();
            toHost.push_back(ms);
            l.longestToHostMs = std::max(l.longestToHostMs, ms);
            l.longestCarriedOutMs =
                std::max(l.longestCarriedOutMs, std::chrono::duration<double, std::milli>(found->finished - askedAt).count());
        }
        if (!toHost.empty())
        {
            std::sort(toHost.begin(), toHost.end());
            l.medianToHostMs = toHost[toHost.size() / 2];
        }
        return l;
    }

    static constexpr int kParameter = 1; // Board/LED: the page moves Board/Model
    int (*ask)(int, int, double) = nullptr;
    int (*times)(long long*, int) = nullptr;
    int asked = 0;
};

// How long a call into the host may take to reach it: about one timer period of the host's run
// loop (20 ms) or at once; this leaves room for a loaded machine.
constexpr double kReachMs = 1000;
// How long letting go of a view, an instance or the module may take, at any moment: a second by
// the rules (teardown itself waits half a second for the plug-in's thread of calls stuck in the
// host), with room for a loaded machine, where the editor gives its helper half a second to quit
// and each host call waits for a starved message thread (seen: 2.5 s to close a view on two cores
// shared with two busy loops and another editor test).
constexpr double kLetGoMs = 3000;

} // namespace hostthreads

// === The host creates and releases views while the plug-in's thread calls it =================

namespace hostthreads {

enum class Traffic
{
    page,     // the first instance's page, in a view of its own, is chatty
    songEdits // the first instance has no view; its timer marks the project changed
};

struct ViewsCase
{
    Model model;
    Traffic traffic;
    bool handing;     // the component handler finishes its calls on the host's UI thread
    bool juceHosting; // the framework's own hosting (its run loop, frame and handler)
    const char* name;
};

void PrintTo(const ViewsCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr int kViews = 200;

} // namespace hostthreads

class EditorViewsComeAndGo : public ::testing::TestWithParam<hostthreads::ViewsCase>
{
};

// While the plug-in's own thread serves (no view of the first instance yet, a run loop that
// refused a registration, no run loop) and calls into the host (the first instance's chatty page,
// or its timer marking the project changed), the host makes and lets go of 200 views of a second
// instance. Nothing hangs, no view cycle takes long, the handler's calls come in order, on the
// host's thread or the plug-in's thread of calls (never its message thread), each within a
// moment of being asked; no host call into a view ran inside another thread's.
namespace hostthreads {

void viewsComeAndGo(const ViewsCase& c)
{
    const auto loop = makeModelLoop(c.model);
    Sandbox sandbox;

    if (c.juceHosting)
    {
        // The framework's hosting: the first instance has no editor, its timer marks the project
        // changed; each editor of the second one is made, shown (its view attached) and let go.
        step("making two instances through the framework's hosting");
        auto first = createInstance();
        auto second = createInstance();
        ASSERT_TRUE(first != nullptr && second != nullptr);
        ModuleHandle module;
        Probes probes(module);
        if (!probes.available())
            GTEST_SKIP() << "the bundle lacks its probes";
        SongEdits edits(probes, 0);
        edits.start();
        double longestMs = 0;
        for (int i = 0; i < kViews; ++i)
        {
            step("editor " + std::to_string(i + 1) + " of the second instance comes and goes");
            const auto start = std::chrono::steady_clock::now();
            {
                EditorWindow window(*second);
                ASSERT_NE(window.editor(), nullptr);
            }
            longestMs = std::max(longestMs, msSince(start));
            turn(2);
        }
        step("stopping the song edits");
        edits.stop();
        step("letting go of the instances");
        const auto rulesSeen = rules(module);
        first.reset();
        second.reset();
        std::printf("| %s: %d editors came and went beside %d song edits; the longest took %.1f ms; overlapping turns %lld\n",
                    c.name, kViews, edits.count(), longestMs, rulesSeen.overlaps);
        EXPECT_GT(edits.count(), 0);
        EXPECT_LT(longestMs, scaledMs(5000)) << "one editor's coming and going";
        EXPECT_EQ(rulesSeen.overlaps, 0);
        return;
    }

    ModuleHandle module;
    EditorProbes editors(module);
    Probes probes(module);
    if (!editors.available() || !probes.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    Gestures gestures(module);
    auto first = std::make_unique<RawInstance>(module); // processor 0
    auto second = std::make_unique<RawInstance>(module); // processor 1
    ASSERT_TRUE(first->ok() && second->ok());
    if (c.handing)
        first->finishCallsOnHostThread();

    std::unique_ptr<RawView> firstView;
    SongEdits edits(probes, 0);
    if (c.traffic == Traffic::page)
    {
        step("opening the first instance's view");
        firstView = std::make_unique<RawView>(*first, *loop, 40, 40);
        ASSERT_TRUE(firstView->ok());
        ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));
        ASSERT_TRUE(editors.eval(0, chattyPage(4)).has_value());
    }
    else
        edits.start();

    resetViewCalls();
    double longestMs = 0;
    int opened = 0;
    for (int i = 0; i < kViews; ++i)
    {
        step("view " + std::to_string(i + 1) + " of the second instance comes and goes");
        const auto start = std::chrono::steady_clock::now();
        {
            RawView view(*second, *loop, 700, 40);
            opened += view.ok() ? 1 : 0;
        }
        longestMs = std::max(longestMs, msSince(start));
        if (i % 8 == 0)
            gestures.askNext(0);
        turn(2);
    }
    const int askedBusy = gestures.asked;
    step("quieting the first instance");
    if (c.traffic == Traffic::page)
    {
        EXPECT_TRUE(editors.eval(0, kQuietPage).has_value());
    }
    edits.stop();
    // What the plug-in queued meanwhile reaches the host: every gesture asked for, and the log
    // stops growing. A host that carries out each call on its own thread, one turn of its loop
    // each, works through tens of thousands of the page's calls first, as many as the views took
    // time to come and go (more on a loaded machine, and under a sanitizer): it is waited for as
    // long as it carries out more every few seconds, up to a bound well past what it needs.
    const auto allArrived = [&] {
        return gestures.latency(first->handlerLog(), 0, gestures.asked).matched == gestures.asked;
    };
    const auto untilWhileCarriedOut = [&](const std::function<bool()>& done) {
        std::size_t logged = first->handlerLog().size();
        auto grew = std::chrono::steady_clock::now();
        return turnUntil([&] {
            if (done())
                return true;
            const auto now = first->handlerLog().size();
            if (now != logged)
                grew = std::chrono::steady_clock::now();
            logged = now;
            return msSince(grew) > scaledMs(5000);
        }, scaledMs(100000)) && done();
    };
    EXPECT_TRUE(untilWhileCarriedOut(allArrived)) << "the gestures asked for while views came and went";
    std::size_t logged = 0;
    auto still = std::chrono::steady_clock::now();
    EXPECT_TRUE(untilWhileCarriedOut([&] {
        const auto now = first->handlerLog().size();
        if (now != logged)
            still = std::chrono::steady_clock::now();
        logged = now;
        return msSince(still) > 300;
    })) << "the calls into the host came to an end";
    // Gestures while the host's thread only turns its loop.
    step("gestures while the host is idle");
    for (int k = 0; k < 10; ++k)
    {
        gestures.askNext(0);
        turn(30);
    }
    EXPECT_TRUE(turnUntil(allArrived, 10000)) << "the gestures asked for with the host idle";
    const auto log = first->handlerLog();
    const auto threads = callThreads(log);
    const auto busy = gestures.latency(log, 0, askedBusy);
    const auto idle = gestures.latency(log, askedBusy, gestures.asked);
    const auto handed = first->handedCalls();
    const auto seenRules = rules(module);
    const auto calls = viewCalls();

    step("letting go of the first instance's view and the instances");
    firstView.reset();
    first.reset();
    second.reset();
    turn(200);

    std::printf("| %s: %d views came and went, the longest in %.1f ms; %zu handler calls (%s)\n", c.name, opened,
                longestMs, log.size(), describe(threads).c_str());
    if (gestures.available())
        std::printf("| %s: gestures reached the host, while views came and went, %.1f ms (median) and %.1f ms (longest)"
                    " after they were made (carried out after %.1f ms at most); with the host idle %.1f ms and %.1f ms"
                    " (carried out after %.1f ms)\n",
                    c.name, busy.medianToHostMs, busy.longestToHostMs, busy.longestCarriedOutMs, idle.medianToHostMs,
                    idle.longestToHostMs, idle.longestCarriedOutMs);
    std::printf("| %s: %d calls handed to the host's thread (%d not carried out), waited %.1f ms at most;"
                " %lld view calls, %lld inside another's, %lld overlapping; rules: %lld overlapping turns, %lld calls"
                " made by the host's thread, %lld by their own, longest queued %lld ms\n",
                c.name, handed.count, handed.timedOut, handed.longestMs, calls.calls, calls.nested, calls.overlaps,
                seenRules.overlaps, seenRules.callsByHost, seenRules.callsByOwn, seenRules.longestWaitMs);

    EXPECT_EQ(opened, kViews);
    EXPECT_LT(longestMs, scaledMs(5000)) << "one view's coming and going";
    EXPECT_GT(log.size(), 0u) << "the first instance called the host";
    EXPECT_EQ(editOrder(log), "");
    for (const auto& [name, n] : threads)
        // The host's own threads (its UI thread, the threads that call its run loop) or the
        // plug-in's thread of calls into the host.
        EXPECT_TRUE(name == "host" || name == "host engine" || name == "host worker" || name == "vx27 host calls")
            << n << " calls made on " << name;
    EXPECT_EQ(handed.timedOut, 0);
    if (gestures.available())
    {
        EXPECT_EQ(busy.matched, askedBusy);
        EXPECT_EQ(idle.matched, gestures.asked - askedBusy);
        // A host that takes each call on its own thread, one turn of its loop each, takes them no
        // faster than it turns its loop: while it makes views back to back, they queue.
        if (!c.handing)
        {
            EXPECT_LT(busy.longestCarriedOutMs, scaledMs(kReachMs)) << "while views came and went";
        }
        EXPECT_LT(idle.longestCarriedOutMs, scaledMs(kReachMs)) << "with the host idle";
    }
    EXPECT_EQ(calls.overlaps, 0) << "host calls into a view that ran inside another thread's";
    EXPECT_EQ(seenRules.overlaps, 0);
    EXPECT_EQ(loop->callsOffThread(), 0) << "of " << loop->calls() << " calls of the host's run loop";
    // A run loop the host calls back on another thread is emptied in its next callback there.
    EXPECT_TRUE(turnUntil([&] { return loop->registrations() == 0; }, scaledMs(1000)))
        << loop->registrations() << " registrations of ours left with the host";
}

} // namespace hostthreads

TEST_P(EditorViewsComeAndGo, WhileThePlugInsThreadCallsTheHost)
{
    HOST_THREADS_CASE();
    hostthreads::viewsComeAndGo(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    EditorViewsComeAndGo, EditorViewsComeAndGo,
    ::testing::Values(
        hostthreads::ViewsCase{kAsJuceHosting, hostthreads::Traffic::songEdits, false, false, "NoViewYet"},
        hostthreads::ViewsCase{kAsJuceHosting, hostthreads::Traffic::songEdits, true, false,
                               "NoViewYetHandlerOnTheHostsThread"},
        hostthreads::ViewsCase{kRefusesEveryRegistration, hostthreads::Traffic::page, false, false,
                               "RefusesEveryRegistration"},
        hostthreads::ViewsCase{kNoRunLoop, hostthreads::Traffic::page, false, false, "NoRunLoop"},
        hostthreads::ViewsCase{kNoRunLoop, hostthreads::Traffic::page, true, false,
                               "NoRunLoopHandlerOnTheHostsThread"},
        hostthreads::ViewsCase{kAsJuceHosting, hostthreads::Traffic::songEdits, false, true,
                               "TheFrameworksHosting"},
        hostthreads::ViewsCase{kAsCarla, hostthreads::Traffic::page, false, false, "AsCarla"},
        hostthreads::ViewsCase{kFromAnotherThread, hostthreads::Traffic::page, false, false, "FromAnotherThread"}),
    [](const ::testing::TestParamInfo<hostthreads::ViewsCase>& info) { return std::string(info.param.name); });

// === The host lets go of the instance while it has a call of the plug-in's to finish =========

namespace hostthreads {

enum class Moment
{
    resize,     // the editor's own resize (the frame's resizeView)
    handlerCall // a parameter change from the page (the component handler's beginEdit)
};

struct ReleaseCase
{
    Model model;
    Moment moment;
    const char* name;
};

void PrintTo(const ReleaseCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace hostthreads

class EditorReleasedMidCall : public ::testing::TestWithParam<hostthreads::ReleaseCase>
{
};

// The frame and the component handler finish the plug-in's calls on the host's UI thread. Just
// before the host's thread carries one out, the user closes the window and the host lets go of
// the instance: that ends within half a second, nothing hangs or crashes, and the module's
// threads end.
namespace hostthreads {

void releasedMidCall(const ReleaseCase& c)
{
    const auto loop = makeModelLoop(c.model);
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    const auto resizeSoon = reinterpret_cast<int (*)(int, int, int)>(module.symbol("vx27TestEditorResizeSoon"));
    if (!editors.available() || resizeSoon == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    auto instance = std::make_unique<RawInstance>(module);
    ASSERT_TRUE(instance->ok());
    RawView view(*instance, *loop, 40, 40);
    ASSERT_TRUE(view.ok());
    view.finishResizesOnHostThread();
    step("waiting for the page");
    ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));

    double closeMs = -1, releaseMs = -1, releaseAsleepMs = -1;
    bool released = false;
    const auto letGo = [&] {
        if (released)
            return;
        released = true;
        step("the host closes the window and lets go of the instance, with a call of the plug-in's to finish");
        auto start = std::chrono::steady_clock::now();
        view.closeByHost();
        closeMs = msSince(start);
        start = std::chrono::steady_clock::now();
        const double scheduled = scheduledMs();
        instance.reset();
        releaseMs = msSince(start);
        if (scheduled >= 0 && scheduledMs() >= 0)
            releaseAsleepMs = releaseMs - (scheduledMs() - scheduled);
        step("the instance has gone");
    };
    step("asking for the call");
    if (c.moment == Moment::resize)
    {
        view.whenResizing(letGo);
        ASSERT_EQ(resizeSoon(0, 900, 720), 1);
    }
    else
    {
        instance->finishCallsOnHostThread(letGo);
        ASSERT_TRUE(editors.call(0, "onParamChange", "\"/Vexilo27/Board/Model\", 1"));
    }
    EXPECT_TRUE(turnUntil([&] { return released; }, 20000)) << "the plug-in made the call";
    step("waiting for the module's threads to end");
    const bool threadsEnded = turnUntil([] { return moduleThreads().empty(); }, 5000);
    const auto handed = view.handedResizes();
    std::printf("| %s: the view went in %.1f ms, the instance in %.1f ms (asleep %.1f ms of them); module threads"
                " left: %s; handed resizes %d (%d not carried out)\n",
                c.name, closeMs, releaseMs, releaseAsleepMs, joined(moduleThreads()).c_str(), handed.count, handed.timedOut);
    EXPECT_GE(releaseMs, 0);
    EXPECT_LT(closeMs, scaledMs(kLetGoMs)) << "letting go of the view";
    EXPECT_LT(releaseMs, scaledMs(kLetGoMs)) << "letting go of the instance";
    // The last release waits for no call of the plug-in's that waits for the host's thread: the
    // time it sleeps (which a loaded machine does not lengthen, unlike the time it takes) stays
    // under half a second.
    EXPECT_LT(releaseAsleepMs, scaledMs(500.0)) << "letting go of the instance slept that long";
    EXPECT_TRUE(threadsEnded) << joined(moduleThreads());
    EXPECT_EQ(handed.timedOut, 0);
    EXPECT_EQ(loop->callsOffThread(), 0);
    // A run loop the host calls back on another thread is emptied in its timer's next callback
    // there.
    EXPECT_TRUE(turnUntil([&] { return loop->registrations() == 0 && loop->timerRegistrations() == 0; }, scaledMs(1000)))
        << loop->registrations() << " descriptors and " << loop->timerRegistrations() << " timers of ours left";
}

} // namespace hostthreads

TEST_P(EditorReleasedMidCall, TheInstanceGoesWithinHalfASecond)
{
    HOST_THREADS_CASE();
    hostthreads::releasedMidCall(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    EditorReleasedMidCall, EditorReleasedMidCall,
    ::testing::Values(hostthreads::ReleaseCase{kNoRunLoop, hostthreads::Moment::resize, "NoRunLoopResize"},
                      hostthreads::ReleaseCase{kNoRunLoop, hostthreads::Moment::handlerCall,
                                               "NoRunLoopHandlerCall"},
                      hostthreads::ReleaseCase{kRefusesTheFirstRegistration, hostthreads::Moment::resize,
                                               "RefusesTheFirstRegistrationResize"},
                      hostthreads::ReleaseCase{kRefusesTheFirstRegistration,
                                               hostthreads::Moment::handlerCall, "RefusesTheFirstRegistrationHandlerCall"},
                      hostthreads::ReleaseCase{kAsJuceHosting, hostthreads::Moment::resize,
                                               "AsJuceHostingResize"},
                      hostthreads::ReleaseCase{kAsJuceHosting, hostthreads::Moment::handlerCall,
                                               "AsJuceHostingHandlerCall"},
                      hostthreads::ReleaseCase{kAsCarla, hostthreads::Moment::resize, "AsCarlaResize"},
                      hostthreads::ReleaseCase{kAsCarla, hostthreads::Moment::handlerCall, "AsCarlaHandlerCall"},
                      hostthreads::ReleaseCase{kFromAnotherThread, hostthreads::Moment::resize, "FromAnotherThreadResize"},
                      hostthreads::ReleaseCase{kFromAnotherThread, hostthreads::Moment::handlerCall,
                                               "FromAnotherThreadHandlerCall"}),
    [](const ::testing::TestParamInfo<hostthreads::ReleaseCase>& info) { return std::string(info.param.name); });

// === One thread at a time in the view, with a frame that answers resizes at once =============

class EditorOneThreadInTheView : public ::testing::TestWithParam<hostthreads::Model>
{
};

namespace hostthreads {

constexpr int kOwnResizes = 120;

} // namespace hostthreads

// The editor resizes itself 120 times while the host, laying out its window, keeps asking the
// view for its size and checking sizes against its constraints; the frame answers each resizeView
// at once on the thread that calls it (the window, then the view's onSize). No host call into the
// view runs while another thread runs one (ViewCalls: a call that waited inside the plug-in for
// the other's lock is nested, not overlapping).
namespace hostthreads {

void oneThreadInTheView(const Model& model)
{
    const auto loop = makeModelLoop(model);
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    const auto resizeSoon = reinterpret_cast<int (*)(int, int, int)>(module.symbol("vx27TestEditorResizeSoon"));
    if (!editors.available() || resizeSoon == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance instance(module);
    ASSERT_TRUE(instance.ok());
    RawView view(instance, *loop, 40, 40);
    ASSERT_TRUE(view.ok());
    step("waiting for the page");
    ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));

    resetViewCalls();
    int reached = 0;
    long long asked = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOwnResizes; ++i)
    {
        const int width = 700 + 20 * (i % 8), height = width * 4 / 5;
        step("own resize " + std::to_string(i + 1) + " to " + std::to_string(width) + "x" + std::to_string(height));
        ASSERT_EQ(resizeSoon(0, width, height), 1);
        // The host asks between any two events of its loop, for a while and until the frame has
        // the size.
        const auto asking = std::chrono::steady_clock::now();
        const auto deadline = asking + std::chrono::seconds(15);
        const auto hasSize = [&] {
            const auto r = view.handedResizes();
            return r.width == width && r.height == height;
        };
        while ((!hasSize() || std::chrono::steady_clock::now() < asking + std::chrono::milliseconds(15))
               && std::chrono::steady_clock::now() < deadline)
        {
            view.askSize();
            ++asked;
            if (!juce::dispatchNextMessageOnSystemQueue(true))
                std::this_thread::yield();
            beat();
        }
        reached += hasSize() ? 1 : 0;
    }
    const double seconds = msSince(start) / 1000;
    const auto calls = viewCalls();
    const auto resizes = view.resizeCalls();
    const auto seenRules = rules(module);
    std::printf("| %s: %d of %d own resizes in %.1f s; %lld host asks; %lld view calls on %lld threads, %lld inside"
                " another's, %lld overlapping; resizeView on the host's thread %d, elsewhere %d; rules: %lld overlapping"
                " turns\n",
                model.name, reached, kOwnResizes, seconds, asked, calls.calls, calls.threads, calls.nested, calls.overlaps,
                resizes.onHostThread, resizes.elsewhere, seenRules.overlaps);
    EXPECT_EQ(reached, kOwnResizes) << "own resizes that reached the host";
    EXPECT_EQ(calls.overlaps, 0) << "host calls into the view that began and ended while another thread was inside one";
    EXPECT_EQ(seenRules.overlaps, 0);
    step("closing the view");
    view.closeByHost();
    turn(100);
    EXPECT_EQ(loop->callsOffThread(), 0);
    EXPECT_EQ(loop->registrations(), 0);
}

} // namespace hostthreads

TEST_P(EditorOneThreadInTheView, WhileTheFrameAnswersResizesOnTheCallingThread)
{
    HOST_THREADS_CASE();
    hostthreads::oneThreadInTheView(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EditorOneThreadInTheView, EditorOneThreadInTheView,
                         ::testing::Values(kNoRunLoop, kRefusesTheFirstRegistration,
                                           kHoldsOneRegistration, kAsCarla, kFromAnotherThread),
                         [](const ::testing::TestParamInfo<hostthreads::Model>& info) { return std::string(info.param.name); });

// === A view let go without removed() during a resize ========================================

class EditorViewGoesMidResize : public ::testing::TestWithParam<hostthreads::Model>
{
};

// A view of a second instance stays open. The frame finishes resizes on the host's UI thread; as
// it is about to carry out one the editor asked for, the host lets go of the view without
// removed() (and without setFrame(nullptr)). The run loop, which refuses registrations beyond
// what it has room for, is called on its own thread only, the view that stays keeps working, a
// new view then opens and goes the same way, and once the last view has gone nothing of ours stays
// with the run loop.
namespace hostthreads {

void viewGoesMidResize(const Model& model)
{
    // The run loop the views share, made before the module.
    const auto loop = makeModelLoop(model);
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    const auto resizeSoon = reinterpret_cast<int (*)(int, int, int)>(module.symbol("vx27TestEditorResizeSoon"));
    if (!editors.available() || resizeSoon == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    RawInstance first(module);  // processor 0: its views go mid-resize
    RawInstance second(module); // processor 1: its view stays open throughout
    ASSERT_TRUE(first.ok() && second.ok());
    RawView stays(second, *loop, 700, 40);
    ASSERT_TRUE(stays.ok());
    step("waiting for the page of the view that stays");
    ASSERT_TRUE(pageReady(sandbox, module, editors, 1, *loop));
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE(round);
        RawView view(first, *loop, 40, 40);
        ASSERT_TRUE(view.ok());
        view.finishResizesOnHostThread();
        step("waiting for the page, round " + std::to_string(round));
        ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));
        bool letGo = false;
        double releaseMs = -1;
        view.whenResizing([&] {
            step("the host lets go of the view without removed() during a resize");
            const auto start = std::chrono::steady_clock::now();
            view.releaseWithoutRemoved();
            releaseMs = msSince(start);
            letGo = true;
        });
        ASSERT_EQ(resizeSoon(0, 860 + 20 * round, 688 + 16 * round), 1);
        step("waiting for the resize");
        EXPECT_TRUE(turnUntil([&] { return letGo; }, 20000)) << "the editor asked for the resize";
        EXPECT_TRUE(turnUntil([&] { return editors.state(0).open == 0; }, 5000)) << "the editor went";
        turn(200);
        step("asking the page of the view that stays");
        EXPECT_TRUE(editors.eval(1, "1 + 1") == std::string("2")) << "the view that stays still works";
        const auto handed = view.handedResizes();
        const int calls = loop->calls(), offThread = loop->callsOffThread();
        std::printf("| %s, round %d: the view went in %.1f ms; run loop calls %d, off its thread %d; handed resizes %d"
                    " (%d not carried out)\n",
                    model.name, round, releaseMs, calls, offThread, handed.count, handed.timedOut);
        EXPECT_LT(releaseMs, scaledMs(kLetGoMs)) << "letting go of the view";
        EXPECT_EQ(handed.timedOut, 0);
        EXPECT_EQ(offThread, 0) << "of " << calls << " calls of the host's run loop";
    }
    step("closing the view that stayed");
    stays.closeByHost();
    turn(200);
    EXPECT_EQ(loop->callsOffThread(), 0) << "of " << loop->calls() << " calls of the host's run loop";
    // A run loop the host calls back on another thread is emptied in its next callback there.
    EXPECT_TRUE(turnUntil([&] { return loop->registrations() == 0; }, scaledMs(1000)))
        << loop->registrations() << " registrations of ours left with the host";
}

} // namespace hostthreads

TEST_P(EditorViewGoesMidResize, TheRunLoopIsCalledOnItsThreadOnly)
{
    HOST_THREADS_CASE();
    hostthreads::viewGoesMidResize(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EditorViewGoesMidResize, EditorViewGoesMidResize,
                         ::testing::Values(kHoldsOneRegistration, kRefusesEveryRegistration, kAsCarla, kFromAnotherThread),
                         [](const ::testing::TestParamInfo<hostthreads::Model>& info) { return std::string(info.param.name); });

// === Module loads and unloads with a chatty page ==============================================

namespace hostthreads {

struct CyclesCase
{
    Model model;
    bool handing; // the component handler finishes its calls on the host's UI thread
    const char* name;
};

void PrintTo(const CyclesCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr int kModuleCycles = 3;

} // namespace hostthreads

class EditorModuleCycles : public ::testing::TestWithParam<hostthreads::CyclesCase>
{
};

// Three times: the module is loaded, an instance made and its view opened; once the page is ready
// it is chatty (parameter changes, song edits, events) while the host keeps asking the view for
// its size. The view is closed while the page is chatty; once the host has heard the rest of the
// plug-in's calls, the instance is let go and the module unloaded. Each step ends within a second,
// no thread of the module is left after the unload, nothing of ours stays with the host's run
// loop, which is called on its own thread only.
namespace hostthreads {

void moduleCycles(const CyclesCase& c)
{
    // The run loops, made before the module; a run loop of one frame serves no other.
    const bool perFrame = c.model.mode == HostRunLoop::Mode::perFrame;
    std::vector<std::unique_ptr<HostRunLoop>> loops;
    for (int i = 0; i < (perFrame ? kModuleCycles : 1); ++i)
        loops.push_back(makeModelLoop(c.model));
    Sandbox sandbox;
    // The host's own timer thread runs from its first timer on (the run loop's): started before
    // the threads are counted.
    struct HostTimer : juce::Timer
    {
        void timerCallback() override {}
    } hostTimer;
    hostTimer.startTimer(1000);
    turn(20);
    const int threadsBefore = threadCount();
    double longestCloseMs = 0, longestReleaseMs = 0, longestUnloadMs = 0;
    int chattyCalls = 0;
    for (int cycle = 1; cycle <= kModuleCycles; ++cycle)
    {
        SCOPED_TRACE(cycle);
        auto& loop = *loops[perFrame ? static_cast<std::size_t>(cycle - 1) : 0];
        const auto label = " (cycle " + std::to_string(cycle) + ")";
        step("loading the module" + label);
        auto module = std::make_unique<ModuleHandle>();
        ASSERT_TRUE(module->ok());
        EditorProbes editors(*module);
        if (!editors.available())
            GTEST_SKIP() << "the bundle lacks its probes";
        auto instance = std::make_unique<RawInstance>(*module);
        ASSERT_TRUE(instance->ok());
        if (c.handing)
            instance->finishCallsOnHostThread();
        auto view = std::make_unique<RawView>(*instance, loop, 40, 40);
        ASSERT_TRUE(view->ok());
        step("waiting for the page" + label);
        ASSERT_TRUE(pageReady(sandbox, *module, editors, 0, loop));
        ASSERT_TRUE(editors.eval(0, chattyPage(4)).has_value());
        step("the page is chatty" + label);
        const auto chatty = std::chrono::steady_clock::now();
        while (msSince(chatty) < 500)
        {
            view->askSize();
            turn(5);
        }

        step("closing the view while the page is chatty" + label);
        auto start = std::chrono::steady_clock::now();
        view->closeByHost();
        const double closeMs = msSince(start);
        step("hearing the rest of the plug-in's calls" + label);
        std::size_t logged = 0;
        auto still = std::chrono::steady_clock::now();
        EXPECT_TRUE(turnUntil([&] {
            const auto now = instance->handlerLog().size();
            if (now != logged)
                still = std::chrono::steady_clock::now();
            logged = now;
            return msSince(still) > 200;
        }, 20000)) << "the calls into the host came to an end";
        chattyCalls += static_cast<int>(logged);
        step("letting go of the instance" + label);
        start = std::chrono::steady_clock::now();
        instance.reset();
        const double releaseMs = msSince(start);
        step("unloading the module" + label);
        start = std::chrono::steady_clock::now();
        module.reset();
        const double unloadMs = msSince(start);
        view.reset();
        const auto left = moduleThreads();
        // The earlier wrapper's thread may bear the host's name: all threads are counted too.
        turnUntil([&] { return threadCount() <= threadsBefore; }, 2000);
        const int extra = threadCount() - threadsBefore;
        std::printf("| %s, cycle %d: closed in %.1f ms, released in %.1f ms, unloaded in %.1f ms; module threads left: %s;"
                    " threads beyond those before: %d; registrations %d; run loop calls off its thread %d\n",
                    c.name, cycle, closeMs, releaseMs, unloadMs, joined(left).c_str(), extra, loop.registrations(),
                    loop.callsOffThread());
        longestCloseMs = std::max(longestCloseMs, closeMs);
        longestReleaseMs = std::max(longestReleaseMs, releaseMs);
        longestUnloadMs = std::max(longestUnloadMs, unloadMs);
        EXPECT_TRUE(left.empty()) << "threads of the module after it was unloaded: " << joined(left);
        EXPECT_LE(extra, 0) << "threads after the module was unloaded:\n" << threadNames();
        EXPECT_EQ(loop.registrations(), 0) << "registrations of ours left with the host";
        EXPECT_EQ(loop.callsOffThread(), 0) << "of " << loop.calls() << " calls of the host's run loop";
        turn(50);
    }
    std::printf("| %s: %d cycles with %d calls into the host from the chatty pages; longest close %.1f ms, release %.1f ms,"
                " unload %.1f ms\n",
                c.name, kModuleCycles, chattyCalls, longestCloseMs, longestReleaseMs, longestUnloadMs);
    EXPECT_GT(chattyCalls, 0);
    EXPECT_LT(longestCloseMs, scaledMs(kLetGoMs));
    EXPECT_LT(longestReleaseMs, scaledMs(kLetGoMs));
    EXPECT_LT(longestUnloadMs, scaledMs(kLetGoMs));
}

} // namespace hostthreads

TEST_P(EditorModuleCycles, LeaveNothingBehind)
{
    HOST_THREADS_CASE();
    hostthreads::moduleCycles(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    EditorModuleCycles, EditorModuleCycles,
    ::testing::Values(hostthreads::CyclesCase{kAsJuceHosting, true, "AsJuceHosting"},
                      hostthreads::CyclesCase{kAsArdour, true, "AsArdour"},
                      hostthreads::CyclesCase{kAsTheSdksHost, true, "AsTheSdksHost"},
                      hostthreads::CyclesCase{kWatchesTheOpenFile, true, "WatchesTheOpenFile"},
                      hostthreads::CyclesCase{kARunLoopPerFrame, true, "ARunLoopPerFrame"},
                      hostthreads::CyclesCase{kRefusesEveryRegistration, true, "RefusesEveryRegistration"},
                      hostthreads::CyclesCase{kHoldsOneRegistration, true, "HoldsOneRegistration"},
                      hostthreads::CyclesCase{kNoRunLoop, true, "NoRunLoop"},
                      hostthreads::CyclesCase{kNoRunLoop, false, "NoRunLoopHandlerAtOnce"},
                      hostthreads::CyclesCase{kAsCarla, true, "AsCarla"},
                      hostthreads::CyclesCase{kFromAnotherThread, true, "FromAnotherThread"}),
    [](const ::testing::TestParamInfo<hostthreads::CyclesCase>& info) { return std::string(info.param.name); });

// === The host hears the calls it causes on its own thread; an idle plug-in sleeps ===============

namespace hostthreads {

// The plug-in's message thread's wake-ups so far (the times it blocked: its voluntary context
// switches; a loaded machine's preemptions do not count), or -1 while it does not run.
long long ownThreadWakes()
{
    long long wakes = -1;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr)
        return wakes;
    while (const dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::FILE* comm = std::fopen((task + "/comm").c_str(), "r");
        if (comm == nullptr)
            continue;
        char name[64] = {};
        const bool named = std::fgets(name, sizeof name, comm) != nullptr;
        std::fclose(comm);
        if (!named || std::string(name) != "vx27 messages\n")
            continue;
        std::FILE* status = std::fopen((task + "/status").c_str(), "r");
        if (status == nullptr)
            continue;
        long long total = 0;
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr)
        {
            const std::string text(line);
            const char* key = "voluntary_ctxt_switches:";
            if (text.rfind(key, 0) == 0)
                total += std::atoll(text.c_str() + std::strlen(key));
        }
        std::fclose(status);
        wakes = total;
    }
    closedir(d);
    return wakes;
}

// How often the plug-in's message thread wakes a second while the host turns its loop for
// `ms` (-1 when it does not run), and how often of those it came out of its sleep.
double ownWakesPerSecond(const ModuleHandle& module, int ms, double& sleepsEnded)
{
    const auto before = ownThreadWakes();
    const auto sleptBefore = rules(module).ownWakes;
    const auto start = std::chrono::steady_clock::now();
    turnUntil([] { return false; }, ms);
    const auto after = ownThreadWakes();
    const double seconds = msSince(start) / 1000.0;
    sleepsEnded = static_cast<double>(rules(module).ownWakes - sleptBefore) / seconds;
    if (before < 0 || after < 0)
        return -1;
    return static_cast<double>(after - before) / seconds;
}

// One instance of the probe bundle in a host of the model's kind (the run loop made first, so
// that it goes last).
struct ModelInstance
{
    explicit ModelInstance(const Model& model) : loop(makeModelLoop(model)) {}
    bool available() const { return editors.available() && instance.ok(); }

    std::unique_ptr<HostRunLoop> loop;
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors{module};
    RawInstance instance{module};
};

// The host loads a project on its UI thread (the component's state, then the controller's) with
// no view yet, with a view open and with the view closed again, five times each: the plug-in's
// restartComponent(kParamValuesChanged) reaches the host on that thread before the load
// returns. With no view, the idle plug-in's message thread wakes only for what is due (the
// processor's 33 ms timer), not over and over.
void projectLoads(const Model& model)
{
    ModelInstance p(model);
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    auto& loop = p.loop;
    auto& sandbox = p.sandbox;
    auto& module = p.module;
    auto& editors = p.editors;
    auto& instance = p.instance;
    const auto state = instance.saveState();
    ASSERT_FALSE(state.empty());
    std::unique_ptr<RawView> view;
    const char* const moments[] = {"no view yet", "a view open", "the view closed again"};
    for (int m = 0; m < 3; ++m)
    {
        SCOPED_TRACE(moments[m]);
        if (m == 1)
        {
            view = std::make_unique<RawView>(instance, *loop);
            ASSERT_TRUE(view->ok());
            step("waiting for the page");
            ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));
        }
        if (m == 2)
        {
            step("closing the view");
            view->closeByHost();
            view.reset();
        }
        if (m != 1)
        {
            step(std::string("idle, ") + moments[m]);
            turnUntil([] { return false; }, 300);
            double sleeps = 0;
            const double wakes = ownWakesPerSecond(module, 2000, sleeps);
            std::printf("| %s, %s: the plug-in's message thread woke %.0f times a second (from its sleep %.0f)\n",
                        model.name, moments[m], wakes, sleeps);
            EXPECT_GE(wakes, 0) << "the plug-in's message thread does not run";
            // Quiet, about 32 a second (the processor's 33 ms timer); a thread that polls for
            // nothing wakes 500 to 900 times. On a loaded machine the waits for the framework's
            // timer lock count too, so the bounds leave room: its sleeps, and all its blocks.
            EXPECT_LT(sleeps, 100) << "the idle plug-in's message thread wakes from its sleep for nothing";
            EXPECT_LT(wakes, 250) << "the idle plug-in's message thread wakes for nothing";
        }
        int onTime = 0;
        for (int i = 0; i < 5; ++i)
        {
            step(std::string("loading a project, ") + moments[m]);
            const auto before = instance.handlerLog().size();
            ASSERT_TRUE(instance.loadProject(state));
            const auto returned = std::chrono::steady_clock::now();
            const auto log = instance.handlerLog();
            bool heard = false;
            std::string threads;
            for (std::size_t k = before; k < log.size(); ++k)
            {
                const auto& c = log[k];
                if (c.kind != HandlerCall::Kind::restartComponent || (c.flags & Steinberg::Vst::kParamValuesChanged) == 0)
                    continue;
                threads += (threads.empty() ? "" : ", ") + (c.onHostThread ? std::string("host") : c.threadName);
                heard = heard || (c.onHostThread && c.finished <= returned);
            }
            onTime += heard ? 1 : 0;
            EXPECT_TRUE(heard) << "load " << i << ": restartComponent came on " << (threads.empty() ? "no thread before the load returned" : threads);
            turnUntil([] { return false; }, 50);
        }
        std::printf("| %s, %s: restartComponent on the host's thread before the load returned %d of 5 times\n",
                    model.name, moments[m], onTime);
    }
    EXPECT_EQ(loop->callsOffThread(), 0);
    EXPECT_EQ(loop->registrations(), 0);
}

// The page changes a parameter in answer to a key the host forwards (IPlugView::onKeyDown), ten
// times (or `keys`): each change reaches the host as beginEdit, performEdit, endEdit, in order, whichever
// thread runs the editor as the page's event arrives (the host's inside its key call, or the
// plug-in's own). With `answerAfterMs`, the page's handler goes on working that long after it
// made the change, so that the key's answer comes after the change has reached the host, and
// after the editor stopped waiting for it (as on a loaded machine): every key still reaches the
// page.
void keyEdits(const Model& model, int answerAfterMs = 0, int keys = 10)
{
    ModelInstance p(model);
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    auto& loop = p.loop;
    auto& sandbox = p.sandbox;
    auto& module = p.module;
    auto& editors = p.editors;
    auto& instance = p.instance;
    RawView view(instance, *loop);
    ASSERT_TRUE(view.ok());
    step("waiting for the page");
    ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));
    ASSERT_TRUE(editors.eval(0, "window.__edits = 0; addEventListener('keydown', function (e) { if (e.code === 'KeyQ') {"
                                " onParamChange('/Vexilo27/Board/Model', (++window.__edits) % 2);"
                                " for (var t = performance.now(); performance.now() - t < "
                                    + std::to_string(answerAfterMs) + ";) {} } }, true), 1")
                    .has_value());
    const auto ends = [&](std::size_t from) {
        const auto log = instance.handlerLog();
        return static_cast<int>(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(),
                                              [](const HandlerCall& c) { return c.kind == HandlerCall::Kind::endEdit; }));
    };
    const auto start = instance.handlerLog().size();
    int heard = 0;
    for (int i = 0; i < keys; ++i)
    {
        step("forwarding a key that changes a parameter");
        const auto before = instance.handlerLog().size();
        view.keyDown(u'q', 0, 0);
        view.keyUp(u'q', 0, 0);
        heard += turnUntil([&] { return ends(before) >= 1; }, 5000) ? 1 : 0;
    }
    const auto pageEdits = editors.eval(0, "window.__edits");
    const auto all = instance.handlerLog();
    const std::vector<HandlerCall> log(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    const auto count = [&](HandlerCall::Kind kind) {
        return std::count_if(log.begin(), log.end(), [kind](const HandlerCall& c) { return c.kind == kind; });
    };
    std::printf("| %s%s: the host heard %d of %d edits made in answer to its keys (%s); the page got %s keys\n",
                model.name, answerAfterMs > 0 ? ", a page slow to answer" : "", heard, keys,
                describe(callThreads(log)).c_str(), pageEdits.value_or("?").c_str());
    EXPECT_EQ(pageEdits.value_or(""), std::to_string(keys)) << "the page did not get every key";
    EXPECT_EQ(heard, keys);
    EXPECT_EQ(count(HandlerCall::Kind::beginEdit), keys);
    EXPECT_EQ(count(HandlerCall::Kind::endEdit), keys);
    EXPECT_GE(count(HandlerCall::Kind::performEdit), keys);
    EXPECT_EQ(editOrder(log), "");
    view.closeByHost();
    EXPECT_EQ(loop->callsOffThread(), 0);
}

} // namespace hostthreads

// === The host replaces the component handler while the plug-in calls it =====================

namespace hostthreads {

// A component handler of the test's own, which outlives the module: counts the calls it gets
// and the references the plug-in holds to it.
class CountingHandler final : public Steinberg::Vst::IComponentHandler, public Steinberg::Vst::IComponentHandler2
{
public:
    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID) override { return note(); }
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID, Steinberg::Vst::ParamValue) override
    {
        return note();
    }
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID) override { return note(); }
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32) override { return note(); }
    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool) override { return note(); }
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString) override { return note(); }
    Steinberg::tresult PLUGIN_API startGroupEdit() override { return note(); }
    Steinberg::tresult PLUGIN_API finishGroupEdit() override { return note(); }

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        using Steinberg::FUnknownPrivate::iidEqual;
        if (iidEqual(iid, Steinberg::Vst::IComponentHandler::iid) || iidEqual(iid, Steinberg::FUnknown::iid))
            *obj = static_cast<Steinberg::Vst::IComponentHandler*>(this);
        else if (iidEqual(iid, Steinberg::Vst::IComponentHandler2::iid))
            *obj = static_cast<Steinberg::Vst::IComponentHandler2*>(this);
        else
        {
            *obj = nullptr;
            return Steinberg::kNoInterface;
        }
        addRef();
        return Steinberg::kResultOk;
    }
    // The test owns it: the count only tells how many references others hold.
    Steinberg::uint32 PLUGIN_API addRef() override { return static_cast<Steinberg::uint32>(++refs); }
    Steinberg::uint32 PLUGIN_API release() override { return static_cast<Steinberg::uint32>(--refs); }

    int calls() const { return count.load(); }
    int heldByOthers() const { return refs.load() - 1; }

private:
    Steinberg::tresult note()
    {
        ++count;
        return Steinberg::kResultOk;
    }
    std::atomic<int> count{0}, refs{1};
};

constexpr int kReplacements = 160;

} // namespace hostthreads

class EditorHandlerReplaced : public ::testing::TestWithParam<hostthreads::Model>
{
};

// The page is chatty (parameter gestures, song edits that mark the project changed) while the
// host's thread replaces the controller's component handler 160 times, back and forth between two
// of its own; the plug-in's own thread serves the page, so its calls are made beside the
// replacements (calls queued for a replaced handler are dropped, so only some get through). Each
// replacement returns at once, the handler in place gets the page's calls, and once the instance
// has gone the plug-in holds no reference to either handler.
namespace hostthreads {

void handlerReplaced(const Model& model)
{
    // The run loop and the handlers outlive the module, as a host's do.
    const auto loop = makeModelLoop(model);
    CountingHandler handlers[2];
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    if (!editors.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    auto instance = std::make_unique<RawInstance>(module);
    ASSERT_TRUE(instance->ok());
    auto view = std::make_unique<RawView>(*instance, *loop, 40, 40);
    ASSERT_TRUE(view->ok());
    step("waiting for the page");
    ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));
    ASSERT_TRUE(editors.eval(0, chattyPage(2)).has_value());

    auto* controller = instance->getController();
    double longestMs = 0;
    for (int i = 0; i < kReplacements; ++i)
    {
        step("replacement " + std::to_string(i + 1) + " of the component handler");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(controller->setComponentHandler(&handlers[i % 2]), Steinberg::kResultTrue);
        longestMs = std::max(longestMs, msSince(start));
        // Mostly back to back; every fifth replacement (of either handler in turn) stays for
        // longer than a timer period of the host's run loop, so that calls queued for it are made.
        turn(i % 5 == 4 ? 30 : 2);
    }
    // Calls queued for a handler that was then replaced are dropped: some still got through.
    const int duringReplacements = handlers[0].calls() + handlers[1].calls();
    step("the page's calls reach the handler in place");
    auto& last = handlers[(kReplacements - 1) % 2];
    const int before = last.calls();
    EXPECT_TRUE(turnUntil([&] { return last.calls() >= before + 20; }, 10000))
        << last.calls() - before << " calls after the last replacement";
    EXPECT_TRUE(editors.eval(0, kQuietPage).has_value());

    step("letting go of the view and the instance");
    view->closeByHost();
    view.reset();
    instance.reset();
    const bool letGo = turnUntil([&] { return handlers[0].heldByOthers() == 0 && handlers[1].heldByOthers() == 0; },
                                 5000);
    std::printf("| %s: %d replacements, the longest took %.1f ms; %d calls reached the handlers meanwhile;"
                " calls in all %d and %d; references held after the instance went: %d and %d\n",
                model.name, kReplacements, longestMs, duringReplacements, handlers[0].calls(), handlers[1].calls(),
                handlers[0].heldByOthers(), handlers[1].heldByOthers());
    EXPECT_TRUE(letGo) << "the plug-in still holds references to the host's handlers";
    EXPECT_GT(duringReplacements, 0) << "the plug-in called the handlers while they were replaced";
    EXPECT_LT(longestMs, scaledMs(kLetGoMs)) << "a replacement of the component handler";
    EXPECT_EQ(loop->callsOffThread(), 0) << "of " << loop->calls() << " calls of the host's run loop";
    // A run loop the host calls back on another thread is emptied in its next callback there.
    EXPECT_TRUE(turnUntil([&] { return loop->registrations() == 0; }, scaledMs(1000)))
        << loop->registrations() << " registrations of ours left with the host";
}

// The host lets an instance go, half by half, while its processor's timer runs on the plug-in's
// message thread: the tick is held as it starts, then finds the song changed and tells the
// controller (the processor's listener) that the project changed. The halves are disconnected
// first, as hosts do (the framework's disconnect waits for the messages itself). Each call that
// lets a half go returns only once the tick is over: the controller's terminate (it takes the
// listener away; after a view came and went too, and when the component went first, so that
// the processor ends inside it) and the component's release (the processor ends there). Another
// instance stays all along, so that the plug-in's messages go on once a component has gone.
void instanceGoesMidTick(const Model& model)
{
    const auto loop = makeModelLoop(model);
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    const auto hold = reinterpret_cast<int (*)(int, const char*)>(module.symbol("vx27TestHoldNextTimerTick"));
    const auto holds = reinterpret_cast<int (*)(long long*, int)>(module.symbol("vx27TestTimerTickHolds"));
    if (!editors.available() || hold == nullptr || holds == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    const auto tickHolds = [&] {
        std::array<long long, 3> h{};
        holds(h.data(), 3);
        return h;
    };
    struct Moment
    {
        const char* name;
        bool view;           // a view came and went first
        bool componentFirst; // the component goes before the tick, the controller during it
        bool controllerFirst; // the controller goes before the tick, the component during it
    };
    const Moment moments[] = {{"the controller terminated", false, false, false},
                              {"the controller terminated after a view came and went", true, false, false},
                              {"the controller terminated after its component went", false, true, false},
                              {"the component released after its controller went", false, false, true}};
    const int holdMs = scaledMs(400);
    const RawInstance other(module);
    ASSERT_TRUE(other.ok());
    for (const auto& m : moments)
    {
        SCOPED_TRACE(m.name);
        auto instance = std::make_unique<RawInstance>(module);
        ASSERT_TRUE(instance->ok());
        if (m.view)
        {
            RawView view(*instance, *loop);
            ASSERT_TRUE(view.ok());
            step("waiting for the page");
            ASSERT_TRUE(pageReady(sandbox, module, editors, 1, *loop)); // the other instance's processor is the first
            view.closeByHost();
        }
        instance->disconnect();
        if (m.componentFirst)
            instance->letComponentGo();
        if (m.controllerFirst)
            instance->letControllerGo();
        step(std::string("a held tick, then: ") + m.name);
        const auto before = tickHolds();
        hold(holdMs, R"({"type":"songName","name":"GOING"})");
        ASSERT_TRUE(turnUntil([&] { return tickHolds()[0] > before[0]; }, scaledMs(5000))) << "no tick began";
        const auto start = std::chrono::steady_clock::now();
        if (m.controllerFirst)
            instance->letComponentGo();
        else
            instance->letControllerGo();
        const double callMs = msSince(start);
        const auto returned = tickHolds();
        instance.reset();
        EXPECT_TRUE(turnUntil([&] { return tickHolds()[1] > before[1]; }, scaledMs(5000))) << "the held tick never ended";
        const auto after = tickHolds();
        std::printf("| %s, %s: returned in %.0f ms with a tick of %d ms under way; the tick %s by then; processors "
                    "gone inside their tick: %lld\n",
                    model.name, m.name, callMs, holdMs, returned[1] > before[1] ? "was over" : "still ran",
                    after[2] - before[2]);
        EXPECT_GT(returned[1], before[1]) << "the call returned while the processor's tick still ran";
        EXPECT_EQ(after[2], before[2]) << "the processor was destroyed inside its own timer tick";
        EXPECT_LT(callMs, holdMs + scaledMs(2000)) << "the call waited for more than the tick";
    }
    EXPECT_EQ(loop->callsOffThread(), 0);
    EXPECT_EQ(loop->registrations(), 0);
}

} // namespace hostthreads

// === Liveness, bounds on the host's own calls from any thread, and what goes when ==============

namespace hostthreads {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#elif defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// How long data may wait on a descriptor of the editor's before someone reads it, while an editor
// is open: the page's and the framework's messages and the X events reach the editor in well
// under a frame's time on a quiet machine.
constexpr int kServedMs = 100;
// How long a host call made on a thread of the host's own may take, while the host's UI thread
// waits for that thread.
constexpr int kWorkerCallMs = 500;

// What a loaded machine may add to that: a host whose run loop leaves the descriptors unserved
// leaves data unread for seconds (the Carla model's UI thread walks its run loop every 2 s; a
// host thread whose calls the plug-in ignores, for good), while a machine with four times as
// many threads running as it has cores delayed the reader by up to 0.45 s.
constexpr int kLoadMarginMs = 900;

// Whether the machine is quiet: fewer threads running, over the last minute, than half its cores.
bool machineQuiet()
{
    double load[1] = {};
    return getloadavg(load, 1) == 1 && load[0] < std::thread::hardware_concurrency() / 2.0;
}

// The same over a watch's samples (the load average lags a minute behind work that has just
// begun beside the case): fewer threads running on average than half the cores.
bool quietWhileWatched(const DescriptorWatch::Figures& f)
{
    return f.runningSamples == 0 || f.meanRunning < std::thread::hardware_concurrency() / 2.0;
}

// The bound on a wait measured by the descriptor watch: kServedMs, time-scaled, on the part of
// the wait that load does not explain (DescriptorWatch::Figures::longestUnexplainedMs) on a
// quiet machine; on a loaded one, what the watch's own lateness tells of load understates the
// load on the threads that run (the watch mostly sleeps), and kLoadMarginMs is added.
double servedBoundMs(bool quiet)
{
    return scaledMs(static_cast<double>(kServedMs)) + (quiet ? 0 : kLoadMarginMs);
}

// While an editor is open, the helper's hello is read within the bound of its being written, and
// then, with a chatty page, every descriptor of the editor's (the channel, the framework's
// message socket, the X connection) is read within the bound of data coming in, whoever calls
// the host's run loop from wherever.
void descriptorsServed(const Model& model)
{
    DescriptorWatch watch; // before the module: the sockets there are now are the host's own
    if (!watch.available())
        GTEST_SKIP() << "the system does not tell a socket's peer";
    ModelInstance p(model);
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    RawView view(p.instance, *p.loop);
    ASSERT_TRUE(view.ok());
    step("the helper's hello");
    // The hello comes once the helper runs (seconds on a loaded machine); it is read at once, or
    // it waits.
    bool quiet = machineQuiet();
    const auto helloOver = [&] {
        const auto f = watch.figures();
        if (p.editors.state(0).panelReady == 1)
            return true;
        return !f.helloMs.empty() && (f.helloRead[0] || f.helloMs[0] > servedBoundMs(quiet) + 2000);
    };
    turnUntil(helloOver, kPageReadyMs);
    auto f = watch.figures();
    // A page ready before the watch's first look at the channel had its hello read already.
    ASSERT_TRUE(!f.helloMs.empty() || p.editors.state(0).panelReady == 1) << "no helper's channel was seen";
    quiet = quiet && machineQuiet() && quietWhileWatched(f);
    if (f.helloMs.empty())
        std::printf("| %s: the helper's hello was read before the watch saw its channel\n", model.name);
    else
    {
        const bool unseen = !f.helloRead[0] && f.helloMs[0] == 0; // read before a sample saw it
        std::printf("| %s: the helper's hello waited %.1f ms to be read%s, %.1f ms of it not explained by load (the"
                    " watch was late by %.1f ms at most; the machine %s)\n",
                    model.name, f.helloMs[0], unseen ? " (read within a sample)" : f.helloRead[0] ? "" : ", and still waits",
                    f.helloUnexplainedMs[0], f.longestLateMs, quiet ? "quiet" : "loaded");
        ASSERT_TRUE(f.helloRead[0] || unseen)
            << "the helper's hello was never read: the editor's descriptors are not served (" << p.loop->handlerCalls()
            << " calls of the plug-in's handlers by the host's run loop, " << p.loop->callbacksOffThread()
            << " of its callbacks off the host's UI thread)";
        // The hello comes while the host's thread is still inside the view call that started the
        // helper, and is read as that call ends (the call holds the editor). Under
        // ThreadSanitizer that call takes several times the bound; the release tree holds it.
        if (!kThreadSanitizer)
        {
            EXPECT_LT(f.helloUnexplainedMs[0], servedBoundMs(quiet)) << "the helper's hello waited to be read";
        }
    }
    ASSERT_TRUE(pageReady(p.sandbox, p.module, p.editors, 0, *p.loop));

    // The host's resizes bring the plug-in's windows X events; they are made before the waits are
    // measured, as a resize holds the host's UI thread in round trips to the X server, which a
    // loaded machine starves (the host's own wait, whoever serves the plug-in).
    step("host resizes, then a chatty page");
    view.resize(900, 640);
    view.resize(860, 620);
    ASSERT_TRUE(p.editors.eval(0, chattyPage(5)).has_value());
    watch.resetWaits();
    quiet = machineQuiet();
    turn(3000);
    f = watch.figures();
    quiet = quiet && machineQuiet() && quietWhileWatched(f);
    EXPECT_TRUE(p.editors.eval(0, kQuietPage).has_value());
    for (int k = 0; k < DescriptorWatch::kinds; ++k)
    {
        const auto kind = static_cast<DescriptorWatch::Kind>(k);
        std::printf("| %s: %s: %d seen, read %lld times, data waited %.1f ms at most, %.1f ms not explained by load"
                    " (bound %.0f ms, the machine %s, %.1f threads running on average; the watch was late by %.1f ms at most)\n",
                    model.name, DescriptorWatch::name(kind), f.seen[k], f.reads[k], f.longestWaitMs[k],
                    f.longestUnexplainedMs[k], servedBoundMs(quiet), quiet ? "quiet" : "loaded", f.meanRunning, f.longestLateMs);
        EXPECT_LT(f.longestUnexplainedMs[k], servedBoundMs(quiet)) << "data waited unread on " << DescriptorWatch::name(kind);
    }
    EXPECT_GE(f.seen[DescriptorWatch::channel], 1);
    EXPECT_GE(f.seen[DescriptorWatch::xConnection], 1) << "the plug-in's X connection was not seen";
    view.closeByHost();
    EXPECT_EQ(p.loop->callsOffThread(), 0);
}

// A thread of the host's own that carries out one step at a time for the host's UI thread, as
// hosts that load, set up and unload plug-ins on a worker do.
class HostWorker
{
public:
    HostWorker() : thread([this] { run(); }) {}
    ~HostWorker()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    HostWorker(const HostWorker&) = delete;
    HostWorker& operator=(const HostWorker&) = delete;

    struct Took
    {
        double wallMs = 0;
        double blockedMs = 0; // of it, the time the worker was neither running nor waiting for a CPU
    };
    // Hands `what` to the worker and waits for it without turning the host's loop (the UI thread
    // waits for its worker, as such hosts do), for as long as the worker works or waits for a
    // CPU, and until it has been blocked for `boundMs`. True when it was over before. Else the
    // host's loop is turned until it is, so that the case goes on; a step that never ends stops
    // the process.
    bool carryOut(std::function<void()> what, int boundMs, Took& took)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto schedStart = sched();
        const auto blocked = [&] {
            const auto now = sched();
            return msSince(start) - (now.first - schedStart.first) - (now.second - schedStart.second);
        };
        std::unique_lock<std::mutex> guard(lock);
        job = std::move(what);
        done = false;
        changed.notify_all();
        bool inTime = true;
        while (!changed.wait_for(guard, std::chrono::milliseconds(20), [this] { return done; }))
        {
            beat();
            // A wait for a CPU is counted once the thread has one: a thread that is runnable now
            // is not taken for blocked.
            if ((blocked() > boundMs && sleeping()) || msSince(start) > scaledMs(kStallMs) / 2)
            {
                inTime = false;
                break;
            }
        }
        guard.unlock();
        if (!inTime && !turnUntil([this] {
                const std::lock_guard<std::mutex> g(lock);
                return done;
            }, scaledMs(20000)))
        {
            std::printf("HUNG: the host's worker did not come back even with the host's loop turning\n");
            std::fflush(stdout);
            _exit(4);
        }
        took.wallMs = msSince(start);
        took.blockedMs = blocked();
        return inTime && took.blockedMs <= boundMs;
    }

private:
    // The worker's time on a CPU and waiting for one so far (ms), as the scheduler counts them.
    std::pair<double, double> sched() const
    {
        std::FILE* file = std::fopen(("/proc/self/task/" + std::to_string(tid.load()) + "/schedstat").c_str(), "r");
        if (file == nullptr)
            return {0, 0};
        unsigned long long onCpu = 0, waiting = 0;
        const bool read = std::fscanf(file, "%llu %llu", &onCpu, &waiting) == 2;
        std::fclose(file);
        return read ? std::make_pair(onCpu / 1e6, waiting / 1e6) : std::make_pair(0.0, 0.0);
    }

    // Whether the worker sleeps now (waits for something other than a CPU).
    bool sleeping() const
    {
        std::FILE* file = std::fopen(("/proc/self/task/" + std::to_string(tid.load()) + "/stat").c_str(), "r");
        if (file == nullptr)
            return true;
        char text[512] = {};
        const auto n = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        const char* end = std::strrchr(text, ')');
        return n == 0 || end == nullptr || (end[1] == ' ' && (end[2] == 'S' || end[2] == 'D'));
    }

    void run()
    {
        tid = static_cast<int>(gettid());
        std::unique_lock<std::mutex> guard(lock);
        for (;;)
        {
            changed.wait(guard, [this] { return stopping || job != nullptr; });
            if (job == nullptr)
                return;
            auto what = std::move(job);
            job = nullptr;
            guard.unlock();
            what();
            guard.lock();
            done = true;
            changed.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> job;
    bool done = false, stopping = false;
    std::atomic<int> tid{0};
    std::thread thread;
};

// With another instance's editor open (so that, where the host's run loop serves, the host's UI
// thread serves it), a worker thread of the host's makes an instance's calls one at a time while
// the UI thread waits for each, not turning its loop: initialize, connect, notify, setActive,
// terminate and the last release. None is blocked for kWorkerCallMs (its own work, and waits for
// a CPU on a loaded machine, are not waits).
void workerCalls(const Model& model)
{
    ModelInstance p(model);
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    RawView view(p.instance, *p.loop);
    ASSERT_TRUE(view.ok());
    step("waiting for the page");
    ASSERT_TRUE(pageReady(p.sandbox, p.module, p.editors, 0, *p.loop));
    HostWorker worker;
    std::unique_ptr<RawInstance> instance;
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"initialize", [&] { instance = std::make_unique<RawInstance>(p.module, RawInstance::Setup::initializedOnly); }},
        {"connect", [&] { instance->connect(); }},
        {"notify", [&] { instance->notifyBoth(); }},
        {"setActive",
         [&] {
             instance->getComponent()->setActive(true);
             instance->getComponent()->setActive(false);
         }},
        {"terminate",
         [&] {
             instance->terminateController();
             instance->terminateComponent();
         }},
        {"the last release", [&] { instance.reset(); }},
    };
    for (const auto& [name, what] : steps)
    {
        step(std::string("the host's worker: ") + name);
        HostWorker::Took took;
        const bool inTime = worker.carryOut(what, scaledMs(kWorkerCallMs), took);
        std::printf("| %s: %s on the host's worker returned in %.1f ms, blocked for %.1f ms of them\n", model.name,
                    name, took.wallMs, took.blockedMs);
        EXPECT_TRUE(inTime) << name << " on a worker of the host's was blocked for " << took.blockedMs << " ms of "
                            << took.wallMs << " ms, until the host's UI thread turned its loop";
        if (std::string(name) == "initialize")
        {
            ASSERT_TRUE(instance != nullptr && instance->ok());
        }
    }
    view.closeByHost();
    EXPECT_EQ(p.loop->callsOffThread(), 0) << "of " << p.loop->calls() << " calls of the host's run loop";
}

// One instance, its editor open, whose component goes first (the SDK's PlugProvider order:
// disconnected, terminated, released) while the controller and its view stay: gestures on the
// page still reach the host as beginEdit, performEdit, endEdit, in order.
void componentGoesFirst(const Model& model)
{
    ModelInstance p(model);
    if (!p.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    RawView view(p.instance, *p.loop);
    ASSERT_TRUE(view.ok());
    step("waiting for the page");
    ASSERT_TRUE(pageReady(p.sandbox, p.module, p.editors, 0, *p.loop));
    step("the component goes");
    p.instance.letComponentGo();
    const auto start = p.instance.handlerLog().size();
    const auto ends = [&] {
        const auto log = p.instance.handlerLog();
        return std::count_if(log.begin() + static_cast<std::ptrdiff_t>(start), log.end(),
                             [](const HandlerCall& c) { return c.kind == HandlerCall::Kind::endEdit; });
    };
    int heard = 0;
    for (int i = 0; i < 3; ++i)
    {
        step("a gesture on the page after the component went");
        const auto before = ends();
        ASSERT_TRUE(p.editors.eval(0, "onParamChange('/Vexilo27/Board/Model', " + std::to_string((i + 1) % 2) + "), 1")
                        .has_value());
        heard += turnUntil([&] { return ends() > before; }, scaledMs(static_cast<int>(kReachMs))) ? 1 : 0;
    }
    const auto all = p.instance.handlerLog();
    const std::vector<HandlerCall> log(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    std::printf("| %s: %d of 3 gestures made after the component went reached the host (%s)\n", model.name, heard,
                describe(callThreads(log)).c_str());
    EXPECT_EQ(heard, 3) << "gestures on the page stopped reaching the host once the component went";
    EXPECT_EQ(editOrder(log), "");
    view.closeByHost();
    EXPECT_EQ(p.loop->callsOffThread(), 0);
}

// Once the last view goes, nothing of the plug-in's stays with the host's run loop: no descriptor
// and no timer, whether the view went from the host's loop or inside a call the plug-in made into
// the host on the host's UI thread (from its run loop's timer, say), and though the host makes no
// further call into the plug-in.
void closedEditorLeavesNothing(const Model& model)
{
    for (const bool insideACall : {false, true})
    {
        SCOPED_TRACE(insideACall ? "the view went inside a handler call" : "the view went from the host's loop");
        ModelInstance p(model);
        if (!p.available())
            GTEST_SKIP() << "the bundle lacks its probes";
        auto view = std::make_unique<RawView>(p.instance, *p.loop);
        ASSERT_TRUE(view->ok());
        step("waiting for the page");
        ASSERT_TRUE(pageReady(p.sandbox, p.module, p.editors, 0, *p.loop));
        if (insideACall)
        {
            // Shared with the hook, which a call on another thread may still be running as the
            // case goes on; only the host's UI thread touches the view.
            const auto closed = std::make_shared<std::atomic<bool>>(false);
            const auto host = std::this_thread::get_id();
            p.instance.whenCalled([closed, host, &view](const HandlerCall&) {
                if (std::this_thread::get_id() == host && !closed->exchange(true))
                    view->closeByHost();
            });
            step("a gesture on the page; the view goes inside the host's call");
            for (int k = 0; k < 20 && !closed->load(); ++k)
            {
                p.editors.eval(0, "onParamChange('/Vexilo27/Board/Model', " + std::to_string(k % 2) + "), 1");
                turnUntil([&] { return closed->load(); }, scaledMs(500));
            }
            if (!closed->exchange(true))
            {
                std::printf("| %s: no handler call came on the host's UI thread: the view goes from its loop\n", model.name);
                view->closeByHost();
            }
            p.instance.whenCalled({});
        }
        else
            view->closeByHost();
        step("the host idles with no view");
        const bool empty =
            turnUntil([&] { return p.loop->registrations() == 0 && p.loop->timerRegistrations() == 0; }, scaledMs(1000));
        std::printf("| %s, %s: with the view gone, %d descriptors and %d timers stayed with the run loop\n", model.name,
                    insideACall ? "inside a call" : "from the loop", p.loop->registrations(), p.loop->timerRegistrations());
        EXPECT_TRUE(empty) << p.loop->registrations() << " descriptors and " << p.loop->timerRegistrations()
                           << " timers of the plug-in's stayed with the host's run loop";
        view.reset();
    }
}

// The host lets go of something inside a component handler call the plug-in made (a gesture's
// beginEdit, on whichever thread it came), while a processor's timer tick runs on the plug-in's
// message thread (held as it starts): the controller (its component there, or gone first), the
// component (its controller there; a component whose controller went first has no handler to
// call), the whole instance (controller first, or component first), or the view. No processor
// is destroyed inside its own tick, letting a half or the instance go returns only once the tick
// is over, and nothing is used after it goes (a crash ends the process).
struct LetGo
{
    enum class What
    {
        controller,
        component,
        instance,
        view
    };
    What what;
    bool componentFirst; // the controller: its component went before; the instance: the component goes first
    const char* name;
};

void letGoInsideACall(const Model& model)
{
    const auto loop = makeModelLoop(model);
    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    Gestures gestures(module);
    const auto hold = reinterpret_cast<int (*)(int, const char*)>(module.symbol("vx27TestHoldNextTimerTick"));
    const auto holds = reinterpret_cast<int (*)(long long*, int)>(module.symbol("vx27TestTimerTickHolds"));
    if (!editors.available() || !gestures.available() || hold == nullptr || holds == nullptr)
        GTEST_SKIP() << "the bundle lacks its probes";
    const auto tickHolds = [&] {
        std::array<long long, 3> h{};
        holds(h.data(), 3);
        return h;
    };
    const LetGo rows[] = {
        {LetGo::What::controller, true, "the controller, its component gone first"},
        {LetGo::What::controller, false, "the controller, its component there"},
        {LetGo::What::component, false, "the component, its controller there"},
        {LetGo::What::instance, false, "the whole instance, the controller first"},
        {LetGo::What::instance, true, "the whole instance, the component first"},
        {LetGo::What::view, false, "the view"},
    };
    const int holdMs = scaledMs(300);
    const RawInstance other(module); // its processor is the first; the plug-in's messages go on
    ASSERT_TRUE(other.ok());
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto instance = std::make_unique<RawInstance>(module);
        ASSERT_TRUE(instance->ok());
        std::unique_ptr<RawView> view;
        if (row.what == LetGo::What::view)
        {
            view = std::make_unique<RawView>(*instance, *loop);
            ASSERT_TRUE(view->ok());
            step("waiting for the page");
            ASSERT_TRUE(pageReady(sandbox, module, editors, 1, *loop));
        }
        if (row.componentFirst && row.what == LetGo::What::controller)
            instance->letComponentGo();
        const auto before = tickHolds();
        // Shared with the hook, which the plug-in's later calls reach after this row is over.
        struct Row
        {
            std::atomic<bool> entered{false}, over{false};
            std::atomic<double> tookMs{0};
            std::array<long long, 3> returned{};
            std::string thread;
            std::mutex lock;
            std::function<void()> letGo;
        };
        const auto state = std::make_shared<Row>();
        state->letGo = [&] {
            switch (row.what)
            {
            case LetGo::What::controller: instance->letControllerGo(); break;
            case LetGo::What::component: instance->letComponentGo(); break;
            case LetGo::What::instance:
                if (row.componentFirst)
                    instance->letComponentGo();
                instance.reset();
                break;
            case LetGo::What::view: view->closeByHost(); break;
            }
        };
        const int scaledWaitMs = scaledMs(2000);
        instance->whenCalled([state, hold, holds, before, holdMs, scaledWaitMs](const HandlerCall& c) {
            if (c.kind != HandlerCall::Kind::beginEdit || state->entered.exchange(true))
                return;
            {
                const std::lock_guard<std::mutex> guard(state->lock);
                state->thread = c.onHostThread ? "the host's UI thread" : c.threadName;
            }
            const auto begun = [&] {
                std::array<long long, 3> h{};
                holds(h.data(), 3);
                return h;
            };
            hold(holdMs, R"({"type":"songName","name":"GOING"})");
            const auto waitStart = std::chrono::steady_clock::now();
            while (begun()[0] == before[0] && msSince(waitStart) < scaledWaitMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto start = std::chrono::steady_clock::now();
            state->letGo();
            state->tookMs = msSince(start);
            const auto returned = begun();
            const std::lock_guard<std::mutex> guard(state->lock);
            state->returned = returned;
            state->over = true;
        });
        step(std::string("a gesture, then inside its beginEdit: ") + row.name);
        const bool gestured = gestures.askNext(1);
        if (!gestured)
        {
            state->entered = true; // the hook is done with
            // A half that went already takes the gestures with it: let go from the loop instead.
            ASSERT_NE(row.what, LetGo::What::view);
            std::printf("| %s, %s: no gesture could be made\n", model.name, row.name);
            continue;
        }
        EXPECT_TRUE(turnUntil([&] { return state->over.load(); }, scaledMs(10000)))
            << "no beginEdit came, or letting go did not return";
        state->entered = true; // a beginEdit that comes later finds the hook done with
        EXPECT_TRUE(turnUntil([&] { return tickHolds()[1] > before[1]; }, scaledMs(5000))) << "the held tick never ended";
        const auto after = tickHolds();
        std::array<long long, 3> returned{};
        {
            const std::lock_guard<std::mutex> guard(state->lock);
            returned = state->returned;
            std::printf("| %s, %s: let go inside a beginEdit on %s in %.0f ms with a tick of %d ms under way (%s by "
                        "then); processors gone inside their tick: %lld\n",
                        model.name, row.name, state->thread.c_str(), state->tookMs.load(), holdMs,
                        returned[1] > before[1] ? "over" : "still running", after[2] - before[2]);
        }
        EXPECT_EQ(after[2], before[2]) << "a processor was destroyed inside its own timer tick";
        if (state->over.load() && row.what != LetGo::What::view)
        {
            EXPECT_GT(returned[1], before[1]) << "letting go returned while the processor's tick still ran beside it";
        }
        view.reset();
        instance.reset();
        turn(50);
    }
    EXPECT_EQ(loop->callsOffThread(), 0);
}

// The host closes the editor and lets go of the last instance in the orders hosts use: the view
// from the host's loop or inside a component handler call (made from the run loop's callback),
// then the instance on the thread that closed the view, or on a worker that thread waits for
// (a project closed), where a new instance may be made at once (a plug-in reloaded: its rules may
// come at the address of the ones that went). A handler call that comes on another thread than
// the UI thread has the UI thread close the view meanwhile and lets the instance go there: the
// run loop's own thread. Afterwards nothing of the plug-in's stays registered with the run loop,
// and the run loop is not kept busy calling a handler whose descriptor went.
struct Teardown
{
    bool viewInsideCall;
    bool onWorker;
    bool reload;
    const char* name;
};

void teardownLeavesNothing(const Model& model)
{
    // (The view closed from the host's loop, then the instance let go: the other cases' ends.)
    const Teardown rows[] = {
        {true, false, false, "the view and the instance inside a handler call"},
        {true, true, false, "the view inside a handler call, the instance on a worker waited for there"},
        {true, true, true, "the view inside a handler call, the instance reloaded on a worker waited for there"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const auto loop = makeModelLoop(model);
        Sandbox sandbox;
        ModuleHandle module;
        EditorProbes editors(module);
        if (!editors.available())
            GTEST_SKIP() << "the bundle lacks its probes";
        auto instance = std::make_unique<RawInstance>(module);
        ASSERT_TRUE(instance->ok());
        auto view = std::make_unique<RawView>(*instance, *loop);
        ASSERT_TRUE(view->ok());
        step("waiting for the page");
        ASSERT_TRUE(pageReady(sandbox, module, editors, 0, *loop));
        const auto letGo = [&instance, &module, worker = row.onWorker, reload = row.reload] {
            const auto go = [&] {
                instance.reset();
                if (reload)
                    instance = std::make_unique<RawInstance>(module);
            };
            if (worker)
                std::thread(go).join();
            else
                go();
        };
        std::string where = "the host's loop";
        if (!row.viewInsideCall)
        {
            view->closeByHost();
            letGo();
        }
        else
        {
            // Shared with the hook, which later calls may still reach.
            struct Shared
            {
                std::atomic<bool> entered{false}, closeAsked{false}, closed{false}, over{false};
                std::string thread;
            };
            const auto state = std::make_shared<Shared>();
            const auto host = std::this_thread::get_id();
            auto* const viewPtr = view.get();
            instance->whenCalled([state, host, viewPtr, letGo](const HandlerCall& c) {
                if (state->entered.exchange(true))
                    return;
                state->thread = c.onHostThread ? "the host's UI thread" : c.threadName;
                if (std::this_thread::get_id() == host)
                    viewPtr->closeByHost();
                else
                {
                    // The UI thread closes the view while this thread waits in the host's call.
                    state->closeAsked = true;
                    const auto start = std::chrono::steady_clock::now();
                    while (!state->closed.load() && msSince(start) < scaledMs(5000))
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                letGo();
                state->over = true;
            });
            step("a change on the page; the host lets go inside its handler call");
            for (int k = 0; k < 20 && !state->entered.load(); ++k)
            {
                editors.eval(0, "onParamChange('/Vexilo27/Board/Model', " + std::to_string(k % 2) + "), 1");
                turnUntil([&] { return state->entered.load(); }, scaledMs(500));
            }
            ASSERT_TRUE(state->entered.load()) << "no handler call came";
            EXPECT_TRUE(turnUntil([&] {
                if (state->closeAsked.load() && !state->closed.load())
                {
                    viewPtr->closeByHost();
                    state->closed = true;
                }
                return state->over.load();
            }, scaledMs(10000))) << "letting go inside the call did not end";
            where = state->thread;
        }
        view.reset();
        if (row.reload)
        {
            // The instance made anew idles a moment beside what the one that went left, then goes.
            EXPECT_TRUE(instance != nullptr && instance->ok());
            turn(100);
            instance.reset();
        }
        step("the host idles with the instance gone");
        const bool empty =
            turnUntil([&] { return loop->registrations() == 0 && loop->timerRegistrations() == 0; }, scaledMs(1000));
        const auto callsBefore = loop->handlerCalls();
        turn(300);
        const auto idleCalls = loop->handlerCalls() - callsBefore;
        std::printf("| %s, %s (on %s): %d descriptors and %d timers stayed with the run loop; %lld handler calls in "
                    "300 ms after\n",
                    model.name, row.name, where.c_str(), loop->registrations(), loop->timerRegistrations(), idleCalls);
        EXPECT_TRUE(empty) << loop->registrations() << " descriptors and " << loop->timerRegistrations()
                           << " timers of the plug-in's stayed with the host's run loop";
        EXPECT_LT(idleCalls, 10) << "the run loop kept calling a handler of the plug-in's after it went";
    }
}

// No editor is open and a gesture's beginEdit is inside the host, slow to answer, when the
// editor opens on the host's run loop. The gesture's performEdit and endEdit still reach the
// host, in order, soon after it answered, whether the run loop took our timer or only our wake.
void gestureAcrossTheEditorOpening(const Model& model)
{
    ModelInstance p(model);
    Gestures gestures(p.module);
    if (!p.available() || !gestures.available())
        GTEST_SKIP() << "the bundle lacks its probes";
    struct Shared
    {
        std::atomic<bool> entered{false}, open{false};
        std::atomic<long long> answeredNs{0};
    };
    const auto state = std::make_shared<Shared>();
    p.instance.whenCalled([state](const HandlerCall& c) {
        if (c.kind != HandlerCall::Kind::beginEdit || state->entered.exchange(true))
            return;
        const auto start = std::chrono::steady_clock::now();
        while (!state->open.load() && msSince(start) < scaledMs(10000))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // and a while longer
        state->answeredNs = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    step("a gesture with no editor open");
    ASSERT_TRUE(gestures.askNext(0));
    ASSERT_TRUE(turnUntil([&] { return state->entered.load(); }, scaledMs(5000))) << "no beginEdit came";
    step("the editor opens while the beginEdit is inside the host");
    RawView view(p.instance, *p.loop);
    ASSERT_TRUE(view.ok());
    state->open = true;
    step("waiting for the rest of the gesture");
    const auto rest = [&] {
        std::vector<HandlerCall::Kind> kinds;
        std::chrono::steady_clock::time_point last{};
        bool begun = false;
        for (const auto& c : p.instance.handlerLog())
        {
            if (c.kind == HandlerCall::Kind::beginEdit)
                begun = true;
            if (begun && (c.kind == HandlerCall::Kind::performEdit || c.kind == HandlerCall::Kind::endEdit))
            {
                kinds.push_back(c.kind);
                last = c.made;
            }
        }
        return std::make_pair(kinds, last);
    };
    const bool came = turnUntil([&] {
        const auto r = rest();
        return !r.first.empty() && r.first.back() == HandlerCall::Kind::endEdit;
    }, scaledMs(3000));
    const auto [kinds, last] = rest();
    const double afterMs = state->answeredNs.load() == 0
                               ? -1
                               : (last.time_since_epoch().count() - state->answeredNs.load()) / 1e6;
    std::printf("| %s: %zu calls of the gesture after its beginEdit, the last %.1f ms after the host answered it\n",
                model.name, kinds.size(), afterMs);
    EXPECT_TRUE(came) << "the gesture's performEdit and endEdit never reached the host";
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), HandlerCall::Kind::performEdit);
    EXPECT_LT(afterMs, scaledMs(500)) << "the gesture's rest waited for the host's run loop";
    EXPECT_EQ(p.loop->callsOffThread(), 0);
}

} // namespace hostthreads

class EditorHostCalls : public ::testing::TestWithParam<hostthreads::Model>
{
};

TEST_P(EditorHostCalls, RestartAfterAProjectLoadsComesOnTheHostsThreadAndAnIdlePlugInSleeps)
{
    HOST_THREADS_CASE();
    hostthreads::projectLoads(GetParam());
}

TEST_P(EditorHostCalls, EveryEditAnsweringAForwardedKeyReachesTheHost)
{
    HOST_THREADS_CASE();
    hostthreads::keyEdits(GetParam());
}

TEST_P(EditorHostCalls, EveryKeyReachesAPageThatAnswersAfterItsEditReachedTheHost)
{
    HOST_THREADS_CASE();
    hostthreads::keyEdits(GetParam(), 150, 30);
}

TEST_P(EditorHostCalls, EveryDescriptorOfAnOpenEditorIsServedWithinABound)
{
    HOST_THREADS_CASE();
    hostthreads::descriptorsServed(GetParam());
}

TEST_P(EditorHostCalls, CallsFromAHostWorkerReturnWhileTheUiThreadWaitsForIt)
{
    HOST_THREADS_CASE();
    hostthreads::workerCalls(GetParam());
}

TEST_P(EditorHostCalls, GesturesReachTheHostAfterTheComponentWentFirst)
{
    HOST_THREADS_CASE();
    hostthreads::componentGoesFirst(GetParam());
}

TEST_P(EditorHostCalls, AClosedEditorLeavesNothingWithTheRunLoop)
{
    HOST_THREADS_CASE();
    hostthreads::closedEditorLeavesNothing(GetParam());
}

TEST_P(EditorHostCalls, LettingGoInsideAHandlerCallNeverRacesATick)
{
    HOST_THREADS_CASE();
    hostthreads::letGoInsideACall(GetParam());
}

TEST_P(EditorHostCalls, LettingGoInAnyOrderLeavesNothingWithTheRunLoop)
{
    HOST_THREADS_CASE();
    hostthreads::teardownLeavesNothing(GetParam());
}

TEST_P(EditorHostCalls, AGestureBegunBeforeTheEditorOpensEndsAtTheHost)
{
    HOST_THREADS_CASE();
    hostthreads::gestureAcrossTheEditorOpening(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EditorHostCalls, EditorHostCalls,
                         ::testing::Values(kAsJuceHosting, kAsArdour, kAsTheSdksHost, kWatchesTheOpenFile, kARunLoopPerFrame,
                                           kRefusesTheFirstRegistration, kRefusesEveryRegistration, kHoldsOneRegistration,
                                           kNoRunLoop, kAsCarla, kFromAnotherThread),
                         [](const ::testing::TestParamInfo<hostthreads::Model>& info) { return std::string(info.param.name); });

// A run loop that calls back on a thread of its own and refuses timers: only its wake serves the
// plug-in's calls, and only the wake's own callback may take it back.
class EditorWithoutTimers : public ::testing::TestWithParam<hostthreads::Model>
{
};

TEST_P(EditorWithoutTimers, AClosedEditorLeavesNothingWithTheRunLoop)
{
    HOST_THREADS_CASE();
    hostthreads::closedEditorLeavesNothing(GetParam());
}

TEST_P(EditorWithoutTimers, LettingGoInAnyOrderLeavesNothingWithTheRunLoop)
{
    HOST_THREADS_CASE();
    hostthreads::teardownLeavesNothing(GetParam());
}

TEST_P(EditorWithoutTimers, AGestureBegunBeforeTheEditorOpensEndsAtTheHost)
{
    HOST_THREADS_CASE();
    hostthreads::gestureAcrossTheEditorOpening(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EditorWithoutTimers, EditorWithoutTimers, ::testing::Values(kFromAnotherThreadWithoutTimers),
                         [](const ::testing::TestParamInfo<hostthreads::Model>& info) { return std::string(info.param.name); });

class EditorInstanceGoes : public ::testing::TestWithParam<hostthreads::Model>
{
};

TEST_P(EditorInstanceGoes, BetweenTwoTicksOfItsTimer)
{
    HOST_THREADS_CASE();
    hostthreads::instanceGoesMidTick(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EditorInstanceGoes, EditorInstanceGoes, ::testing::Values(kNoRunLoop, kAsCarla, kAsArdour,
                                                                                 kFromAnotherThread),
                         [](const ::testing::TestParamInfo<hostthreads::Model>& info) { return std::string(info.param.name); });

TEST_P(EditorHandlerReplaced, WhileThePlugInsThreadCallsIt)
{
    HOST_THREADS_CASE();
    hostthreads::handlerReplaced(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EditorHandlerReplaced, EditorHandlerReplaced,
                         ::testing::Values(kNoRunLoop, kRefusesEveryRegistration, kAsCarla, kFromAnotherThread),
                         [](const ::testing::TestParamInfo<hostthreads::Model>& info) { return std::string(info.param.name); });
