/*
 * Turns a whole JSON text into a JsonValue tree by recursive descent. parseJson sets up a
 * JsonParser over the bytes, and parseValue dispatches on the first byte to objects, arrays,
 * strings, the three words or parseNumber, passing a depth that is refused past kJsonMaxDepth.
 * Every step advances the shared pos. On a fault it records the message through fail() and returns
 * false, so each caller up the recursion unwinds at once without replacing that message. The
 * JsonValue lookups then read object members by exact key, and the first match wins.
 */
#include "edit/Json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace vx27 {

namespace {

// These are JSON's four whitespace bytes only; a form feed is not skipped, so it reaches
// parseNumber and is reported as an unexpected character.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Any byte that may appear somewhere in a number counts, so parseNumber takes a greedy run: "1-2"
// or "1e" becomes one run that then fails to convert whole.
bool isNumberByte(char c) noexcept
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hexValue(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (the caller checked that four bytes exist); -1 when one is not hex.
int32_t hex4(const char* p) noexcept
{
    int32_t v = 0;
    for (int i = 0; i < 4; ++i)
    {
        const int h = hexValue(p[i]);
        if (h < 0) return -1;
        // v is at most 0xFFFF, so the -1 result can never be mistaken for a decoded value.
        v = v * 16 + h;
    }
    return v;
}

// Example: 0xE9 gives 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29). Callers pass at most 0x10FFFF, the
// largest value a surrogate pair can produce, so the four-byte lead stays at 0xF4 or below.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80)
    {
        out.push_back(static_cast<char>(cp));
    }
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool matchWord(const char* pos, const char* end, const char* word) noexcept
{
    const std::size_t n = std::strlen(word);
    // The length is checked first, so memcmp never reads past end on a short tail such as "tru".
    return static_cast<std::size_t>(end - pos) >= n && std::memcmp(pos, word, n) == 0;
}

// When from_chars reports a value out of range, tells an underflow (the value rounds to zero)
// from an overflow by the decimal magnitude of the run: the position of its first significant
// digit plus its exponent. Counts saturate, so a run of any length is safe.
bool isUnderflow(const char* p, const char* end) noexcept
{
    // The cap keeps the counts and the exponent far below the int64 range, so exponent * 10 + 9
    // and the sum at the end cannot overflow.
    constexpr int64_t kCap = int64_t{1} << 40;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    int64_t intDigits = 0;    // significant digits before the point
    int64_t leadingZeros = 0; // zeros after the point before the first significant digit
    bool seenSignificant = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
    {
        if (*p != '0') seenSignificant = true;
        if (seenSignificant && intDigits < kCap) ++intDigits;
    }
    if (p < end && *p == '.')
    {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p)
        {
            if (*p != '0') seenSignificant = true;
            if (!seenSignificant && leadingZeros < kCap) ++leadingZeros;
        }
    }
    int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E'))
    {
        ++p;
        bool negative = false;
        if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
        for (; p < end && *p >= '0' && *p <= '9'; ++p)
            if (exponent < kCap) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    // The magnitude is the decimal position of the leading digit. "1e-400" gives 1 - 400 = -399
    // and "0.0001e-320" gives -3 - 320 = -323, so both are underflows; "1e400" gives 401, which is
    // an overflow.
    const int64_t magnitude = (intDigits > 0 ? intDigits : -leadingZeros) + exponent;
    return magnitude <= 0;
}

} // namespace

const JsonValue* JsonValue::find(const char* key) const noexcept
{
    if (kind != kObject || key == nullptr) return nullptr;
    const std::size_t n = std::strlen(key);
    // This is a linear scan in document order, so with duplicate keys the earliest member is
    // returned; each lookup costs one pass over the members.
    for (const JsonMember& m : members)
        if (m.key.size() == n && std::memcmp(m.key.data(), key, n) == 0) return &m.value;
    return nullptr;
}

bool JsonValue::has(const char* key) const noexcept { return find(key) != nullptr; }

int JsonValue::getInt(const char* key, int fallback) const noexcept
{
    const JsonValue* v = find(key);
    return v != nullptr && v->kind == kNumber ? jsonToInt(v->number) : fallback;
}

bool JsonValue::getBool(const char* key, bool fallback) const noexcept
{
    const JsonValue* v = find(key);
    return v != nullptr && v->kind == kBool ? v->boolValue : fallback;
}

std::string JsonValue::getString(const char* key, std::string_view fallback) const
{
    const JsonValue* v = find(key);
    return v != nullptr && v->kind == kString ? v->text : std::string(fallback);
}

int jsonToInt(double value) noexcept
{
    // NaN is tested first because every comparison with it is false, and it would otherwise fall
    // through to the cast.
    if (std::isnan(value)) return 0;
    // Saturation is tested on the unrounded value. Anything strictly inside the limits still
    // rounds into range: 2147483646.6 gives 2147483647 and -2147483647.7 gives -2147483648.
    if (value >= 2147483647.0) return std::numeric_limits<int>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(std::round(value)); // std::round takes halves away from zero
}

bool JsonParser::fail(const char* message)
{
    // Example: a key that stops with "unterminated string" keeps that message even though
    // parseValue then calls fail("expected key").
    if (error.empty()) error = message;
    return false;
}

void JsonParser::skipSpace() noexcept
{
    while (pos < end && isSpace(*pos)) ++pos;
}

bool JsonParser::parseValue(JsonValue& out, int depth)
{
    // The depth is checked before anything is read, so at depth 65 even a scalar is refused.
    if (depth > kJsonMaxDepth) return fail("nesting too deep");
    skipSpace();
    if (pos >= end) return fail("unexpected end");

    const char c = *pos;
    if (c == '{')
    {
        out.kind = JsonValue::kObject;
        ++pos;
        skipSpace();
        if (pos < end && *pos == '}')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            skipSpace();
            // The member is appended before its key is read, so after a fault the last member may
            // hold a partial key or a null value; that partial tree is what the caller receives.
            out.members.emplace_back();
            JsonMember& member = out.members.back();
            // The quotation mark must be checked here because parseString skips its first byte
            // unconditionally.
            if (pos >= end || *pos != '"' || !parseString(member.key)) return fail("expected key");
            skipSpace();
            if (pos >= end || *pos != ':') return fail("expected ':'");
            ++pos;
            if (!parseValue(member.value, depth + 1)) return false;
            skipSpace();
            // A comma always leads back to a key, so "{"a":1,}" fails with "expected key"; no
            // trailing comma is accepted.
            if (pos < end && *pos == ',')
            {
                ++pos;
                continue;
            }
            if (pos < end && *pos == '}')
            {
                ++pos;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }
    if (c == '[')
    {
        out.kind = JsonValue::kArray;
        ++pos;
        skipSpace();
        if (pos < end && *pos == ']')
        {
            ++pos;
            return true;
        }
        for (;;)
        {
            // As with objects, "[1,]" fails, because ']' is handed to parseValue as a value and
            // parseNumber finds no number byte there.
            out.items.emplace_back();
            if (!parseValue(out.items.back(), depth + 1)) return false;
            skipSpace();
            if (pos < end && *pos == ',')
            {
                ++pos;
                continue;
            }
            if (pos < end && *pos == ']')
            {
                ++pos;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }
    if (c == '"')
    {
        out.kind = JsonValue::kString;
        return parseString(out.text);
    }
    // The words are matched by themselves: "nullx" reads null and leaves "x" to the caller.
    if (matchWord(pos, end, "true") || matchWord(pos, end, "false"))
    {
        out.kind = JsonValue::kBool;
        // The first byte tells which word matched, and pos advances by that word's length.
        out.boolValue = *pos == 't';
        pos += out.boolValue ? 4 : 5;
        return true;
    }
    if (matchWord(pos, end, "null"))
    {
        // null writes nothing. The value is null only because out is fresh: parseJson resets the
        // result, and containers append default values.
        pos += 4;
        return true;
    }
    double number = 0.0;
    // Every other byte goes to parseNumber, which reports "unexpected character" when no number
    // byte stands at pos.
    if (!parseNumber(number)) return false;
    out.kind = JsonValue::kNumber;
    out.number = number;
    return true;
}

// The run is every byte that may belong to a number; it must convert whole, as strtod would
// take it (a leading "+" included), and give a finite value. An underflow reads as zero.
bool JsonParser::parseNumber(double& out)
{
    const char* first = pos;
    while (pos < end && isNumberByte(*pos)) ++pos;
    const char* last = pos;
    // An empty run means pos is on a byte that cannot start any value.
    if (first == last) return fail("unexpected character");

    const char* digits = first;
    // from_chars takes no "+"; strtod does, but only once and never before "-".
    if (*digits == '+' && last - digits > 1 && digits[1] != '+' && digits[1] != '-') ++digits;
    double value = 0.0;
    // Example: "+5" converts from "5", while "++5" and "+-5" keep their '+', so from_chars stops
    // at once and the ptr check below fails.
    const std::from_chars_result r = std::from_chars(digits, last, value, std::chars_format::general);
    // The whole run must be consumed: "1.2.3" converts only "1.2" and is refused here.
    if (r.ptr != last) return fail("bad number");
    if (r.ec == std::errc::result_out_of_range)
    {
        if (!isUnderflow(first, last)) return fail("bad number");
        // An underflow keeps the sign: "-1e-400" reads as -0.0. An overflow such as "1e400" is
        // refused.
        value = *first == '-' ? -0.0 : 0.0;
    }
    else if (r.ec != std::errc() || !std::isfinite(value))
    {
        return fail("bad number");
    }
    out = value;
    return true;
}

bool JsonParser::parseString(std::string& out)
{
    ++pos; // the opening quotation mark
    for (;;)
    {
        // Copy the plain run up to the next quotation mark or backslash in one go.
        const char* run = pos;
        while (pos < end && *pos != '"' && *pos != '\\') ++pos;
        out.append(run, static_cast<std::size_t>(pos - run));
        if (pos >= end) return fail("unterminated string");
        if (*pos == '"')
        {
            ++pos;
            return true;
        }
        ++pos; // the backslash
        if (pos >= end) return fail("unterminated string");
        const char e = *pos++;
        switch (e)
        {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
        {
            // Four bytes are confirmed before hex4 runs, because hex4 reads all four without
            // checking.
            if (end - pos < 4) return fail("bad escape");
            const int32_t c = hex4(pos);
            if (c < 0) return fail("bad escape");
            pos += 4;
            uint32_t cp = static_cast<uint32_t>(c);
            if (c >= 0xD800 && c <= 0xDBFF)
            {
                int32_t low = -1;
                // Six bytes are needed for a backslash, 'u' and four digits. If hex4 returns -1
                // here, low stays out of range, so the lone-surrogate branch runs and the next
                // loop reads that escape on its own, failing there if it is bad.
                if (end - pos >= 6 && pos[0] == '\\' && pos[1] == 'u') low = hex4(pos + 2);
                if (low >= 0xDC00 && low <= 0xDFFF)
                {
                    cp = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                    pos += 6;
                }
                else
                {
                    cp = 0xFFFD; // a lone high surrogate; what follows is read on its own
                }
            }
            else if (c >= 0xDC00 && c <= 0xDFFF)
            {
                // A low surrogate that arrives without a high one also becomes U+FFFD.
                cp = 0xFFFD;
            }
            appendUtf8(out, cp);
            break;
        }
        // Any other escape letter, such as \x, ends the parse.
        default: return fail("bad escape");
        }
    }
}

bool parseJson(std::string_view text, JsonValue& result, std::string* error)
{
    // The reset matters because parseValue appends to items and members; a reused result would
    // otherwise keep its old entries.
    result = JsonValue();
    JsonParser parser;
    parser.pos = text.data();
    parser.end = text.data() + text.size();
    bool ok = parser.parseValue(result, 0);
    if (ok)
    {
        // Only whitespace may follow the top value: "1 2" fails with "trailing characters".
        parser.skipSpace();
        if (parser.pos != parser.end)
        {
            // The message is assigned directly because error is still empty after a successful
            // parseValue.
            parser.error = "trailing characters";
            ok = false;
        }
    }
    if (!ok && error != nullptr) *error = parser.error;
    return ok;
}

} // namespace vx27
