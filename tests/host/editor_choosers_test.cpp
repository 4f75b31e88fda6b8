// The file choosers of an open editor as a user meets them in a DAW under a window manager: the
// framework's own chooser (nothing like zenity on PATH), the installed zenity and a stand-in
// (tests/host/zenity-stub.sh, which records its arguments and can wait, as zenity or as kdialog)
// stay in front of the host's window that holds the editor, also after a click on that window;
// replaced and abandoned choosers leave no process and no window; an existing file is replaced
// only after the chooser's confirmation; the save proposal lies in a folder that exists; the
// page learns that a chooser closed; an imported sample shows the file's name. Needs an X
// display with a window manager (label "editor").

#include "EditorSession.h"
#include "HostX11.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "ClientsX11.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace vx27host;

namespace {

// `name`'s full path on the test's PATH (empty when it is not there), looked up before a test
// puts a PATH of its own in place.
std::string programOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    for (const auto& folder : juce::StringArray::fromTokens(path != nullptr ? path : "/usr/bin:/bin", ":", ""))
    {
        const juce::File file = juce::File(folder).getChildFile(name);
        if (folder.startsWithChar('/') && file.existsAsFile())
            return file.getFullPathName().toStdString();
    }
    return {};
}

// What the editor's choosers find on PATH.
enum class OnPath
{
    nothing,     // nothing of the kind: the framework's own chooser opens
    zenityStub,  // the stand-in, as zenity
    kdialogStub, // the stand-in, as kdialog, in a KDE session
    realZenity   // the installed zenity
};

// What the editor's choosers find on PATH from now on. The old PATH comes back at the end.
class ChooserPath
{
public:
    ChooserPath(const Sandbox& sandbox, OnPath kind)
    {
        const bool withZenity = kind != OnPath::nothing;
        const char* path = std::getenv("PATH");
        oldPath = path != nullptr ? path : "";
        xdotool = programOnPath("xdotool");
        zenity = programOnPath("zenity");
        bin = sandbox.root().getChildFile(withZenity ? "bin" : "nothing");
        bin.createDirectory();
        log = sandbox.root().getChildFile("zenity.log");
        answer = sandbox.root().getChildFile("zenity.answer");
        if (kind == OnPath::zenityStub || kind == OnPath::kdialogStub)
        {
            const juce::File stub = bin.getChildFile(kind == OnPath::kdialogStub ? "kdialog" : "zenity");
            juce::File(VX27_SOURCE_DIR).getChildFile("tests/host/zenity-stub.sh").copyFileTo(stub);
            stub.setExecutePermission(true);
        }
        else if (kind == OnPath::realZenity && !zenity.empty())
        {
            juce::File(zenity).createSymbolicLink(bin.getChildFile("zenity"), true);
            // GTK's settings stay in memory: no dconf (and no session bus) to write them to.
            setenv("GSETTINGS_BACKEND", "memory", 1);
        }
        // The program goes first; without it, nothing of the kind can be found at all.
        const std::string own = bin.getFullPathName().toStdString();
        setenv("PATH", (withZenity ? own + ":" + oldPath : own).c_str(), 1);
        if (kind == OnPath::kdialogStub)
            setenv("KDE_FULL_SESSION", "true", 1);
        else
            unsetenv("KDE_FULL_SESSION");
        setenv("VX27_ZENITY_LOG", log.getFullPathName().toRawUTF8(), 1);
        setenv("VX27_ZENITY_ANSWER", answer.getFullPathName().toRawUTF8(), 1);
        unsetenv("VX27_ZENITY_OVERWRITE");
    }
    ~ChooserPath() { setenv("PATH", oldPath.c_str(), 1); }

    void choose(const juce::String& text) { answer.replaceWithText(text, false, false, "\n"); }

    // The stub's runs so far, each its lines ("pid=", "cwd=", "arg=...").
    std::vector<juce::StringArray> runs() const
    {
        juce::StringArray lines;
        lines.addLines(log.loadFileAsString());
        std::vector<juce::StringArray> out(1);
        for (const auto& line : lines)
        {
            if (line == "end")
                out.emplace_back();
            else if (line.isNotEmpty())
                out.back().add(line);
        }
        out.pop_back();
        return out;
    }

