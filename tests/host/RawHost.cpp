#include "RawHost.h"

#include "EditorSupport.h"
#include "HostX11.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <public.sdk/source/common/memorystream.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>

#include <sys/stat.h>

namespace vx27host {

using namespace Steinberg;

namespace {

bool sameIid(const TUID a, const TUID b)
{
    return FUnknownPrivate::iidEqual(a, b);
}

// What the host's connection heard about the frames (message thread).
std::set<unsigned long> closeRequests;
std::set<unsigned long> destroyedFrames;

void readFrameEvents()
{
    auto events = x11::takeFrameEvents();
    closeRequests.insert(events.closeRequested.begin(), events.closeRequested.end());
    destroyedFrames.insert(events.destroyed.begin(), events.destroyed.end());
}

} // namespace

// --- run loop -------------------------------------------------------------------------------

struct HostRunLoop::TimerCaller : private juce::Timer
{
    TimerCaller(Linux::ITimerHandler* h, int ms) : handler(h) { startTimer(ms); }
    ~TimerCaller() override { stopTimer(); }
    void timerCallback() override { handler->onTimer(); }
    Linux::ITimerHandler* handler;
};

namespace {

// Every run loop that watches a descriptor: the test host's message loop watches each once.
std::map<int, std::vector<HostRunLoop*>>& watchers()
{
    static std::map<int, std::vector<HostRunLoop*>> all;
    return all;
}

} // namespace

HostRunLoop::HostRunLoop(Mode m) : mode(m) {}

HostRunLoop::~HostRunLoop()
{
    // As a host does when it goes: whatever is still registered is let go.
    while (!kept.empty())
        remove(kept.size() - 1);
}

void HostRunLoop::dispatchAll(int fd)
{
    const auto found = watchers().find(fd);
    if (found == watchers().end())
        return;
    const auto loops = found->second; // a handler may change them while it runs
    for (auto* loop : loops)
    {
        const auto now = watchers().find(fd);
        if (now != watchers().end() && std::find(now->second.begin(), now->second.end(), loop) != now->second.end())
            loop->dispatch(fd);
    }
}

void HostRunLoop::watch(int fd)
{
    auto& loops = watchers()[fd];
    if (loops.empty())
        juce::LinuxEventLoop::registerFdCallback(fd, [](int descriptor) { dispatchAll(descriptor); });
    if (std::find(loops.begin(), loops.end(), this) == loops.end())
        loops.push_back(this);
}

void HostRunLoop::unwatch(int fd)
{
    const auto found = watchers().find(fd);
    if (found == watchers().end())
        return;
    auto& loops = found->second;
    loops.erase(std::remove(loops.begin(), loops.end(), this), loops.end());
    if (loops.empty())
    {
        juce::LinuxEventLoop::unregisterFdCallback(fd);
        watchers().erase(found);
    }
}

bool HostRunLoop::live(const Registration& r) const
{
    if (mode != Mode::watchesOpenFile)
        return true;
    struct stat info{};
    return fstat(r.fd, &info) == 0 && info.st_dev == r.device && info.st_ino == r.inode;
}

bool HostRunLoop::watching(int fd) const
{
    return std::any_of(kept.begin(), kept.end(), [this, fd](const Registration& r) { return r.fd == fd && live(r); });
}

void HostRunLoop::remove(std::size_t index)
{
    const auto r = kept[index];
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(index));
    if (!watching(r.fd))
        unwatch(r.fd);
    if (std::none_of(kept.begin(), kept.end(), [&r](const Registration& k) { return k.handler == r.handler; }))
        firstView.erase(r.handler);
    r.handler->release();
}

void HostRunLoop::countCall()
{
    ++callCount;
    if (std::this_thread::get_id() != owner)
        ++offThreadCount;
}

