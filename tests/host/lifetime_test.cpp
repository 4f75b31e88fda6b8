// Processing while the audio callback is still a shell, and the plug-in's whole life: many
// instances and many module loads in one host process leave no thread behind (leaks are checked by
// running these cases under valgrind; see the plug-in's README section).

#include "AllocationCounter.h"
#include "HostSupport.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <thread>

using namespace vx27host;

namespace {

// Threads wind down asynchronously after their owners are gone; give them a moment.
int settledThreadCount(int expected)
{
    // Up to 20 s: under valgrind on a loaded machine a thread can take long to wind down.
    for (int i = 0; i < 2000 && threadCount() != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return threadCount();
}

int countLines(const juce::File& file, const juce::String& line)
{
    int n = 0;
    for (const auto& l : juce::StringArray::fromLines(file.loadFileAsString()))
        n += l == line ? 1 : 0;
    return n;
}

const juce::String kLifetimeEngineLine = "[ENGINE] /Vexilo27/Meta/Version = 801 (as expected); latency 16; 37 parameters";

} // namespace

TEST(Process, BlocksAreSilentPassNoMidiOnAndAllocateNothing)
{
    if (!vx27host::AllocationCounter::available())
        GTEST_SKIP() << vx27host::AllocationCounter::kUnavailable;
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    juce::AudioProcessor::BusesLayout all4;
    for (int i = 0; i < 4; ++i)
        all4.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(p->setBusesLayout(all4));

    for (const int block : {1, 32, 512, 1000})
    {
        SCOPED_TRACE(block);
        p->prepareToPlay(44100.0, block);
        juce::AudioBuffer<float> buffer(8, block);
        juce::MidiBuffer midi;
        midi.ensureSize(4096);
        long allocations = 0;
        for (int round = 0; round < 20; ++round)
        {
            for (int ch = 0; ch < 8; ++ch)
                juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), 0.5f, block);
            midi.clear();
            midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
            midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, 64), 0);
            {
                AllocationCounter counter;
                p->processBlock(buffer, midi);
                if (round >= 2) // the host's first blocks may size its own lists
                    allocations += counter.count();
            }
            for (int ch = 0; ch < 8; ++ch)
                ASSERT_EQ(buffer.getMagnitude(ch, 0, block), 0.0f) << "channel " << ch;
            EXPECT_TRUE(midi.isEmpty());
        }
        EXPECT_EQ(allocations, 0);
        p->releaseResources();
    }
}

TEST(Lifetime, FiftyInstancesComeAndGoLeavingNoThread)
{
    Sandbox sandbox;
    (void) scannedOnce();
    const int before = threadCount();
    const int linesBefore = countLines(sandbox.hostLog(), kLifetimeEngineLine);
    for (int i = 0; i < 50; ++i)
    {
        auto p = createInstance(48000.0, 256);
        ASSERT_NE(p, nullptr);
        p->prepareToPlay(48000.0, 256);
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        p->processBlock(buffer, midi);
        p->releaseResources();
    }
    EXPECT_EQ(settledThreadCount(before), before) << threadNames();
    EXPECT_EQ(countLines(sandbox.hostLog(), kLifetimeEngineLine) - linesBefore, 50);
}

TEST(Lifetime, FiftyModuleLoadsAndUnloadsLeavingNoThread)
{
    using namespace Steinberg;
    Sandbox sandbox;
    const int before = threadCount();
    for (int i = 0; i < 50; ++i)
    {
        ModuleHandle module;
        ASSERT_TRUE(module.ok()) << dlerror();
        using GetFactory = IPluginFactory* (*)();
        auto getFactory = reinterpret_cast<GetFactory>(module.symbol("GetPluginFactory"));
        ASSERT_NE(getFactory, nullptr);
        IPluginFactory* factory = getFactory();
        ASSERT_NE(factory, nullptr);
        PClassInfo info{};
        ASSERT_EQ(factory->getClassInfo(0, &info), kResultOk);
        Vst::IComponent* component = nullptr;
        ASSERT_EQ(factory->createInstance(info.cid, Vst::IComponent::iid,
                                          reinterpret_cast<void**>(&component)), kResultOk);
        ASSERT_EQ(component->initialize(nullptr), kResultOk);
        EXPECT_EQ(component->terminate(), kResultOk);
        component->release();
        factory->release();
    }
    EXPECT_EQ(settledThreadCount(before), before) << threadNames();
    EXPECT_EQ(countLines(sandbox.hostLog(), kLifetimeEngineLine), 50);
    // Whether the dynamic loader really dropped the module is its own business (objects with
    // unique symbols pin it); report it for the record.
    void* still = dlopen(moduleFile().getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
    std::printf("module %s after the last unload\n", still != nullptr ? "still mapped" : "unmapped");
    if (still != nullptr)
        dlclose(still);
}
