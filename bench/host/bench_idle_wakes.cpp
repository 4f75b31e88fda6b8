// How often the plug-in's threads wake up, and what CPU they take, while nothing happens: the
// probe bundle loaded as the test host loads it (tests/host), one instance, and
//
//   none     no view
//   hidden   a view whose page was ready, in a top-level window the host then unmaps, as a
//            toolkit hides a window (the view stays attached: hosts that hide an editor's
//            window rather than close it)
//   removed  a view the host removed (IPlugView::removed) but keeps, with its window, as hosts
//            do that hide a closed editor
//   shown    a view whose page is ready and idle
//
// each under the host run-loop models asked for (what the views' frames hand out: a run loop as
// the framework's hosting keeps one, one that refuses every registration, none at all; "none"
// has no frame and runs once). Each case runs in a process of its own, whose main thread is the
// host's UI thread turning its message loop. After a settling time it measures, per thread of
// the process (/proc/self/task/<tid>/{comm,status,stat,schedstat}):
//
//   wakes/s  voluntary plus involuntary context switches a second
//   CPU %    utime + stime over wall time, as % of one core (clock ticks: 10 ms steps)
//   run %    the scheduler's own run time (schedstat, nanoseconds) over wall time
//
// The plug-in's threads are those that were not there before its module was loaded (the host's
// framework timer thread is started first, so that it counts as the host's). The process total's
// CPU % is the whole process's (threads that ended included); its wakes/s and run % add up the
// threads alive at both ends of the measurement. Child processes (the web view helper and
// WebKit's processes) come as lines of their own: each process's CPU and its threads' wakes.
//
//   bench_idle_wakes [--seconds S] [--settle S] [--models M,M,...|all]
//                    [--scenarios none,hidden,removed,shown] [--host-loop poll|wait]
//
//   --host-loop poll  (default) the test host's turn (EditorSupport's pump): what is pending,
//                     else a 1 ms sleep; the host's main thread wakes about 1,000 times a second
//   --host-loop wait  the framework's blocking wait: the host's main thread sleeps until a
//                     message, a descriptor or a timer of its run loop wakes it, as a host
//                     application's loop does; its figures are then the plug-in's doing
//
// Defaults: 5 s measured after 3 s settling; models AsJuceHosting, NoRunLoop and
// RefusesEveryRegistration (all: every model of tests/host/RawHost.h); every scenario. Starts its
// own Xvfb and openbox when DISPLAY is unset. The table goes to standard output, what the cases'
// processes print (the plug-in's, WebKit's) to standard error. Not a test: it prints figures and
// checks nothing.

#include "tests/host/DesktopSupport.h"
#include "tests/host/EditorSupport.h"
#include "tests/host/FrameworkX11.h"
#include "tests/host/HostSupport.h"
#include "tests/host/HostX11.h"
#include "tests/host/RawHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace juce {
// The framework's own step of the host's message loop: one message or event; with false it
// sleeps until there is one.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

using namespace vx27host;

namespace {

using Clock = std::chrono::steady_clock;

// --- options -------------------------------------------------------------------------------

struct Options
{
    double seconds = 5.0;
    double settle = 3.0;
    std::vector<std::string> models{"AsJuceHosting", "AsCarla", "NoRunLoop", "RefusesEveryRegistration"};
    std::vector<std::string> scenarios{"none", "hidden", "removed", "shown"};
    bool hostWaits = false;
};

const LoopModel kModels[] = {kAsJuceHosting,     kAsArdour,
                             kAsTheSdksHost,     kWatchesTheOpenFile,
                             kARunLoopPerFrame,  kRefusesTheFirstRegistration,
                             kRefusesEveryRegistration, kHoldsOneRegistration,
                             kNoRunLoop,         kAsCarla,
                             kFromAnotherThread};
const char* const kScenarios[] = {"none", "hidden", "removed", "shown"};

const LoopModel* findModel(const std::string& name)
{
    for (const auto& m : kModels)
        if (name == m.name)
            return &m;
    return nullptr;
}

bool knownScenario(const std::string& name)
{
    return std::find(std::begin(kScenarios), std::end(kScenarios), name) != std::end(kScenarios);
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size())
    {
        const auto end = std::min(text.find(',', start), text.size());
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<double> parseSeconds(const std::string& text)
{
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(value > 0) || value > 3600)
        return std::nullopt;
    return value;
}

// --- text out ------------------------------------------------------------------------------

std::string fixed(double value, int decimals)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string("?");
}