tresult PLUGIN_API HostRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    countCall();
    if (handler == nullptr || fd < 0)
        return kInvalidArgument;
    const bool onePerFd = mode == Mode::onePerDescriptor || mode == Mode::onePerUnregister || mode == Mode::watchesOpenFile;
    const bool refuseThis = refuseIn == 0 || (capacity >= 0 && static_cast<int>(kept.size()) >= capacity);
    if (refuseIn >= 0)
        --refuseIn;
    if ((onePerFd && watching(fd)) || refuseThis)
    {
        ++refused;
        return kInvalidArgument;
    }
    struct stat info{};
    fstat(fd, &info);
    handler->addRef();
    kept.push_back({handler, fd, static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)});
    watch(fd);
    firstView.emplace(handler, attachingView);
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    countCall();
    if (handler == nullptr)
        return kInvalidArgument;
    bool removedAny = false;
    for (std::size_t i = kept.size(); i-- > 0;)
    {
        if (kept[i].handler != handler)
            continue;
        remove(i);
        removedAny = true;
        if (mode == Mode::onePerUnregister || mode == Mode::watchesOpenFile)
            break;
    }
    if (mode == Mode::onePerDescriptor || mode == Mode::onePerUnregister || mode == Mode::watchesOpenFile)
        return removedAny ? kResultTrue : kResultFalse;
    return kResultTrue;
}

void HostRunLoop::dispatch(int fd)
{
    if (!serving)
        return;
    std::vector<Linux::IEventHandler*> handlers;
    for (const auto& r : kept)
        if (r.fd == fd && live(r))
            handlers.push_back(r.handler);
    // The file its registrations watched is gone: nothing of this run loop hears of the number.
    if (handlers.empty())
        unwatch(fd);
    for (auto* handler : handlers)
    {
        // A handler may register or unregister handlers while it runs.
        const bool still = std::any_of(kept.begin(), kept.end(), [&](const Registration& r) {
            return r.handler == handler && r.fd == fd && live(r);
        });
        if (still && serving)
        {
            ++handlerCallCount;
            handler->onFDIsSet(fd);
        }
    }
}

tresult PLUGIN_API HostRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    countCall();
    if (handler == nullptr || milliseconds == 0)
        return kInvalidArgument;
    timers.push_back(std::make_unique<TimerCaller>(handler, static_cast<int>(milliseconds)));
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    countCall();
    const auto before = timers.size();
    timers.remove_if([handler](const auto& t) { return t->handler == handler; });
    return timers.size() != before ? kResultTrue : kInvalidArgument;
}

