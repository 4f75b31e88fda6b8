// What the panel's web process holds as the editor feeds it: the real web view helper
// (vexilo-webview) with the real page and bridge script, shown in a 1280 x 1024 window on a
// private Xvfb, fed what the editor's timer sends while a song plays: the engine renders the
// song (FREE sync) 33 ms of audio per tick, and each fresh snapshot goes to the page as
// setPlayhead, setScopes and setHostPpq, in the frames the editor's web view sends. Time is
// compressed: ticks follow each other as fast as the page takes them (at most a few in
// flight), unless --realtime asks for the editor's 33 ms.
//
// Prints the web process's anonymous memory and resident size as the updates go by, then its
// growth per 100,000 updates (one update: one page function called) and per hour of play (the
// editor's 33 ms timer), from a least-squares line through the samples after the warm-up.
// With --cpu it then measures the CPU share of the helper and the web process while the page
// is shown and fed in real time, and while the editor is hidden.
//
//   bench_panel_memory [--feed call|eval] [--updates N] [--warmup N] [--realtime MINUTES]
//                      [--cpu SECONDS] [--stopped] [--song FILE] [--helper PATH]
//
//   --feed call   (default) page calls as data: the kCall frames the editor sends now
//   --feed eval   a script text per call with the data written into it, as the editor fed the
//                 page before (kEvaluate frames with "if (typeof window.f === 'function') ...")
//   --feed eval-same, --feed call-missing, --feed page   controls: one constant script text per
//                 call; the calls as data to a function the page lacks; the page feeding itself
//                 from a 33 ms timer of its own (the editor sends nothing; --realtime only)
//
//   --stopped     the host's transport stays stopped: the timer still sends every tick
//
// Defaults: 300,000 updates after a 30,000-update warm-up; the song assets/demo.mod; the helper
// plugin/webview/vexilo-webview next to this program. Needs Xvfb. VX27_BENCH_VERBOSE=1 leaves the
// helper's and WebKit's standard error open (with JSC_logGC=1 the web process logs each garbage
// collection and the JavaScript heap's size). Not a test: the figures
// depend on the machine and the WebKitGTK version.

#include "document/Document.h"
#include "edit/PlayheadJson.h"
#include "engine/Engine.h"
#include "ui/panel/PanelHtml.h"
#include "ui/webview/Frames.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

constexpr double kTickMs = 33.0;
constexpr int kRate = 48000;
constexpr int kBlock = 512;

struct Options
{
    bool evalFeed = false;
    // Controls that show where the memory goes: the same calls to a function the page lacks
    // (the engine's work per call, none of the page's), or one constant script text per call.
    bool missingFunction = false, sameText = false;
    // Or the page feeds itself from a timer of its own, with the same kind of data.
    bool pageFeed = false;
    std::string pageFeedLeaves; // "scopes" or "playhead": that call left out of the page's feed
    // Or the calls go to a page function that makes the same kind of data itself.
    bool tickFeed = false;
    // The host's transport stopped: the engine holds and the timer sends the same playhead.
    bool stopped = false;
    long long updates = 300000;
    long long warmup = 30000;
    double realtimeMinutes = 0;
    double cpuSeconds = 0;
    std::string song = "assets/demo.mod";
    std::string helperPath;
};

bool number(const char* text, double& out)
{
    const auto r = std::from_chars(text, text + std::strlen(text), out);
    return r.ec == std::errc() && std::isfinite(out) && out >= 0;
}

std::string sixDecimals(double v)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

// --- processes ------------------------------------------------------------------------------

