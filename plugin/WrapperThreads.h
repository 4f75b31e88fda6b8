#pragma once
// What the framework's VST3 wrapper calls of the plug-in's thread rules (plugin/HostThreads.h),
// on Linux. The wrapper (patched by plugin/patches/juce-vst3-wrapper-run-loop.patch, which holds
// only these hooks) keeps a ThreadsUser in each of its objects, wraps each host call into a view
// (and createView) in a HostCall, says which run loop each view's frame gives, and queues its
// calls into the host (the frame's resizeView, the component handler) with callHost. The rules
// reach the framework's message loop and the host's run loops through plugin/WrapperThreads.cpp.

#include "plugin/HostThreads.h"

#include <functional>
#include <optional>

namespace Steinberg {
class IPlugFrame;
}

namespace vx27::wrapper {

// While one exists, so do the rules and the plug-in's own message thread (P). The first is made
// after the framework's message manager, the last goes before it. Host's thread.
class ThreadsUser
{
public:
    ThreadsUser();
    ~ThreadsUser();
    ThreadsUser(const ThreadsUser&) = delete;
    ThreadsUser& operator=(const ThreadsUser&) = delete;
};

// One host call into a view, or the controller's createView: one thread at a time runs the
// editor (HostThreads::HostCall). Any thread; nothing happens while no ThreadsUser exists.
class HostCall
{
public:
    HostCall();
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

private:
    std::optional<HostThreads::HostCall> call;
};

// One host call into the controller or the component: the calls into the host it causes are
// made on its thread before it returns (HostThreads::CallScope). One that changes what the
// plug-in's messages read (the processor's listeners; the processor let go) holds the turn:
// `changesEditor`. Any thread; nothing happens while no ThreadsUser exists.
inline constexpr bool changesEditor = true;
class CallScope
{
public:
    explicit CallScope(bool changes = false);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::optional<HostThreads::CallScope> scope;
};

// Any thread: the calling thread runs the plug-in's editor now (the message thread, or the
// host's thread holding the turn inside a call of its own).
bool runsTheEditor();

// Host's thread, just before the host call that attaches `view` to `frame`: the run loop the
// frame gives (none when it gives none) gets the rules' timer.
void attachView(const void* view, Steinberg::IPlugFrame* frame);
// Any thread: the view left its frame (removed, another frame, let go); its queued calls go.
void detachView(const void* view);

// Any thread: a call into the host, made later, in order, holding no lock, on a thread of the
// host's or the plug-in's thread of calls into the host. A call of kind kResize replaces the view's
// queued one. False when it will not be made (no rules, or they are going).
inline constexpr int kPlainCall = 0;
inline constexpr int kResize = 1;
bool callHost(const void* owner, int kind, std::function<void()> call);
// Any thread: the queued calls of `owner` (a controller or a view) are dropped.
void dropCalls(const void* owner);

// For the test probes: what the rules counted; false while no ThreadsUser exists.
bool counts(HostThreads::Counts& out);

} // namespace vx27::wrapper
