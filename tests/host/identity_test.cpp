// What a host learns about the plug-in before and while creating it: the scanned description, the
// VST3 factory's own answers, the class identifiers and the module's exports.

#include "HostSupport.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace vx27host;
using namespace Steinberg;

namespace {

// A class identifier from its four words, in this platform's byte order.
FUID classId(uint32 w1, uint32 w2, uint32 w3, uint32 w4)
{
    // Builds the identifier straight from the four words; the expected registry text shows how
    // they are laid out: words ABCDEF01, 9182FAEB, kQorv and kVx27 come out as
    // {ABCDEF01-9182-FAEB-516F-727656783237}, the second word split in two halves, the third
    // word's high half forming the fourth group.
    return FUID(w1, w2, w3, w4);
}

constexpr uint32 kQorv = 0x516F7276; // "Qorv"
constexpr uint32 kVx27 = 0x56783237; // "Vx27"

std::string registryText(const TUID id)
{
    // The registry form with its braces and dashes takes 38 characters, so 64 leaves room, and the
    // zeroed buffer keeps the result terminated.
    char8 text[64] = {};
    FUID::fromTUID(id).toRegistryString(text);
    return text;
}

} // namespace

TEST(Identity, ScannedDescriptionNamesTheInstrument)
{
    Sandbox sandbox;
    // The description comes from JUCE's scan of the bundle, before any instance is made.
    const auto d = scanBundle();
    EXPECT_EQ(d.name, "Vexilo '27");
    EXPECT_EQ(d.descriptiveName, "Vexilo '27");
    EXPECT_EQ(d.manufacturerName, "Quorvane");
    EXPECT_EQ(d.version, "0.8.1");
    EXPECT_EQ(d.category, "Instrument|Sampler");
    EXPECT_EQ(d.pluginFormatName, "VST3");
    EXPECT_TRUE(d.isInstrument);
    // An instrument that takes no audio in, so the scan reports no input channels.
    EXPECT_EQ(d.numInputChannels, 0);
}

TEST(Identity, FactoryAnswersWithTheTwoClasses)
{
    Sandbox sandbox;
    ModuleHandle module;
    ASSERT_TRUE(module.ok());
    using GetFactory = IPluginFactory* (*)();
    // Resolved from the loaded module by name, the way a host reaches the factory without any JUCE
    // wrapper.
    auto getFactory = reinterpret_cast<GetFactory>(module.symbol("GetPluginFactory"));
    ASSERT_NE(getFactory, nullptr);
    IPluginFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);

    PFactoryInfo info{};
    ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "Quorvane");
    EXPECT_STREQ(info.url, "");
    EXPECT_STREQ(info.email, "");
    EXPECT_EQ(info.flags, 16);

    IPluginFactory2* factory2 = nullptr;
    // getClassInfo2 needs the second factory interface; the reference this query adds is released
    // once the classes are read.
    ASSERT_EQ(factory->queryInterface(IPluginFactory2::iid, reinterpret_cast<void**>(&factory2)),
              kResultOk);
    ASSERT_EQ(factory->countClasses(), 2);

    struct Expected { const char* category; uint32 w2; const char* registry; };
    const Expected expected[] = {
        {"Audio Module Class", 0x9182FAEB, "{ABCDEF01-9182-FAEB-516F-727656783237}"},
        {"Component Controller Class", 0x1234ABCD, "{ABCDEF01-1234-ABCD-516F-727656783237}"},
    };
    // Class 0 is the component and class 1 the controller, the order of the expected table.
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        PClassInfo2 c{};
        ASSERT_EQ(factory2->getClassInfo2(i, &c), kResultOk);
        EXPECT_STREQ(c.category, expected[i].category);
        EXPECT_STREQ(c.name, "Vexilo '27");
        EXPECT_STREQ(c.subCategories, "Instrument|Sampler");
        EXPECT_STREQ(c.vendor, "Quorvane");
        EXPECT_STREQ(c.version, "0.8.1");
        EXPECT_STREQ(c.sdkVersion, "VST 3.8.0");
        EXPECT_EQ(c.classFlags, 2u);
        EXPECT_EQ(c.cardinality, 0x7FFFFFFF);
        // Checked both as an identifier and as registry text, so a word-order mistake in either
        // form shows.
        EXPECT_TRUE(FUID::fromTUID(c.cid) == classId(0xABCDEF01, expected[i].w2, kQorv, kVx27));
        EXPECT_EQ(registryText(c.cid), expected[i].registry);
    }
    factory2->release();

    // Only the two class identifiers create anything: not the shared processor interface, not
    // an unknown identifier.
    const FUID processorInterface = classId(0x0101ABAB, 0xABCDEF01, kQorv, kVx27);
    const FUID unknown = classId(0x12345678, 0x9ABCDEF0, kQorv, kVx27);
    for (const FUID* id : {&processorInterface, &unknown})
    {
        void* object = nullptr;
        TUID tuid;
        id->toTUID(tuid);
        EXPECT_NE(factory->createInstance(tuid, Vst::IComponent::iid, &object), kResultOk);
        EXPECT_EQ(object, nullptr);
    }

    // The component class creates a component whose processor interface the controller shares.
    PClassInfo c0{};
    // The first-version class info is enough to get the component's class identifier for creation.
    ASSERT_EQ(factory->getClassInfo(0, &c0), kResultOk);
    Vst::IComponent* component = nullptr;
    ASSERT_EQ(factory->createInstance(c0.cid, Vst::IComponent::iid, reinterpret_cast<void**>(&component)),
              kResultOk);
    ASSERT_NE(component, nullptr);
    TUID processorTuid;
    processorInterface.toTUID(processorTuid);
    FUnknown* shared = nullptr;
    // The component answers the processor interface's identifier; the reference it hands back is
    // released right away to keep counts balanced.
    EXPECT_EQ(component->queryInterface(processorTuid, reinterpret_cast<void**>(&shared)), kResultOk);
    if (shared != nullptr)
        shared->release();
    TUID controllerCid{};
    EXPECT_EQ(component->getControllerClassId(controllerCid), kResultOk);
    // The component names class 1 as its controller.
    EXPECT_EQ(registryText(controllerCid), "{ABCDEF01-1234-ABCD-516F-727656783237}");
    // The component goes before the factory that made it.
    component->release();
    factory->release();
}

TEST(Identity, ModuleExportsTheLinuxEntryPoints)
{
    Sandbox sandbox;
    ModuleHandle module;
    ASSERT_TRUE(module.ok());
    // The three entry points a Linux host looks up in a VST3 module.
    for (const char* name : {"GetPluginFactory", "ModuleEntry", "ModuleExit"})
        EXPECT_NE(module.symbol(name), nullptr) << name;
    // Nothing of the core library leaks out of the module.
    EXPECT_EQ(module.symbol("createPluginFilter"), nullptr);
}

TEST(Identity, InstanceNameAndMidi)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), "Vexilo '27");
    EXPECT_TRUE(p->acceptsMidi());
    EXPECT_TRUE(p->producesMidi());
    // No tail: the processor reports that its sound stops when its input does.
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
}
