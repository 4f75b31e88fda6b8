// The pattern clipboard through the X11 selection, with the bundle loaded as a DAW does and the
// Debian program xclip as an independent X11 peer. The cases of "Clipboard" need an X display
// (test.sh runs them in its Xvfb with the "editor" label) and skip without one; they share the
// server's selections, so ctest runs them one at a time. "ClipboardPeer" cases are the second
// process of a case: they run only when a case starts them.

#include "HostSupport.h"

#include "edit/PatternText.h"
#include "plugin/SystemClipboard.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace juce {
// One step of the framework's message loop (what runDispatchLoopUntil repeats; that one exists
// only with modal loops): the host's own X11 selection answers other programs from here.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

using namespace vx27host;

namespace {

constexpr const char* kPeerVariable = "VX27_CLIP_PEER";
// The display the no-display cases get (tests/host/CMakeLists.txt sets the same): one that never
// exists, since with DISPLAY empty the framework would try ":0.0".
constexpr const char* kNoDisplay = "unix:4999";
constexpr const char* kNoPatternData = "the clipboard holds no pattern data";

// A program started with posix_spawn (never through a shell), its stdin fed from a text and its
// stdout collected.
class Process
{
public:
    Process(const std::vector<std::string>& argv, const std::string& input,
            const std::vector<std::string>& setEnv = {}, bool withoutDisplay = false)
        : input(input)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (argv[0] == "xclip") // its informational lines; the exit code says enough
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = withoutDisplay && name == "DISPLAY";
            for (const std::string& s : setEnv)
                replaced = replaced || s.substr(0, s.find('=')) == name;
            if (!replaced)
                env.push_back(entry);
        }
        env.insert(env.end(), setEnv.begin(), setEnv.end());
        // Without DISPLAY the framework would try ":0.0", which may be a desktop or another
        // test's server; a display that never exists keeps the process without one.
        if (withoutDisplay)
            env.push_back(std::string("DISPLAY=") + kNoDisplay);
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        if (posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
        fcntl(toChild, F_SETFL, O_NONBLOCK);
        fcntl(fromChild, F_SETFL, O_NONBLOCK);
        if (input.empty())
            closeInput();
    }

