/*
 * Turns text and numbers into the pieces of JSON the native side writes. jsonQuote and asciiName
 * share utf8SequenceLength to step over whole multi-byte characters, so a valid sequence is copied
 * or replaced as one unit while a broken one is handled a byte at a time. The number writers go
 * through std::to_chars, so no locale setting changes a digit or adds a separator. The array
 * writers join those pieces with commas and no blanks.
 */
#include "song/JsonText.h"

#include <charconv>

namespace vx27 {

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept
{
    const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(at);
    std::size_t count = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    // The lead's top bits give the length and keep its payload bits. The minimum is the smallest
    // value that truly needs that many bytes: 0xC0 0x80 (value 0, below 0x80) is rejected as
    // overlong, while 0xC3 0xA9 gives 0xE9 and length 2.
    if ((lead & 0xE0) == 0xC0) { count = 2; value = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { count = 3; value = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { count = 4; value = lead & 0x07; minimum = 0x10000; }
    else return 0;
    // Written as a subtraction from the size so it cannot overflow; it relies on at being inside
    // the text, as the caller has just read text[at].
    if (count > text.size() - at)
        return 0;
    for (std::size_t k = 1; k < count; ++k)
    {
        const uint8_t next = byte(at + k);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    return count;
}

std::string jsonQuote(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size())
    {
        const uint8_t b = static_cast<uint8_t>(text[at]);
        if (b == '"' || b == '\\')
        {
            out += '\\';
            out += static_cast<char>(b);
            ++at;
        }
        else if (b < 32 || b == 127)
        {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
            ++at;
        }
        else if (b < 128)
        {
            out += static_cast<char>(b);
            ++at;
        }
        else if (const std::size_t n = utf8SequenceLength(text, at); n != 0)
        {
            out.append(text.data() + at, n);
            at += n;
        }
        else
        {
            out += "\\ufffd";
            ++at; // every byte of a broken sequence is judged again as a lead
        }
    }
    out += '"';
    return out;
}

std::string asciiName(std::string_view text, std::size_t maxChars)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size() && out.size() < maxChars)
    {
        const uint8_t b = static_cast<uint8_t>(text[at]);
        // A multi-byte character yields one '?' from its lead byte and is then skipped whole, so
        // maxChars counts characters, not bytes.
        out += (b >= 32 && b <= 126) ? static_cast<char>(b) : '?';
        if (b < 128)
            ++at;
        else if (const std::size_t n = utf8SequenceLength(text, at); n != 0)
            at += n;
        else
            ++at;
    }
    return out;
}

void appendInt(std::string& out, int64_t value)
{
    // 24 bytes hold any 64-bit value: at most 20 digits, plus a minus sign for negatives.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendUInt(std::string& out, uint64_t value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendBool(std::string& out, bool value)
{
    out += value ? "true" : "false";
}

std::string jsonIntArray(const std::vector<int32_t>& values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        if (i != 0)
            out += ',';
        appendInt(out, values[i]);
    }
    out += ']';
    return out;
}

std::string intListJson(const std::vector<int32_t>& values)
{
    return jsonIntArray(values);
}

std::string jsonStringArray(const std::vector<std::string>& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        if (i != 0)
            out += ',';
        out += jsonQuote(texts[i]);
    }
    out += ']';
    return out;
}

} // namespace vx27
