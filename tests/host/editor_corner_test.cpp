// The editor's corner resizer in a real window: the grip shows through the page at the window's
// corner, a drag with the X pointer (XTest, through xdotool) resizes the window at 5:4 within
// 640 x 512 .. 1920 x 1536 from every display scale of the page, and the page keeps the pointer
// everywhere else. The drags run on a desktop of the test's own, large enough for scale 3.

#include "DesktopSupport.h"
#include "EditorSupport.h"
#include "EditorSession.h"
#include "plugin/CornerGrip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

using namespace vx27host;

namespace {

constexpr int kCornerSize = 18; // the framework's corner resizer

// Runs xdotool, then lets the host's loop take the events in; an error text, empty when it ran.
std::string xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), "xdotool");
    const int status = runProgram(args);
    pump(60);
    return status == 0 ? std::string() : "xdotool " + args[1] + " failed";
}

std::string at(juce::Point<int> p)
{
    return std::to_string(p.x) + "," + std::to_string(p.y);
}

// The editor's size once it has stopped changing, after it first left `from` (when given):
// three readings 150 ms apart agree.
juce::Point<int> settledSize(Session& s, std::optional<juce::Point<int>> from = std::nullopt)
{
    const auto size = [&] {
        const auto st = s.probes->state(0);
        return juce::Point<int>(static_cast<int>(st.width), static_cast<int>(st.height));
    };
    if (from)
        pumpUntil([&] { return size() != *from; }, 5000);
    juce::Point<int> last = size();
    int same = 0;
    for (int i = 0; i < 60 && same < 2; ++i)
    {
        pump(150);
        const auto now = size();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// The editor's bottom-right pixel on the screen.
juce::Point<int> cornerOnScreen(Session& s, juce::Point<int> size)
{
    return s.window->editor()->localPointToGlobal(size - juce::Point<int>(1, 1));
}

int pageScale(juce::Point<int> size)
{
    return std::clamp(std::min(size.x / 640, size.y / 512), 1, 3);
}

// What is wrong with the grip at the corner: every face pixel of its six dots in the panel's
// light colour, every pixel of their shades in black; empty when all is well.
std::string gripProblemsNow(juce::Point<int> corner)
{
    const juce::Rectangle<int> area(corner.x - kCornerSize + 1, corner.y - kCornerSize + 1, kCornerSize, kCornerSize);
    const auto pixels = screenPixels(area);
    if (pixels.size() != static_cast<std::size_t>(kCornerSize * kCornerSize))
        return "the screen cannot be read";
    int wrong = 0, checked = 0;
    std::ostringstream first;
    const auto expect = [&](int x, int y, uint32_t colour) {
        const uint32_t p = pixels[static_cast<std::size_t>(y * kCornerSize + x)];
        ++checked;
        if (p != colour && wrong++ == 0)
            first << std::hex << "; the first, (" << std::dec << x << "," << y << "), is " << std::hex << p << " not " << colour;
    };
    for (const auto& dot : vx27::CornerGripLook::dots(kCornerSize, kCornerSize))
    {
        for (int y = dot.face.getY(); y < dot.face.getBottom(); ++y)
            for (int x = dot.face.getX(); x < dot.face.getRight(); ++x)
                expect(x, y, vx27::CornerGripLook::kFace & 0xFFFFFFu);
        for (int y = dot.shade.getY(); y < dot.shade.getBottom(); ++y)
            for (int x = dot.shade.getX(); x < dot.shade.getRight(); ++x)
                if (!dot.face.contains(x, y))
                    expect(x, y, vx27::CornerGripLook::kShade & 0xFFFFFFu);
    }
    if (wrong == 0)
        return {};
    return std::to_string(wrong) + " of the grip's " + std::to_string(checked) + " pixels differ" + first.str();
}

// The same once the window has had up to eight seconds to draw (a page of 1920 x 1536 on two
// loaded cores can take more than three).
std::string gripProblems(juce::Point<int> corner)
{
    std::string problems;
    pumpUntil([&] { return (problems = gripProblemsNow(corner)).empty(); }, 8000);
    return problems;
}

} // namespace

// Run on its own desktop by the next case.
TEST(EditorCorner, DISABLED_DragsAtFiveByFourAndLeavesThePageThePointer)
{
    OPEN_SESSION(s);
    auto* host = s.window->editor();
    const auto away = [] { xdotool({"mousemove", "5", "5"}); }; // the grip lights up under the pointer

    // The page keeps the pointer beside the grip, and inside the corner's square above the
    // resizer's diagonal; the resizer takes it at the corner.
    // (The page's own handlers see none of these clicks; the web view still takes the keyboard.)
    s.eval("window.__downs = []; ['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click'].forEach(function (t) {"
           " window.addEventListener(t, function (e) { if (t === 'pointerdown') __downs.push([e.clientX, e.clientY]);"
           " e.stopPropagation(); }, true); }); 1");
    auto size = settledSize(s);
    ASSERT_EQ(size, juce::Point<int>(1280, 1024));
    auto corner = cornerOnScreen(s, size);
    const juce::Point<int> clicks[] = {corner - juce::Point<int>(2, 2), corner - juce::Point<int>(15, 15),
                                       corner - juce::Point<int>(30, 2)};
    for (const auto& p : clicks)
        ASSERT_EQ(xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y), "click", "1"}), "");
    ASSERT_TRUE(pumpUntil([&] { return parse(s.eval("__downs.length")).operator int() >= 2; }, 5000));
    pump(300);
    EXPECT_EQ(s.eval("JSON.stringify(__downs)"), "\"[[" + std::to_string(size.x - 16) + "," + std::to_string(size.y - 16)
                                                     + "],[" + std::to_string(size.x - 31) + "," + std::to_string(size.y - 3)
                                                     + "]]\"");
    EXPECT_EQ(settledSize(s), size) << "a click on the grip changes nothing";

    const struct { int w0, h0, dx, dy; } cases[] = {
        {640, 512, 400, 150},     // from scale 1, larger
        {1280, 1024, -300, -100}, // from scale 2, smaller
        {1920, 1536, -500, -500}, // from scale 3, smaller
        {640, 512, -200, -200},   // the minimum holds
        {1920, 1536, 200, 100},   // the maximum holds
    };
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.w0) + "x" + std::to_string(c.h0) + " dragged by " + std::to_string(c.dx)
            + "," + std::to_string(c.dy);
        host->setSize(c.w0, c.h0);
        size = settledSize(s);
        ASSERT_EQ(size, juce::Point<int>(c.w0, c.h0)) << name;
        EXPECT_TRUE(pumpUntil([&] { return parse(s.eval("S.scale")).operator int() == pageScale(size); }, 5000)) << name;
        away();
        corner = cornerOnScreen(s, size);
        EXPECT_EQ(gripProblems(corner), "") << name << ": the grip before the drag at " << at(corner);

        // Press inside the grip, move in steps, let go.
        const auto from = corner - juce::Point<int>(2, 2);
        ASSERT_EQ(xdotool({"mousemove", std::to_string(from.x), std::to_string(from.y)}), "");
        pump(100);
        ASSERT_EQ(xdotool({"mousedown", "1"}), "");
        for (int i = 1; i <= 10; ++i)
        {
            const auto p = from + juce::Point<int>(c.dx * i / 10, c.dy * i / 10);
            ASSERT_EQ(xdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)}), "");
            pump(40);
        }
        ASSERT_EQ(xdotool({"mouseup", "1"}), "");
        const bool moves = c.w0 + c.dx >= 640 && c.h0 + c.dy >= 512 && c.w0 + c.dx <= 1920 && c.h0 + c.dy <= 1536;
        size = settledSize(s, moves ? std::optional<juce::Point<int>>(size) : std::nullopt);

        EXPECT_LE(std::abs(size.x * 4 - size.y * 5), 2) << name << " gave " << at(size);
        EXPECT_TRUE(size.x >= 640 && size.x <= 1920 && size.y >= 512 && size.y <= 1536) << name << " gave " << at(size);
        const int tw = c.w0 + c.dx, th = c.h0 + c.dy;
        if (tw < 640 || th < 512)
            EXPECT_EQ(size, juce::Point<int>(640, 512)) << name;
        else if (tw > 1920 || th > 1536)
            EXPECT_EQ(size, juce::Point<int>(1920, 1536)) << name;
        else
            EXPECT_TRUE(std::abs(size.x - tw) <= 1 || std::abs(size.y - th) <= 1)
                << name << " gave " << at(size) << ": one side follows the pointer";
        // The host's window follows, the page lays out at its new scale, the grip moves along.
        EXPECT_EQ(host->getWidth(), size.x) << name;
        EXPECT_EQ(host->getHeight(), size.y) << name;
        EXPECT_TRUE(pumpUntil([&] { return parse(s.eval("S.scale")).operator int() == pageScale(size); }, 5000))
            << name << " gave " << at(size);
        away();
        corner = cornerOnScreen(s, size);
        EXPECT_EQ(gripProblems(corner), "") << name << ": the grip after the drag at " << at(corner);
    }

    // The grip gave the keyboard back to the page each time: it still gets the keys.
    s.eval("window.__keys = []; document.addEventListener('keydown', function (e) { __keys.push(e.key); }, true); 1");
    ASSERT_EQ(xdotool({"key", "k"}), "");
    EXPECT_TRUE(pumpUntil([&] { return parse(s.eval("__keys.indexOf('k') >= 0")).operator bool(); }, 5000))
        << s.eval("JSON.stringify(__keys)").value_or("(no answer)");
}

TEST(Editor, CornerDragOnADesktopOfItsOwn)
{
    OwnDesktop desktop(2560, 2000);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    std::string output;
    const int status = runSelfOnDisplay("EditorCorner.DISABLED_DragsAtFiveByFourAndLeavesThePageThePointer",
                                        desktop.display(), output, 100000);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