    ~Process()
    {
        if (pid > 0 && status < 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        closeInput();
        if (fromChild >= 0)
            close(fromChild);
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid > 0; }

    // Feeds stdin, collects stdout and keeps the host's message loop turning; true once the
    // program has ended.
    bool step()
    {
        if (toChild >= 0 && written < input.size())
        {
            const ssize_t n = write(toChild, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (written == input.size())
                closeInput();
        }
        char buffer[4096];
        for (ssize_t n; (n = read(fromChild, buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
        while (juce::dispatchNextMessageOnSystemQueue(true))
        {
        }
        if (status < 0)
        {
            int s = 0;
            if (waitpid(pid, &s, WNOHANG) == pid)
                status = WIFEXITED(s) ? WEXITSTATUS(s) : 128;
        }
        return status >= 0;
    }

    // Waits for the end (killing the program after `seconds`); its exit code, or -1.
    int finish(double seconds = 30.0)
    {
        if (!started())
            return -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!step())
        {
            if (std::chrono::steady_clock::now() > until)
            {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                status = 200;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        step(); // the last of its output
        return status;
    }

    // Ends a program that would run on (an xclip owning a selection).
    void stop()
    {
        if (pid > 0 && status < 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            status = 143;
        }
    }

    std::string output;

private:
    void closeInput()
    {
        if (toChild >= 0)
            close(toChild);
        toChild = -1;
    }

    pid_t pid = -1;
    int status = -1;
    int toChild = -1, fromChild = -1;
    std::string input;
    std::size_t written = 0;
};

bool haveRealDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != 0 && std::string(display) != kNoDisplay;
}

bool haveXclip()
{
    Process p({"xclip", "-version"}, {});
    return p.started() && p.finish(10.0) == 0;
}

#define NEED_X11_AND_XCLIP()                                                                     \
    do                                                                                           \
    {                                                                                            \
        if (!haveRealDisplay())                                                                      \
            GTEST_SKIP() << "no X display (test.sh runs these in its Xvfb)";                     \
        ASSERT_TRUE(haveXclip()) << "xclip is missing: tools/install-deps.sh installs it";       \
    } while (false)

// The clipboard text as xclip reads it.
std::string xclipOut(const char* selection = "clipboard")
{
    Process p({"xclip", "-selection", selection, "-o"}, {});
    EXPECT_EQ(p.finish(), 0);
    return p.output;
}

// xclip owning a selection with `bytes` of one type, until stopped; waits until it answers.
std::unique_ptr<Process> xclipOwn(const char* selection, const char* type, const std::string& bytes)
{
    auto p = std::make_unique<Process>(std::vector<std::string>{"xclip", "-quiet", "-selection", selection, "-t",
                                                                type, "-i"},
                                       bytes);
    EXPECT_TRUE(p->started());
    for (int i = 0; i < 500; ++i)
    {
        p->step();
        Process check({"xclip", "-selection", selection, "-t", type, "-o"}, {});
        if (check.finish() == 0 && check.output == bytes)
            return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "xclip did not take the " << selection << " selection";
    return p;
}

std::string selfPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string readFile(const juce::File& file)
{
    std::ifstream in(file.getFullPathName().toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string clipText(const char* name)
{
    return readFile(juce::File(VX27_SOURCE_DIR).getChildFile("tests/data/clip").getChildFile(name));
}

// The probes this file adds to the bundle's.
struct ClipProbes
{
    explicit ClipProbes(const ModuleHandle& module)
        : editFn(reinterpret_cast<int (*)(int, const char*, char*, int)>(module.symbol("vx27TestApplyEditText"))),
          cellsFn(reinterpret_cast<int (*)(int, int, unsigned char*, int)>(module.symbol("vx27TestPatternCells")))
    {
    }
    bool available() const { return editFn != nullptr && cellsFn != nullptr; }

    // The op's message (ok false) or its delta (ok true).
    std::string edit(const std::string& op, bool& ok) const
    {
        std::vector<char> out(1 << 16);
        const int result = editFn(0, op.c_str(), out.data(), static_cast<int>(out.size()));
        ok = result == 1;
        return result < 0 ? std::string("no processor") : std::string(out.data());
    }

    std::vector<vx27::Cell> cells(int pattern) const
    {
        std::vector<unsigned char> bytes(5 * 256);
        std::vector<vx27::Cell> out;
        if (cellsFn(0, pattern, bytes.data(), static_cast<int>(bytes.size())) != 5 * 256)
            return out;
        for (std::size_t i = 0; i < bytes.size(); i += 5)
        {
            vx27::Cell c;
            c.period = static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]);
            c.sample = bytes[i + 2];
            c.effect = bytes[i + 3];
            c.param = bytes[i + 4];
            out.push_back(c);
        }
        return out;
    }

    int (*editFn)(int, const char*, char*, int);
    int (*cellsFn)(int, int, unsigned char*, int);
};

// The "info" of a delta: the paste's reply (which holds no object).
std::string info(const std::string& delta)
{
    const std::size_t at = delta.find("\"info\":");
    const std::size_t end = delta.find('}', at);
    return at == std::string::npos || end == std::string::npos ? delta : delta.substr(at + 7, end - at - 6);
}

std::string pasteOp(int pattern, int row, int track)
{
    return "{\"type\":\"paste\",\"pattern\":" + std::to_string(pattern) + ",\"row\":" + std::to_string(row)
        + ",\"track\":" + std::to_string(track) + "}";
}

const std::string kWholeModReply =
    "{\"op\":\"paste\",\"format\":\"MOD\",\"rows\":64,\"tracks\":4,\"folded\":0,\"converted\":0,\"dropped\":0,\"outside\":0}";

// A song whose pattern 0 is seeded noise the text carries exactly: table periods, samples 0..31,
// every effect, D with two decimal digits.
std::unique_ptr<vx27::Song> randomSong(uint32_t seed)
{
    auto song = std::make_unique<vx27::Song>();
    std::mt19937 rng(seed);
    for (int r = 0; r < vx27::kRowsPerPattern; ++r)
        for (int t = 0; t < vx27::kTrackCount; ++t)
        {
            vx27::Cell& c = *song->cellAt(0, r, t);
            c.period = rng() % 4 == 0 ? 0 : vx27::kPeriodTable[rng() % vx27::kNoteCount];
            c.sample = static_cast<uint8_t>(rng() % 32);
            c.effect = static_cast<uint8_t>(rng() % 16);
            c.param = static_cast<uint8_t>(c.effect == 13 ? rng() % 10 * 16 + rng() % 10 : rng() % 256);
        }
    song->songLength = 1;
    song->orders[0] = 0;
    song->patternCount = 1;
    return song;
}

} // namespace

// One process copies a whole pattern through the plug-in; xclip reads the same text from the
// selection, and a second process pastes it into an empty song.
TEST(Clipboard, PatternTravelsToXclipAndToAnotherProcess)
{
    NEED_X11_AND_XCLIP();
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    ClipProbes clip(module);
    if (!probes.available() || !clip.available())
        GTEST_SKIP() << "bundle built without the test probes";

    const auto song = randomSong(27);
    ASSERT_TRUE(probes.loadSong(0, song->writeImage()));
    bool ok = false;
    EXPECT_EQ(clip.edit("{\"type\":\"copy\",\"pattern\":0}", ok), "");
    EXPECT_TRUE(ok);

    const std::string expected = vx27::writePatternText(*song, 0, 0, 63, 0, 3);
    const std::string seen = xclipOut();
    EXPECT_EQ(seen.size(), 3221u);
    EXPECT_EQ(seen, expected);

    const juce::File result = sandbox.root().getChildFile("peer.txt");
    Process peer({selfPath(), "--gtest_filter=ClipboardPeer.PasteIntoAnEmptySong"}, {},
                 {std::string(kPeerVariable) + "=" + result.getFullPathName().toStdString()});
    ASSERT_EQ(peer.finish(60.0), 0) << peer.output;
    const std::string report = readFile(result);
    ASSERT_GE(report.size(), 5u * 256u) << peer.output;
    EXPECT_EQ(report.substr(5 * 256), kWholeModReply);
    for (int i = 0; i < 256; ++i)
    {
        const vx27::Cell& c = *song->cellAt(0, i / 4, i % 4);
        const auto* b = reinterpret_cast<const unsigned char*>(report.data()) + 5 * i;
        EXPECT_EQ((b[0] << 8 | b[1]), c.period) << i;
        EXPECT_EQ(b[2], c.sample) << i;
        EXPECT_EQ(b[3], c.effect) << i;
        EXPECT_EQ(b[4], c.param) << i;
    }
}

// Text another program put on the clipboard: other trackers' notation with its reply, and a
// clipboard that holds only an image.
TEST(Clipboard, XclipTextPastes)
{
    NEED_X11_AND_XCLIP();
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    ClipProbes clip(module);
    if (!clip.available())
        GTEST_SKIP() << "bundle built without the test probes";

    {
        auto owner = xclipOwn("clipboard", "UTF8_STRING", clipText("it.txt"));
        bool ok = false;
        const std::string delta = clip.edit(pasteOp(0, 62, 2), ok);
        EXPECT_TRUE(ok) << delta;
        EXPECT_EQ(info(delta), "{\"op\":\"paste\",\"format\":\"IT\",\"rows\":3,\"tracks\":2,\"folded\":1,"
                               "\"converted\":4,\"dropped\":6,\"outside\":1}");
        const auto cells = clip.cells(0);
        ASSERT_EQ(cells.size(), 256u);
        EXPECT_EQ(cells[62 * 4 + 2], (vx27::Cell{428, 1, 15, 6, 0}));
        EXPECT_EQ(cells[62 * 4 + 3], (vx27::Cell{180, 0, 10, 3, 0}));
        EXPECT_EQ(cells[63 * 4 + 2], (vx27::Cell{0, 0, 15, 125, 0}));
        EXPECT_EQ(cells[63 * 4 + 3], (vx27::Cell{0, 0, 14, 192, 0}));
        owner->stop();
    }
    {
        // Both selections hold an image and no text.
        const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        auto clipboard = xclipOwn("clipboard", "image/png", png);
        auto primary = xclipOwn("primary", "image/png", png);
        bool ok = true;
        EXPECT_EQ(clip.edit(pasteOp(1, 0, 0), ok), kNoPatternData);
        EXPECT_FALSE(ok);
        clipboard->stop();
        primary->stop();
    }
}

// The two clipboard functions themselves (as the processor installs them), with text outside the
// Basic Multilingual Plane, both ways through the X server.
TEST(Clipboard, TextOutsideTheBasicPlaneSurvives)
{
    NEED_X11_AND_XCLIP();
    Sandbox sandbox;
    const std::string text = "ModPlug Tracker MOD \xF0\x9F\x8E\xB5 \xC3\xA4\r\n|C-501...C40 \xF0\x90\x80\x80\r\n";
    vx27::setSystemClipboardText(text);
    EXPECT_EQ(xclipOut(), text);
    EXPECT_EQ(vx27::getSystemClipboardText(), text);

    const std::string other = "\xF0\x9F\x98\x80 from xclip \xF0\x9F\x8E\xB9";
    auto owner = xclipOwn("clipboard", "UTF8_STRING", other);
    EXPECT_EQ(vx27::getSystemClipboardText(), other);
    owner->stop();
}

// Without an X display nothing is copied and nothing read: copy still succeeds, paste finds no
// pattern. Run in a process started without DISPLAY, so no case needs an X server for it.
TEST(ClipboardNoDisplay, CopySucceedsPasteFindsNothing)
{
    Sandbox sandbox;
    const juce::File result = sandbox.root().getChildFile("peer.txt");
    Process peer({selfPath(), "--gtest_filter=ClipboardPeer.WithoutDisplay"}, {},
                 {std::string(kPeerVariable) + "=" + result.getFullPathName().toStdString()}, true);
    ASSERT_EQ(peer.finish(60.0), 0) << peer.output;
    EXPECT_EQ(readFile(result), "done");
}

// --- the second processes ---------------------------------------------------------------------

TEST(ClipboardPeer, PasteIntoAnEmptySong)
{
    const char* report = std::getenv(kPeerVariable);
    if (report == nullptr)
        GTEST_SKIP() << "started by Clipboard.PatternTravelsToXclipAndToAnotherProcess";
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    ClipProbes clip(module);
    ASSERT_TRUE(clip.available());
    bool ok = false;
    const std::string delta = clip.edit(pasteOp(0, 0, 0), ok);
    ASSERT_TRUE(ok) << delta;
    std::string out;
    for (const vx27::Cell& c : clip.cells(0))
        out += std::string{static_cast<char>(c.period >> 8), static_cast<char>(c.period & 0xFF),
                           static_cast<char>(c.sample), static_cast<char>(c.effect), static_cast<char>(c.param)};
    out += info(delta);
    ASSERT_TRUE(juce::File(report).replaceWithData(out.data(), out.size()));
}

TEST(ClipboardPeer, WithoutDisplay)
{
    const char* report = std::getenv(kPeerVariable);
    if (report == nullptr)
        GTEST_SKIP() << "started by ClipboardNoDisplay.CopySucceedsPasteFindsNothing";
    ASSERT_FALSE(haveRealDisplay());
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    ClipProbes clip(module);
    ASSERT_TRUE(clip.available());
    bool ok = false;
    EXPECT_EQ(clip.edit("{\"type\":\"copy\",\"pattern\":0}", ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(clip.edit("{\"type\":\"cut\",\"pattern\":0}", ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(clip.edit(pasteOp(0, 0, 0), ok), kNoPatternData);
    EXPECT_FALSE(ok);
    // The functions themselves, as in the host.
    vx27::setSystemClipboardText("ModPlug Tracker MOD\r\n");
    EXPECT_EQ(vx27::getSystemClipboardText(), "");
    if (!testing::Test::HasFailure())
    {
        ASSERT_TRUE(juce::File(report).replaceWithText("done"));
    }
}