pid_t spawnWith(const std::vector<std::string>& args, int childFd3, const std::vector<std::string>& extraEnv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (childFd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, childFd3, 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (std::getenv("VX27_BENCH_VERBOSE") == nullptr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const auto& extra : extraEnv)
    {
        const auto name = extra.substr(0, extra.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& s) { return s.rfind(name, 0) == 0; }), env.end());
        env.push_back(extra);
    }
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Xvfb on a display it picks; the display's number, or -1.
int startXvfb(pid_t& pid)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    pid = spawnWith({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, out[1], {});
    close(out[1]);
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (text.find('\n') == std::string::npos && Clock::now() < deadline)
    {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char b[32];
        const ssize_t n = read(out[0], b, sizeof b);
        if (n <= 0)
            break;
        text.append(b, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int display = -1;
    std::from_chars(text.data(), text.data() + text.size(), display);
    return display;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The web process: WebKit's child of the helper (its name cut to 15 characters).
pid_t webProcessOf(pid_t parent)
{
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return 0;
    pid_t found = 0;
    while (dirent* e = readdir(dir))
    {
        int pid = 0;
        const auto r = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
        if (r.ec != std::errc() || *r.ptr != '\0')
            continue;
        const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        int ppid = 0;
        const char* p = stat.data() + close + 4; // ") S ppid"
        std::from_chars(p, stat.data() + stat.size(), ppid);
        if (ppid == parent && stat.compare(open + 1, 15, "WebKitWebProces") == 0)
            found = pid;
    }
    closedir(dir);
    return found;
}

// A field of /proc/PID/smaps_rollup or status in kB (-1 when missing).
double fieldKb(const std::string& text, const std::string& name)
{
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return -1;
    std::size_t p = at + name.size() + 2;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
        ++p;
    double v = 0;
    std::from_chars(text.data() + p, text.data() + text.size(), v);
    return v;
}

double cpuSeconds(pid_t pid)
{
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> f;
    std::size_t at = close + 2;
    while (at < stat.size())
    {
        const auto next = stat.find(' ', at);
        f.push_back(stat.substr(at, next - at));
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    if (f.size() < 13)
        return 0;
    double u = 0, s = 0;
    std::from_chars(f[11].data(), f[11].data() + f[11].size(), u);
    std::from_chars(f[12].data(), f[12].data() + f[12].size(), s);
    return (u + s) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// --- the helper's channel -------------------------------------------------------------------

struct Channel
{
    int fd = -1;
    fr::Splitter splitter;
    std::string html;
    bool ready = false;
    unsigned long plug = 0;
    uint32_t lastResult = 0;
    std::string resultText; // of the last evaluation that answered
    bool broken = false;

    void send(char kind, const std::string& body)
    {
        const auto f = fr::frame(kind, body);
        std::size_t at = 0;
        while (at < f.size())
        {
            const ssize_t n = ::send(fd, f.data() + at, f.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
            {
                if (n < 0 && errno == EINTR)
                    continue;
                broken = true;
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    }

    void handle(const std::string& payload)
    {
        fr::Reader in{std::string_view(payload).substr(1)};
        switch (payload[0])
        {
            case fr::kHello:
                plug = static_cast<unsigned long>(in.u64());
                break;
            case fr::kResourceAsk:
            {
                const uint32_t id = in.u32();
                const std::string path(in.rest());
                const bool found = path.empty() || path == "/";
                std::string body;
                fr::putU32(body, id);
                body += static_cast<char>(found ? 1 : 0);
                fr::putText(body, "text/html");
                if (found)
                    body += html;
                send(fr::kResource, body);
                break;
            }
            case fr::kPolicyAsk:
            {
                const uint32_t id = in.u32();
                if (in.u8() == 0)
                {
                    std::string body;
                    fr::putU32(body, id);
                    body += static_cast<char>(1);
                    send(fr::kPolicy, body);
                }
                break;
            }
            case fr::kEvent:
                if (in.text() == "uiReady")
                    ready = true;
                break;
            case fr::kResult:
                lastResult = std::max(lastResult, in.u32());
                in.u8();
                resultText = std::string(in.rest());
                break;
            default:
                break;
        }
    }

    // Reads and handles what arrives within `ms`.
    void poll(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        {
            broken = true;
            return;
        }
        if (n > 0 && !splitter.append(buffer, static_cast<std::size_t>(n)))
            broken = true;
        std::string payload;
        while (splitter.next(payload))
            handle(payload);
    }
};

struct Sample
{
    long long updates;
    double anonMb, rssMb, helperMb, seconds;
};

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y)
{
    const auto n = static_cast<double>(x.size());
    if (x.size() < 2)
        return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    return d != 0 ? (n * sxy - sx * sy) / d : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        double d = 0;
        if (a == "--feed" && v != nullptr)
        {
            const std::string feed = argv[++i];
            o.evalFeed = feed == "eval" || feed == "eval-same";
            o.sameText = feed == "eval-same";
            o.missingFunction = feed == "call-missing";
            o.pageFeed = feed.rfind("page", 0) == 0;
            o.pageFeedLeaves = feed.size() > 5 ? feed.substr(5) : "";
            o.tickFeed = feed == "call-tick";
        }
        else if (a == "--updates" && v != nullptr && number(argv[++i], d))
            o.updates = static_cast<long long>(d);
        else if (a == "--warmup" && v != nullptr && number(argv[++i], d))
            o.warmup = static_cast<long long>(d);
        else if (a == "--realtime" && v != nullptr && number(argv[++i], d))
            o.realtimeMinutes = d;
        else if (a == "--cpu" && v != nullptr && number(argv[++i], d))
            o.cpuSeconds = d;
        else if (a == "--stopped")
            o.stopped = true;
        else if (a == "--song" && v != nullptr)
            o.song = argv[++i];
        else if (a == "--helper" && v != nullptr)
            o.helperPath = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: bench_panel_memory [--feed call|eval] [--updates N] [--warmup N] "
                                 "[--realtime MINUTES] [--cpu SECONDS] [--stopped] [--song FILE] [--helper PATH]\n");
            return 2;
        }
    }
    if (o.helperPath.empty())
        o.helperPath = (std::filesystem::canonical("/proc/self/exe").parent_path() / "plugin/webview/vexilo-webview").string();

    // The song: the document's whole-song message and the engine that plays it.
    const auto songBytes = readFile(o.song);
    vx27::Document document;
    if (songBytes.empty()
        || !document.loadSongData(reinterpret_cast<const uint8_t*>(songBytes.data()), songBytes.size()).empty())
    {
        std::fprintf(stderr, "bench_panel_memory: cannot load %s\n", o.song.c_str());
        return 1;
    }
    vx27::EnginePtr engine = vx27::createEngine();
    engine->song = document.song;
    engine->settings.syncMode = vx27::kSyncFree;
    engine->chipDirty = 1;
    engine->prepare(kRate, kBlock);
    std::vector<std::vector<float>> planes(8, std::vector<float>(kBlock));
    vx27::EngineBuses buses;
    for (std::size_t j = 0; j < 4; ++j)
    {
        buses.left[j] = planes[2 * j].data();
        buses.right[j] = planes[2 * j + 1].data();
    }
    vx27::HostTransport transport;
    transport.hasPosition = 1;
    transport.playing = o.stopped ? 0 : 1;
    transport.bpm = 125.0;

    pid_t xvfb = 0;
    const int display = startXvfb(xvfb);
    if (display < 0)
    {
        std::fprintf(stderr, "bench_panel_memory: Xvfb did not start\n");
        stop(xvfb);
        return 1;
    }
    const std::string displayName = ":" + std::to_string(display);
    setenv("DISPLAY", displayName.c_str(), 1);
    char work[] = "/tmp/vx27-panel-memory-XXXXXX";
    if (mkdtemp(work) == nullptr)
        return 1;
    const std::string workDir = work;

    Display* x = XOpenDisplay(displayName.c_str());
    if (x == nullptr)
    {
        stop(xvfb);
        return 1;
    }
    const Window frame = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1280, 1024, 0, 0, 0);
    XMapWindow(x, frame);
    XFlush(x);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 1;
    const pid_t helper = spawnWith({o.helperPath}, pair[1], {"HOME=" + workDir, "XDG_RUNTIME_DIR=" + workDir, "NO_AT_BRIDGE=1"});
    close(pair[1]);
    if (helper <= 0)
    {
        std::fprintf(stderr, "bench_panel_memory: cannot start %s\n", o.helperPath.c_str());
        stop(xvfb);
        return 1;
    }
    Channel ch;
    ch.fd = pair[0];
    const auto html = vx27::panelHtml();
    ch.html.assign(html.data(), html.size());
    const auto bridge = vx27::bridgeScript();

    int rc = 0;
    const auto fail = [&](const char* why) {
        std::fprintf(stderr, "bench_panel_memory: %s\n", why);
        rc = 1;
    };
    std::string init;
    fr::putText(init, workDir + "/data");
    fr::putText(init, workDir + "/cache");
    fr::putText(init, bridge);
    ch.send(fr::kInit, init);
    ch.send(fr::kGoTo, "vexilo://panel/");

    // As the editor's web view: the plug goes into the window, which shows it.
    const auto startDeadline = Clock::now() + std::chrono::seconds(60);
    while (!ch.ready && !ch.broken && Clock::now() < startDeadline)
    {
        ch.poll(100);
        if (ch.plug != 0 && ch.plug != ~0ul)
        {
            XReparentWindow(x, static_cast<Window>(ch.plug), frame, 0, 0);
            XResizeWindow(x, static_cast<Window>(ch.plug), 1280, 1024);
            XMapWindow(x, static_cast<Window>(ch.plug));
            XFlush(x);
            ch.plug = ~0ul;
        }
    }
    const pid_t web = ch.ready ? webProcessOf(helper) : 0;
    if (!ch.ready || web == 0)
        fail("the page never became ready");

    // What the editor sends into the page, as it sends it.
    long long updates = 0;
    const auto callPanel = [&](const std::string& name, const std::string& args) {
        ++updates;
        const std::string fn = o.missingFunction && updates > 4 ? "noSuchFunction" : name;
        if (o.sameText && updates > 4)
        {
            std::string body;
            fr::putU32(body, 0);
            body += "if (typeof window.noSuchFunction === 'function') window.noSuchFunction(0);";
            ch.send(fr::kEvaluate, body);
        }
        else if (o.evalFeed)
        {
            std::string body;
            fr::putU32(body, 0);
            body += "if (typeof window." + fn + " === 'function') window." + fn + "(" + args + ");";
            ch.send(fr::kEvaluate, body);
        }
        else
            ch.send(fr::kCall, fr::callBody(fn, args));
    };
    uint32_t marker = 0;
    const auto sync = [&](uint32_t behind) { // waits until at most `behind` markers are unanswered
        std::string body;
        fr::putU32(body, ++marker);
        body += "0";
        ch.send(fr::kEvaluate, body);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!ch.broken && ch.lastResult + behind < marker && Clock::now() < deadline)
            ch.poll(50);
        if (ch.lastResult + behind < marker)
            ch.broken = true;
    };
    long long ticks = 0;
    const auto tick = [&] {
        for (int left = static_cast<int>(kRate * kTickMs / 1000.0); left > 0; left -= kBlock)
        {
            const int n = std::min(left, kBlock);
            engine->process(transport, n, buses, nullptr, 0);
            if (transport.playing != 0)
                transport.ppq += n * transport.bpm / (kRate * 60.0);
        }
        ++ticks;
        if (o.pageFeed)
        {
            updates += 3;
            return;
        }
        if (o.tickFeed)
        {
            updates += 2;
            callPanel("__tick", "");
            return;
        }
        if (engine->snapshots.take())
        {
            const vx27::PlaySnapshot snapshot = engine->snapshots.readSlot();
            callPanel("setPlayhead", vx27::playheadJson(snapshot));
            callPanel("setScopes", vx27::scopesJson(snapshot));
            callPanel("setHostPpq", sixDecimals(transport.ppq));
        }
    };

    if (rc == 0)
    {
        // onUiReady's answer.
        callPanel("setUiPrefs", "{}");
        callPanel("setSong", document.songStateJson());
        callPanel("setPtSafe", document.song.ptSafeReport(false));
        callPanel("setBuildInfo", "\"v0.8.1 (801)\"");
        if (o.pageFeed || o.tickFeed)
        {
            std::string body;
            fr::putU32(body, 0);
            std::string feed =
                " __t++; var row = (__t >> 2) % 64, pos = (__t >> 8) % 8;"
                " for (var i = 0; i < 512; i++) __sc[i] = (Math.round(100 * Math.sin((i + __t * 7) * 0.2)) + 256) & 255;"
                " setPlayhead({playing: true, pos: pos, pattern: pos, row: row, tick: __t % 6, speed: 6, patternSync: false,"
                " selected: pos, queued: -1, slice: -1, sliceHits: 0, bpm: 125, lpb: 4});"
                " var bin = ''; for (var i = 0; i < 512; i++) bin += String.fromCharCode(__sc[i]);"
                " var lv = 0.5 + 0.5 * Math.sin(__t * 0.1);"
                " setScopes({peak: [0.3 * lv, 0.6 * lv, 0.9 * lv, 0.2 * lv], scope: btoa(bin)}); setHostPpq(__t / 24);";
            body += "window.__t = 0; window.__sc = new Uint8Array(512); ";
            if (o.pageFeedLeaves == "scopes")
                feed.replace(feed.find(" setScopes("), feed.find(" setHostPpq(") - feed.find(" setScopes("), "");
            if (o.pageFeedLeaves == "playhead")
                feed.replace(feed.find(" setPlayhead("), feed.find(" var bin") - feed.find(" setPlayhead("), "");
            body += o.tickFeed ? "window.__tick = function () {" + feed + " };" : "setInterval(function () {" + feed + " }, 33);";
            ch.send(fr::kEvaluate, body);
        }
        sync(0);

        std::vector<Sample> samples;
        const auto t0 = Clock::now();
        const bool realtime = o.realtimeMinutes > 0;
        const auto endAt = t0 + std::chrono::milliseconds(static_cast<long long>(o.realtimeMinutes * 60000));
        const long long total = o.warmup + o.updates;
        const long long every = realtime ? 0 : std::max(1000LL, total / 60);
        long long nextSample = 0;
        auto nextSampleTime = t0;
        std::printf("feed: %s; song %s; web process %d\n", o.evalFeed ? "a script text per call (eval)" : "calls as data (call)",
                    o.song.c_str(), static_cast<int>(web));
        std::printf("%10s %10s %10s %10s %10s\n", "updates", "anon MB", "rss MB", "helper MB", "seconds");
        auto nextTick = Clock::now();
        for (;;)
        {
            const auto now = Clock::now();
            const bool due = realtime ? now >= nextSampleTime : updates >= nextSample;
            if (due)
            {
                const auto roll = readFile("/proc/" + std::to_string(web) + "/smaps_rollup");
                const auto status = readFile("/proc/" + std::to_string(helper) + "/status");
                Sample s{updates, fieldKb(roll, "Anonymous") / 1024.0, fieldKb(roll, "Rss") / 1024.0,
                         fieldKb(status, "VmRSS") / 1024.0, std::chrono::duration<double>(now - t0).count()};
                samples.push_back(s);
                std::printf("%10lld %10.1f %10.1f %10.1f %10.1f\n", s.updates, s.anonMb, s.rssMb, s.helperMb, s.seconds);
                std::fflush(stdout);
                nextSample += every;
                nextSampleTime += std::chrono::seconds(30);
            }
            if (realtime ? now >= endAt : updates >= total)
                break;
            tick();
            if (ticks % 10 == 0)
                sync(realtime ? 30 : 3);
            if (ch.broken)
            {
                fail("the helper stopped answering");
                break;
            }
            if (realtime)
            {
                nextTick += std::chrono::microseconds(static_cast<long long>(kTickMs * 1000));
                std::this_thread::sleep_until(nextTick);
                ch.poll(0);
            }
        }

        // The line through the samples after the warm-up.
        const double warmSeconds = realtime ? 180.0 : 0.0;
        std::vector<double> xs, ys;
        for (const auto& s : samples)
            if ((realtime ? s.seconds >= warmSeconds : s.updates >= o.warmup) && s.anonMb > 0)
            {
                xs.push_back(static_cast<double>(s.updates));
                ys.push_back(s.anonMb);
            }
        const double perUpdate = slope(xs, ys);
        const double callsPerTick = ticks > 0 ? static_cast<double>(updates) / static_cast<double>(ticks) : 0;
        const double ticksPerHour = 3600.0 * 1000.0 / kTickMs;
        if (rc == 0 && xs.size() >= 2)
        {
            std::printf("updates after warm-up: %.0f in %.0f s; %.2f updates per tick of the editor's timer\n",
                        xs.back() - xs.front(), samples.back().seconds, callsPerTick);
            std::printf("web process anonymous memory: %+.2f MB per 100,000 updates, %+.1f MB per hour of play\n",
                        perUpdate * 1e5, perUpdate * callsPerTick * ticksPerHour);
            // The page's garbage makes a sawtooth as wide as the engine's collection threshold;
            // what stays after the collections is the floor: the lowest sample of each window
            // of ten (five minutes in real time), and the line through those floors.
            std::vector<double> fx, fy;
            std::printf("floors:");
            for (std::size_t w = 0; w + 10 <= xs.size(); w += 10)
            {
                std::size_t low = w;
                for (std::size_t j = w; j < w + 10; ++j)
                    if (ys[j] < ys[low])
                        low = j;
                fx.push_back(xs[low]);
                fy.push_back(ys[low]);
                std::printf(" %.1f", ys[low]);
            }
            const double floorPerUpdate = slope(fx, fy);
            std::printf(" MB\nfloors: %+.2f MB per 100,000 updates, %+.1f MB per hour of play\n", floorPerUpdate * 1e5,
                        floorPerUpdate * callsPerTick * ticksPerHour);
        }

        // The page took the calls: what it holds now.
        {
            std::string body;
            fr::putU32(body, ++marker);
            body += "JSON.stringify({row: S.ph.row, pos: S.ph.pos, hostPpq: S.hostPpq, song: S.song.name})";
            ch.send(fr::kEvaluate, body);
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!ch.broken && ch.lastResult < marker && Clock::now() < deadline)
                ch.poll(50);
            std::printf("the page holds: %s (sent: row %d, host position %s)\n", ch.resultText.c_str(),
                        static_cast<int>(engine->snapshots.readSlot().row), sixDecimals(transport.ppq).c_str());
        }

        if (rc == 0 && o.cpuSeconds > 0)
        {
            const auto share = [&](double seconds, bool feed) {
                const double h0 = cpuSeconds(helper), w0 = cpuSeconds(web);
                const auto start = Clock::now();
                auto next = start;
                while (Clock::now() - start < std::chrono::duration<double>(seconds))
                {
                    if (feed)
                    {
                        tick();
                        if (ticks % 10 == 0)
                            sync(30);
                    }
                    next += std::chrono::microseconds(static_cast<long long>(kTickMs * 1000));
                    std::this_thread::sleep_until(next);
                    ch.poll(0);
                }
                const double wall = std::chrono::duration<double>(Clock::now() - start).count();
                return std::pair<double, double>{100.0 * (cpuSeconds(helper) - h0) / wall, 100.0 * (cpuSeconds(web) - w0) / wall};
            };
            const auto shown = share(o.cpuSeconds, true);
            std::printf("shown and fed every 33 ms: helper %.1f%%, web process %.1f%% of a core\n", shown.first, shown.second);
            // Hidden: the editor now stops feeding and tells the helper; before, it fed on and
            // the page could not tell.
            if (!o.evalFeed)
            {
                std::string body(1, static_cast<char>(0));
                ch.send(fr::kVisible, body);
                // What the page does as it goes hidden is not what it costs while hidden.
                for (int i = 0; i < 60; ++i)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ch.poll(0);
                }
            }
            const auto hidden = share(o.cpuSeconds, o.evalFeed);
            std::printf("hidden: helper %.1f%%, web process %.1f%% of a core\n", hidden.first, hidden.second);
        }
    }

    close(ch.fd);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(helper, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    stop(helper);
    XCloseDisplay(x);
    stop(xvfb);
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
    return rc;
}