    juce::File bin, log, answer;
    std::string oldPath, xdotool, zenity;
};

// The X window of the host's window that holds the editor.
unsigned long hostWindow(const Session& s)
{
    auto* top = s.window->editor()->getTopLevelComponent();
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(top->getWindowHandle()));
}

// Records every chooserClosed call the page gets (in window.__closed), then starts `action`
// through the page's own sender; answers whether the page waits (busy) afterwards.
std::string startAction(const Session& s, const std::string& action)
{
    s.eval("if (!window.__closed) { window.__closed = []; const f = window.chooserClosed;"
           " window.chooserClosed = function (c) { window.__closed.push(c); return f.apply(this, arguments); }; } 1");
    return s.eval("fileAction('" + action + "', {}), String(S.busy)").value_or("?");
}

std::string closedCalls(const Session& s)
{
    return s.eval("JSON.stringify(window.__closed || null)").value_or("?");
}

// The one viewable window of that title, once it is there (0 when it never came).
unsigned long waitForWindow(const std::string& title, unsigned long notThisOne = 0)
{
    unsigned long found = 0;
    pumpUntil([&] {
        const auto windows = x11::viewableWindowsNamed(title);
        found = windows.size() == 1 && windows[0] != notThisOne ? windows[0] : 0;
        return found != 0;
    }, 15000);
    return found;
}

// --- the real zenity: its windows are found by its process id ---

// The one zenity child of this host once it runs, other than `notThisOne` (0 when none came).
int waitForZenity(int notThisOne = 0)
{
    int found = 0;
    pumpUntil([&] {
        const auto pids = childrenNamed("zenity");
        found = pids.size() == 1 && pids[0] != notThisOne ? pids[0] : 0;
        return found != 0;
    }, 15000);
    return found;
}

// The process's one managed window, once it is there and the window manager shows it (0 when it
// never came); with `besides`, the one other than that.
unsigned long waitForClientOf(int pid, unsigned long besides = 0)
{
    unsigned long found = 0;
    pumpUntil([&] {
        found = 0;
        const auto windows = x11::clientsOfProcess(pid);
        for (const auto w : windows)
            if (w != besides && windows.size() == (besides != 0 ? 2u : 1u))
                found = w;
        return found != 0 && x11::frameBox(found).width > 0;
    }, 15000);
    return found;
}

// Whether `upper` lies above `lower` in the window manager's stacking.
bool stackedAbove(unsigned long upper, unsigned long lower)
{
    const auto order = x11::stackingOrder();
    const auto at = [&](unsigned long w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    return at(upper) < static_cast<std::ptrdiff_t>(order.size()) && at(lower) < at(upper);
}

std::string stackingText()
{
    std::string text;
    for (const auto w : x11::stackingOrder())
        text += std::to_string(w) + " ";
    return text;
}

// Real keys and clicks through xdotool, to whatever window has X focus or lies under the pointer.
struct Keyboard
{
    std::string xdotool;
    bool run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{xdotool};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(all) == 0;
    }
    // Activates the window and gives its toolkit a moment to take the focus.
    bool focus(unsigned long window) const
    {
        const bool ok = run({"windowactivate", "--sync", std::to_string(window)});
        pump(300);
        return ok;
    }
    bool key(const std::string& name) const { return run({"key", name}); }
    bool type(const std::string& text) const { return run({"type", "--delay", "10", text}); }
    // Return until `done` holds: GTK's location entry swallows a Return while its completion is
    // still busy, which on a loaded machine lasts several seconds. Return goes again only while
    // `zenity` still shows a window (a later one would reach the host).
    bool returnUntil(int zenity, const std::function<bool()>& done) const
    {
        for (int i = 0; i < 10; ++i)
        {
            pump(300);
            if (!key("Return"))
                return false;
            if (pumpUntil([&] { return done() || x11::clientsOfProcess(zenity).empty(); }, 3000))
                return pumpUntil(done, 10000);
        }
        return false;
    }
};