tresult PLUGIN_API HostRunLoop::queryInterface(const TUID iid, void** obj)
{
    if (sameIid(iid, Linux::IRunLoop::iid) || sameIid(iid, FUnknown::iid))
    {
        *obj = static_cast<Linux::IRunLoop*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

void HostRunLoop::viewAttaching(const void* view)
{
    attachingView = view;
}

void HostRunLoop::viewAttached()
{
    attachingView = nullptr;
}

void HostRunLoop::viewGone(const void* view)
{
    if (mode == Mode::perFrame)
    {
        serving = false;
        return;
    }
    std::vector<Linux::IEventHandler*> dropped;
    for (const auto& [handler, owner] : firstView)
        if (owner == view)
            dropped.push_back(handler);
    for (auto* handler : dropped)
    {
        if (mode == Mode::dropWithView)
            unregisterEventHandler(handler);
        firstView.erase(handler);
    }
}

int HostRunLoop::registrations() const
{
    return static_cast<int>(kept.size());
}

// --- instance -------------------------------------------------------------------------------

struct RawInstance::Context : public Vst::IHostApplication,
                              public Vst::IComponentHandler,
                              public Vst::IComponentHandler2
{
    tresult PLUGIN_API getName(Vst::String128 name) override
    {
        const char* text = "vx27 test host";
        std::size_t i = 0;
        for (; text[i] != 0 && i < 127; ++i)
            name[i] = static_cast<Vst::TChar>(text[i]);
        name[i] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }

    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        const std::lock_guard<std::mutex> guard(lock);
        ++calls.restarts;
        calls.restartFlags |= flags;
        return kResultOk;
    }

    tresult PLUGIN_API setDirty(TBool state) override
    {
        std::function<long long()> stampNow;
        {
            const std::lock_guard<std::mutex> guard(lock);
            stampNow = stamp;
        }
        const long long value = stampNow ? stampNow() : 0;
        const std::lock_guard<std::mutex> guard(lock);
        if (state)
        {
            ++calls.dirty;
            calls.dirtyStamps.push_back(value);
        }
        else
            ++calls.clean;
        return kResultOk;
    }
    tresult PLUGIN_API requestOpenEditor(FIDString) override { return kResultFalse; }
    tresult PLUGIN_API startGroupEdit() override { return kResultOk; }
    tresult PLUGIN_API finishGroupEdit() override { return kResultOk; }

    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, FUnknown::iid) || sameIid(iid, Vst::IHostApplication::iid))
            *obj = static_cast<Vst::IHostApplication*>(this);
        else if (sameIid(iid, Vst::IComponentHandler::iid))
            *obj = static_cast<Vst::IComponentHandler*>(this);
        else if (sameIid(iid, Vst::IComponentHandler2::iid))
            *obj = static_cast<Vst::IComponentHandler2*>(this);
        else
        {
            *obj = nullptr;
            return kNoInterface;
        }
        return kResultOk;
    }

    mutable std::mutex lock;
    HandlerCalls calls;
    std::function<long long()> stamp;
};

RawInstance::RawInstance(const ModuleHandle& module) : context(std::make_unique<Context>())
{
    using GetFactory = IPluginFactory* (*)();
    const auto getFactory = reinterpret_cast<GetFactory>(module.symbol("GetPluginFactory"));
    IPluginFactory* factory = getFactory != nullptr ? getFactory() : nullptr;
    if (factory == nullptr)
        return;
    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        PClassInfo info{};
        if (factory->getClassInfo(i, &info) != kResultOk || std::strcmp(info.category, kVstAudioEffectClass) != 0)
            continue;
        void* made = nullptr;
        if (factory->createInstance(info.cid, Vst::IComponent::iid, &made) == kResultOk)
            component = static_cast<Vst::IComponent*>(made);
        break;
    }
    auto* host = static_cast<Vst::IHostApplication*>(context.get());
    TUID controllerId{};
    if (component != nullptr && component->initialize(host) == kResultOk
        && component->getControllerClassId(controllerId) == kResultOk)
    {
        void* made = nullptr;
        if (factory->createInstance(controllerId, Vst::IEditController::iid, &made) == kResultOk)
            controller = static_cast<Vst::IEditController*>(made);
    }
    factory->release();
    if (controller == nullptr)
        return;
    controller->initialize(host);
    controller->setComponentHandler(static_cast<Vst::IComponentHandler*>(context.get()));
    FUnknownPtr<Vst::IConnectionPoint> componentPoint(component);
    FUnknownPtr<Vst::IConnectionPoint> controllerPoint(controller);
    if (componentPoint && controllerPoint)
    {
        componentPoint->connect(controllerPoint);
        controllerPoint->connect(componentPoint);
    }
    // As hosts do: the controller learns the component's state.
    MemoryStream stream;
    if (component->getState(&stream) == kResultOk)
    {
        stream.seek(0, IBStream::kIBSeekSet, nullptr);
        controller->setComponentState(&stream);
    }
}

RawInstance::~RawInstance()
{
    if (controller != nullptr)
    {
        FUnknownPtr<Vst::IConnectionPoint> componentPoint(component);
        FUnknownPtr<Vst::IConnectionPoint> controllerPoint(controller);
        if (componentPoint && controllerPoint)
        {
            componentPoint->disconnect(controllerPoint);
            controllerPoint->disconnect(componentPoint);
        }
        controller->setComponentHandler(nullptr);
        controller->terminate();
        controller->release();
    }
    if (component != nullptr)
    {
        component->terminate();
        component->release();
    }
}

