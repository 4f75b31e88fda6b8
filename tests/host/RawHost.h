#pragma once
// A VST3 host of the test host's own, for what JUCE's hosting does not let a test see or choose:
// instances made straight from the bundle's factory, whose component handler records every
// setDirty and restartComponent; views in top-level windows of the host's own X connection (as
// a GTK host shows them), closed in the order a test asks for; and the run loop the views reach
// through their frames, which behaves as JUCE's hosting does or, on request, as the other kinds
// of host run loop known (HostRunLoop::Mode).

#include "HostSupport.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vx27host {

// The run loop a view's frame hands out (Linux IRunLoop), in the ways hosts are known to behave
// (see Mode). Each registered descriptor is watched by the test host's message loop, which calls
// the handlers registered for it when it is readable; timers run on the same loop. As the SDK's
// own host does, the run loop holds a reference to each handler for every registration it keeps,
// and lets go of what is left when it is destroyed: a test that destroys its run loops after
// unloading the module sees a registration left behind as a crash.
class HostRunLoop final : public Steinberg::Linux::IRunLoop
{
public:
    enum class Mode
    {
        framework,         // as JUCE's hosting: any number of handlers per descriptor; one
                           // unregister call takes all of a handler's registrations
        dropWithView,      // as framework, and when a view goes, every handler that first
                           // registered while that view was being attached loses them all
        onePerDescriptor,  // as Ardour 7 and 8: a descriptor already registered is refused
                           // (kInvalidArgument) and nothing is registered; one unregister call
                           // takes all of a handler's registrations (kResultFalse when none)
        perFrame,          // each frame hands out a run loop of its own, which stops serving its
                           // descriptors once its frame's view is removed
        onePerUnregister,  // as onePerDescriptor, but one unregister call takes one of the
                           // handler's registrations, and answers kResultFalse once none is left
                           // (Steinberg's sample host, Carla)
        watchesOpenFile,   // as onePerUnregister, and each registration watches the open file
                           // its descriptor named when it was made, as an epoll set does (Carla):
                           // once that file is closed the registration is never called again,
                           // even when the number comes back for another file
        none,              // the frame hands out no run loop at all: the plug-in's own thread
                           // serves its descriptors (a host without the interface)
        idleWalk,          // as Carla's own VST3 hosting: each registration watches its
                           // descriptor in an epoll set of its own, for reading or writing (so a
                           // socket that can be written is always ready); nothing is watched
                           // between idles. An idle walks the registrations in the order they
                           // were made, calling each handler up to 50 times while its set says
                           // ready, then every timer whose period has passed. The host's engine
                           // thread ("host engine") idles every 25 ms; its UI thread idles now
                           // and then too (every 2 s), beside the engine's idle, as neither waits
                           // for the other. Any number of registrations per descriptor; one
                           // unregister call takes the handler's first registration. Nothing
                           // guards the lists: a walk holds the entry it calls and the next one,
                           // and removing either while a walk is inside a callback (on any
                           // thread) is a use of freed memory in the real host, counted here as a
                           // walk fault, but for a timer taken away in its own callback, whose
                           // entry the walk no longer reads. Handlers are not referenced.
        anotherThread      // the run loop is served by one host thread that is not its UI
                           // thread ("host worker"): it waits for its descriptors to be readable
                           // and for its timers, and calls every handler and timer there; the
                           // views' calls come on the UI thread. Any number of registrations per
                           // descriptor, each holding a reference; one unregister call takes all
                           // of a handler's; registering and unregistering from any thread.
    };

