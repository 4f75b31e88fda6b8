// The web view helper on its own, driven over its channel as the editor drives it: set-up,
// resources, navigation questions, events, evaluations in order and the end of the channel.
// Needs an X display (the editor tests run under Xvfb).

#include "ui/webview/Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fr = vx27::frames;
using Clock = std::chrono::steady_clock;

class Helper
{
public:
    // `extraEnv`: NAME=VALUE entries added to this process's environment for the helper.
    explicit Helper(const std::vector<std::string>& extraEnv = {})
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
        char* argv[] = {const_cast<char*>(VX27_WEBVIEW_HELPER), nullptr};
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, VX27_WEBVIEW_HELPER, &actions, nullptr, argv, envp.data()) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(pair[1]);
        fd = pair[0];
    }
    ~Helper()
    {
        if (fd >= 0)
            close(fd);
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void send(char kind, const std::string& body)
    {
        const std::string f = fr::frame(kind, body);
        std::size_t at = 0;
        while (at < f.size())
        {
            const ssize_t n = ::send(fd, f.data() + at, f.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
    }

    // The next frame within `ms`, or "" when none came.
    std::string next(int ms = 20000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::string payload;
        while (!splitter.next(payload))
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return {};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                return {};
            char buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return {};
            splitter.append(buffer, static_cast<std::size_t>(n));
        }
        return payload;
    }

    // Answers resource and navigation questions the way a simple editor would, until a frame
    // of `kind` arrives; returns it.
    std::string serveUntil(char kind, const std::string& page, std::vector<std::string>* asked = nullptr, int ms = 20000)
    {
        for (;;)
        {
            std::string f = next(ms);
            if (f.empty() || f[0] == kind || (kind == 0 && f[0] != fr::kResourceAsk && f[0] != fr::kPolicyAsk))
                return f;
            fr::Reader in{std::string_view(f).substr(1)};
            if (f[0] == fr::kResourceAsk)
            {
                const uint32_t id = in.u32();
                const std::string path(in.rest());
                if (asked != nullptr)
                    asked->push_back("resource " + path);
                std::string body;
                fr::putU32(body, id);
                const bool found = path == "/";
                body += static_cast<char>(found ? 1 : 0);
                fr::putText(body, "text/html");
                if (found)
                    body += page;
                send(fr::kResource, body);
            }
            else if (f[0] == fr::kPolicyAsk)
            {
                const uint32_t id = in.u32();
                const uint8_t kind = in.u8();
                const std::string url(in.rest());
                if (asked != nullptr)
                    asked->push_back((kind == 1 ? "window " : "navigate ") + url);
                if (kind == 0)
                {
                    std::string body;
                    fr::putU32(body, id);
                    body += static_cast<char>(1); // the editor allows; the helper still refuses file: and data:
                    send(fr::kPolicy, body);
                }
            }
        }
    }

    std::string evaluate(uint32_t id, const std::string& script)
    {
        std::string body;
        fr::putU32(body, id);
        body += script;
        send(fr::kEvaluate, body);
        return {};
    }

    pid_t pid = 0;
    int fd = -1;
    fr::Splitter splitter;
};

std::string init(const std::string& userScript)
{
    char folder[] = "/tmp/vx27-webview-XXXXXX";
    const char* made = mkdtemp(folder);
    std::string body;
    fr::putText(body, made != nullptr ? made : "/tmp");
    fr::putText(body, std::string(made != nullptr ? made : "/tmp") + "/Cache");
    fr::putText(body, userScript);
    return body;
}

TEST(WebViewHelper, VersionRunPrintsTheRuntime)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(VX27_WEBVIEW_HELPER), const_cast<char*>("--version"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VX27_WEBVIEW_HELPER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find_first_not_of("0123456789.\n"), std::string::npos) << text;
}

