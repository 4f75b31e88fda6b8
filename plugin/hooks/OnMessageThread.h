#pragma once
// Shared by the probe sources: runs a probe's body on the plug-in's message thread.

#include <juce_events/juce_events.h>

namespace vx27test {

// Runs `fn` on the plug-in's message thread (where the timer and the editor live) and waits for
// it; directly when the caller is that thread.
template <typename Fn>
int onMessageThread(Fn&& fn)
{
    int result = 0;
    auto call = [&] { result = fn(); };
    using Call = decltype(call);
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(
        [](void* c) -> void* { (*static_cast<Call*>(c))(); return nullptr; }, &call);
    return result;
}

} // namespace vx27test
