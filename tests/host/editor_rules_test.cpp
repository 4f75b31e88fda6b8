// The editor's pure decisions, without a display: trace prefix and lines, initial size, the
// resize-storm count on a clock of the test's own, the web view's bounds, which links leave the
// panel, the page-load guard, number texts in any locale, the size constrainer, and the keys
// passed to the page.

#include "plugin/EditorRules.h"
#include "ui/PageKeys.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale>
#include <string>

using namespace vx27;

TEST(EditorRules, TracePrefixAndLines)
{
    const struct { uint64_t address; const char* prefix; } prefixes[] = {
        {0x7f12ab34cd50, "[ed 34cd50] "}, {0xABCDEF, "[ed abcdef] "}, {0x1234, "[ed 1234] "}, {0x5, "[ed 5] "},
        {0x100000, "[ed 100000] "},
    };
    for (const auto& c : prefixes)
        EXPECT_EQ(tracePrefixFor(c.address), c.prefix);

    const struct { juce::String in; juce::String out; } lines[] = {
        {"plain", "plain"},
        {"two\nlines\r\tand\x01" "bell\x07", "two lines  and bell "},
        {juce::String::fromUTF8("caf\xC3\xA9 \xE2\x80\xA8 x"), juce::String::fromUTF8("caf\xC3\xA9   x")},
        {"del\x7f" "x", "del x"},
    };
    for (const auto& c : lines)
        EXPECT_EQ(traceLineText(c.in), c.out) << c.in;
}

TEST(EditorRules, InitialSize)
{
    const struct { bool display; int height; int w; int h; } cases[] = {
        {true, 1099, 640, 512}, {true, 1100, 1280, 1024}, {true, 600, 640, 512}, {true, 2160, 1280, 1024},
        {false, 0, 1280, 1024}, {false, 700, 1280, 1024},
    };
    for (const auto& c : cases)
        EXPECT_EQ(initialEditorSize(c.display, c.height), juce::Point<int>(c.w, c.h)) << c.height;
}

TEST(EditorRules, NumberTextsIgnoreTheLocale)
{
    const auto check = [] {
        EXPECT_EQ(twoDecimals(1.0), "1.00");
        EXPECT_EQ(twoDecimals(1.25), "1.25");
        EXPECT_EQ(twoDecimals(1.5), "1.50");
        EXPECT_EQ(sixDecimals(0.5), "0.500000");
        EXPECT_EQ(sixDecimals(-1.0), "-1.000000");
        EXPECT_EQ(sixDecimals(125.0), "125.000000");
        EXPECT_EQ(sixDecimals(std::numeric_limits<double>::quiet_NaN()), "0.000000");
        EXPECT_EQ(jsonString(juce::String::fromUTF8("a\"b\\c\x07" "d\xC3\xA9")), juce::String::fromUTF8("\"a\\\"b\\\\c\\u0007d\xC3\xA9\""));
        auto* object = new juce::DynamicObject();
        juce::var settings(object);
        object->setProperty("theme", 3);
        object->setProperty("impGain", -1.5);
        object->setProperty("name", juce::String("bell\x07\n"));
        object->setProperty("big", 1.0e20);
        object->setProperty("nan", std::numeric_limits<double>::quiet_NaN());
        object->setProperty("on", true);
        juce::Array<juce::var> list{1, juce::String("x"), 0.25};
        object->setProperty("list", list);
        EXPECT_EQ(jsonValue(settings),
                  "{\"theme\":3,\"impGain\":-1.5,\"name\":\"bell\\u0007\\u000a\",\"big\":1e+20,\"nan\":null,"
                  "\"on\":true,\"list\":[1,\"x\",0.25]}");
    };
    check();
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
    {
        const char* require = std::getenv("VX27_REQUIRE_LOCALE");
        if (require != nullptr && std::string(require) == "1")
            FAIL() << "de_DE.UTF-8 cannot be set";
        return;
    }
    std::locale::global(std::locale("de_DE.UTF-8"));
    check();
    std::setlocale(LC_ALL, saved.c_str());
    std::locale::global(std::locale::classic());
}