TEST(WebViewHelper, ServesEventsEvaluationsAndEndsWithTheChannel)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";
    Helper h;
    ASSERT_GT(h.pid, 0);
    const std::string script =
        "window.onPing = function (n) { window.__JUCE__.backend.emitEvent('uiPref', {key: 'ping', value: n}); };";
    h.send(fr::kInit, init(script));
    h.send(fr::kGoTo, "vexilo://panel/");

    const std::string hello = h.next();
    ASSERT_FALSE(hello.empty());
    ASSERT_EQ(hello[0], fr::kHello);
    fr::Reader in{std::string_view(hello).substr(1)};
    EXPECT_NE(in.u64(), 0u);
    EXPECT_FALSE(in.text().empty());

    // The page: an event with an unknown name (dropped), then uiReady; a link to a local file.
    const std::string page =
        "<!DOCTYPE html><html><body><a id=l href='file:///etc/hostname'>x</a><script>"
        "window.__JUCE__.backend.emitEvent('notAnEvent', {});"
        "window.__JUCE__.backend.emitEvent('uiReady', {});"
        "</script></body></html>";
    std::vector<std::string> asked;
    const std::string ready = h.serveUntil(fr::kEvent, page, &asked);
    ASSERT_FALSE(ready.empty());
    fr::Reader event{std::string_view(ready).substr(1)};
    EXPECT_EQ(event.text(), "uiReady");
    EXPECT_EQ(event.rest(), "{}");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "navigate vexilo://panel/");
    EXPECT_EQ(asked[1], "resource /");

    // Calls run in order; the user script's function reaches the editor as its event.
    for (uint32_t i = 1; i <= 200; ++i)
        h.evaluate(i, "onPing(" + std::to_string(i) + "); " + std::to_string(i) + " * 2");
    h.evaluate(201, "location.href");
    std::vector<std::string> results;
    int pings = 0;
    while (results.size() < 201)
    {
        const std::string f = h.serveUntil(0, page);
        ASSERT_FALSE(f.empty()) << "after " << results.size() << " results";
        fr::Reader r{std::string_view(f).substr(1)};
        if (f[0] == fr::kEvent)
        {
            EXPECT_EQ(r.text(), "uiPref");
            EXPECT_EQ(r.rest(), "{\"key\":\"ping\",\"value\":" + std::to_string(++pings) + "}");
            continue;
        }
        if (f[0] != fr::kResult)
            continue;
        const uint32_t id = r.u32();
        EXPECT_EQ(r.u8(), 1);
        EXPECT_EQ(id, results.size() + 1);
        results.emplace_back(r.rest());
    }
    EXPECT_EQ(results[0], "2");
    EXPECT_EQ(results[199], "400");
    EXPECT_EQ(results[200], "\"vexilo://panel/\"");

    // A local file or a data: page is never shown, even when the editor allows it.
    h.evaluate(300, "document.getElementById('l').click(); setTimeout(function () { location.href = 'data:text/html,x'; }, 50); 1");
    std::string f;
    do
        f = h.serveUntil(fr::kResult, page, &asked);
    while (!f.empty() && fr::Reader{std::string_view(f).substr(1)}.u32() != 300);
    // Answer whatever the page asks for a while (a navigation waits for its answer).
    EXPECT_TRUE(h.serveUntil(fr::kResult, page, &asked, 500).empty());
    h.evaluate(301, "location.href");
    do
        f = h.serveUntil(fr::kResult, page, &asked);
    while (!f.empty() && fr::Reader{std::string_view(f).substr(1)}.u32() != 301);
    ASSERT_FALSE(f.empty());
    fr::Reader r{std::string_view(f).substr(1)};
    r.u32();
    r.u8();
    EXPECT_EQ(r.rest(), "\"vexilo://panel/\"");

    // The end of the channel ends the helper.
    close(h.fd);
    h.fd = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(h.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        usleep(10000);
    EXPECT_EQ(done, h.pid);
    if (done == h.pid)
        h.pid = 0;
}

// WebKit's web processes under `helper` (any depth), by their command name.
std::vector<pid_t> webProcessesOf(pid_t helper)
{
    std::vector<std::pair<pid_t, pid_t>> parents; // (pid, parent) of every process
    if (DIR* dir = opendir("/proc"))
    {
        while (dirent* e = readdir(dir))
        {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos || close + 4 >= text.size() || text[close + 2] == 'Z')
                continue;
            parents.emplace_back(pid, static_cast<pid_t>(std::atoi(text.c_str() + close + 4)));
        }
        closedir(dir);
    }
    std::vector<pid_t> family{helper}, found;
    for (std::size_t at = 0; at < family.size(); ++at)
        for (const auto& [pid, parent] : parents)
            if (parent == family[at])
            {
                family.push_back(pid);
                std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                std::string name;
                std::getline(comm, name);
                if (name == "WebKitWebProces")
                    found.push_back(pid);
            }
    return found;
}

// The environment a process was started with, one NAME=value a line.
std::vector<std::string> environmentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    std::string entry;
    while (std::getline(in, entry, '\0'))
        out.push_back(entry);
    return out;
}

// The script engine's collector settings that keep a long session's memory flat reach every
// web process, the one that replaces a crashed one too.
void expectCollectorSettings(pid_t web)
{
    const auto env = environmentOf(web);
    for (const char* setting : {"JSC_useGenerationalGC=0", "JSC_largeHeapSize=8388608"})
        EXPECT_NE(std::find(env.begin(), env.end(), setting), env.end()) << setting << " in web process " << web;
}

TEST(WebViewHelper, EndedWebProcessIsReportedAndTheNextLoadReplacesIt)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";
    Helper h;
    ASSERT_GT(h.pid, 0);
    h.send(fr::kInit, init(""));
    h.send(fr::kGoTo, "vexilo://panel/");
    ASSERT_EQ(h.next()[0], fr::kHello);
    const std::string page = "<!DOCTYPE html><script>window.__JUCE__.backend.emitEvent('uiReady', {});</script>";
    ASSERT_FALSE(h.serveUntil(fr::kEvent, page).empty());
    const auto web = webProcessesOf(h.pid);
    ASSERT_EQ(web.size(), 1u);
    expectCollectorSettings(web[0]);
    ASSERT_EQ(kill(web[0], SIGKILL), 0);

    // A notice for the trace, then the report; the helper loads nothing by itself.
    const std::string notice = h.serveUntil(fr::kNotice, page);
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice.substr(1), "web process crashed");
    const std::string ended = h.serveUntil(fr::kWebProcessEnded, page);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_TRUE(h.serveUntil(0, page, nullptr, 500).empty());

    // The editor's next load brings a new web process and the page back.
    std::vector<std::string> asked;
    h.send(fr::kGoTo, "vexilo://panel/");
    const std::string ready = h.serveUntil(fr::kEvent, page, &asked);
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(fr::Reader{std::string_view(ready).substr(1)}.text(), "uiReady");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "navigate vexilo://panel/");
    h.evaluate(7, "6 * 7");
    const std::string result = h.serveUntil(fr::kResult, page);
    ASSERT_FALSE(result.empty());
    fr::Reader r{std::string_view(result).substr(1)};
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.rest(), "42");
    const auto replaced = webProcessesOf(h.pid);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced[0], web[0]);
    expectCollectorSettings(replaced[0]);
}