    explicit HostRunLoop(Mode mode = Mode::framework);
    ~HostRunLoop();
    HostRunLoop(const HostRunLoop&) = delete;
    HostRunLoop& operator=(const HostRunLoop&) = delete;

    Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                                       Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                                Steinberg::Linux::TimerInterval milliseconds) override;
    Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    Steinberg::uint32 PLUGIN_API addRef() override { return 1000; }
    Steinberg::uint32 PLUGIN_API release() override { return 1000; }
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;

    // The views' side, called by RawView.
    void viewAttaching(const void* view);
    void viewAttached();
    void viewGone(const void* view);

    // Registered (handler, descriptor) pairs, each holding a reference to its handler.
    int registrations() const;
    // Registrations the run loop refused (a descriptor registered already, or refuseNext).
    int refusals() const { return refused; }
    // After `accepted` more registrations, the next one is refused with kInvalidArgument, as by
    // a host whose table is full.
    void refuseOneAfter(int accepted) { refuseIn = accepted; }
    // Every registration made while `held` registrations are kept is refused with
    // kInvalidArgument, as by a host whose table has room for `held`.
    void refuseBeyond(int held) { capacity = held; }
    // Every timer is refused with kInvalidArgument. With anotherThread: the host's thread walks its
    // registrations unguarded, so one taken away on another thread while that walk calls it is a
    // walk fault; a handler may take itself away in its own callback.
    void refuseTimers() { noTimers = true; }
    bool handedOut() const { return mode != Mode::none; }
    // Calls of this run loop's interface: all, and those made on another thread than the one
    // that made the run loop (the host's UI thread).
    int calls() const { return callCount.load(); }
    int callsOffThread() const { return offThreadCount.load(); }
    // Calls this run loop made of its handlers' onFDIsSet.
    long long handlerCalls() const { return handlerCallCount.load(); }
    // idleWalk: registrations removed, inside a callback of a walk, while the walk held them (the
    // entry being called or the next one); in the real host each is a use of freed memory.
    int walkFaults() const { return walkFaultCount.load(); }
    // idleWalk, anotherThread: the timers registered now (any thread).
    int timerRegistrations() const;
    // Calls of the handlers and timers on a thread other than the UI thread (any thread).
    long long callbacksOffThread() const { return offThreadCallbacks.load(); }

private:
    struct Registration
    {
        Steinberg::Linux::IEventHandler* handler;
        int fd;
        unsigned long long device, inode; // the open file the descriptor named (watchesOpenFile)
    };
    // Whether the next registration (a descriptor's or a timer's) is refused, as refuseOneAfter
    // and refuseBeyond say; counts it.
    bool refuseNow();
    // Whether the registration still reaches its file (always, but for watchesOpenFile).
    bool live(const Registration& r) const;
    static void dispatchAll(int fd);
    void dispatch(int fd);
    void watch(int fd);
    void unwatch(int fd);
    bool watching(int fd) const;
    void remove(std::size_t index);
    void countCall();
    struct TimerCaller;
    // idleWalk and anotherThread: the registrations the host's threads call. An entry removed
    // while a walk or a call is under way is marked and freed once none is (the real host frees it
    // at once; see walkFault).
    struct WalkedFd
    {
        Steinberg::Linux::IEventHandler* handler;
        int fd;
        int set; // the epoll set of this registration (idleWalk)
        bool removed = false;
    };
    struct WalkedTimer
    {
        Steinberg::Linux::ITimerHandler* handler;
        long long periodMs;
        long long lastMs;
        bool removed = false;
    };
    // A walk (or a serving turn) under way on a thread: the entries it holds while it calls one.
    struct Walk
    {
        std::thread::id thread;
        const void* held = nullptr;
        const void* next = nullptr;
        bool faulted = false;
    };
    struct Idler;
    struct HostThread;
    void idle();       // idleWalk: one walk, on the calling thread
    void serveTurn(int wake); // anotherThread: one wait for descriptors and timers, and its calls
    // A registration is removed: a fault where a walk holds it (but a timer's own callback taking
    // the timer away) or holds it as the next entry.
    void walkFault(const void* removed, bool ownTimer = false);
    void sweep();      // frees removed entries once no walk is under way (walkLock held)
    bool insideCallback(std::thread::id thread) const; // walkLock held
    bool threaded() const { return mode == Mode::idleWalk || mode == Mode::anotherThread; }

    Mode mode;
    bool noTimers = false;
    bool serving = true;
    int refused = 0;
    int refuseIn = -1;
    int capacity = -1;
    std::atomic<long long> handlerCallCount{0};
    std::vector<Registration> kept; // in the order they were made
    std::map<Steinberg::Linux::IEventHandler*, const void*> firstView;
    const void* attachingView = nullptr;
    std::list<std::unique_ptr<TimerCaller>> timers;
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<int> callCount{0}, offThreadCount{0};
    mutable std::mutex walkLock; // guards the test host's lists only, never held in a callback
    std::list<WalkedFd> walkedFds;
    std::list<WalkedTimer> walkedTimers;
    std::vector<Walk*> walks;
    std::atomic<int> walkFaultCount{0};
    std::atomic<long long> offThreadCallbacks{0};
    std::unique_ptr<Idler> idler;
    std::unique_ptr<HostThread> hostThread;
};

// The kinds of host run loop the editor cases run against: how the run loop keeps registrations,
// and whether it refuses some.
struct LoopModel
{
    HostRunLoop::Mode mode;
    int refuseAfter;  // the run loop refuses the registration after this many (-1: none)
    int refuseBeyond; // the run loop holds at most this many registrations (-1: no limit)
    const char* name;
    bool refusesTimers = false; // HostRunLoop::refuseTimers
};

