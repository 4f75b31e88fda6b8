// Parameter values from the page: a value that is not finite changes nothing, also after the
// page's JSON has turned it into null; only a missing value reads as 0.0. The reading itself
// without a display, then the whole road from the page's onParamChange through the bridge to
// the host's parameter (label "editor").

#include "EditorSession.h"
#include "plugin/EditorRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vx27host;

TEST(EditorRules, ParamChangeValueIgnoresWhatIsNotFinite)
{
    const auto object = [](const char* json) { return juce::JSON::parse(juce::String(json)); };
    const struct { juce::var payload; std::optional<double> value; } cases[] = {
        {object(R"({"path":"/Vexilo27/Sync/LPB"})"), 0.0},            // missing: 0.0
        {object(R"({"path":"/Vexilo27/Sync/LPB","value":null})"), {}}, // NaN and the infinities
        {object(R"({"value":5})"), 5.0},
        {object(R"({"value":-2.5})"), -2.5},
        {object(R"({"value":"7"})"), 7.0},
        {object(R"({"value":"NaN"})"), {}},
        {object(R"({"value":"-inf"})"), {}},
        {object(R"({"value":true})"), 1.0},
        {object(R"({"value":1e999})"), {}},
        {juce::var(), 0.0}, // no object at all: its path is missing too, so it is dropped earlier
    };
    for (const auto& c : cases)
        EXPECT_EQ(vx27::paramChangeValue(c.payload), c.value) << juce::JSON::toString(c.payload, true);
    // Values made natively, as another bridge could hand them over.
    auto* o = new juce::DynamicObject();
    const juce::var payload(o);
    for (const double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()})
    {
        o->setProperty("value", v);
        EXPECT_FALSE(vx27::paramChangeValue(payload).has_value()) << v;
    }
    o->setProperty("value", juce::var::undefined());
    EXPECT_FALSE(vx27::paramChangeValue(payload).has_value());
}

TEST(Editor, NonFiniteParameterValuesFromThePageChangeNothing)
{
    OPEN_SESSION(s);
    auto* lpb = findParameter(*s.plugin, "Sync/LPB");
    auto* model = findParameter(*s.plugin, "Board/Model");
    ASSERT_TRUE(lpb != nullptr && model != nullptr);
    const auto lpbIs = [&](int v) { return std::abs(lpb->getValue() - static_cast<float>(v - 1) / 15.0f) < 1e-4f; };
    int marker = 0;
    // Sends `value` (a script expression) for LPB, then a marker change of another parameter;
    // the bridge keeps the order, so once the marker has landed the first change was handled.
    const auto send = [&](const std::string& value) {
        marker = 1 - marker;
        s.eval("onParamChange('/Vexilo27/Sync/LPB', " + value + "), onParamChange('/Vexilo27/Board/Model', "
               + std::to_string(marker) + "), 1");
        return pumpUntil([&] { return std::abs(model->getValue() - 0.5f * static_cast<float>(marker)) < 1e-4f; }, 5000);
    };
    ASSERT_TRUE(send("9"));
    ASSERT_TRUE(lpbIs(9)) << lpb->getValue();

    for (const char* value : {"NaN", "Infinity", "-Infinity", "0 / 0", "Number('x')", "null"})
    {
        ASSERT_TRUE(send(value)) << value;
        EXPECT_TRUE(lpbIs(9)) << value << " gave " << lpb->getValue();
    }
    // A number's text is that number, as before.
    ASSERT_TRUE(send("'12'"));
    EXPECT_TRUE(lpbIs(12)) << lpb->getValue();
    ASSERT_TRUE(send("9"));

    // A missing value reads as 0.0, which LPB holds as its minimum, 1.
    marker = 1 - marker;
    s.eval("window.__JUCE__.backend.emitEvent('uiParamChange', {path: '/Vexilo27/Sync/LPB'}),"
           " onParamChange('/Vexilo27/Board/Model', " + std::to_string(marker) + "), 1");
    ASSERT_TRUE(pumpUntil([&] { return std::abs(model->getValue() - 0.5f * static_cast<float>(marker)) < 1e-4f; }, 5000));
    EXPECT_TRUE(lpbIs(1)) << lpb->getValue();
    ASSERT_TRUE(send("9"));
    ASSERT_TRUE(send("undefined")); // the page's JSON leaves an undefined value out: missing
    EXPECT_TRUE(lpbIs(1)) << lpb->getValue();

    EXPECT_EQ(countTrace(s.sandbox, "] [UI->ENGINE] ignored unknown path"), 0);
    EXPECT_EQ(countTrace(s.sandbox, "] [BRIDGE] exception"), 0);
}
