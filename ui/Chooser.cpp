// The X declarations of the framework (X11Symbols, XWindowSystem) come with its X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/Chooser.h"

#include "ui/ChildSpawn.h"
#include "ui/X11ErrorGuard.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vx27 {

class Chooser::Impl
{
public:
    virtual ~Impl() = default;
    virtual const char* kind() const noexcept = 0;
    virtual int processId() const noexcept { return 0; }
};

namespace {

constexpr int kPollMs = 100;
// A chosen path is one line; more than this is not an answer.
constexpr std::size_t kMaxAnswerBytes = 65536;
// How long a killed chooser may take to end before it is left for a later reap.
constexpr int kReapWaitMs = 200;

std::vector<pid_t>& killedChoosers()
{
    static std::vector<pid_t> pids; // message thread only
    return pids;
}

// True when the child has ended and is reaped (or was reaped by someone else: the host).
bool reaped(pid_t pid, int* status)
{
    for (;;)
    {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
        {
            if (status != nullptr)
                *status = -1;
            return true; // ECHILD: nothing of ours is left to wait for
        }
        return false;
    }
}

// Kills the chooser and whatever it started (its own process group), and reaps it.
void endProcess(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    for (int waited = 0; waited < kReapWaitMs; ++waited)
    {
        if (reaped(pid, nullptr))
            return;
        usleep(1000);
    }
    killedChoosers().push_back(pid);
}

// --- X windows ---------------------------------------------------------------------------

::Display* display()
{
    return juce::XWindowSystem::getInstance()->getDisplay();
}

bool hasProperty(::Display* d, ::Window w, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = juce::X11Symbols::getInstance()->xGetWindowProperty(
        d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data);
    if (data != nullptr)
        juce::X11Symbols::getInstance()->xFree(data);
    return status == Success && type != None;
}

void setTransientFor(::Window window, ::Window parent)
{
    auto* d = display();
    if (d == nullptr || window == 0 || parent == 0)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* x11 = juce::X11Symbols::getInstance();
    const unsigned long value = parent;
    x11->xChangeProperty(d, window, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(&value), 1);
    x11->xFlush(d);
}

// Up to `limit` 32-bit items (windows, cardinals) of a window's property of that type; empty when
// the window or the property is missing. Under the X lock and an error guard: the window may be
// another client's, and gone.
std::vector<unsigned long> longsProperty(::Display* d, ::Window w, Atom property, Atom type, long limit)
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    const int status = juce::X11Symbols::getInstance()->xGetWindowProperty(
        d, w, property, 0, limit, False, type, &actualType, &format, &count, &after, &data);
    if (status == Success && actualType == type && format == 32 && data != nullptr)
    {
        const auto* items = reinterpret_cast<const unsigned long*>(data); // Xlib hands 32-bit items as longs
        out.assign(items, items + count);
    }
    if (data != nullptr)
        juce::X11Symbols::getInstance()->xFree(data);
    return out;
}

// The top-level client windows: the window manager's list, or without one the root's children
// and theirs (a reparenting window manager's frames hold the clients).
std::vector<unsigned long> clientWindows(::Display* d, ::Window root)
{
    auto* x11 = juce::X11Symbols::getInstance();
    const Atom clientList = x11->xInternAtom(d, "_NET_CLIENT_LIST", False);
    auto clients = longsProperty(d, root, clientList, XA_WINDOW, 4096);
    if (!clients.empty())
        return clients;
    const auto childrenOf = [&](::Window w) {
        ::Window rootReturn = 0, parentReturn = 0, *children = nullptr;
        unsigned int count = 0;
        std::vector<unsigned long> out;
        if (x11->xQueryTree(d, w, &rootReturn, &parentReturn, &children, &count) != 0 && children != nullptr)
            out.assign(children, children + count);
        if (children != nullptr)
            x11->xFree(children);
        return out;
    };
    for (const auto top : childrenOf(root))
    {
        clients.push_back(top);
        for (const auto inner : childrenOf(static_cast<::Window>(top)))
            clients.push_back(inner);
    }
    return clients;
}