#define REAL_ZENITY(path)                                                      \
    if ((path).zenity.empty())                                                 \
        GTEST_SKIP() << "zenity is missing"

#define REAL_ZENITY_AND_KEYS(path)                                             \
    REAL_ZENITY(path);                                                         \
    if ((path).xdotool.empty())                                                \
        GTEST_SKIP() << "xdotool is missing"

// The arguments of the stand-in's run, in order.
juce::StringArray argumentsOf(const juce::StringArray& run)
{
    juce::StringArray args;
    for (const auto& line : run)
        if (line.startsWith("arg="))
            args.add(line.substring(4));
    return args;
}

} // namespace

TEST(EditorChoosers, FrameworkChooserStaysWithTheHostWindowAndItsCancelReachesThePage)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::nothing);
    const unsigned long host = hostWindow(s);
    ASSERT_NE(host, 0u);

    EXPECT_EQ(startAction(s, "loadModule"), "\"true\"");
    const unsigned long first = waitForWindow("Load module");
    ASSERT_NE(first, 0u) << "no framework chooser on the screen";
    EXPECT_EQ(x11::transientFor(first), host) << "the chooser must stay in front of the host's window";

    // LOAD MODULE again: the new chooser replaces the old one, also in front; the page hears of
    // no close (a chooser is still open).
    startAction(s, "loadModule");
    const unsigned long second = waitForWindow("Load module", first);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(x11::transientFor(second), host);
    EXPECT_EQ(closedCalls(s), "\"[]\"");

    // Closed without a choice (the window manager's close): the page stops waiting.
    x11::requestWindowManagerClose(second);
    ASSERT_TRUE(pumpUntil([&] { return closedCalls(s) == "\"[false]\""; }, 20000)) << closedCalls(s);
    EXPECT_EQ(s.eval("String(S.busy)").value_or("?"), "\"false\"");
    EXPECT_TRUE(x11::viewableWindowsNamed("Load module").empty());

    // The editor closed under an open chooser takes the chooser with it, quietly.
    startAction(s, "loadModule");
    ASSERT_NE(waitForWindow("Load module"), 0u);
    s.close();
    pump(300);
    EXPECT_TRUE(x11::viewableWindowsNamed("Load module").empty());
}

// Real keys go to whatever window is on top: this case runs alone ("Keys").
TEST(EditorChoosers, KeysReachAFrameworkChooserThatAsksBeforeReplacingAFile)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::nothing);
    if (path.xdotool.empty())
        GTEST_SKIP() << "xdotool is missing";
    // The sandbox's home has no documents folder: the proposal lies in the home folder, where
    // a file of that name is waiting.
    const juce::File home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    ASSERT_FALSE(home.getChildFile("Documents").exists());
    const juce::File kept = home.getChildFile("untitled.mod");
    ASSERT_TRUE(kept.replaceWithText("a song of someone's"));

    startAction(s, "saveModule");
    const unsigned long dialog = waitForWindow("Save module");
    ASSERT_NE(dialog, 0u);
    EXPECT_EQ(x11::transientFor(dialog), hostWindow(s));
    // Enter takes the proposed name; the chooser asks first, in front of itself.
    ASSERT_EQ(runProgram({path.xdotool, "windowactivate", "--sync", std::to_string(dialog)}), 0);
    pump(300);
    ASSERT_EQ(runProgram({path.xdotool, "key", "Return"}), 0);
    const unsigned long question = waitForWindow("File already exists");
    ASSERT_NE(question, 0u) << "replacing a file must be confirmed";
    EXPECT_EQ(x11::transientFor(question), dialog);
    // Declined (the framework's name box and its OK button may each ask once, the second maybe
    // after the first has gone), then the chooser closed: the file and the song stay as they
    // were. The framework ends a question's modal state on a later message, and until then the
    // chooser ignores the window manager's close request: the request goes again, as a user
    // clicks again, until the chooser has closed.
    std::vector<unsigned long> asked;
    const auto closed = [&] { return closedCalls(s) == "\"[false]\""; };
    for (int tries = 0; tries < 30 && !closed(); ++tries)
    {
        const auto questions = x11::viewableWindowsNamed("File already exists");
        if (questions.empty())
            x11::requestWindowManagerClose(dialog);
        for (const auto q : questions)
        {
            if (std::find(asked.begin(), asked.end(), q) == asked.end())
            {
                asked.push_back(q);
                EXPECT_EQ(x11::transientFor(q), dialog);
            }
            x11::requestWindowManagerClose(q);
        }
        ASSERT_LT(asked.size(), 5u) << "the chooser keeps asking";
        pumpUntil([&] { return closed() || x11::viewableWindowsNamed("File already exists") != questions; }, 1000);
    }
    ASSERT_TRUE(closed()) << closedCalls(s);
    EXPECT_EQ(kept.loadFileAsString(), "a song of someone's");
    EXPECT_EQ(countTrace(s.sandbox, "[FILE] saved "), 0);
}

