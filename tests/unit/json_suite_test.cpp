// The JSONTestSuite parsing cases (tests/data/json-test-suite), run in the "C" locale and again
// in a locale with a decimal comma, where a reader built on strtod would misread "1.5".

#include "edit/Json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path suiteDir()
{
    return fs::path(__FILE__).parent_path().parent_path() / "data" / "json-test-suite";
}

struct Case
{
    std::string name;
    std::string bytes;
};

std::vector<Case> loadSuite()
{
    std::vector<Case> cases;
    for (const auto& entry : fs::directory_iterator(suiteDir()))
    {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        cases.push_back({entry.path().filename().string(),
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
    return cases;
}

// The reader's deliberate leniencies: these "must reject" cases are accepted, each for a reason.
const std::map<std::string, const char*>& lenientCases()
{
    // Numbers: the reader takes the longest run of digits, signs, points and exponent letters
    // and converts it as strtod would, so strtod's wider number grammar gets through.
    // Strings: bytes are copied as they are, control bytes included.
    static const std::map<std::string, const char*> cases = {
        {"n_number_+1.json", "a leading '+' is taken, as strtod takes it"},
        {"n_number_-01.json", "leading zeros are taken, as strtod takes them"},
        {"n_number_-2..json", "a point without digits after it ('-2.') is taken, as strtod takes it"},
        {"n_number_.2e-3.json", "a point without digits before it is taken, as strtod takes it"},
        {"n_number_0.e1.json", "'0.' before an exponent is taken, as strtod takes it"},
        {"n_number_2.e+3.json", "'2.' before an exponent is taken, as strtod takes it"},
        {"n_number_2.e-3.json", "'2.' before an exponent is taken, as strtod takes it"},
        {"n_number_2.e3.json", "'2.' before an exponent is taken, as strtod takes it"},
        {"n_number_neg_int_starting_with_zero.json", "leading zeros ('-012') are taken, as strtod takes them"},
        {"n_number_neg_real_without_int_part.json", "'-.123' is taken, as strtod takes it"},
        {"n_number_real_without_fractional_part.json", "'1.' is taken, as strtod takes it"},
        {"n_number_starting_with_dot.json", "'.123' is taken, as strtod takes it"},
        {"n_number_with_leading_zero.json", "leading zeros ('012') are taken, as strtod takes them"},
        {"n_string_unescaped_ctrl_char.json", "a raw control byte (0) inside a string is copied as it is"},
        {"n_string_unescaped_newline.json", "a raw line feed inside a string is copied as it is"},
        {"n_string_unescaped_tab.json", "a raw tab inside a string is copied as it is"},
    };
    return cases;
}

// A canonical dump of a tree, numbers written with to_chars (shortest round-trip form), so
// two parses can be compared byte for byte.
void dump(const vx27::JsonValue& v, std::string& out)
{
    switch (v.kind)
    {
    case vx27::JsonValue::kNull: out += "null"; break;
    case vx27::JsonValue::kBool: out += v.boolValue ? "true" : "false"; break;
    case vx27::JsonValue::kNumber:
    {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.number);
        out.append(buf, r.ptr);
        break;
    }
    case vx27::JsonValue::kString:
        out += 's';
        out += std::to_string(v.text.size());
        out += ':';
        out += v.text;
        break;
    case vx27::JsonValue::kArray:
        out += "[";
        for (const auto& item : v.items) { dump(item, out); out += ","; }
        out += "]";
        break;
    case vx27::JsonValue::kObject:
        out += "{";
        for (const auto& m : v.members)
        {
            out += 'k';
            out += std::to_string(m.key.size());
            out += ':';
            out += m.key;
            out += '=';
            dump(m.value, out);
            out += ',';
        }
        out += "}";
        break;
    default: out += "?"; break;
    }
}

// Runs every case with the expectations of the suite; answers one dump line per case.
std::vector<std::string> runSuite()
{
    const std::vector<Case> cases = loadSuite();
    std::set<std::string> seenLenient;
    std::vector<std::string> outcomes;
    size_t counts[3] = {0, 0, 0};
    for (const Case& c : cases)
    {
        vx27::JsonValue value;
        std::string error;
        const bool ok = vx27::parseJson(c.bytes, value, &error);
        std::string line = c.name + (ok ? " ok " : " error " + error + " ");
        if (ok) dump(value, line);
        outcomes.push_back(line);
        EXPECT_EQ(ok, error.empty()) << c.name;
        const char kind = c.name[0];
        if (kind == 'y')
        {
            ++counts[0];
            EXPECT_TRUE(ok) << c.name << ": " << error;
        }
        else if (kind == 'n')
        {
            ++counts[1];
            if (lenientCases().count(c.name) != 0)
            {
                seenLenient.insert(c.name);
                EXPECT_TRUE(ok) << c.name << " is listed as accepted: " << error;
            }
            else
            {
                EXPECT_FALSE(ok) << c.name << " was accepted";
            }
        }
        else
        {
            ++counts[2]; // the parser's choice: it only has to come back
        }
    }
    EXPECT_EQ(counts[0], 95u);
    EXPECT_EQ(counts[1], 188u);
    EXPECT_EQ(counts[2], 35u);
    EXPECT_EQ(seenLenient.size(), lenientCases().size()) << "a listed lenient case is missing";
    return outcomes;
}

TEST(JsonSuite, CasesInTheCLocale)
{
    runSuite();
}

// Restores the process locale when the test ends.
struct LocaleGuard
{
    std::string saved = std::setlocale(LC_ALL, nullptr);
    std::locale savedGlobal;
    ~LocaleGuard()
    {
        std::setlocale(LC_ALL, saved.c_str());
        std::locale::global(savedGlobal);
    }
};

TEST(JsonSuite, SameOutcomesWithADecimalCommaLocale)
{
    const std::vector<std::string> inC = runSuite();

    LocaleGuard guard;
    const char* name = "de_DE.UTF-8";
    const bool haveLocale = std::setlocale(LC_ALL, name) != nullptr;
    if (!haveLocale)
    {
        const char* require = std::getenv("VX27_REQUIRE_LOCALE");
        if (require != nullptr && std::string(require) == "1")
            FAIL() << name << " cannot be set and VX27_REQUIRE_LOCALE=1 (run locale-gen)";
        GTEST_SKIP() << name << " is not installed";
    }
    try
    {
        std::locale::global(std::locale(name));
    }
    catch (const std::exception& e)
    {
        FAIL() << "std::locale(" << name << "): " << e.what();
    }
    // Make sure the locale really changes number formatting, or the rerun proves nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);

    const std::vector<std::string> inComma = runSuite();
    ASSERT_EQ(inC.size(), inComma.size());
    for (size_t i = 0; i < inC.size(); ++i) EXPECT_EQ(inC[i], inComma[i]);

    vx27::JsonValue v;
    ASSERT_TRUE(vx27::parseJson(R"({"a":1.5,"b":-2.25e1,"c":+.5})", v));
    EXPECT_EQ(v.find("a")->number, 1.5);
    EXPECT_EQ(v.find("b")->number, -22.5);
    EXPECT_EQ(v.find("c")->number, 0.5);
    EXPECT_EQ(v.getInt("a", 0), 2);
}

} // namespace
