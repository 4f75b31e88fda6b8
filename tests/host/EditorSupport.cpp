#include "EditorSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <cerrno>
#include <csignal>

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

#include <thread>

namespace juce {
// The framework's own step of its message loop (what runDispatchLoopUntil repeats, which exists
// only where modal loops are allowed): dispatches one pending message or event; false when none.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace vx27host {

void pump(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do
    {
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        pump(10);
    }
    return true;
}

bool pumpUntilTimingTurns(const std::function<bool()>& done, int timeoutMs, double& longestMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    longestMs = 0;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        const auto start = std::chrono::steady_clock::now();
        const bool dispatched = juce::dispatchNextMessageOnSystemQueue(true);
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!dispatched)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool bundleWithHelperScript(const Sandbox& sandbox, const std::string& script, juce::File& bundle, juce::File& module)
{
    bundle = sandbox.root().getChildFile("Vexilo27.vst3");
    if (!bundleDir().copyDirectoryTo(bundle))
        return false;
    const auto folder = bundle.getChildFile("Contents").getChildFile(moduleFile().getParentDirectory().getFileName());
    module = folder.getChildFile(moduleFile().getFileName());
    const auto helper = folder.getChildFile("vexilo-webview");
    return helper.replaceWithText(juce::String::fromUTF8(script.c_str()), false, false, "\n")
        && chmod(helper.getFullPathName().toRawUTF8(), 0755) == 0;
}

EditorProbes::EditorProbes(const ModuleHandle& module)
{
    stateFn = reinterpret_cast<int (*)(int, long long*, int)>(module.symbol("vx27TestEditorState"));
    evalFn = reinterpret_cast<int (*)(int, const char*)>(module.symbol("vx27TestEditorEval"));
    resultFn = reinterpret_cast<int (*)(int, int*, char*, int)>(module.symbol("vx27TestEditorResult"));
    callFn = reinterpret_cast<int (*)(int, const char*, const char*)>(module.symbol("vx27TestEditorCall"));
    constrainFn = reinterpret_cast<int (*)(int, int, int*)>(module.symbol("vx27TestEditorConstrain"));
    messageFn = reinterpret_cast<int (*)(int, char*, int, int*)>(module.symbol("vx27TestEditorMessage"));
}

bool EditorProbes::available() const
{
    return stateFn && evalFn && resultFn && callFn && constrainFn;
}

EditorProbes::State EditorProbes::state(int index) const
{
    long long v[8] = {};
    State s;
    if (stateFn == nullptr || stateFn(index, v, 8) != 8)
        return s;
    s = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    return s;
}

std::optional<std::string> EditorProbes::eval(int index, const std::string& script, int timeoutMs) const
{
    const int ticket = evalFn(index, script.c_str());
    if (ticket <= 0)
        return std::nullopt;
    int length = -2;
    int ok = 0;
    pumpUntil([&] { return (length = resultFn(ticket, &ok, nullptr, 0)) != -2; }, timeoutMs);
    if (length < 0 || ok == 0)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    resultFn(ticket, &ok, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

bool EditorProbes::call(int index, const std::string& fn, const std::string& args) const
{
    return callFn(index, fn.c_str(), args.c_str()) == 1;
}

bool EditorProbes::constrain(int index, bool dragging, int& width, int& height) const
{
    int wh[2] = {width, height};
    if (constrainFn(index, dragging ? 1 : 0, wh) != 1)
        return false;
    width = wh[0];
    height = wh[1];
    return true;
}

std::optional<std::string> EditorProbes::message(int index, int& litPixels) const
{
    char text[512];
    const int length = messageFn != nullptr ? messageFn(index, text, sizeof text, &litPixels) : -1;
    if (length < 0)
        return std::nullopt;
    return std::string(text);
}

EditorWindow::EditorWindow(juce::AudioPluginInstance& plugin)
{
    hostEditor.reset(plugin.createEditorIfNeeded());
    if (hostEditor == nullptr)
        return;
    hostEditor->setTopLeftPosition(40, 40);
    hostEditor->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar | juce::ComponentPeer::windowHasTitleBar);
    hostEditor->setVisible(true); // attaches the plug-in's view
}

EditorWindow::~EditorWindow()
{
    hostEditor.reset();
}

std::vector<std::string> traceLines(const Sandbox& sandbox)
{
    std::vector<std::string> lines;
    std::ifstream in(sandbox.logFolder().getChildFile("ui_trace.log").getFullPathName().toStdString());
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r') // the framework's logger ends lines with CR LF
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

int countTrace(const Sandbox& sandbox, const std::string& text)
{
    int n = 0;
    for (const auto& line : traceLines(sandbox))
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

int countKilledHelperTrace(const Sandbox& sandbox)
{
    return countTrace(sandbox, "] [EDITOR] web view helper ended (signal 9)")
        + countTrace(sandbox, "] [EDITOR] web view helper ended (unknown status)");
}

namespace {

// A /proc file of another process: empty when it went meanwhile (a read of a process that has
// just ended fails with ESRCH, which a stream turns into an exception).
std::string procFile(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// The first line of a process's command name file.
std::string procName(int pid)
{
    auto text = procFile("/proc/" + std::to_string(pid) + "/comm");
    return text.substr(0, text.find('\n'));
}

// pid -> (parent, state) for every process.
std::map<int, std::pair<int, char>> processTable()
{
    std::map<int, std::pair<int, char>> table;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return table;
    while (dirent* e = readdir(dir))
    {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string text = procFile("/proc/" + std::string(e->d_name) + "/stat");
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size())
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state = '?';
        int parent = 0;
        rest >> state >> parent;
        table[pid] = {parent, state};
    }
    closedir(dir);
    return table;
}

} // namespace

std::vector<int> descendantProcesses()
{
    const auto table = processTable();
    std::set<int> family{static_cast<int>(getpid())};
    bool grew = true;
    while (grew)
    {
        grew = false;
        for (const auto& [pid, info] : table)
            if (family.count(info.first) != 0 && family.insert(pid).second)
                grew = true;
    }
    std::vector<int> out;
    for (const int pid : family)
        if (pid != getpid() && table.at(pid).second != 'Z')
            out.push_back(pid);
    return out;
}

int zombieChildren()
{
    int n = 0;
    for (const auto& [pid, info] : processTable())
    {
        if (info.first != getpid() || info.second != 'Z')
            continue;
        // The framework asks /usr/bin/gsettings and /usr/bin/dconf for the desktop's scale each
        // time it reads the displays, waits 200 ms for them and never reaps one that took longer
        // (as they do on a loaded machine). Those are the framework's and the host's to reap;
        // what counts here is every other child.
        const std::string name = procName(pid);
        n += name == "gsettings" || name == "dconf" ? 0 : 1;
    }
    return n;
}

int openDescriptors()
{
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir))
        n += e->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return n - 1; // the listing's own descriptor
}

std::vector<int> childrenNamed(const std::string& name)
{
    std::vector<int> out;
    for (const auto& [pid, info] : processTable())
    {
        if (info.first != getpid() || info.second == 'Z')
            continue;
        const std::string text = procName(pid);
        if (text == name)
            out.push_back(pid);
    }
    return out;
}

std::vector<int> descendantsNamed(int ancestor, const std::string& name)
{
    const auto table = processTable();
    std::set<int> family{ancestor};
    for (bool grew = true; grew;)
    {
        grew = false;
        for (const auto& [pid, info] : table)
            if (family.count(info.first) != 0 && family.insert(pid).second)
                grew = true;
    }
    std::vector<int> out;
    for (const int pid : family)
    {
        const auto it = table.find(pid);
        if (pid == ancestor || it == table.end() || it->second.second == 'Z')
            continue;
        const std::string text = procName(pid);
        if (text == name)
            out.push_back(pid);
    }
    return out;
}

int runProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runThisHost(const std::string& filter, int timeoutMs)
{
    const std::string self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
    const std::string filterArg = "--gtest_filter=" + filter;
    const char* argv[] = {self.c_str(), filterArg.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    int status = 0;
    for (;;)
    {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool mapsLibrary(const std::string& part)
{
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace vx27host