TEST(EditorChoosers, ZenityGetsTheParentAndTheOverwriteQuestionAndProposesAnExistingFolder)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::zenityStub);
    const juce::File home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    ASSERT_FALSE(home.getChildFile("Documents").exists());
    const juce::File kept = home.getChildFile("keep.mod");
    ASSERT_TRUE(kept.replaceWithText("a song of someone's"));

    // The user picks an existing file and declines to replace it.
    path.choose(kept.getFullPathName());
    setenv("VX27_ZENITY_OVERWRITE", "decline", 1);
    EXPECT_EQ(startAction(s, "saveModule"), "\"false\"");
    ASSERT_TRUE(pumpUntil([&] { return closedCalls(s) == "\"[false]\""; }, 20000)) << closedCalls(s);
    ASSERT_EQ(path.runs().size(), 1u);
    const auto run = path.runs()[0];
    EXPECT_TRUE(run.contains("arg=--attach=" + juce::String(static_cast<juce::int64>(hostWindow(s))))) << run.joinIntoString(" | ");
    EXPECT_TRUE(run.contains("arg=--save"));
    EXPECT_TRUE(run.contains("arg=--confirm-overwrite"));
    // No documents folder: the proposal lies in the home folder.
    EXPECT_TRUE(run.contains("arg=--filename=" + home.getChildFile("untitled.mod").getFullPathName()));
    EXPECT_TRUE(run.contains("cwd=" + home.getFullPathName()));
    EXPECT_EQ(kept.loadFileAsString(), "a song of someone's");
    EXPECT_EQ(countTrace(s.sandbox, "[FILE] saved "), 0);

    // Confirmed, it is replaced; with a documents folder, the proposal lies there.
    const juce::File documents = home.getChildFile("Documents");
    ASSERT_TRUE(documents.createDirectory());
    unsetenv("VX27_ZENITY_OVERWRITE");
    startAction(s, "saveModule");
    ASSERT_TRUE(pumpUntil([&] { return closedCalls(s) == "\"[false,true]\""; }, 20000)) << closedCalls(s);
    EXPECT_GT(kept.getSize(), 1084);
    EXPECT_TRUE(path.runs()[1].contains("arg=--filename=" + documents.getChildFile("untitled.mod").getFullPathName()));

    // A cancelled LOAD MODULE reaches the page: its busy pointer ends.
    path.choose({});
    EXPECT_EQ(startAction(s, "loadModule"), "\"true\"");
    ASSERT_TRUE(pumpUntil([&] { return closedCalls(s) == "\"[false,true,false]\""; }, 20000)) << closedCalls(s);
    EXPECT_EQ(s.eval("String(S.busy)").value_or("?"), "\"false\"");
    EXPECT_TRUE(path.runs()[2].contains("arg=--attach=" + juce::String(static_cast<juce::int64>(hostWindow(s)))));
    EXPECT_EQ(zombieChildren(), 0);
}