HandlerCalls RawInstance::calls() const
{
    const std::lock_guard<std::mutex> guard(context->lock);
    return context->calls;
}

void RawInstance::stampDirtyWith(std::function<long long()> stamp)
{
    const std::lock_guard<std::mutex> guard(context->lock);
    context->stamp = std::move(stamp);
}

std::vector<char> RawInstance::saveState()
{
    MemoryStream stream;
    if (component == nullptr || component->getState(&stream) != kResultOk)
        return {};
    const char* data = stream.getData();
    return std::vector<char>(data, data + stream.getSize());
}

bool RawInstance::restoreState(const std::vector<char>& state)
{
    std::vector<char> copy = state;
    MemoryStream stream(copy.data(), static_cast<TSize>(copy.size()));
    return component != nullptr && component->setState(&stream) == kResultOk;
}

// --- processing -----------------------------------------------------------------------------

// Named, not anonymous: RawProcessing::Lists holds them.
namespace rawlists {

class FixedEventList final : public Vst::IEventList
{
public:
    explicit FixedEventList(std::size_t capacity) { events.reserve(capacity); }
    int32 PLUGIN_API getEventCount() override { return static_cast<int32>(events.size()); }
    tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override
    {
        if (index < 0 || static_cast<std::size_t>(index) >= events.size())
            return kResultFalse;
        e = events[static_cast<std::size_t>(index)];
        return kResultTrue;
    }
    tresult PLUGIN_API addEvent(Vst::Event& e) override
    {
        if (events.size() == events.capacity())
            return kResultFalse; // a host's list is full, never grown, on the audio thread
        events.push_back(e);
        return kResultTrue;
    }
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, Vst::IEventList::iid) || sameIid(iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IEventList*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    std::vector<Vst::Event> events;
};

// One point per parameter: a change at offset 0.
class OnePointQueue final : public Vst::IParamValueQueue
{
public:
    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return points; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& v) override
    {
        if (index != 0 || points == 0)
            return kResultFalse;
        offset = 0;
        v = value;
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint(int32, Vst::ParamValue v, int32& index) override
    {
        value = v;
        points = 1;
        index = 0;
        return kResultTrue;
    }
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, Vst::IParamValueQueue::iid) || sameIid(iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IParamValueQueue*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    Vst::ParamID id = 0;
    int32 points = 0;
    Vst::ParamValue value = 0.0;
};

class FixedChanges final : public Vst::IParameterChanges
{
public:
    explicit FixedChanges(std::size_t capacity) : queues(capacity) {}
    int32 PLUGIN_API getParameterCount() override { return count; }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        return index >= 0 && index < count ? &queues[static_cast<std::size_t>(index)] : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        for (int32 i = 0; i < count; ++i)
            if (queues[static_cast<std::size_t>(i)].id == id)
            {
                index = i;
                return &queues[static_cast<std::size_t>(i)];
            }
        if (static_cast<std::size_t>(count) == queues.size())
            return nullptr;
        auto& q = queues[static_cast<std::size_t>(count)];
        q.id = id;
        q.points = 0;
        index = count++;
        return &q;
    }
    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, Vst::IParameterChanges::iid) || sameIid(iid, FUnknown::iid))
        {
            *obj = static_cast<Vst::IParameterChanges*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    void clear() { count = 0; }
    std::vector<OnePointQueue> queues;
    int32 count = 0;
};

constexpr int kProcessingBuses = 4;

} // namespace rawlists

using namespace rawlists;

struct RawProcessing::Lists
{
    FixedEventList in{16384}, out{16384};
    FixedChanges changesIn{4096}, changesOut{4096};
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
    Vst::AudioBusBuffers buses[kProcessingBuses]{};
    Vst::ProcessContext context{};
};