std::string cell(std::string text, std::size_t width, bool right = false)
{
    if (text.size() >= width)
        return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

constexpr std::size_t kScenarioWidth = 9, kModelWidth = 28, kWhatWidth = 38, kFigureWidth = 9;

std::string row(const std::string& scenario, const std::string& model, const std::string& what,
                const std::string& wakes, const std::string& cpu, const std::string& run)
{
    auto line = cell(scenario, kScenarioWidth) + " " + cell(model, kModelWidth) + " " + cell(what, kWhatWidth) + " "
                + cell(wakes, kFigureWidth, true) + " " + cell(cpu, kFigureWidth - 2, true) + " "
                + cell(run, kFigureWidth - 2, true);
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

// --- /proc ---------------------------------------------------------------------------------

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long long toNumber(std::string_view text)
{
    long long value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The number after "key:" in a status file; -1 when absent.
long long statusField(const std::string& status, const std::string& key)
{
    const auto at = status.find("\n" + key + ":");
    if (at == std::string::npos)
        return -1;
    auto p = at + key.size() + 2;
    while (p < status.size() && (status[p] == ' ' || status[p] == '\t'))
        ++p;
    return toNumber(std::string_view(status).substr(p));
}

// utime + stime in clock ticks from a stat file (its fields 14 and 15); -1 when unreadable.
long long statTicks(const std::string& stat)
{
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string_view> fields; // from field 3 (the state) on
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (!rest.empty())
    {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (fields.size() < 13)
        return -1;
    return toNumber(fields[11]) + toNumber(fields[12]);
}

struct Task
{
    std::string name;
    long long switches = -1; // voluntary + involuntary
    long long ticks = -1;    // utime + stime
    long long runNs = -1;    // schedstat's run time
};

Task readTask(const std::string& dir)
{
    Task t;
    t.name = readText(dir + "/comm");
    if (!t.name.empty() && t.name.back() == '\n')
        t.name.pop_back();
    const auto status = readText(dir + "/status");
    const auto voluntary = statusField(status, "voluntary_ctxt_switches");
    const auto involuntary = statusField(status, "nonvoluntary_ctxt_switches");
    if (voluntary >= 0 && involuntary >= 0)
        t.switches = voluntary + involuntary;
    t.ticks = statTicks(readText(dir + "/stat"));
    const auto sched = readText(dir + "/schedstat");
    if (!sched.empty())
        t.runNs = toNumber(sched);
    return t;
}

// Every task (thread) of the process whose /proc folder is `proc`.
std::map<int, Task> readTasks(const std::string& proc)
{
    std::map<int, Task> tasks;
    DIR* dir = opendir((proc + "/task").c_str());
    if (dir == nullptr)
        return tasks;
    while (const dirent* e = readdir(dir))
    {
        const long long tid = toNumber(e->d_name);
        if (tid > 0)
            tasks[static_cast<int>(tid)] = readTask(proc + "/task/" + e->d_name);
    }
    closedir(dir);
    return tasks;
}

std::set<int> threadIds()
{
    std::set<int> ids;
    for (const auto& [tid, task] : readTasks("/proc/self"))
        ids.insert(tid);
    return ids;
}

struct Process
{
    std::string name;
    long long ticks = -1;
    std::map<int, Task> tasks;
};

struct Sample
{
    Clock::time_point at;
    std::map<int, Task> tasks;
    long long processTicks = -1;
    std::map<int, Process> children; // every live descendant
};

Sample takeSample()
{
    Sample s;
    s.tasks = readTasks("/proc/self");
    s.processTicks = statTicks(readText("/proc/self/stat"));
    for (const int pid : descendantProcesses())
    {
        const std::string dir = "/proc/" + std::to_string(pid);
        Process p;
        p.name = readText(dir + "/comm");
        if (!p.name.empty() && p.name.back() == '\n')
            p.name.pop_back();
        p.ticks = statTicks(readText(dir + "/stat"));
        p.tasks = readTasks(dir);
        s.children[pid] = std::move(p);
    }
    s.at = Clock::now(); // the clock between the two samples' reads of the threads
    return s;
}

// --- the host's loop -----------------------------------------------------------------------

// Ends the framework's blocking wait at a deadline: posts an empty message then. Started before
// the module is loaded, so it counts as the host's.
class Waker
{
public:
    Waker() : thread([this] { run(); }) {}
    ~Waker()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }
    void wakeAt(Clock::time_point when)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            deadline = when;
        }
        changed.notify_all();
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "bench waker");
        std::unique_lock<std::mutex> guard(lock);
        while (!quit)
        {
            if (!deadline)
            {
                changed.wait(guard);
                continue;
            }
            if (changed.wait_until(guard, *deadline, [this] { return quit; }))
                break;
            if (deadline && Clock::now() >= *deadline)
            {
                deadline.reset();
                juce::MessageManager::callAsync([] {});
            }
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::optional<Clock::time_point> deadline;
    bool quit = false;
    std::thread thread;
};

// The host's UI thread turns its loop for `seconds`.
void turn(double seconds, Waker* waker)
{
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (waker == nullptr)
    {
        pump(static_cast<int>(seconds * 1000.0 + 0.5));
        return;
    }
    waker->wakeAt(end);
    while (Clock::now() < end)
        juce::dispatchNextMessageOnSystemQueue(false);
}

// --- one case, in a process of its own ---------------------------------------------------------

struct Figures
{
    double wakes = 0, cpu = 0, run = 0;
    bool runKnown = true;
};

Figures taskFigures(const Task& a, const Task& b, double wall, long long hz)
{
    Figures f;
    f.wakes = static_cast<double>(b.switches - a.switches) / wall;
    f.cpu = 100.0 * static_cast<double>(b.ticks - a.ticks) / static_cast<double>(hz) / wall;
    f.runKnown = a.runNs >= 0 && b.runNs >= 0;
    f.run = f.runKnown ? 100.0 * static_cast<double>(b.runNs - a.runNs) * 1e-9 / wall : 0;
    return f;
}

std::string figuresRow(const std::string& scenario, const std::string& model, const std::string& what, const Figures& f)
{
    return row(scenario, model, what, fixed(f.wakes, 1), fixed(f.cpu, 2), f.runKnown ? fixed(f.run, 2) : "-");
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The rows of one measurement: the plug-in's threads (its message thread first), the host's,
// the process, and each child process.
std::vector<std::string> report(const std::string& scenario, const std::string& model, const Sample& a,
                                const Sample& b, const std::set<int>& hostThreads, const std::set<int>& beforeView)
{
    // A thread that was never named bears the process's name. The plug-in's one that comes
    // with a view is its web view channel's writer.
    auto unnamed = readText("/proc/self/comm");
    if (!unnamed.empty() && unnamed.back() == '\n')
        unnamed.pop_back();
    const double wall = std::chrono::duration<double>(b.at - a.at).count();
    const long long hz = sysconf(_SC_CLK_TCK);
    std::vector<std::pair<std::string, Figures>> plugin, host;
    Figures total;
    int alive = 0, came = 0, went = 0;
    for (const auto& [tid, end] : b.tasks)
    {
        const auto start = a.tasks.find(tid);
        if (start == a.tasks.end())
        {
            ++came;
            continue;
        }
        ++alive;
        const auto f = taskFigures(start->second, end, wall, hz);
        total.wakes += f.wakes;
        total.run += f.run;
        total.runKnown = total.runKnown && f.runKnown;
        const bool main = tid == getpid();
        std::string name = main ? "main thread" : end.name;
        if (!main && name == unnamed)
            name = beforeView.count(tid) == 0 ? "unnamed (web view writer)" : "unnamed";
        (hostThreads.count(tid) != 0 ? host : plugin).emplace_back(name, f);
    }
    for (const auto& [tid, start] : a.tasks)
        went += b.tasks.count(tid) == 0 ? 1 : 0;
    total.cpu = 100.0 * static_cast<double>(b.processTicks - a.processTicks) / static_cast<double>(hz) / wall;

    // The plug-in's message thread first, then the rest by name.
    const auto order = [](const auto& x, const auto& y) {
        const bool xm = x.first == "vx27 messages" || x.first == "main thread";
        const bool ym = y.first == "vx27 messages" || y.first == "main thread";
        return xm != ym ? xm : x.first < y.first;
    };
    std::sort(plugin.begin(), plugin.end(), order);
    std::sort(host.begin(), host.end(), order);

    std::vector<std::string> rows;
    // While the host's thread serves the plug-in's messages, its own message thread has ended.
    if (plugin.empty() || plugin.front().first != "vx27 messages")
        rows.push_back(row(scenario, model, "plug-in: vx27 messages (not running)", "-", "-", "-"));
    for (const auto& [name, f] : plugin)
        rows.push_back(figuresRow(scenario, model, "plug-in: " + name, f));
    for (const auto& [name, f] : host)
        rows.push_back(figuresRow(scenario, model, "host: " + name, f));
    std::string totalName = "process (" + std::to_string(alive) + " threads";
    if (came + went > 0)
        totalName += ", " + std::to_string(came) + " came, " + std::to_string(went) + " went";
    rows.push_back(figuresRow(scenario, model, totalName + ")", total));

    // Children: the web view helper and WebKit's processes.
    Figures helpers;
    int helperCount = 0;
    std::vector<std::string> childRows;
    for (const auto& [pid, end] : b.children)
    {
        const auto start = a.children.find(pid);
        if (start == a.children.end())
            continue;
        Figures f;
        f.cpu = 100.0 * static_cast<double>(end.ticks - start->second.ticks) / static_cast<double>(hz) / wall;
        for (const auto& [tid, t] : end.tasks)
        {
            const auto s = start->second.tasks.find(tid);
            if (s == start->second.tasks.end())
                continue;
            const auto tf = taskFigures(s->second, t, wall, hz);
            f.wakes += tf.wakes;
            f.run += tf.run;
            f.runKnown = f.runKnown && tf.runKnown;
        }
        ++helperCount;
        helpers.wakes += f.wakes;
        helpers.cpu += f.cpu;
        helpers.run += f.run;
        helpers.runKnown = helpers.runKnown && f.runKnown;
        const auto what = "  child: " + end.name + " (" + std::to_string(end.tasks.size()) + " thr)";
        childRows.push_back(figuresRow(scenario, model, what, f));
    }
    if (helperCount > 0)
    {
        const auto what = "children (" + std::to_string(helperCount) + " processes)";
        rows.push_back(figuresRow(scenario, model, what, helpers));
        rows.insert(rows.end(), childRows.begin(), childRows.end());
    }
    return rows;
}

int runCase(const Options& options, const std::string& scenario, const LoopModel* model, int out)
{
    const std::string modelName = model != nullptr ? model->name : "-";
    const auto fail = [&](const std::string& why) {
        writeLine(out, row(scenario, modelName, "FAILED: " + why, "", "", ""));
        return 1;
    };
    const juce::ScopedJuceInitialiser_GUI framework;
    // As the test host: the framework's X set-up first, then a GTK host's error handling.
    if (x11::available())
    {
        juce::Desktop::getInstance().getDisplays();
        x11::adoptHostConnection(x11::frameworkConnection(), x11::HostConnection::framework);
        x11::installHostErrorHandler();
    }
    else if (scenario != "none")
        return fail("no X display");

    // The host's own threads, all started before the module is loaded: the framework's timer
    // thread (which the run loops' timers need) and the waker of the blocking wait.
    std::unique_ptr<Waker> waker;
    if (options.hostWaits)
        waker = std::make_unique<Waker>();
    {
        struct Nothing : juce::Timer
        {
            void timerCallback() override {}
        } nothing;
        nothing.startTimer(1000);
        const bool started = pumpUntil([] {
            for (const auto& [tid, task] : readTasks("/proc/self"))
                if (task.name == "JUCE Timer")
                    return true;
            return false;
        }, 10000);
        if (!started)
            return fail("the host's timer thread did not start");
    }
    std::unique_ptr<HostRunLoop> loop; // made before the module, so that it goes after it
    if (model != nullptr)
        loop = makeModelLoop(*model);
    const auto hostThreads = threadIds();

    Sandbox sandbox;
    ModuleHandle module;
    EditorProbes editors(module);
    RawInstance instance(module);
    if (!module.ok() || !instance.ok())
        return fail("no instance");
    const auto beforeView = threadIds();
    std::unique_ptr<RawView> view;
    if (scenario != "none")
    {
        if (!editors.available())
            return fail("the bundle lacks its editor probes");
        view = std::make_unique<RawView>(instance, *loop);
        if (!view->ok())
            return fail("the view did not open");
        if (!pumpUntil([&] { return editors.state(0).panelReady == 1; }, kPageReadyMs))
            return fail("the page was not ready");
        if (scenario == "hidden")
        {
            x11::setMapped(view->window(), false);
            if (!pumpUntil([&] { return editors.eval(0, "document.visibilityState").value_or("") == "\"hidden\""; },
                           15000))
                return fail("the page did not become hidden");
        }
        else if (scenario == "removed")
        {
            view->removeButKeep();
            // Its helper goes with the editor.
            pumpUntil([] { return descendantProcesses().empty(); }, 10000);
        }
    }

    turn(options.settle, waker.get());
    const auto a = takeSample();
    turn(options.seconds, waker.get());
    const auto b = takeSample();
    for (const auto& line : report(scenario, modelName, a, b, hostThreads, beforeView))
        writeLine(out, line);
    close(out);

    view.reset();
    pump(100);
    return 0;
}

// --- the cases, each in a process of its own ---------------------------------------------------

std::string selfPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Set by SIGINT or SIGTERM: the case running is stopped and no other starts, so that the
// display of our own goes too.
volatile sig_atomic_t interrupted = 0;

void interrupt(int)
{
    interrupted = 1;
}

// Runs one case; its rows are copied to standard output as they come, its own output goes to
// standard error. False when it failed or was stopped.
bool spawnCase(const Options& options, const std::string& scenario, const std::string& model)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> args{selfPath(), "--case", scenario, model,
                                  "--seconds", fixed(options.seconds, 3), "--settle", fixed(options.settle, 3),
                                  "--host-loop", options.hostWaits ? "wait" : "poll"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0)
    {
        close(fds[0]);
        return false;
    }
    // A page takes seconds to be ready, far longer on a loaded machine (kPageReadyMs bounds it).
    const auto measured = std::chrono::duration<double>(options.seconds + options.settle);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPageReadyMs)
                          + std::chrono::duration_cast<Clock::duration>(measured) + std::chrono::seconds(60);
    bool open = true;
    int status = 0;
    bool ended = false;
    while (!ended && Clock::now() < deadline && interrupted == 0)
    {
        if (open)
        {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
            {
                char buffer[4096];
                const ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n <= 0)
                    open = false;
                else
                {
                    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
                    std::fflush(stdout);
                }
            }
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    close(fds[0]);
    if (!ended)
    {
        std::fputs(row(scenario, model, interrupted != 0 ? "STOPPED" : "STOPPED: took too long", "", "", "").c_str(),
                   stdout);
        std::fputs("\n", stdout);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        // The case's sandbox (HostSupport.h), which it had no chance to remove.
        const auto temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
        for (const auto& f : temp.findChildFiles(juce::File::findDirectories, false,
                                                 "vx27host-" + juce::String(static_cast<int>(pid)) + "-*"))
            f.deleteRecursively();
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_idle_wakes [--seconds S] [--settle S] [--models M,M,...|all]\n"
                         "                        [--scenarios none,hidden,removed,shown] [--host-loop poll|wait]\n"
                         "models:");
    for (const auto& m : kModels)
        std::fprintf(stderr, " %s", m.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::optional<std::pair<std::string, std::string>> oneCase;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--case" && i + 2 < argc)
        {
            oneCase = std::make_pair(std::string(argv[i + 1]), std::string(argv[i + 2]));
            i += 2;
        }
        else if ((arg == "--seconds" || arg == "--settle") && hasValue)
        {
            const auto value = parseSeconds(argv[++i]);
            if (!value)
                return usage();
            (arg == "--seconds" ? options.seconds : options.settle) = *value;
        }
        else if (arg == "--models" && hasValue)
        {
            const std::string list = argv[++i];
            options.models.clear();
            if (list == "all")
                for (const auto& m : kModels)
                    options.models.push_back(m.name);
            else
                options.models = splitList(list);
            for (const auto& m : options.models)
                if (findModel(m) == nullptr)
                    return usage();
        }
        else if (arg == "--scenarios" && hasValue)
        {
            options.scenarios = splitList(argv[++i]);
            for (const auto& s : options.scenarios)
                if (!knownScenario(s))
                    return usage();
        }
        else if (arg == "--host-loop" && hasValue)
        {
            const std::string how = argv[++i];
            if (how != "poll" && how != "wait")
                return usage();
            options.hostWaits = how == "wait";
        }
        else
            return usage();
    }

    if (oneCase)
    {
        // The rows go to descriptor 3, which no process this one starts inherits.
        const int out = fcntl(3, F_DUPFD_CLOEXEC, 3);
        close(3);
        if (out < 0 || !knownScenario(oneCase->first))
            return 2;
        const LoopModel* model = oneCase->first == "none" ? nullptr : findModel(oneCase->second);
        if (oneCase->first != "none" && model == nullptr)
            return 2;
        return runCase(options, oneCase->first, model, out);
    }

    struct sigaction action{};
    action.sa_handler = interrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::unique_ptr<OwnDesktop> desktop;
    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0')
    {
        desktop = std::make_unique<OwnDesktop>(1600, 1200);
        if (!desktop->ok())
        {
            std::fprintf(stderr, "bench_idle_wakes: no display of its own: %s\n", desktop->failure().c_str());
            return 1;
        }
        setenv("DISPLAY", desktop->display().c_str(), 1);
    }

    std::printf("Idle wake-ups and CPU; %s s measured after %s s settling; host loop: %s; bundle %s\n",
                fixed(options.seconds, 1).c_str(), fixed(options.settle, 1).c_str(),
                options.hostWaits ? "waits (framework's blocking wait)" : "polls (test host's pump, 1 ms sleeps)",
                bundleDir().getFullPathName().toRawUTF8());
    std::printf("%s\n", row("scenario", "host run loop", "thread", "wakes/s", "CPU %", "run %").c_str());
    std::fflush(stdout);
    int failed = 0;
    for (const auto& scenario : options.scenarios)
    {
        if (interrupted != 0)
            break;
        if (scenario == "none")
        {
            failed += spawnCase(options, scenario, "-") ? 0 : 1;
            continue;
        }
        for (const auto& model : options.models)
            if (interrupted == 0)
                failed += spawnCase(options, scenario, model) ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}
