// The JSON reader: its error texts, numbers, escapes, nesting limit and lookups.

#include "edit/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vx27::JsonValue;

struct ErrorCase
{
    const char* input;
    const char* message;
};

TEST(JsonReader, FaultsGiveTheirMessage)
{
    const ErrorCase cases[] = {
        {"", "unexpected end"},
        {" \t\r\n", "unexpected end"},
        {"{", "expected key"},
        {"[", "unexpected end"},
        {"\"abc", "unterminated string"},
        {"\"abc\\", "unterminated string"},
        {"[1,]", "unexpected character"},
        {"[1 2]", "expected ',' or ']'"},
        {"[1", "expected ',' or ']'"},
        {"{\"a\":1,}", "expected key"},
        {"{\"a\" 1}", "expected ':'"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}'"},
        {"{\"a\":1", "expected ',' or '}'"},
        {"{1:2}", "expected key"},
        {"{\"a\\q\":1}", "bad escape"},        // the string's own message wins over "expected key"
        {"{\"a:1}", "unterminated string"},
        {"{\"a\":}", "unexpected character"}, // the value's message is kept
        {"1e999", "bad number"},
        {"-1e999", "bad number"},
        {"-", "bad number"},
        {"+", "bad number"},
        {"+-1", "bad number"},
        {"++1", "bad number"},
        {"1e", "bad number"},
        {"1.2.3", "bad number"},
        {"--1", "bad number"},
        {"0x10", "trailing characters"},
        {"nullx", "trailing characters"},
        {"[nullx]", "expected ',' or ']'"},
        {"tru", "unexpected character"},
        {"x", "unexpected character"},
        {"\"\\x\"", "bad escape"},
        {"\"\\u12\"", "bad escape"},
        {"\"\\u12", "bad escape"},
        {"\"\\u12G4\"", "bad escape"},
        {"[] []", "trailing characters"},
        {"1 2", "trailing characters"},
    };
    for (const ErrorCase& c : cases)
    {
        JsonValue v;
        std::string error = "stale";
        EXPECT_FALSE(vx27::parseJson(c.input, v, &error)) << c.input;
        EXPECT_EQ(error, c.message) << c.input;
    }
}

TEST(JsonReader, NumbersAsStrtodTakesThemButLocaleFree)
{
    struct NumberCase
    {
        const char* input;
        double value;
    };
    const NumberCase cases[] = {
        {"+5", 5.0}, {".5", 0.5}, {"1.", 1.0}, {"-0", -0.0}, {"007", 7.0}, {"1E+2", 100.0},
        {"-2.5e-1", -0.25}, {"+.5", 0.5}, {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9e-324}, {"1e-999", 0.0}, {"-1e-999", -0.0}, {"123e-10000000", 0.0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000001", 0.0},
        {"100000000000000000000", 1e20},
    };
    for (const NumberCase& c : cases)
    {
        JsonValue v;
        std::string error;
        ASSERT_TRUE(vx27::parseJson(c.input, v, &error)) << c.input << ": " << error;
        EXPECT_EQ(v.kind, JsonValue::kNumber) << c.input;
        EXPECT_EQ(v.number, c.value) << c.input;
        EXPECT_EQ(std::signbit(v.number), std::signbit(c.value)) << c.input;
    }
    // A long run of digits that overflows is refused, not read as infinity.
    JsonValue v;
    std::string error;
    EXPECT_FALSE(vx27::parseJson(std::string(400, '9'), v, &error));
    EXPECT_EQ(error, "bad number");
    EXPECT_FALSE(vx27::parseJson("0.4e006699999999999999999999999999999999999999999969", v, &error));
    EXPECT_EQ(error, "bad number");
}

TEST(JsonReader, StringsAndEscapes)
{
    struct StringCase
    {
        std::string input;
        std::string text;
    };
    const StringCase cases[] = {
        {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},                  // U+1F600
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
        {R"("\uD83Dx")", "\xEF\xBF\xBDx"},                          // lone high, then a letter
        {R"("\uDE00")", "\xEF\xBF\xBD"},                            // lone low
        {R"("\uD83D\u0041")", "\xEF\xBF\xBD" "A"},                  // second escape read alone
        {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"}, // high, then a pair
        {R"("\uD83D\uDE0")", ""},                                   // refused below
        {std::string("\"a\0b\x01\xFF\"", 7), std::string("a\0b\x01\xFF", 5)}, // raw bytes kept
        {R"("\u0000")", std::string(1, '\0')},
    };
    for (const StringCase& c : cases)
    {
        JsonValue v;
        std::string error;
        const bool ok = vx27::parseJson(c.input, v, &error);
        if (c.text.empty())
        {
            EXPECT_FALSE(ok) << c.input;
            EXPECT_EQ(error, "bad escape") << c.input;
            continue;
        }
        ASSERT_TRUE(ok) << c.input << ": " << error;
        EXPECT_EQ(v.kind, JsonValue::kString);
        EXPECT_EQ(v.text, c.text) << c.input;
    }
}

TEST(JsonReader, NestingStopsAtSixtyFourLevels)
{
    const std::string deep65 = std::string(65, '[') + std::string(65, ']');
    JsonValue v;
    std::string error;
    EXPECT_TRUE(vx27::parseJson(deep65, v, &error)) << error;

    EXPECT_FALSE(vx27::parseJson(std::string(65, '[') + "1" + std::string(65, ']'), v, &error));
    EXPECT_EQ(error, "nesting too deep");

    // Objects count the same way; a million open brackets stop at the limit, not the stack.
    std::string objects;
    for (int i = 0; i < 65; ++i) objects += "{\"k\":";
    EXPECT_FALSE(vx27::parseJson(objects + "0" + std::string(65, '}'), v, &error));
    EXPECT_EQ(error, "nesting too deep");
    EXPECT_FALSE(vx27::parseJson(std::string(1000000, '['), v, &error));
    EXPECT_EQ(error, "nesting too deep");
}

TEST(JsonReader, TreeKeepsOrderDuplicatesAndKinds)
{
    JsonValue v;
    std::string error;
    ASSERT_TRUE(vx27::parseJson(R"( {"b":1,"a":[true,false,null,"s",{}],"b":2} )", v, &error)) << error;
    ASSERT_EQ(v.kind, JsonValue::kObject);
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].key, "b");
    EXPECT_EQ(v.members[1].key, "a");
    EXPECT_EQ(v.members[2].key, "b");
    EXPECT_EQ(v.members[2].value.number, 2.0);
    const JsonValue& a = v.members[1].value;
    ASSERT_EQ(a.items.size(), 5u);
    EXPECT_EQ(a.items[0].kind, JsonValue::kBool);
    EXPECT_TRUE(a.items[0].boolValue);
    EXPECT_FALSE(a.items[1].boolValue);
    EXPECT_EQ(a.items[2].kind, JsonValue::kNull);
    EXPECT_EQ(a.items[3].text, "s");
    EXPECT_EQ(a.items[4].kind, JsonValue::kObject);
    // Fields of other kinds stay empty.
    EXPECT_EQ(a.items[3].number, 0.0);
    EXPECT_TRUE(v.text.empty());
    EXPECT_TRUE(v.items.empty());

    // A new parse resets the result first, on failure too.
    EXPECT_FALSE(vx27::parseJson("", v, &error));
    EXPECT_EQ(v.kind, JsonValue::kNull);
    EXPECT_TRUE(v.members.empty());
    // The error text is optional.
    EXPECT_FALSE(vx27::parseJson("[", v));
}