inline void PrintTo(const LoopModel& model, std::ostream* out)
{
    *out << model.name;
}

inline constexpr LoopModel kAsJuceHosting{HostRunLoop::Mode::framework, -1, -1, "AsJuceHosting"};
inline constexpr LoopModel kAsArdour{HostRunLoop::Mode::onePerDescriptor, -1, -1, "AsArdour"};
inline constexpr LoopModel kAsTheSdksHost{HostRunLoop::Mode::onePerUnregister, -1, -1, "AsTheSdksHost"};
inline constexpr LoopModel kWatchesTheOpenFile{HostRunLoop::Mode::watchesOpenFile, -1, -1, "WatchesTheOpenFile"};
inline constexpr LoopModel kARunLoopPerFrame{HostRunLoop::Mode::perFrame, -1, -1, "ARunLoopPerFrame"};
inline constexpr LoopModel kRefusesTheFirstRegistration{HostRunLoop::Mode::onePerDescriptor, 0, -1,
                                                        "RefusesTheFirstRegistration"};
inline constexpr LoopModel kRefusesEveryRegistration{HostRunLoop::Mode::framework, -1, 0, "RefusesEveryRegistration"};
inline constexpr LoopModel kHoldsOneRegistration{HostRunLoop::Mode::onePerUnregister, -1, 1, "HoldsOneRegistration"};
inline constexpr LoopModel kNoRunLoop{HostRunLoop::Mode::none, -1, -1, "NoRunLoop"};
inline constexpr LoopModel kAsCarla{HostRunLoop::Mode::idleWalk, -1, -1, "AsCarla"};
inline constexpr LoopModel kFromAnotherThread{HostRunLoop::Mode::anotherThread, -1, -1, "FromAnotherThread"};
inline constexpr LoopModel kFromAnotherThreadWithoutTimers{HostRunLoop::Mode::anotherThread, -1, -1,
                                                           "FromAnotherThreadWithoutTimers", true};

// A host's run loop of the model. Made before the module is loaded, so that it goes after the
// module is unloaded, as a host's does: a registration left behind is then released into code
// that is gone.
std::unique_ptr<HostRunLoop> makeModelLoop(const LoopModel& model);

// Every host call into a plug-in view (RawView's own, and the frame's onSize when it answers a
// resizeView at once), bracketed per thread. An overlap is a call that began and ended while
// another thread was inside a view call and ran it: the plug-in let two threads run its view at
// once. A call that merely waited inside the plug-in for the other (its lock), or ran while the
// other waited at the edge of its call (for the lock, or handing it back), is nested but did
// not overlap. Any thread; counted from the last reset (or the start of the process).
struct ViewCalls
{
    long long calls = 0;    // outermost calls
    long long nested = 0;   // of them, those that began and ended inside another thread's
    long long overlaps = 0; // of those, the ones that ran beside it: neither waited for the other
    long long threads = 0;  // threads that made any
};
ViewCalls viewCalls();
void resetViewCalls();

// What an instance told the host through its component handler (any thread).
struct HandlerCalls
{
    int dirty = 0;        // setDirty(true)
    int clean = 0;        // setDirty(false)
    int restarts = 0;     // restartComponent, any flags
    int restartFlags = 0; // every flag restartComponent was given, or-ed
    std::vector<long long> dirtyStamps; // the stamp function's value at each setDirty(true)
};

// One call of the component handler, in the order the plug-in made them.
struct HandlerCall
{
    enum class Kind
    {
        beginEdit,
        performEdit,
        endEdit,
        restartComponent,
        setDirty,
        startGroupEdit,
        finishGroupEdit,
        requestOpenEditor
    };
    Kind kind = Kind::beginEdit;
    unsigned id = 0;     // the parameter (the edits)
    double value = 0.0;  // performEdit's value
    int flags = 0;       // restartComponent's flags; setDirty's state
    bool onHostThread = false; // made on the host's UI thread (the one that made the instance)
    std::thread::id thread;
    std::string threadName; // as the system knows it
    std::chrono::steady_clock::time_point made;     // as the plug-in made it
    std::chrono::steady_clock::time_point finished; // as the host carried it out (its UI thread's
                                                    // turn, for a call handed to it)
    bool handed = false;   // handed to the host's UI thread (finishCallsOnHostThread)
    bool timedOut = false; // and that thread did not carry it out within the cap
};
const char* handlerCallName(HandlerCall::Kind kind);

