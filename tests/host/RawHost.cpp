#include "RawHost.h"

#include "EditorSupport.h"
#include "HostX11.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <public.sdk/source/common/memorystream.h>

#include <algorithm>
#include <cstring>
#include <set>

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

bool HostRunLoop::watching(int fd) const
{
    return std::any_of(kept.begin(), kept.end(), [fd](const Registration& r) { return r.fd == fd; });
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

tresult PLUGIN_API HostRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    if (handler == nullptr || fd < 0)
        return kInvalidArgument;
    const bool onePerFd = mode == Mode::onePerDescriptor || mode == Mode::onePerUnregister;
    if (onePerFd && watching(fd))
    {
        ++refused;
        return kInvalidArgument;
    }
    handler->addRef();
    kept.push_back({handler, fd});
    watch(fd);
    firstView.emplace(handler, attachingView);
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    if (handler == nullptr)
        return kInvalidArgument;
    bool removedAny = false;
    for (std::size_t i = kept.size(); i-- > 0;)
    {
        if (kept[i].handler != handler)
            continue;
        remove(i);
        removedAny = true;
        if (mode == Mode::onePerUnregister)
            break;
    }
    if (mode == Mode::onePerDescriptor || mode == Mode::onePerUnregister)
        return removedAny ? kResultTrue : kResultFalse;
    return kResultTrue;
}

void HostRunLoop::dispatch(int fd)
{
    if (!serving)
        return;
    std::vector<Linux::IEventHandler*> handlers;
    for (const auto& r : kept)
        if (r.fd == fd)
            handlers.push_back(r.handler);
    for (auto* handler : handlers)
    {
        // A handler may register or unregister handlers while it runs.
        const bool still = std::any_of(kept.begin(), kept.end(),
                                       [&](const Registration& r) { return r.handler == handler && r.fd == fd; });
        if (still && serving)
            handler->onFDIsSet(fd);
    }
}

tresult PLUGIN_API HostRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    if (handler == nullptr || milliseconds == 0)
        return kInvalidArgument;
    timers.push_back(std::make_unique<TimerCaller>(handler, static_cast<int>(milliseconds)));
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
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

// --- view -----------------------------------------------------------------------------------

class RawView::Frame final : public IPlugFrame
{
public:
    Frame(HostRunLoop& l, unsigned long w, const bool& gone) : loop(l), window(w), windowGone(gone) {}
    virtual ~Frame() = default;

    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* size) override
    {
        if (view == nullptr || size == nullptr)
            return kInvalidArgument;
        if (!windowGone)
            x11::resizeFrame(window, size->getWidth(), size->getHeight());
        view->onSize(size);
        return kResultTrue;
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
        if (sameIid(iid, Linux::IRunLoop::iid))
        {
            *obj = static_cast<Linux::IRunLoop*>(&loop);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

private:
    HostRunLoop& loop;
    unsigned long window;
    const bool& windowGone;
};

RawView::RawView(RawInstance& instance, HostRunLoop& l, int x, int y) : loop(l)
{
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
                                   std::max(1, size.getHeight()));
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