RawProcessing::RawProcessing(RawInstance& i, double rate, int block)
    : instance(i), lists(std::make_unique<Lists>()), maxBlock(block)
{
    auto* component = instance.getComponent();
    if (component == nullptr)
        return;
    void* made = nullptr;
    if (component->queryInterface(Vst::IAudioProcessor::iid, &made) != kResultOk || made == nullptr)
        return;
    processor = static_cast<Vst::IAudioProcessor*>(made);
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, block, rate};
    if (processor->setupProcessing(setup) != kResultOk)
        return;
    const int32 outputs = component->getBusCount(Vst::kAudio, Vst::kOutput);
    for (int32 b = 0; b < outputs; ++b)
        component->activateBus(Vst::kAudio, Vst::kOutput, b, true);
    for (const auto direction : {Vst::kInput, Vst::kOutput})
        if (component->getBusCount(Vst::kEvent, direction) > 0)
            component->activateBus(Vst::kEvent, direction, 0, true);
    lists->channels.assign(2 * kProcessingBuses, std::vector<float>(static_cast<std::size_t>(block), 0.0f));
    for (auto& c : lists->channels)
        lists->pointers.push_back(c.data());
    for (int b = 0; b < kProcessingBuses; ++b)
    {
        lists->buses[b].numChannels = 2;
        lists->buses[b].channelBuffers32 = lists->pointers.data() + 2 * b;
    }
    active = component->setActive(true) == kResultOk;
    if (active)
        processor->setProcessing(true);
}

RawProcessing::~RawProcessing()
{
    if (processor == nullptr)
        return;
    if (active)
    {
        processor->setProcessing(false);
        instance.getComponent()->setActive(false);
    }
    processor->release();
}

std::vector<std::pair<Vst::ParamID, std::string>> RawProcessing::parameters() const
{
    std::vector<std::pair<Vst::ParamID, std::string>> all;
    auto* controller = instance.getController();
    if (controller == nullptr)
        return all;
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info{};
        if (controller->getParameterInfo(i, info) != kResultOk)
            continue;
        std::string title;
        for (int k = 0; k < 128 && info.title[k] != 0; ++k)
            title += static_cast<char>(info.title[k] < 128 ? info.title[k] : '?');
        all.emplace_back(info.id, title);
    }
    return all;
}

bool RawProcessing::setInput(const std::vector<Vst::Event>& events,
                             const std::vector<std::pair<Vst::ParamID, double>>& changes)
{
    if (events.size() > lists->in.events.capacity() || changes.size() > lists->changesIn.queues.size())
        return false;
    lists->in.events.assign(events.begin(), events.end());
    lists->changesIn.clear();
    for (const auto& [id, value] : changes)
    {
        int32 index = 0;
        int32 point = 0;
        if (auto* queue = lists->changesIn.addParameterData(id, index))
            queue->addPoint(0, value, point);
    }
    return true;
}

bool RawProcessing::process(int samples, const Vst::ProcessContext& context)
{
    if (!ok() || samples < 0 || samples > maxBlock)
        return false;
    lists->out.events.clear();
    lists->changesOut.clear();
    lists->context = context;
    Vst::ProcessData data{};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = samples;
    data.numInputs = 0;
    data.numOutputs = kProcessingBuses;
    data.outputs = lists->buses;
    data.inputParameterChanges = &lists->changesIn;
    data.outputParameterChanges = &lists->changesOut;
    data.inputEvents = &lists->in;
    data.outputEvents = &lists->out;
    data.processContext = &lists->context;
    const bool done = processor->process(data) == kResultOk;
    lists->in.events.clear();
    lists->changesIn.clear();
    return done;
}

int RawProcessing::outputCount() const
{
    return static_cast<int>(lists->out.events.size());
}

