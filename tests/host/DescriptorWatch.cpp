#include "DescriptorWatch.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx27host {

namespace {

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's sockets: descriptor -> inode.
std::map<int, unsigned long> ownSockets()
{
    std::map<int, unsigned long> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return out;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own)
            continue;
        char link[64] = {};
        const auto n = readlinkat(own, e->d_name, link, sizeof link - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(link, "socket:[%lu]", &inode) == 1)
            out[fd] = inode;
    }
    closedir(d);
    return out;
}

// Every Unix socket's peer, by inode, as the kernel's socket diagnostics tell; false when they
// do not answer.
bool unixPeers(std::map<unsigned long, unsigned long>& peers)
{
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0)
        return false;
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    if (send(s, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask))
    {
        close(s);
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    bool done = false, ok = true;
    while (!done && ok)
    {
        ssize_t got = recv(s, buffer, sizeof buffer, 0);
        if (got <= 0)
        {
            ok = false;
            break;
        }
        auto left = static_cast<unsigned>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
        {
            if (h->nlmsg_type == NLMSG_DONE)
            {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR)
            {
                ok = false;
                break;
            }
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
            auto length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1); RTA_OK(a, length);
                 a = RTA_NEXT(a, length))
                if (a->rta_type == UNIX_DIAG_PEER)
                {
                    std::uint32_t peer = 0;
                    std::memcpy(&peer, RTA_DATA(a), sizeof peer);
                    peers[message->udiag_ino] = peer;
                }
        }
    }
    close(s);
    return ok;
}

// The threads running on the machine now (/proc/stat's procs_running), or 0 if unknown.
int runningThreads()
{
    std::ifstream stat("/proc/stat");
    std::string key;
    long long value = 0;
    while (stat >> key)
    {
        if (key == "procs_running" && stat >> value)
            return static_cast<int>(value);
        stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

} // namespace

const char* DescriptorWatch::name(Kind kind)
{
    switch (kind)
    {
    case channel: return "the web view helper's channel";
    case messageSocket: return "the framework's message socket";
    case xConnection: return "the X connection";
    case kinds: break;
    }
    return "?";
}

DescriptorWatch::DescriptorWatch()
{
    for (const auto& [fd, inode] : ownSockets())
        hostSockets.insert(inode);
    std::map<unsigned long, unsigned long> peers;
    peersKnown = unixPeers(peers);
    thread = std::thread([this] { run(); });
}

DescriptorWatch::~DescriptorWatch()
{
    stopping = true;
    thread.join();
}

DescriptorWatch::Figures DescriptorWatch::figures() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return current;
}

void DescriptorWatch::resetWaits()
{
    const std::lock_guard<std::mutex> guard(lock);
    current.reads = {};
    current.longestWaitMs = {};
    current.longestUnexplainedMs = {};
    current.longestLateMs = 0;
    current.meanRunning = 0;
    current.runningSamples = 0;
}

void DescriptorWatch::run()
{
    double due = nowMs();
    double nextClassify = due;
    while (!stopping.load())
    {
        const double now = nowMs();
        const double late = std::max(0.0, now - due);
        if (late > 0)
        {
            const std::lock_guard<std::mutex> guard(lock);
            current.longestLateMs = std::max(current.longestLateMs, late);
        }
        sample(now, late);
        if (now >= nextClassify)
        {
            if (const int running = runningThreads(); running > 0)
            {
                const std::lock_guard<std::mutex> guard(lock);
                auto& f = current;
                f.meanRunning = (f.meanRunning * f.runningSamples + running) / (f.runningSamples + 1);
                ++f.runningSamples;
            }
            classify();
            nextClassify = nowMs() + 100;
        }
        due = nowMs() + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DescriptorWatch::classify()
{
    const auto sockets = ownSockets();
    // Descriptors closed (or given to another file) are no longer watched.
    watched.erase(std::remove_if(watched.begin(), watched.end(),
                                 [&](const Watched& w) {
                                     const auto found = sockets.find(w.fd);
                                     return found == sockets.end() || found->second != w.inode;
                                 }),
                  watched.end());
    std::set<unsigned long> ours;
    for (const auto& [fd, inode] : sockets)
        ours.insert(inode);
    // A pair both of whose ends were ours when first seen, and whose other end has gone since (to
    // the child it was made for, which the spawn closes here): a helper's channel after all.
    for (auto& w : watched)
        if (w.kind == messageSocket && w.peer != 0 && ours.count(w.peer) == 0)
        {
            const std::lock_guard<std::mutex> guard(lock);
            --current.seen[messageSocket];
            ++current.seen[channel];
            w.kind = channel;
            if (!w.everRead)
            {
                w.hello = true;
                w.helloIndex = static_cast<int>(current.helloMs.size());
                current.helloMs.push_back(0);
                current.helloUnexplainedMs.push_back(0);
                current.helloRead.push_back(false);
            }
        }
    std::vector<std::pair<int, unsigned long>> fresh;
    for (const auto& [fd, inode] : sockets)
        if (hostSockets.count(inode) == 0 && known.count(inode) == 0)
            fresh.emplace_back(fd, inode);
    if (fresh.empty() || !peersKnown.load())
        return;
    std::map<unsigned long, unsigned long> peers;
    if (!unixPeers(peers))
        return;
    for (const auto& [fd, inode] : fresh)
    {
        const auto peer = peers.find(inode);
        if (peer == peers.end() || peer->second == 0)
            continue; // not a Unix socket, or not connected yet: looked at again next time
        known.insert(inode);
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            continue;
        Watched w{fd, inode, channel};
        w.peer = peer->second;
        if (ours.count(peer->second) != 0)
            w.kind = messageSocket;
        else if (credentials.pid == getpid())
        {
            // A pair this process made whose other end went to a child: a helper's channel.
            w.kind = channel;
            w.hello = true;
        }
        else
            w.kind = xConnection;
        const std::lock_guard<std::mutex> guard(lock);
        ++current.seen[w.kind];
        if (w.hello)
        {
            w.helloIndex = static_cast<int>(current.helloMs.size());
            current.helloMs.push_back(0);
            current.helloUnexplainedMs.push_back(0);
            current.helloRead.push_back(false);
        }
        watched.push_back(w);
    }
}

void DescriptorWatch::sample(double now, double lateMs)
{
    for (auto& w : watched)
    {
        struct stat info{};
        if (fstat(w.fd, &info) != 0 || info.st_ino != w.inode)
            continue;
        int queued = 0;
        if (ioctl(w.fd, FIONREAD, &queued) != 0)
            continue;
        const bool read = w.queued > 0 && queued < w.queued;
        if (read || (w.queued > 0 && queued > 0))
        {
            w.lateSince = std::max(w.lateSince, lateMs);
            const double waited = now - w.since;
            const double unexplained = std::max(0.0, waited - 2 * w.lateSince);
            w.everRead = w.everRead || read;
            const std::lock_guard<std::mutex> guard(lock);
            current.reads[w.kind] += read ? 1 : 0;
            current.longestWaitMs[w.kind] = std::max(current.longestWaitMs[w.kind], waited);
            current.longestUnexplainedMs[w.kind] = std::max(current.longestUnexplainedMs[w.kind], unexplained);
            if (w.hello)
            {
                const auto i = static_cast<std::size_t>(w.helloIndex);
                current.helloMs[i] = waited;
                current.helloUnexplainedMs[i] = unexplained;
                current.helloRead[i] = read;
                w.hello = !read;
            }
        }
        if (queued > 0 && (w.queued == 0 || read))
        {
            w.since = now;
            w.lateSince = 0;
        }
        w.queued = queued;
    }
}

} // namespace vx27host