// --- zenity and kdialog --------------------------------------------------------------------

// `name`'s absolute path on PATH, empty when no executable file of that name is there.
std::string findOnPath(const char* name)
{
    const auto path = juce::SystemStats::getEnvironmentVariable("PATH", "/usr/local/bin:/usr/bin:/bin");
    for (const auto& folder : juce::StringArray::fromTokens(path, ":", ""))
    {
        if (!juce::File::isAbsolutePath(folder))
            continue;
        const juce::File file = juce::File(folder).getChildFile(name);
        if (file.existsAsFile() && access(file.getFullPathName().toRawUTF8(), X_OK) == 0)
            return file.getFullPathName().toStdString();
    }
    return {};
}

class ProcessChooser final : public Chooser::Impl, private juce::Timer
{
public:
    ProcessChooser(const std::string& program, bool kdialog, const ChooserRequest& request, uint64_t parent,
                   Chooser::Done doneFunction)
        : isKdialog(kdialog), done(std::move(doneFunction)), parentWindow(static_cast<::Window>(parent))
    {
        folder = request.save ? request.start.getParentDirectory() : request.start;
        if (!folder.isDirectory())
            folder = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
        const std::vector<std::string> args = kdialog ? kdialogArgs(program, request, parent)
                                                      : zenityArgs(program, request, parent);
        spawn(program, args, parent);
        if (pid > 0)
            startTimer(kPollMs);
        else // could not start: the same as a chooser closed at once
            juce::MessageManager::callAsync([token = std::weak_ptr<bool>(alive), this] {
                if (!token.expired())
                    finish(false);
            });
    }

    ~ProcessChooser() override
    {
        alive.reset();
        stopTimer();
        if (pid > 0)
            endProcess(pid);
        if (readEnd >= 0)
            close(readEnd);
    }

    const char* kind() const noexcept override { return isKdialog ? "kdialog" : "zenity"; }
    int processId() const noexcept override { return pid > 0 ? static_cast<int>(pid) : 0; }

private:
    static std::string filterList(const juce::String& patterns)
    {
        return juce::StringArray::fromTokens(patterns, ";", "").joinIntoString(" ").toStdString();
    }

    static std::vector<std::string> zenityArgs(const std::string& program, const ChooserRequest& request, uint64_t parent)
    {
        std::vector<std::string> args{program, "--file-selection", "--title=" + request.title.toStdString()};
        if (request.save)
        {
            args.emplace_back("--save");
            args.emplace_back("--confirm-overwrite");
        }
        if (request.patterns.isNotEmpty())
            args.push_back("--file-filter=" + filterList(request.patterns));
        if (request.save && request.start != juce::File())
            args.push_back("--filename=" + request.start.getFullPathName().toStdString());
        if (parent != 0)
            args.push_back("--attach=" + std::to_string(parent));
        return args;
    }

    std::vector<std::string> kdialogArgs(const std::string& program, const ChooserRequest& request, uint64_t parent) const
    {
        // kdialog asks before its save dialog replaces a file.
        std::vector<std::string> args{program, "--title=" + request.title.toStdString()};
        if (parent != 0)
        {
            args.emplace_back("--attach");
            args.push_back(std::to_string(parent));
        }
        args.emplace_back(request.save ? "--getsavefilename" : "--getopenfilename");
        args.push_back(request.save && request.start != juce::File() ? request.start.getFullPathName().toStdString()
                                                                     : folder.getFullPathName().toStdString());
        std::string filter = "(";
        filter += filterList(request.patterns);
        filter += ')';
        args.push_back(std::move(filter));
        return args;
    }

