#pragma once
// The plug-in's descriptors watched from outside, as the test host's own process holds them: how
// long data waits on each before someone reads it, whichever thread does. The web view helper's
// channel (its peer is in a helper process), the framework's message socket (a socket pair both
// of whose ends are in this process) and the X connection (its peer is the X server) are told
// apart by their peers; the sockets the process had before the watch began, and the host's own X
// connection, are the host's and not watched.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vx27host {

class DescriptorWatch
{
public:
    enum Kind
    {
        channel,       // a web view helper's channel
        messageSocket, // the framework's message socket
        xConnection,   // the plug-in's X connection
        kinds
    };
    static const char* name(Kind kind);

    // Notes the sockets the process has now (the host's own) and starts watching the new ones:
    // every millisecond, on a thread of its own.
    DescriptorWatch();
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    // False when the system does not tell a socket's peer (the watch then sees nothing).
    bool available() const { return peersKnown.load(); }

    struct Figures
    {
        // Of each kind: descriptors seen, times data was read, and the longest time data waited
        // unread (from the sample that first saw it to the one that saw less, or to now while it
        // still waits).
        std::array<int, kinds> seen{};
        std::array<long long, kinds> reads{};
        std::array<double, kinds> longestWaitMs{};
        // The same less twice the watch's own longest lateness during each wait (a sample that
        // came that much after its millisecond): the part of a wait that load on this machine,
        // which delays the watch as it delays whoever reads, does not explain.
        std::array<double, kinds> longestUnexplainedMs{};
        // Each new channel's first data (the helper's hello): how long it waited to be read (so
        // far, while helloRead says it still waits).
        std::vector<double> helloMs;
        std::vector<double> helloUnexplainedMs;
        std::vector<bool> helloRead;
        // The watch's own longest lateness: a sample that came this much after its millisecond.
        // Only load delays it; the same load delays whoever reads the descriptors.
        double longestLateMs = 0;
        // How many threads the machine had running, on average, in the samples taken every tenth
        // of a second since the figures began (the system's count at each moment, the watch's
        // own included): load as it is now, where the load average lags by a minute.
        double meanRunning = 0;
        int runningSamples = 0;
    };
    // Any thread.
    Figures figures() const;
    // Starts the figures again (the hellos stay).
    void resetWaits();

private:
    struct Watched
    {
        int fd;
        unsigned long inode;
        Kind kind;
        int queued = 0;       // bytes waiting at the last sample
        double since = -1;    // when the unread data was first seen (ms on the watch's clock)
        double lateSince = 0; // the watch's longest lateness since then
        bool hello = false;   // a channel whose first data is still to be read
        int helloIndex = -1;
        unsigned long peer = 0; // the other end's inode
        bool everRead = false;
    };
    void run();
    void classify();
    void sample(double nowMs, double lateMs);

    std::set<unsigned long> hostSockets;
    std::set<unsigned long> known; // every socket once classified (or found to be no concern)
    std::vector<Watched> watched;
    mutable std::mutex lock;
    Figures current;
    std::atomic<bool> stopping{false};
    std::atomic<bool> peersKnown{true};
    std::thread thread;
};

} // namespace vx27host