#ifdef VX27_SCRIPT_SPY_LIBRARY
// Every distinct script text the engine evaluates stays in the web process: page calls, however
// many and whatever their data, reach WebKit through one script text, in order, each call on its
// own (a missing function, arguments that are not JSON, a function that throws or a bad name
// keep no other call from running).
TEST(WebViewHelper, PageCallsReachThePageThroughOneScriptText)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";
    char folder[] = "/tmp/vx27-script-spy-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string notes = std::string(folder) + "/scripts";
    Helper h({std::string("LD_PRELOAD=") + VX27_SCRIPT_SPY_LIBRARY, "VX27_SCRIPT_SPY=" + notes});
    ASSERT_GT(h.pid, 0);
    h.send(fr::kInit, init(""));
    h.send(fr::kGoTo, "vexilo://panel/");
    const std::string page =
        "<!DOCTYPE html><html><body><script>"
        "window.__got = [];"
        "window.setPlayhead = function (p) { __got.push(p.row); };"
        "window.setHostPpq = function (v) { __got.push(v); };"
        "window.setParam = function (id, v) { __got.push(id + '=' + v); };"
        "window.boom = function () { __got.push('boom'); throw new Error('x'); };"
        "window.__JUCE__.backend.emitEvent('uiReady', {});"
        "</script></body></html>";
    ASSERT_EQ(h.serveUntil(fr::kEvent, page).substr(0, 1), std::string(1, fr::kEvent));

    const auto call = [&](const std::string& fn, const std::string& args) { h.send(fr::kCall, fr::callBody(fn, args)); };
    std::string expected = "[";
    for (int i = 0; i < 3000; ++i)
    {
        call("setPlayhead", "{\"playing\":true,\"row\":" + std::to_string(i) + ",\"pos\":" + std::to_string(i / 64) + "}");
        call("setHostPpq", std::to_string(i) + ".500000");
        expected += std::to_string(i) + "," + std::to_string(i) + ".5,";
        if (i % 1000 == 0)
        {
            call("noSuchFunction", "1");
            call("setPlayhead", "{\"row\": ");           // not JSON: skipped
            call("boom", "");                              // throws
            call("window.setHostPpq", "7");                // not a name: dropped
            call("setParam", "\"\\u00e9\\n\", 0.500000"); // a JSON string with escapes, then a number
            expected += "\"boom\",\"\u00e9\\n=0.5\",";
        }
    }
    expected.back() = ']';
    std::string quoted;
    for (const char c : expected)
    {
        if (c == '\\' || c == '\'')
            quoted += '\\';
        quoted += c;
    }
    h.evaluate(1, "JSON.stringify(__got) === '" + quoted + "' ? 'same' : JSON.stringify(__got).slice(0, 300)");
    std::string f;
    do
        f = h.serveUntil(fr::kResult, page);
    while (!f.empty() && fr::Reader{std::string_view(f).substr(1)}.u32() != 1);
    ASSERT_FALSE(f.empty());
    fr::Reader r{std::string_view(f).substr(1)};
    r.u32();
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.rest(), "\"same\"");

    // What WebKit was given: the one call script, and the one evaluation above.
    std::ifstream in(notes);
    std::set<std::string> callTexts, evalTexts;
    int calls = 0;
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind("C ", 0) == 0)
        {
            callTexts.insert(line);
            ++calls;
        }
        else if (line.rfind("E ", 0) == 0)
            evalTexts.insert(line);
    }
    EXPECT_GE(calls, 1);
    EXPECT_EQ(callTexts.size(), 1u) << calls << " calls";
    EXPECT_EQ(evalTexts.size(), 1u);
    std::remove(notes.c_str());
    rmdir(folder);
}
#endif

TEST(WebViewHelper, OversizedFrameEndsTheHelper)
{
    Helper h;
    ASSERT_GT(h.pid, 0);
    std::string header;
    fr::putU32(header, static_cast<uint32_t>(fr::kMaxFrameBytes + 1));
    ASSERT_EQ(::send(h.fd, header.data(), header.size(), MSG_NOSIGNAL), 4);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    pid_t done = 0;
    while ((done = waitpid(h.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        usleep(10000);
    EXPECT_EQ(done, h.pid);
    if (done == h.pid)
        h.pid = 0;
}

} // namespace