// In a KDE session kdialog opens; it stays in front of the window that its own --attach names.
TEST(EditorChoosers, KdialogInAKdeSessionGetsTheParentAndTheProposalAsItsArguments)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::kdialogStub);
    const juce::File home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    const juce::String host(static_cast<juce::int64>(hostWindow(s)));
    const juce::File chosen = home.getChildFile("mine.mod");
    path.choose(chosen.getFullPathName());
    startAction(s, "saveModule");
    ASSERT_TRUE(pumpUntil([&] { return closedCalls(s) == "\"[true]\""; }, 20000)) << closedCalls(s);
    EXPECT_GT(chosen.getSize(), 1084);
    path.choose({});
    startAction(s, "loadModule");
    ASSERT_TRUE(pumpUntil([&] { return closedCalls(s) == "\"[true,false]\""; }, 20000)) << closedCalls(s);

    ASSERT_EQ(path.runs().size(), 2u);
    EXPECT_EQ(argumentsOf(path.runs()[0]).joinIntoString(" | "),
              "--title=Save module | --attach | " + host + " | --getsavefilename | "
                  + home.getChildFile("untitled.mod").getFullPathName() + " | (*.mod)");
    EXPECT_EQ(argumentsOf(path.runs()[1]).joinIntoString(" | "),
              "--title=Load module | --attach | " + host + " | --getopenfilename | " + home.getFullPathName()
                  + " | (*.mod *.xm *.s3m *.it)");
    EXPECT_EQ(zombieChildren(), 0);
}

TEST(EditorChoosers, ReplacedAndAbandonedZenityChoosersLeaveNoProcess)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::zenityStub);
    path.choose("wait");
    for (int i = 1; i <= 5; ++i)
    {
        startAction(s, "loadModule");
        ASSERT_TRUE(pumpUntil([&] { return static_cast<int>(path.runs().size()) == i && childrenNamed("sleep").size() == 1; }, 10000))
            << "chooser " << i << ": " << childrenNamed("sleep").size() << " waiting";
    }
    EXPECT_EQ(zombieChildren(), 0);
    EXPECT_TRUE(childrenNamed("zenity").empty());
    EXPECT_EQ(closedCalls(s), "\"[]\"");
    // The last one is still open; the editor closes under it.
    const int last = path.runs().back()[0].fromFirstOccurrenceOf("pid=", false, false).getIntValue();
    EXPECT_EQ(childrenNamed("sleep"), std::vector<int>{last});
    s.close();
    pump(300);
    EXPECT_TRUE(childrenNamed("sleep").empty());
    EXPECT_EQ(zombieChildren(), 0);
}

TEST(EditorChoosers, AnImportedSampleShowsTheFileName)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::zenityStub);
    s.eval("op({type: 'sampleHeader', slot: 1, name: 'GRAVE.BAS'}), showScreen('sample'), 1");
    const std::string shown = "document.querySelector('[data-zone=smpname]').firstChild.data";
    ASSERT_TRUE(pumpUntil([&] { return s.eval(shown).value_or("") == "\"01 GRAVE.BAS\""; }, 10000)) << s.eval(shown).value_or("?");

    // Folder, extension and whatever passes 22 characters go.
    const juce::File wav = s.sandbox.root().getChildFile("a tone with a rather long name.v2.wav");
    ASSERT_TRUE(juce::File(VX27_FIXTURE_DIR).getChildFile("audio/wav_u8.wav").copyFileTo(wav));
    path.choose(wav.getFullPathName());
    s.eval("fileAction('importSample', {slot: 1}), 1");
    ASSERT_TRUE(pumpUntil([&] { return s.eval("S.song.samples[0].name").value_or("") == "\"a tone with a rather l\""; }, 10000))
        << s.eval("S.song.samples[0].name").value_or("?");
    // On screen: the slot and the first 14 characters (the import is a 14-bit sample, whose
    // badge follows the name).
    EXPECT_TRUE(pumpUntil([&] { return s.eval(shown).value_or("") == "\"01 a tone with a \""; }, 5000)) << s.eval(shown).value_or("?");
}