TEST(EditorRules, ResizeStormCount)
{
    int count = 0;
    uint32_t start = 0;
    bool logged = false;
    uint32_t now = 5000;
    int lines = 0;
    for (int i = 0; i < 49; ++i)
        lines += countResize(now + static_cast<uint32_t>(i * 10), false, count, start, logged) ? 1 : 0;
    EXPECT_EQ(lines, 0);
    EXPECT_TRUE(countResize(now + 490, false, count, start, logged)); // the 50th
    EXPECT_FALSE(countResize(now + 495, false, count, start, logged)); // the 51st
    // Fifty more in a later window write nothing: once in the counters' life.
    now += 10000;
    for (int i = 0; i < 60; ++i)
        lines += countResize(now + static_cast<uint32_t>(i), false, count, start, logged) ? 1 : 0;
    EXPECT_EQ(lines, 0);

    // Drags are not counted; a resize after 2,000 ms starts a new window and counts as its first.
    count = 0;
    start = 0;
    logged = false;
    now = 100;
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(countResize(now, true, count, start, logged));
    EXPECT_EQ(count, 0);
    for (int i = 0; i < 30; ++i)
        countResize(now + 1000, false, count, start, logged);
    EXPECT_EQ(count, 30);
    countResize(now + 2101, false, count, start, logged);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(start, now + 2101);
    // The millisecond counter wraps: the difference is taken in 32 bits.
    start = 0xFFFFFF00u;
    count = 10;
    countResize(0x00000100u, false, count, start, logged);
    EXPECT_EQ(count, 11);
}

