// The test probes: a registry of live processors and four exported C functions. Built into the
// VST3 module itself (not the shared code) so the exports survive the module's symbol hiding.

#include "plugin/TestHooks.h"

#if VX27_TEST_HOOKS

#include "plugin/VexiloAudioProcessor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::mutex registryLock;
std::vector<VexiloAudioProcessor*> registry;

VexiloAudioProcessor* processorAt(int index)
{
    std::lock_guard<std::mutex> lock(registryLock);
    if (index < 0 || static_cast<size_t>(index) >= registry.size())
        return nullptr;
    return registry[static_cast<size_t>(index)];
}

} // namespace

namespace vx27test {

void registerProcessor(VexiloAudioProcessor* processor)
{
    std::lock_guard<std::mutex> lock(registryLock);
    registry.push_back(processor);
}

void unregisterProcessor(VexiloAudioProcessor* processor)
{
    std::lock_guard<std::mutex> lock(registryLock);
    registry.erase(std::remove(registry.begin(), registry.end(), processor), registry.end());
}

} // namespace vx27test

#define VX27_TEST_EXPORT extern "C" __attribute__((visibility("default")))

// Live processors of this module.
VX27_TEST_EXPORT int vx27TestProcessorCount()
{
    std::lock_guard<std::mutex> lock(registryLock);
    return static_cast<int>(registry.size());
}

// Copies the engine settings of processor `index` (as of its last block) into `out`, which must
// be a vx27::EngineSettings of `size` bytes. 1 on success.
VX27_TEST_EXPORT int vx27TestEngineSettings(int index, void* out, int size)
{
    auto* p = processorAt(index);
    if (p == nullptr || out == nullptr || size != static_cast<int>(sizeof(vx27::EngineSettings)))
        return 0;
    std::memcpy(out, &p->currentEngineSettings(), sizeof(vx27::EngineSettings));
    return 1;
}

// writeSetting on processor `index` with a value given as JSON text. 1 on success.
VX27_TEST_EXPORT int vx27TestWriteSetting(int index, const char* key, const char* jsonValue)
{
    auto* p = processorAt(index);
    if (p == nullptr || key == nullptr || jsonValue == nullptr)
        return 0;
    p->writeSetting(juce::String::fromUTF8(key), juce::JSON::fromString(juce::String::fromUTF8(jsonValue)));
    return 1;
}

// readSettings of processor `index` as compact JSON into `out` (capacity bytes, zero-terminated).
// Returns the text's length in bytes, or -1.
VX27_TEST_EXPORT int vx27TestReadSettings(int index, char* out, int capacity)
{
    auto* p = processorAt(index);
    if (p == nullptr)
        return -1;
    const auto text = juce::JSON::toString(p->readSettings(), true);
    const auto length = static_cast<int>(text.getNumBytesAsUTF8());
    if (out != nullptr && capacity > 0)
    {
        const auto n = std::min(length, capacity - 1);
        std::memcpy(out, text.toRawUTF8(), static_cast<size_t>(n));
        out[n] = '\0';
    }
    return length;
}

#endif