TEST(JsonReader, LookupsMatchExactBytesAndKinds)
{
    JsonValue v;
    ASSERT_TRUE(vx27::parseJson(
        R"({"x":2.5,"n":-2.5,"big":3e10,"neg":-3e10,"t":true,"one":1,"s":"hi","ns":"7","x":9,)"
        R"("k\u0000z":1,"K":5})",
        v));
    EXPECT_EQ(v.getInt("x", -1), 3); // the first of duplicates
    EXPECT_EQ(v.getInt("n", 0), -3);
    EXPECT_EQ(v.getInt("big", 0), std::numeric_limits<int>::max());
    EXPECT_EQ(v.getInt("neg", 0), std::numeric_limits<int>::min());
    EXPECT_EQ(v.getInt("t", 42), 42);   // booleans are not numbers
    EXPECT_EQ(v.getInt("ns", 42), 42);  // nor are numeric strings
    EXPECT_EQ(v.getInt("missing", 42), 42);
    EXPECT_TRUE(v.getBool("t", false));
    EXPECT_TRUE(v.getBool("one", true));
    EXPECT_FALSE(v.getBool("one", false)); // a number 1 is not a boolean
    EXPECT_EQ(v.getString("s", "d"), "hi");
    EXPECT_EQ(v.getString("x", "d"), "d");
    EXPECT_TRUE(v.has("s"));
    EXPECT_FALSE(v.has("S"));       // case counts
    EXPECT_EQ(v.getInt("k", -1), -1); // "k\0z" does not match "k"
    EXPECT_FALSE(v.has("k"));
    EXPECT_FALSE(v.has(nullptr));
    EXPECT_EQ(v.getInt("K", 0), 5);

    JsonValue array;
    ASSERT_TRUE(vx27::parseJson(R"([{"a":1}])", array));
    EXPECT_FALSE(array.has("a")); // not an object
    EXPECT_EQ(array.getString("a", "d"), "d");
}

TEST(JsonReader, ToIntSaturatesThenRoundsHalfAway)
{
    struct IntCase
    {
        double in;
        int out;
    };
    const IntCase cases[] = {
        {0.0, 0}, {0.49999999999999994, 0}, {0.5, 1}, {-0.5, -1}, {1.5, 2}, {2.5, 3}, {-2.5, -3},
        {2147483646.4, 2147483646}, {2147483646.5, 2147483647}, {2147483647.0, 2147483647},
        {2147483647.5, 2147483647}, {1e300, 2147483647}, {-2147483647.5, -2147483647 - 1},
        {-2147483648.0, -2147483647 - 1}, {-1e300, -2147483647 - 1},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const IntCase& c : cases) EXPECT_EQ(vx27::jsonToInt(c.in), c.out) << c.in;
}

} // namespace
