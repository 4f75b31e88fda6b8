#pragma once
// One open editor for the editor tests: a sandbox, the instance, the probes and the window,
// with the page ready.

#include "EditorSupport.h"
#include "HostSupport.h"
#include "StateSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vx27host {

inline bool haveDisplay()
{
    return std::getenv("DISPLAY") != nullptr;
}

inline juce::var parse(const std::optional<std::string>& json)
{
    return json ? juce::JSON::fromString(juce::String::fromUTF8(json->c_str())) : juce::var();
}

// One open editor: sandbox, instance, probes and the window, with the page ready.
struct Session
{
    Sandbox sandbox;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<ModuleHandle> module;
    std::unique_ptr<EditorProbes> probes;
    std::unique_ptr<EditorWindow> window;

    bool open()
    {
        plugin = createInstance();
        module = std::make_unique<ModuleHandle>();
        probes = std::make_unique<EditorProbes>(*module);
        if (plugin == nullptr || !probes->available())
            return false;
        window = std::make_unique<EditorWindow>(*plugin);
        return window->editor() != nullptr;
    }
    bool waitReady(int n = 1)
    {
        return pumpUntil([&] { return countTrace(sandbox, "[UI READY] #" + std::to_string(n) + ":") == 1; }, kPageReadyMs);
    }
    std::optional<std::string> eval(const std::string& script) const { return probes->eval(0, script); }
    void close()
    {
        window.reset();
        plugin.reset();
    }
};

#define OPEN_SESSION(s)                                                        \
    if (!haveDisplay())                                                        \
        GTEST_SKIP() << "no X display";                                        \
    Session s;                                                                 \
    ASSERT_TRUE(s.open()) << "no editor (or the bundle lacks its probes)";     \
    ASSERT_TRUE(s.waitReady()) << "the page never became ready"


} // namespace vx27host