// The installed zenity (3.44 sets no parent of its own for --attach) as a user meets it: its
// chooser stays in front of the host's window after a click there, answers real keys, and asks
// before a save replaces a file. Real keys and clicks: these cases run alone ("RealZenity").
TEST(EditorChoosers, RealZenityStaysAboveTheHostAfterAClickThereAndAnswersKeys)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::realZenity);
    REAL_ZENITY_AND_KEYS(path);
    const Keyboard keys{path.xdotool};
    const unsigned long host = hostWindow(s);
    ASSERT_NE(host, 0u);

    EXPECT_EQ(startAction(s, "loadModule"), "\"true\"");
    const int zenity = waitForZenity();
    ASSERT_NE(zenity, 0) << "zenity did not start";
    const unsigned long chooser = waitForClientOf(zenity);
    ASSERT_NE(chooser, 0u) << "zenity showed no window";
    EXPECT_TRUE(pumpUntil([&] { return x11::transientFor(chooser) == host; }, 3000))
        << "the chooser must be transient for the host's window, not " << x11::transientFor(chooser);

    // A click on the host's title bar, beside the chooser: the host is active, the chooser
    // stays on top.
    const auto bar = x11::titleBar(host);
    const auto cover = x11::frameBox(chooser);
    int clickX = -1;
    for (int x = bar.x + 40; x < bar.x + bar.width - 100 && clickX < 0; x += 20)
        clickX = cover.contains(x, bar.y + bar.height / 2) ? -1 : x;
    ASSERT_GE(clickX, 0) << "the chooser covers the host's whole title bar";
    // (No --sync: xdotool would wait for a motion that never comes when the pointer is there.)
    ASSERT_TRUE(keys.run({"mousemove", std::to_string(clickX), std::to_string(bar.y + bar.height / 2), "click", "1"}));
    ASSERT_TRUE(pumpUntil([&] { return x11::activeWindow() == host; }, 5000)) << "the click did not reach the host";
    pump(200);
    EXPECT_TRUE(stackedAbove(chooser, host)) << "stacking (bottom to top): " << stackingText() << "; chooser " << chooser
                                             << ", host " << host;
    EXPECT_EQ(x11::stackingOrder().back(), chooser);

    // Escape cancels: the page stops waiting, zenity is gone.
    ASSERT_TRUE(keys.focus(chooser));
    ASSERT_TRUE(keys.key("Escape"));
    ASSERT_TRUE(pumpUntil([&] { return closedCalls(s) == "\"[false]\""; }, 10000)) << closedCalls(s);
    EXPECT_EQ(s.eval("String(S.busy)").value_or("?"), "\"false\"");
    EXPECT_TRUE(pumpUntil([&] { return childrenNamed("zenity").empty() && x11::clientsOfProcess(zenity).empty(); }, 5000));

    // A path typed into the location entry loads that module.
    const juce::File song = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("hiscreen.mod");
    ASSERT_TRUE(juce::File(VX27_FIXTURE_DIR).getChildFile("mod/hiscreen.mod").copyFileTo(song));
    startAction(s, "loadModule");
    const int second = waitForZenity(zenity);
    ASSERT_NE(second, 0);
    const unsigned long again = waitForClientOf(second);
    ASSERT_NE(again, 0u);
    EXPECT_TRUE(pumpUntil([&] { return x11::transientFor(again) == host; }, 3000));
    ASSERT_TRUE(keys.focus(again));
    ASSERT_TRUE(keys.key("ctrl+l"));
    ASSERT_TRUE(keys.type(song.getFullPathName().toStdString()));
    ASSERT_TRUE(keys.returnUntil(second, [&] { return closedCalls(s) == "\"[false,true]\""; })) << closedCalls(s);
    EXPECT_EQ(countTrace(s.sandbox, "[FILE] loaded hiscreen.mod"), 1);
    EXPECT_TRUE(pumpUntil([&] { return s.eval("S.song.name").value_or("") == "\"best-in\""; }, 5000))
        << s.eval("S.song.name").value_or("?");
    EXPECT_EQ(zombieChildren(), 0);
}