Vst::Event RawProcessing::outputEvent(int index) const
{
    return lists->out.events[static_cast<std::size_t>(index)];
}

// --- view -----------------------------------------------------------------------------------

class RawView::Frame final : public IPlugFrame
{
public:
    Frame(HostRunLoop& l, unsigned long w, const bool& gone) : loop(l), window(w), windowGone(gone) {}
    virtual ~Frame()
    {
        // A resize still waiting for the host's thread finds no frame.
        const std::lock_guard<std::mutex> guard(handing->lock);
        handing->frame = nullptr;
    }

    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* size) override
    {
        if (view == nullptr || size == nullptr)
            return kInvalidArgument;
        if (handing->enabled && std::this_thread::get_id() != hostThread)
            return resizeOnHostThread(view, *size);
        resizeNow(view, *size);
        return kResultTrue;
    }

    void finishResizesOnHostThread() { handing->enabled = true; }
    void whenHandedAResize(std::function<void()> first) { handing->first = std::move(first); }
    // The host's thread let the view go: a resize handed over after this finds nothing to do.
    void viewGone()
    {
        const std::lock_guard<std::mutex> guard(handing->lock);
        handing->viewGone = true;
    }
    HandedResizes handedResizes() const
    {
        const std::lock_guard<std::mutex> guard(handing->lock);
        return handing->stats;
    }

    uint32 PLUGIN_API addRef() override { return 1000; }
    uint32 PLUGIN_API release() override { return 1000; }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (sameIid(iid, IPlugFrame::iid) || sameIid(iid, FUnknown::iid))
        {
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        if (sameIid(iid, Linux::IRunLoop::iid) && loop.handedOut())
        {
            *obj = static_cast<Linux::IRunLoop*>(&loop);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

private:
    // What the frame and the resizes handed to the host's thread share; a resize outlives its
    // frame when it comes too late.
    struct Handing
    {
        std::atomic<bool> enabled{false};
        std::mutex lock;
        std::condition_variable done;
        Frame* frame = nullptr;
        bool viewGone = false;
        std::function<void()> first; // host's thread only
        HandedResizes stats;
    };

    void resizeNow(IPlugView* view, ViewRect size)
    {
        if (!windowGone)
            x11::resizeFrame(window, size.getWidth(), size.getHeight());
        view->onSize(&size);
        const std::lock_guard<std::mutex> guard(handing->lock);
        handing->stats.width = size.getWidth();
        handing->stats.height = size.getHeight();
    }

    tresult resizeOnHostThread(IPlugView* view, ViewRect size)
    {
        struct Job
        {
            bool finished = false, abandoned = false;
        };
        const auto job = std::make_shared<Job>();
        const auto shared = handing;
        const auto start = std::chrono::steady_clock::now();
        juce::MessageManager::callAsync([shared, job, view, size] {
            const auto live = [&] {
                const std::lock_guard<std::mutex> guard(shared->lock);
                return !job->abandoned && shared->frame != nullptr && !shared->viewGone;
            };
            if (live() && shared->first)
                shared->first();
            if (live())
                shared->frame->resizeNow(view, size);
            const std::lock_guard<std::mutex> guard(shared->lock);
            job->finished = true;
            shared->done.notify_all();
        });
        std::unique_lock<std::mutex> guard(handing->lock);
        const bool finished = handing->done.wait_for(guard, std::chrono::seconds(10), [&] { return job->finished; });
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto& stats = handing->stats;
        ++stats.count;
        stats.longestMs = std::max(stats.longestMs, waited);
        if (!finished)
        {
            ++stats.timedOut;
            job->abandoned = true;
        }
        return finished ? kResultTrue : kResultFalse;
    }

    HostRunLoop& loop;
    unsigned long window;
    const bool& windowGone;
    const std::thread::id hostThread = std::this_thread::get_id();
    const std::shared_ptr<Handing> handing = [this] {
        auto h = std::make_shared<Handing>();
        h->frame = this;
        return h;
    }();
};

RawView::RawView(RawInstance& instance, HostRunLoop& l, int x, int y, bool focusLikeGtk) : loop(l)
{
    if (focusLikeGtk && x11::available())
    {
        // A GTK host reads its connection from its main loop, as events arrive.
        static const bool listening = [] {
            juce::LinuxEventLoop::registerFdCallback(x11::connectionFd(), [](int) { readFrameEvents(); });
            return true;
        }();
        (void) listening;
    }
    auto* controller = instance.getController();
    if (controller == nullptr || !x11::available())
        return;
    view = controller->createView(Vst::ViewType::kEditor);
    if (view == nullptr)
        return;
    if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue)
    {
        view->release();
        view = nullptr;
        return;
    }
    ViewRect size{};
    view->getSize(&size);
    frameWindow = x11::createFrame("Vexilo '27 in the test host", x, y, std::max(1, size.getWidth()),
                                   std::max(1, size.getHeight()), focusLikeGtk);
    frame = new Frame(loop, frameWindow, windowGone);
    view->setFrame(frame);
    loop.viewAttaching(view);
    const auto attached = view->attached(reinterpret_cast<void*>(frameWindow), kPlatformTypeX11EmbedWindowID);
    loop.viewAttached();
    x11::flush();
    if (attached != kResultTrue)
        closeByHost();
}