TEST(EditorRules, WebViewBoundsWithinOnePixelStay)
{
    const struct { juce::Rectangle<int> last; int w; int h; bool update; } cases[] = {
        {{}, 1280, 1024, true},
        {{0, 0, 1280, 1024}, 1281, 1023, false},
        {{0, 0, 1280, 1024}, 1280, 1024, false},
        {{0, 0, 1280, 1024}, 1282, 1024, true},
        {{0, 0, 1280, 1024}, 1280, 1022, true},
        {{0, 0, 0, 1024}, 1, 1024, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webViewNeedsBounds(c.last, c.w, c.h), c.update) << c.w << "x" << c.h;
}

TEST(EditorRules, ExternalUrls)
{
    const juce::String root = "vexilo://panel/";
    const struct { const char* url; bool external; } cases[] = {
        {"https://example.com/", true}, {"HTTPS://EXAMPLE.COM/", true}, {"Http://x", true},
        {"vexilo://panel/", false}, {"vexilo://panel/index.html", false}, {"about:blank", false},
        {"file:///etc/passwd", false}, {"data:text/html,x", false}, {"javascript:alert(1)", false},
        {"/panel.html", false}, {"ftp://x", false}, {"httpx://x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isExternalUrl(c.url, root), c.external) << c.url;
    // Under the root compared exactly: an http root stays inside.
    EXPECT_FALSE(isExternalUrl("http://panel.local/x", "http://panel.local/"));
    EXPECT_TRUE(isExternalUrl("HTTP://panel.local/x", "http://panel.local/"));
}

TEST(EditorRules, PageLoadGuard)
{
    int count = 0;
    bool logged = false;
    juce::String line;
    const char* expected[] = {"[PAGE] load #1 vexilo://panel/", "[PAGE] load #2 vexilo://panel/",
                              "[PAGE] load #3 vexilo://panel/", "[LOOP GUARD] page load #4 refused (cap 3)", ""};
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(allowPageLoadDecision(count, logged, "vexilo://panel/", line), i < 3);
        EXPECT_EQ(line, expected[i]);
    }
    EXPECT_TRUE(logged);
}

TEST(EditorRules, RecoveryBudgetAllowsThreeInAnyMinute)
{
    // (time in ms, allowed): three at once, the fourth refused until 60 s after the first; the
    // window slides with each recovery; the clock may wrap.
    const uint32_t wrap = 0xFFFFFFFFu - 30000u;
    const struct { uint32_t now; bool allowed; } steps[] = {
        {wrap, true}, {wrap + 10, true}, {wrap + 20, true}, {wrap + 30, false}, {wrap + 59999u, false},
        {wrap + 60000u, true}, {wrap + 60005u, false}, {wrap + 60010u, true}, {wrap + 60020u, true},
        {wrap + 60030u, false}, {wrap + 200000u, true},
    };
    RecoveryBudget budget;
    for (const auto& step : steps)
        EXPECT_EQ(budget.take(step.now), step.allowed) << step.now - wrap;
    // A reset forgets the one just counted: three more at once.
    budget.reset();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(budget.take(wrap + 200001u)) << i;
    EXPECT_FALSE(budget.take(wrap + 200001u));
}

TEST(EditorRules, ConstrainerKeepsFiveByFourOnlyWhileDragging)
{
    QRVSizeConstrainer c;
    c.setSizeLimits(640, 512, 1920, 1536);
    c.dragAspectRatio = 1.25;
    int ended = 0;
    c.onResizeEnd = [&] { ++ended; };
    const juce::Rectangle<int> previous(0, 0, 1280, 1024);
    const juce::Rectangle<int> limits(0, 0, 10000, 10000);
    const struct { int w, h; bool drag; int outW, outH; } cases[] = {
        {1000, 600, false, 1000, 600},   // a host size stays
        {300, 200, false, 640, 512},     // limits always hold
        {3000, 3000, false, 1920, 1536},
        {1000, 600, true, 1000, 800},    // a corner drag keeps 5:4
        {1500, 1400, true, 1750, 1400},
        {100, 100, true, 640, 512},
        {4000, 4000, true, 1920, 1536},
    };
    for (const auto& k : cases)
    {
        if (k.drag)
            c.resizeStart();
        EXPECT_EQ(c.userDragging, k.drag);
        juce::Rectangle<int> bounds(0, 0, k.w, k.h);
        c.checkBounds(bounds, previous, limits, false, false, true, true);
        EXPECT_EQ(bounds.getWidth(), k.outW) << k.w << "x" << k.h << (k.drag ? " drag" : "");
        EXPECT_EQ(bounds.getHeight(), k.outH) << k.w << "x" << k.h << (k.drag ? " drag" : "");
        EXPECT_EQ(c.getFixedAspectRatio(), 0.0);
        if (k.drag)
            c.resizeEnd();
    }
    EXPECT_EQ(ended, 4);
    EXPECT_FALSE(c.userDragging);
}

// Keys handed to the editor, as the page would have seen them typed: the physical key of an X
// key code, the DOM name of a keysym, a VST3 host's key (virtual code first, else character),
// and the script that dispatches it, whose texts cannot leave their string.
TEST(EditorRules, KeysPassedToThePage)
{
    const struct { int keycode; const char* code; } codes[] = {
        {11, "Digit2"}, {24, "KeyQ"}, {52, "KeyZ"}, {65, "Space"}, {59, "Comma"}, {111, "ArrowUp"},
        {67, "F1"}, {146, "Help"}, {0, ""}, {8, ""}, {300, ""},
    };
    for (const auto& c : codes)
        EXPECT_EQ(domCodeOfXKeycode(c.keycode), c.code) << c.keycode;

    const struct { uint32_t keysym; const char* key; } keys[] = {
        {0x20, " "}, {0x61, "a"}, {0x5a, "Z"}, {0xe9, "\xC3\xA9"}, {0x010020ac, "\xE2\x82\xAC"}, {0xff0d, "Enter"},
        {0xff52, "ArrowUp"}, {0xffbe, "F1"}, {0xffc9, "F12"}, {0xffb2, "2"}, {0xffff, "Delete"}, {0xffe1, "Shift"},
        {0x0100d800, "Unidentified"}, {0x0, "Unidentified"}, {0x12345678, "Unidentified"},
    };
    for (const auto& k : keys)
        EXPECT_EQ(domKeyOfKeysym(k.keysym), k.key) << std::hex << k.keysym;

    const struct { char16_t character; int16_t virtualKey; uint32_t keysym; } vst3[] = {
        {u'2', 0, 0x32}, {u'a', 0, 0x61}, {u'\u20ac', 0, 0x010020ac}, {0, 7, 0x20}, {u' ', 0, 0x20},
        {0, 12, 0xff52}, {0, 40, 0xffbe}, {0, 51, 0xffc9}, {0, 22, 0xffff}, {0, 69, '='}, {u'\r', 0, 0xff0d},
        {0, 0, 0}, {0, 500, 0}, {0xd800, 0, 0}, {0x01, 0, 0},
    };
    for (const auto& k : vst3)
        EXPECT_EQ(keysymOfVst3Key(k.character, k.virtualKey), k.keysym) << int(k.character) << " " << k.virtualKey;

    PageKey key;
    applyVst3Modifiers(key, 1 | 4);
    EXPECT_TRUE(key.shift && key.ctrl && !key.alt && !key.meta);
    applyVst3Modifiers(key, 2 | 8);
    EXPECT_TRUE(!key.shift && key.ctrl && key.alt);

    key = {};
    key.key = "\"'</script>\\";
    key.code = "KeyQ";
    const auto script = pageKeyScript(key, true, false);
    EXPECT_NE(script.find("\"keydown\""), std::string::npos);
    EXPECT_NE(script.find("code: \"KeyQ\""), std::string::npos);
    EXPECT_EQ(script.find("</"), std::string::npos);
    EXPECT_EQ(script.find('\''), std::string::npos);
    EXPECT_NE(script.find("\\u0022\\u0027\\u003c\\u002fscript\\u003e\\u005c"), std::string::npos);
    EXPECT_NE(pageKeyScript(key, false, true).find("\"keyup\""), std::string::npos);
    EXPECT_NE(pageKeyScript(key, false, true).find("repeat: true"), std::string::npos);
}