TEST(EditorChoosers, RealZenityLeavesNoProcessAndNoWindowWhenReplacedOrWhenTheEditorCloses)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::realZenity);
    REAL_ZENITY(path);
    const unsigned long host = hostWindow(s);

    startAction(s, "loadModule");
    const int first = waitForZenity();
    ASSERT_NE(first, 0);
    ASSERT_NE(waitForClientOf(first), 0u);
    // LOAD MODULE again while it is open: the new chooser replaces it, in front of the host too.
    startAction(s, "loadModule");
    const int second = waitForZenity(first);
    ASSERT_NE(second, 0);
    EXPECT_TRUE(pumpUntil([&] { return x11::clientsOfProcess(first).empty(); }, 5000));
    const unsigned long window = waitForClientOf(second);
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(pumpUntil([&] { return x11::transientFor(window) == host; }, 3000));
    EXPECT_EQ(closedCalls(s), "\"[]\"");

    // The editor and the plug-in go under the open chooser: so does the chooser.
    s.close();
    EXPECT_TRUE(pumpUntil([&] { return x11::clientsOfProcess(second).empty(); }, 5000));
    EXPECT_TRUE(childrenNamed("zenity").empty());
    EXPECT_EQ(zombieChildren(), 0);
}

TEST(EditorChoosers, RealZenityAsksBeforeASaveReplacesAFileAndANoKeepsIt)
{
    OPEN_SESSION(s);
    ChooserPath path(s.sandbox, OnPath::realZenity);
    REAL_ZENITY_AND_KEYS(path);
    const Keyboard keys{path.xdotool};
    const unsigned long host = hostWindow(s);
    // No documents folder: the proposal is the home folder's MINE.mod, which is someone's.
    const juce::File home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    ASSERT_FALSE(home.getChildFile("Documents").exists());
    const juce::File kept = home.getChildFile("MINE.mod");
    ASSERT_TRUE(kept.replaceWithText("a song of someone's"));
    s.eval("op({type: 'songName', name: 'MINE'}), 1");
    ASSERT_TRUE(pumpUntil([&] { return s.eval("S.song.name").value_or("") == "\"MINE\""; }, 5000));

    startAction(s, "saveModule");
    const int zenity = waitForZenity();
    ASSERT_NE(zenity, 0);
    const unsigned long chooser = waitForClientOf(zenity);
    ASSERT_NE(chooser, 0u);
    EXPECT_TRUE(pumpUntil([&] { return x11::transientFor(chooser) == host; }, 3000));

    // Return takes the proposed name: zenity asks first, in front of its chooser.
    ASSERT_TRUE(keys.focus(chooser));
    ASSERT_TRUE(keys.key("Return"));
    const unsigned long question = waitForClientOf(zenity, chooser);
    ASSERT_NE(question, 0u) << "replacing a file must be confirmed";
    EXPECT_EQ(x11::transientFor(question), chooser);
    EXPECT_TRUE(pumpUntil([&] { return stackedAbove(question, chooser) && stackedAbove(chooser, host); }, 3000))
        << stackingText();

    // No (Escape): the question goes, the chooser stays, the file is untouched.
    ASSERT_TRUE(keys.focus(question));
    ASSERT_TRUE(keys.key("Escape"));
    ASSERT_TRUE(pumpUntil([&] { return x11::clientsOfProcess(zenity).size() == 1; }, 5000));
    pump(300);
    EXPECT_EQ(childrenNamed("zenity"), std::vector<int>{zenity});
    EXPECT_EQ(kept.loadFileAsString(), "a song of someone's");
    EXPECT_EQ(countTrace(s.sandbox, "[FILE] saved "), 0);
    EXPECT_EQ(closedCalls(s), "\"[]\"");

    // Another name: saved there, with nothing asked.
    ASSERT_TRUE(keys.focus(chooser));
    ASSERT_TRUE(keys.key("ctrl+a"));
    ASSERT_TRUE(keys.type("fresh.mod"));
    ASSERT_TRUE(keys.returnUntil(zenity, [&] { return closedCalls(s) == "\"[true]\""; })) << closedCalls(s);
    const juce::File fresh = home.getChildFile("fresh.mod");
    EXPECT_GT(fresh.getSize(), 1084);
    EXPECT_EQ(kept.loadFileAsString(), "a song of someone's");
    EXPECT_EQ(s.eval("S.song.name").value_or("?"), "\"MINE\"");
    EXPECT_EQ(zombieChildren(), 0);
}