RawView::~RawView()
{
    if (isOpen())
        closeByHost();
    delete frame;
}

void RawView::resize(int width, int height)
{
    if (view == nullptr)
        return;
    ViewRect size(0, 0, width, height);
    view->checkSizeConstraint(&size);
    if (!windowGone)
        x11::resizeFrame(frameWindow, size.getWidth(), size.getHeight());
    view->onSize(&size);
}

void RawView::removeView()
{
    if (view == nullptr)
        return;
    const void* key = view;
    if (!removed)
        view->removed();
    view->setFrame(nullptr);
    if (frame != nullptr)
        frame->viewGone();
    view->release();
    view = nullptr;
    loop.viewGone(key);
}

void RawView::closeByHost()
{
    removeView();
    if (!windowGone && frameWindow != 0)
        x11::destroyFrame(frameWindow);
    windowGone = true;
}

void RawView::closeFrameFirst(int turnMs)
{
    if (!windowGone && frameWindow != 0)
        x11::destroyFrame(frameWindow);
    windowGone = true;
    pump(turnMs);
    removeView();
}

void RawView::removeButKeep()
{
    if (view != nullptr && !removed)
        view->removed();
    removed = true;
}

void RawView::closeAfterFrameDestroyed()
{
    windowGone = true;
    removeView();
}

void RawView::finishResizesOnHostThread()
{
    if (frame != nullptr)
        frame->finishResizesOnHostThread();
}

void RawView::whenHandedAResize(std::function<void()> first)
{
    if (frame != nullptr)
        frame->whenHandedAResize(std::move(first));
}

RawView::HandedResizes RawView::handedResizes() const
{
    return frame != nullptr ? frame->handedResizes() : HandedResizes{};
}

tresult RawView::keyDown(char16_t key, int keyCode, int modifiers)
{
    return view != nullptr ? view->onKeyDown(static_cast<char16>(key), static_cast<int16>(keyCode), static_cast<int16>(modifiers))
                           : kResultFalse;
}

tresult RawView::keyUp(char16_t key, int keyCode, int modifiers)
{
    return view != nullptr ? view->onKeyUp(static_cast<char16>(key), static_cast<int16>(keyCode), static_cast<int16>(modifiers))
                           : kResultFalse;
}

bool RawView::closeRequested()
{
    readFrameEvents();
    return closeRequests.count(frameWindow) != 0;
}

bool RawView::frameDestroyed()
{
    readFrameEvents();
    return destroyedFrames.count(frameWindow) != 0;
}

} // namespace vx27host
