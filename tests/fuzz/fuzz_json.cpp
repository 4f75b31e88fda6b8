// Fuzzes the JSON reader and the Base64 decoder with arbitrary bytes.
// Checks, beyond not crashing: a failed parse names one of the reader's messages; a tree written
// back out as JSON parses to the same tree; decoded Base64 encodes back to the same text, and
// any bytes survive an encode and decode.

#include "edit/Base64.h"
#include "edit/Json.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Wraps the text in quotes and puts a backslash before each quote or backslash; every other byte
// is copied as it is.
void writeString(const std::string& s, std::string& out)
{
    out += '"';
    for (char c : s)
    {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// Writes a parsed tree back out as compact JSON, keeping items and members in their stored order.
// This lets the round-trip check compare two strings rather than two trees.
void write(const vx27::JsonValue& v, std::string& out)
{
    switch (v.kind)
    {
    case vx27::JsonValue::kNull: out += "null"; break;
    case vx27::JsonValue::kBool: out += v.boolValue ? "true" : "false"; break;
    case vx27::JsonValue::kNumber:
    {
        char buf[64];
        // Without a format argument, to_chars writes the shortest text that reads back to the same
        // double, so a reparse gives the same number.
        const auto r = std::to_chars(buf, buf + sizeof buf, v.number);
        out.append(buf, r.ptr);
        break;
    }
    case vx27::JsonValue::kString: writeString(v.text, out); break;
    case vx27::JsonValue::kArray:
        out += '[';
        for (size_t i = 0; i < v.items.size(); ++i)
        {
            if (i > 0) out += ',';
            write(v.items[i], out);
        }
        out += ']';
        break;
    case vx27::JsonValue::kObject:
        out += '{';
        for (size_t i = 0; i < v.members.size(); ++i)
        {
            if (i > 0) out += ',';
            writeString(v.members[i].key, out);
            out += ':';
            write(v.members[i].value, out);
        }
        out += '}';
        break;
    // Any kind other than the six handled ones aborts the run.
    default: std::abort();
    }
}

// True only when the text exactly matches one of the reader's error messages.
bool knownMessage(const std::string& e)
{
    static const char* const kMessages[] = {
        "nesting too deep", "unexpected end", "unexpected character", "bad number",
        "expected key", "expected ':'", "expected ',' or '}'", "expected ',' or ']'",
        "bad escape", "unterminated string", "trailing characters",
    };
    for (const char* m : kMessages)
        if (e == m) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    vx27::JsonValue value;
    std::string error;
    if (vx27::parseJson(text, value, &error))
    {
        if (!error.empty()) std::abort();
        std::string once;
        write(value, once);
        vx27::JsonValue again;
        // The written text must parse again, and writing that second tree must give the same
        // string, so parse and write agree.
        if (!vx27::parseJson(once, again, &error)) std::abort();
        std::string twice;
        write(again, twice);
        if (once != twice) std::abort();
        (void)value.getInt("type", 0);
        (void)value.getString("op", "");
    }
    else if (!knownMessage(error))
    {
        std::abort();
    }

    std::vector<uint8_t> decoded;
    // Any text the decoder accepts must encode back to exactly that text, so each byte string
    // decodes from only one spelling.
    if (vx27::base64Decode(text, decoded))
    {
        if (vx27::base64Encode(decoded.data(), decoded.size()) != text) std::abort();
    }
    // Every input, taken as raw bytes, must survive an encode and decode with its length and
    // contents intact.
    const std::string encoded = vx27::base64Encode(data, size);
    std::vector<uint8_t> back;
    // memcmp is skipped for empty input, where data need not point at any bytes.
    if (!vx27::base64Decode(encoded, back) || back.size() != size ||
        (size > 0 && std::memcmp(back.data(), data, size) != 0))
        std::abort();
    return 0;
}
