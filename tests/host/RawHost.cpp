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

HostRunLoop::HostRunLoop(Mode m) : mode(m) {}

HostRunLoop::~HostRunLoop()
{
    for (const auto& entry : handlersByFd)
        juce::LinuxEventLoop::unregisterFdCallback(entry.first);
}

tresult PLUGIN_API HostRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    if (handler == nullptr)
        return kInvalidArgument;
    auto& handlers = handlersByFd[fd];
    if (handlers.empty())
        juce::LinuxEventLoop::registerFdCallback(fd, [this](int descriptor) { dispatch(descriptor); });
    handlers.push_back(handler);
    firstView.emplace(handler, attachingView);
    return kResultTrue;
}

tresult PLUGIN_API HostRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    if (handler == nullptr)
        return kInvalidArgument;
    for (auto it = handlersByFd.begin(); it != handlersByFd.end();)
    {
        auto& handlers = it->second;
        handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
        if (handlers.empty())
        {
            juce::LinuxEventLoop::unregisterFdCallback(it->first);
            it = handlersByFd.erase(it);
        }
        else
            ++it;
    }
    return kResultTrue;
}

void HostRunLoop::dispatch(int fd)
{
    // A handler may register or unregister handlers while it runs.
    const auto found = handlersByFd.find(fd);
    if (found == handlersByFd.end())
        return;
    const auto handlers = found->second;
    for (auto* handler : handlers)
    {
        const auto now = handlersByFd.find(fd);
        if (now == handlersByFd.end() || std::find(now->second.begin(), now->second.end(), handler) == now->second.end())
            continue;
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
    int n = 0;
    for (const auto& entry : handlersByFd)
        n += static_cast<int>(entry.second.size());
    return n;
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