// One instance from the bundle's factory: component and controller, initialised and connected as
// a host does, with a recording component handler. Processing is never set up.
class RawInstance
{
public:
    enum class Setup
    {
        whole,          // made, initialised, connected, the controller given the component's state
        initializedOnly // made and initialised; connect() does the rest
    };
    explicit RawInstance(const ModuleHandle& module, Setup setup = Setup::whole);
    ~RawInstance();
    RawInstance(const RawInstance&) = delete;
    RawInstance& operator=(const RawInstance&) = delete;

    bool ok() const { return component != nullptr && controller != nullptr; }
    Steinberg::Vst::IComponent* getComponent() const { return component; }
    Steinberg::Vst::IEditController* getController() const { return controller; }

    // The rest of a host's set-up after Setup::initializedOnly: the component handler, the two
    // halves connected, the controller given the component's state.
    void connect();
    // A message of the host's own to each half (IConnectionPoint::notify), as a host delivers
    // them that stands between the halves; the plug-in knows none of its kind. Both answers.
    std::pair<Steinberg::tresult, Steinberg::tresult> notifyBoth();
    // The host disconnects the component and the controller from each other, as it does first
    // when it closes a plug-in (the destructor does it, if not done yet).
    void disconnect();
    // The controller's handler taken away and the controller terminated; then the component
    // terminated. Neither is released (letControllerGo, letComponentGo or the destructor do,
    // without terminating again).
    void terminateController();
    void terminateComponent();
    // The host lets go of the controller (disconnected, terminated, released) and keeps the
    // component, as a host that closes a plug-in's two halves one at a time.
    void letControllerGo();
    // The same for the component (disconnected, terminated, released); the controller stays.
    void letComponentGo();

    HandlerCalls calls() const;
    // Called at each setDirty(true) on the thread that calls it; its value is recorded.
    void stampDirtyWith(std::function<long long()> stamp);

    // Every component handler call so far, in order, with its thread and times.
    std::vector<HandlerCall> handlerLog() const;
    // From now on each component handler call made on another thread than the host's UI thread
    // (the one that made the instance) is handed to that thread, as a message of its loop, and
    // waited for (at most 10 s), as hosts do whose parameters and project belong to their UI
    // thread. `first` (if given) runs on the host's UI thread before it carries out any call,
    // handed to it or made on it (the host releases the instance meanwhile, say); a call handed
    // over after the instance went only ends the wait.
    void finishCallsOnHostThread(std::function<void()> first = {});
    // From now on `hook` runs first in every component handler call the plug-in makes, on the
    // thread it makes it on (not with finishCallsOnHostThread): the host lets the instance or a
    // part of it go there, say. The call is logged after it.
    void whenCalled(std::function<void(const HandlerCall&)> hook);
    struct HandedCalls
    {
        int count = 0;        // calls handed to the host's UI thread
        int timedOut = 0;     // of them, those it did not carry out within 10 s
        double longestMs = 0; // the longest the plug-in's thread waited for one
    };
    HandedCalls handedCalls() const;

    // The component's state through IComponent::getState and setState, as a host saves and
    // restores a project.
    std::vector<char> saveState();
    bool restoreState(const std::vector<char>& state);
    // A project loaded as hosts load one: the component's state, then the same bytes to the
    // controller (IEditController::setComponentState), on the calling thread.
    bool loadProject(const std::vector<char>& state);

private:
    struct Context;
    struct Log;
    Context* context = nullptr; // reference counted: the plug-in may hold it past this object
    std::shared_ptr<Log> log;   // outlives both when a handed call comes late
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    bool disconnected = false;
    bool controllerTerminated = false, componentTerminated = false;
};

// Audio processing as hosts set it up (32-bit samples, realtime): every output bus with two
// channels of its own, the event buses on, and the host's event and parameter lists sized in
// advance, as real hosts keep them, so that a block allocates nothing on the host's side and an
// allocation counted around process() is the plug-in's.
class RawProcessing
{
public:
    RawProcessing(RawInstance& instance, double rate, int maxBlock);
    ~RawProcessing(); // processing stops, the component is deactivated
    RawProcessing(const RawProcessing&) = delete;
    RawProcessing& operator=(const RawProcessing&) = delete;

    bool ok() const { return processor != nullptr && active; }

    // The controller's parameters: identifier and title.
    std::vector<std::pair<Steinberg::Vst::ParamID, std::string>> parameters() const;

