#pragma once
// What every program the editor starts gets, whatever the host set for itself: the host's
// environment without the variables that would load the host's libraries into it, default
// signal dispositions and an empty signal mask.

#include <csignal>
#include <spawn.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vx27 {

struct ChildEnvironment
{
    std::vector<std::string> entries;
    std::vector<char*> pointers;

    // `dropped`: names of other variables the child does not get; `added`: NAME=value entries
    // it gets besides.
    explicit ChildEnvironment(std::initializer_list<std::string_view> dropped = {}, std::vector<std::string> added = {})
    {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        {
            const std::string_view entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            bool keep = name != "LD_PRELOAD" && name != "LD_LIBRARY_PATH";
            for (const auto d : dropped)
                keep = keep && name != d;
            if (keep)
                entries.emplace_back(entry);
        }
        for (auto& a : added)
            entries.push_back(std::move(a));
        for (auto& entry : entries)
            pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
    // The pointers point into the entries.
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
};

struct SpawnAttributes
{
    posix_spawnattr_t attr{};

    // `ownProcessGroup`: the child leads a process group of its own, so that ending the group
    // ends whatever it started too.
    explicit SpawnAttributes(bool ownProcessGroup = false)
    {
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (ownProcessGroup)
        {
            posix_spawnattr_setpgroup(&attr, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

} // namespace vx27