    void spawn(const std::string& program, const std::vector<std::string>& args, uint64_t parent)
    {
        int out[2] = {-1, -1};
        if (pipe2(out, O_CLOEXEC) != 0)
            return;

        // The parent window also goes in the environment, for choosers that read it from there.
        const ChildEnvironment environment(
            {"WINDOWID"}, parent != 0 ? std::vector<std::string>{"WINDOWID=" + std::to_string(parent)} : std::vector<std::string>{});
        std::vector<std::string> argCopies = args;
        std::vector<char*> argv;
        for (auto& a : argCopies)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3); // none of the host's files
        // The chooser starts in its folder; the host's working directory stays where it is.
        const std::string where = folder.getFullPathName().toStdString();
        posix_spawn_file_actions_addchdir_np(&actions, where.c_str());

        // A process group of its own, so that ending it ends whatever it started too.
        const SpawnAttributes attributes(true);

        pid_t child = 0;
        const int error = posix_spawn(&child, program.c_str(), &actions, &attributes.attr, argv.data(),
                                      environment.pointers.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (error != 0)
        {
            close(out[0]);
            return;
        }
        fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
        readEnd = out[0];
        pid = child;
    }

    void drain()
    {
        if (readEnd < 0)
            return;
        char buffer[4096];
        for (;;)
        {
            const ssize_t n = read(readEnd, buffer, sizeof buffer);
            if (n > 0)
            {
                const std::size_t room = kMaxAnswerBytes - std::min(kMaxAnswerBytes, answer.size());
                answer.append(buffer, std::min(room, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
    }

    // zenity 3.44 takes --attach and sets no WM_TRANSIENT_FOR, so the chooser would sink under the
    // host at the host's next click. Its top-level windows (_NET_WM_PID of its process group) that
    // stay in front of nothing are made transient for the host's window here, soon after they
    // map; a window that has a parent of its own (the overwrite question, in front of the
    // chooser) keeps it. Each window is looked at once.
    void adoptWindows()
    {
        auto* d = display();
        if (d == nullptr || parentWindow == 0 || pid <= 0)
            return;
        const X11ErrorGuard guard; // the windows are other clients' and may go at any moment
        juce::XWindowSystemUtilities::ScopedXLock lock;
        auto* x11 = juce::X11Symbols::getInstance();
        const ::Window root = x11->xDefaultRootWindow(d);
        const Atom wmPid = x11->xInternAtom(d, "_NET_WM_PID", False);
        std::set<unsigned long> listed;
        bool changed = false;
        for (const auto w : clientWindows(d, root))
        {
            listed.insert(w);
            if (lookedAt.count(w) != 0)
                continue;
            const auto owner = longsProperty(d, w, wmPid, XA_CARDINAL, 1);
            if (owner.empty() || !isOurs(owner[0]))
                continue;
            const auto transient = longsProperty(d, w, XA_WM_TRANSIENT_FOR, XA_WINDOW, 1);
            if (!transient.empty() && transient[0] != 0 && transient[0] != root)
                continue;
            const unsigned long value = parentWindow;
            x11->xChangeProperty(d, w, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                                 reinterpret_cast<const unsigned char*>(&value), 1);
            changed = true;
        }
        lookedAt = std::move(listed);
        // An error about a window that went meanwhile arrives while the guard absorbs it.
        if (changed)
            x11->xSync(d, False);
    }

    // The chooser's process or one it started (it leads its own process group).
    bool isOurs(unsigned long windowPid) const
    {
        if (windowPid == 0 || windowPid > static_cast<unsigned long>(INT_MAX))
            return false;
        const auto owner = static_cast<pid_t>(windowPid);
        return owner == pid || getpgid(owner) == pid;
    }

    void timerCallback() override
    {
        adoptWindows();
        drain();
        int status = 0;
        if (!reaped(pid, &status))
            return;
        pid = 0;
        drain();
        close(readEnd);
        readEnd = -1;
        // Exit status 0 with a path is a choice; a status taken by someone else is trusted to be.
        finish(status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    }

    void finish(bool accepted)
    {
        stopTimer();
        juce::File chosen;
        const std::string line = answer.substr(0, answer.find('\n'));
        if (accepted && !line.empty() && line.find('\0') == std::string::npos)
        {
            const juce::String path = juce::String::fromUTF8(line.data(), static_cast<int>(line.size()));
            chosen = juce::File::isAbsolutePath(path) ? juce::File(path) : folder.getChildFile(path);
        }
        auto callback = std::move(done);
        done = nullptr;
        if (callback)
            callback(chosen); // last: it may end this chooser
    }

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    bool isKdialog = false;
    Chooser::Done done;
    juce::File folder;
    pid_t pid = 0;
    int readEnd = -1;
    std::string answer;
    ::Window parentWindow = 0;
    std::set<unsigned long> lookedAt; // client windows already looked at, of those still listed
};

// --- the framework's own dialog box ----------------------------------------------------------

// The framework's dialog box, which a close request of the window manager (the title bar's
// button, Alt+F4) cancels as its Cancel button does.
class DialogBox final : public juce::FileChooserDialogBox
{
public:
    using juce::FileChooserDialogBox::FileChooserDialogBox;
    void userTriedToCloseWindow() override { exitModalState(0); }
};

// The dialog box's look: the framework's, except that its questions (replace the file? new
// folder) are made transient for the dialog box before they are first shown.
class DialogLook final : public juce::LookAndFeel_V4
{
public:
    juce::AlertWindow* createAlertWindow(const juce::String& title, const juce::String& message,
                                         const juce::String& button1, const juce::String& button2,
                                         const juce::String& button3, juce::MessageBoxIconType iconType,
                                         int numButtons, juce::Component* associatedComponent) override
    {
        auto* alert = juce::LookAndFeel_V4::createAlertWindow(title, message, button1, button2, button3, iconType,
                                                             numButtons, associatedComponent);
        if (alert != nullptr && associatedComponent != nullptr)
            setTransientFor(windowOf(*alert), windowOf(*associatedComponent));
        return alert;
    }

    static ::Window windowOf(juce::Component& component)
    {
        auto* peer = component.getPeer();
        return peer != nullptr ? static_cast<::Window>(reinterpret_cast<uintptr_t>(peer->getNativeHandle())) : 0;
    }
};

class FrameworkChooser final : public Chooser::Impl, private juce::Timer
{
public:
    FrameworkChooser(const ChooserRequest& request, uint64_t parentWindow, Chooser::Done doneFunction)
        : parent(static_cast<::Window>(parentWindow)), done(std::move(doneFunction)),
          filter(request.patterns, {}, {}),
          browser(juce::FileBrowserComponent::canSelectFiles
                      | (request.save ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                                      : juce::FileBrowserComponent::openMode),
                  request.start, &filter, nullptr),
          dialog(request.title, {}, browser, request.save,
                 browser.findColour(juce::AlertWindow::backgroundColourId), nullptr)
    {
        dialog.setLookAndFeel(&look);
        // Transient before it is first shown, so the window manager stacks it over the host.
        keepInFront();
        dialog.centreWithDefaultSize(request.anchor);
        const std::weak_ptr<bool> token = alive;
        dialog.enterModalState(true, juce::ModalCallbackFunction::create([token, this](int result) {
                                   if (!token.expired())
                                       finish(result);
                               }),
                               false);
        keepInFront();
        startTimer(kPollMs);
    }

    ~FrameworkChooser() override
    {
        alive.reset();
        stopTimer();
        dialog.exitModalState(0);
        dialog.setLookAndFeel(nullptr);
    }

    const char* kind() const noexcept override { return "framework"; }

private:
    // The dialog box stays transient for the host's window, and the framework's questions over
    // it (replace the file? new folder) for the dialog box, whenever their windows are made anew.
    void keepInFront()
    {
        const auto dialogWindow = windowOf(dialog);
        if (dialogWindow != 0 && dialogWindow != marked)
        {
            setTransientFor(dialogWindow, parent);
            marked = dialogWindow;
        }
        auto* modal = juce::ModalComponentManager::getInstance();
        if (dialogWindow == 0 || modal->getNumModalComponents() < 2 || modal->getModalComponent(1) != &dialog)
            return;
        if (auto* question = dynamic_cast<juce::AlertWindow*>(modal->getModalComponent(0)))
        {
            const auto questionWindow = windowOf(*question);
            if (questionWindow != 0 && questions.insert(questionWindow).second)
                setTransientFor(questionWindow, dialogWindow);
        }
    }

    static ::Window windowOf(juce::Component& component) { return DialogLook::windowOf(component); }

    void timerCallback() override { keepInFront(); }

    void finish(int result)
    {
        stopTimer();
        const juce::File chosen = result != 0 && browser.getNumSelectedFiles() > 0 ? browser.getSelectedFile(0) : juce::File();
        dialog.setVisible(false);
        auto callback = std::move(done);
        done = nullptr;
        if (callback)
            callback(chosen); // last: it may end this chooser
    }

    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ::Window parent = 0;
    ::Window marked = 0;
    std::set<::Window> questions;
    Chooser::Done done;
    DialogLook look;
    juce::WildcardFileFilter filter;
    juce::FileBrowserComponent browser;
    DialogBox dialog;
};

} // namespace

uint64_t topLevelWindowOf(juce::Component& component)
{
    auto* peer = component.getPeer();
    auto* d = display();
    if (peer == nullptr || d == nullptr)
        return 0;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* x11 = juce::X11Symbols::getInstance();
    const Atom wmState = x11->xInternAtom(d, "WM_STATE", True);
    auto current = static_cast<::Window>(reinterpret_cast<uintptr_t>(peer->getNativeHandle()));
    ::Window managed = 0, belowRoot = current;
    // The window manager's frame lies between the host's window and the root: the host's window
    // is the highest one that carries WM_STATE.
    for (int depth = 0; depth < 64 && current != 0; ++depth)
    {
        ::Window root = 0, up = 0, *children = nullptr;
        unsigned int count = 0;
        if (x11->xQueryTree(d, current, &root, &up, &children, &count) == 0)
            break;
        if (children != nullptr)
            x11->xFree(children);
        if (wmState != None && hasProperty(d, current, wmState))
            managed = current;
        belowRoot = current;
        if (up == 0 || up == root)
            break;
        current = up;
    }
    return managed != 0 ? managed : belowRoot;
}

void reapEndedChoosers()
{
    auto& pids = killedChoosers();
    for (auto it = pids.begin(); it != pids.end();)
        it = reaped(*it, nullptr) ? pids.erase(it) : it + 1;
}

Chooser::Chooser(const ChooserRequest& request, Done done)
{
    reapEndedChoosers();
    const uint64_t parent = request.anchor != nullptr ? topLevelWindowOf(*request.anchor) : 0;
    // As the framework chooses: kdialog in a KDE session or when zenity is missing.
    const std::string zenity = findOnPath("zenity");
    const std::string kdialog = findOnPath("kdialog");
    const bool kde = juce::SystemStats::getEnvironmentVariable("KDE_FULL_SESSION", {}).equalsIgnoreCase("true");
    if (!kdialog.empty() && (kde || zenity.empty()))
        impl = std::make_unique<ProcessChooser>(kdialog, true, request, parent, std::move(done));
    else if (!zenity.empty())
        impl = std::make_unique<ProcessChooser>(zenity, false, request, parent, std::move(done));
    else
        impl = std::make_unique<FrameworkChooser>(request, parent, std::move(done));
}

Chooser::~Chooser() = default;

const char* Chooser::kind() const noexcept { return impl->kind(); }

int Chooser::processId() const noexcept { return impl->processId(); }

} // namespace vx27
