// The X headers, for reading the screen through the framework's display.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DesktopSupport.h"
#include "TimeScale.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vx27host {

namespace {

// This process's environment with DISPLAY replaced (or removed when `display` is empty).
struct Environment
{
    std::vector<std::string> entries;
    std::vector<char*> pointers;

    explicit Environment(const std::string& display)
    {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            if (std::strncmp(*e, "DISPLAY=", 8) != 0)
                entries.emplace_back(*e);
        if (!display.empty())
            entries.push_back("DISPLAY=" + display);
        for (auto& entry : entries)
            pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
};

pid_t spawn(const std::vector<std::string>& args, const std::string& display, int outFd, int displayFd)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0)
    {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    else
    {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (displayFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, displayFd, 3);
    Environment environment(display);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
}

// Reads what `fd` gives until it ends, `stop` says so, or the deadline passes.
template <typename Stop>
void readUntil(int fd, std::string& out, std::chrono::steady_clock::time_point deadline, Stop stop)
{
    while (!stop() && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Ends a child: SIGTERM, then SIGKILL after a second; always reaps it.
int stopProcess(pid_t pid)
{
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

OwnDesktop::OwnDesktop(int width, int height)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        why = "no pipe";
        return;
    }
    const auto screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, {}, -1, fds[1]);
    close(fds[1]);
    std::string number;
    readUntil(fds[0], number, std::chrono::steady_clock::now() + std::chrono::seconds(15),
              [&] { return number.find('\n') != std::string::npos; });
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (xvfb <= 0 || number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    {
        why = xvfb <= 0 ? "Xvfb did not start" : "Xvfb gave no display";
        stopProcess(xvfb);
        xvfb = 0;
        return;
    }
    name = ":" + number;
    // openbox runs its start-up command once it manages the screen: that, not a fixed time (which
    // a loaded machine can outlast), is when the desktop is ready.
    const auto ready = juce::File::createTempFile("openbox-ready");
    openbox = spawn({"openbox", "--sm-disable", "--startup", "touch " + ready.getFullPathName().toStdString()}, name,
                    -1, -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (openbox > 0 && !ready.exists() && std::chrono::steady_clock::now() < deadline)
        if (waitpid(openbox, nullptr, WNOHANG) == openbox)
            openbox = 0; // ended, and reaped
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ready.exists())
        why = "openbox did not start";
    ready.deleteFile();
}

OwnDesktop::~OwnDesktop()
{
    stopProcess(openbox);
    stopProcess(xvfb);
}

int runSelfOnDisplay(const std::string& filter, const std::string& display, std::string& output, int timeoutMs)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
    const pid_t pid = spawn({self, "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"}, display, fds[1], -1);
    close(fds[1]);
    if (pid <= 0)
    {
        close(fds[0]);
        return -1;
    }
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
    readUntil(fds[0], output, deadline, [&] { return ended = ended || waitpid(pid, &status, WNOHANG) == pid; });
    while (!ended && std::chrono::steady_clock::now() < deadline) // the output ended first
    {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is still in the pipe; the web view's processes, which share it, end with the host.
    if (ended)
        readUntil(fds[0], output, std::chrono::steady_clock::now() + std::chrono::seconds(1), [] { return false; });
    close(fds[0]);
    if (!ended)
    {
        output += "\n(killed after " + std::to_string(scaledMs(timeoutMs)) + " ms)";
        stopProcess(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint32_t> screenPixels(const juce::Rectangle<int>& area)
{
    std::vector<uint32_t> pixels;
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr || area.isEmpty())
        return pixels;
    auto* x11 = juce::X11Symbols::getInstance();
    const auto root = x11->xRootWindow(display, x11->xDefaultScreen(display));
    XImage* image = x11->xGetImage(display, root, area.getX(), area.getY(), static_cast<unsigned int>(area.getWidth()),
                                   static_cast<unsigned int>(area.getHeight()), AllPlanes, ZPixmap);
    if (image == nullptr)
        return pixels;
    pixels.reserve(static_cast<std::size_t>(area.getWidth() * area.getHeight()));
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
    x11->xDestroyImage(image);
    return pixels;
}

} // namespace vx27host