    // The next block's input: events, and one change at offset 0 of each parameter given.
    // Within the capacities (16,384 events, 4,096 changes); false beyond them.
    bool setInput(const std::vector<Steinberg::Vst::Event>& events,
                  const std::vector<std::pair<Steinberg::Vst::ParamID, double>>& changes);
    // One block of `samples` (at most the prepared block) with the host's transport; the
    // plug-in's MIDI out is in output() afterwards.
    bool process(int samples, const Steinberg::Vst::ProcessContext& context);
    int outputCount() const;
    Steinberg::Vst::Event outputEvent(int index) const;

private:
    struct Lists;
    RawInstance& instance;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    std::unique_ptr<Lists> lists;
    int maxBlock = 0;
    bool active = false;
};

// A plug-in view in a top-level window of the host's own X connection (x11::createFrame), with
// a frame that hands out `loop`. Open from construction until one of the close calls.
class RawView
{
public:
    // With `focusLikeGtk` the window takes focus as a GTK host's does (x11::createFrame), and the
    // host's connection is read from the message loop as it arrives.
    RawView(RawInstance& instance, HostRunLoop& loop, int x = 40, int y = 40, bool focusLikeGtk = false);
    ~RawView(); // closeByHost when still open
    RawView(const RawView&) = delete;
    RawView& operator=(const RawView&) = delete;

    bool ok() const { return view != nullptr && frameWindow != 0; }
    bool isOpen() const { return view != nullptr; }
    unsigned long window() const { return frameWindow; }

    // The host gives the view a new size (within the view's own constraints), as when the
    // user drags the window's corner.
    void resize(int width, int height);

    // The order of JUCE's hosting: the view is removed, then the window goes.
    void closeByHost();
    // The order of a GTK host after the window manager's close: the window goes at once (and with
    // it, in the server, the plug-in's windows inside it); the view is removed on the host's next
    // turn of its loop, `turnMs` later.
    void closeFrameFirst(int turnMs = 30);
    // Another client destroyed the window: the host removes the view when it hears of it.
    void closeAfterFrameDestroyed();
    // The host lets the view go without removed() (and without setFrame(nullptr)), as hosts do
    // that drop a view they no longer show; the window goes after it.
    void releaseWithoutRemoved();
    // The view is removed (IPlugView::removed) but the host keeps it and its window, as hosts do
    // that hide a closed editor; closeByHost later lets it go.
    void removeButKeep();

    // From now on the frame's resizeView, when the plug-in calls it on another thread than the
    // host's UI thread (the one that made the view), hands the window's resize and the view's
    // onSize to the host's UI thread, as a message of its loop, and waits for them (at most 10 s),
    // as hosts do whose windows belong to their UI thread.
    void finishResizesOnHostThread();
    struct HandedResizes
    {
        int count = 0;        // resizeView calls handed to the host's UI thread
        int timedOut = 0;     // of them, those the host's thread did not finish within 10 s
        double longestMs = 0; // the longest wait of the plug-in's thread for one
        int width = 0, height = 0; // the size of the last resizeView the host carried out
    };
    HandedResizes handedResizes() const;
    // The host's UI thread runs `first` before it carries out a resize handed to it (the user
    // closes the window meanwhile, say); a resize whose view has gone then only ends the wait.
    void whenHandedAResize(std::function<void()> first);
    // The same for every resize the host's UI thread carries out: handed to it, or asked on that
    // thread (a plug-in that calls resizeView there).
    void whenResizing(std::function<void()> first);
    // resizeView calls by the thread they came on, whatever the frame did with them.
    struct ResizeCalls
    {
        int onHostThread = 0; // the host's UI thread (the one that made the view)
        int elsewhere = 0;    // any other thread
        int afterViewGone = 0; // came after the host let the view go (refused)
    };
    ResizeCalls resizeCalls() const;

    // The host asks the view for its size and checks a size against its constraints (getSize,
    // checkSizeConstraint), as hosts do while they lay out the window. False when the view
    // answered neither.
    bool askSize();

    // IPlugView::onKeyDown and onKeyUp, as hosts that forward keys that way call them.
    Steinberg::tresult keyDown(char16_t key, int keyCode = 0, int modifiers = 0);
    Steinberg::tresult keyUp(char16_t key, int keyCode = 0, int modifiers = 0);

    // Reads the host connection: whether the window manager asked this window to close, or
    // someone destroyed it.
    bool closeRequested();
    bool frameDestroyed();

private:
    class Frame;
    void removeView();
    void windowClosed();

    HostRunLoop& loop;
    Steinberg::IPlugView* view = nullptr;
    Frame* frame = nullptr;
    unsigned long frameWindow = 0;
    bool windowGone = false;
    bool removed = false;
};

} // namespace vx27host
