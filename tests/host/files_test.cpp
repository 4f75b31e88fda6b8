// The host log (banner, start-up line, trimming) and the settings file shared by all instances.

#include "HostSupport.h"

#include <gtest/gtest.h>

using namespace vx27host;

namespace {

const char* kEngineLine = "[ENGINE] /Vexilo27/Meta/Version = 801 (as expected); latency 16; 37 parameters";

juce::var parseJson(const std::string& text)
{
    juce::var v;
    EXPECT_TRUE(juce::JSON::parse(juce::String::fromUTF8(text.c_str()), v).wasOk()) << text;
    return v;
}

} // namespace

TEST(HostLog, NewInstanceWritesBannerThenEngineLine)
{
    Sandbox sandbox;
    EXPECT_FALSE(sandbox.logFolder().exists());
    (void) scannedOnce(); // the scan itself makes (and logs) one instance
    {
        auto p = createInstance();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(sandbox.hostLog().existsAsFile());
        juce::StringArray lines;
        lines.addLines(sandbox.hostLog().loadFileAsString());
        lines.removeEmptyStrings();
        ASSERT_GE(lines.size(), 4);
        EXPECT_TRUE(lines[0].startsWith("*****"));
        EXPECT_EQ(lines[1], "Vexilo '27 host log");
        EXPECT_TRUE(lines[2].startsWith("Log started: "));
        EXPECT_EQ(lines[lines.size() - 1], kEngineLine);
    }
    // A second instance appends its own banner and line to the same file.
    auto countEngineLines = [&] {
        int count = 0;
        for (const auto& line : juce::StringArray::fromLines(sandbox.hostLog().loadFileAsString()))
            count += line == kEngineLine ? 1 : 0;
        return count;
    };
    const int before = countEngineLines();
    auto q = createInstance();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(countEngineLines(), before + 1);
}

TEST(HostLog, LongLogIsCutToItsLast128KiBWhenOpened)
{
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.logFolder().createDirectory());
    // 200,000 bytes of numbered lines.
    std::string numbered;
    for (int i = 0; numbered.size() < 200000; ++i)
        numbered += ("old line " + juce::String(i).paddedLeft('0', 6) + " ..............................\n").toStdString();
    numbered.resize(200000);
    const juce::String old(numbered);
    ASSERT_TRUE(sandbox.hostLog().replaceWithText(old, false, false, nullptr));
    ASSERT_EQ(sandbox.hostLog().getSize(), 200000);

    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    const auto text = sandbox.hostLog().loadFileAsString();
    const int banner = text.indexOf("*****");
    ASSERT_GT(banner, 0);
    const auto kept = text.substring(0, banner).trimEnd();
    EXPECT_LE(kept.getNumBytesAsUTF8(), 131072u);
    EXPECT_GT(kept.getNumBytesAsUTF8(), 100000u);
    EXPECT_TRUE(old.trimEnd().endsWith(kept)) << "the kept part is the old file's tail";
    EXPECT_FALSE(text.contains("old line 000000"));
    EXPECT_TRUE(text.trimEnd().endsWith(kEngineLine));
}

TEST(Settings, LivesUnderTheConfigFolderAndIsSharedByInstances)
{
    Sandbox sandbox;
    auto a = createInstance();
    auto b = createInstance();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without VX27_TEST_HOOKS";
    ASSERT_EQ(probes.processorCount(), 2);

    EXPECT_EQ(probes.readSettings(1), "{}");
    ASSERT_TRUE(probes.writeSetting(0, "theme", "\"amber\""));
    // Written at once, not after the framework's saving delay.
    ASSERT_TRUE(sandbox.settingsFile().existsAsFile());
    EXPECT_FALSE(sandbox.root().getChildFile("home/Quorvane").exists());
    EXPECT_TRUE(sandbox.settingsFile().loadFileAsString().contains("amber"));

    auto seen = parseJson(probes.readSettings(1));
    EXPECT_EQ(seen["theme"].toString(), "amber");

    // The last writer wins, whichever instance it is.
    ASSERT_TRUE(probes.writeSetting(1, "theme", "\"teal\""));
    ASSERT_TRUE(probes.writeSetting(0, "scanlines", "1"));
    seen = parseJson(probes.readSettings(0));
    EXPECT_EQ(seen["theme"].toString(), "teal");
    EXPECT_EQ(static_cast<double>(seen["scanlines"]), 1.0);

    // A later instance (another process would do the same) reads what the others wrote.
    a.reset();
    b.reset();
    auto c = createInstance();
    ASSERT_NE(c, nullptr);
    seen = parseJson(probes.readSettings(0));
    EXPECT_EQ(seen["theme"].toString(), "teal");
}

TEST(Settings, StoredTextsComeBackAsNumbersOrTexts)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    if (!probes.available())
        GTEST_SKIP() << "bundle built without VX27_TEST_HOOKS";

    struct Case { const char* key; const char* written; bool number; double value; const char* text; };
    const Case cases[] = {
        {"fraction", "\"0.75\"", true, 0.75, nullptr},
        {"negative", "\"-3\"", true, -3.0, nullptr},
        {"twoDots", "\"1.0.2\"", true, 1.0, nullptr},      // read up to where a number stops
        {"letters", "\"v2.5\"", false, 0, "v2.5"},
        {"exponent", "\"1e5\"", false, 0, "1e5"},           // 'e' is not one of 0-9 . -
        {"empty", "\"\"", false, 0, ""},
        {"flag", "true", true, 1.0, nullptr},                // a boolean is stored as its text
        {"integer", "42", true, 42.0, nullptr},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(probes.writeSetting(0, c.key, c.written)) << c.key;
    ASSERT_TRUE(probes.writeSetting(0, "", "\"ignored\""));

    const auto seen = parseJson(probes.readSettings(0));
    auto* object = seen.getDynamicObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getProperties().size(), static_cast<int>(std::size(cases)));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        const auto v = seen[c.key];
        if (c.number)
        {
            EXPECT_TRUE(v.isDouble() || v.isInt() || v.isInt64());
            EXPECT_EQ(static_cast<double>(v), c.value);
        }
        else
        {
            EXPECT_TRUE(v.isString());
            EXPECT_EQ(v.toString(), juce::String(c.text));
        }
    }
}
