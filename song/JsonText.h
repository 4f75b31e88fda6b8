#pragma once
// Text helpers for the JSON the native side writes: string quoting, printable names from
// untrusted UTF-8, and locale-independent decimal numbers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx27 {

// Length of the valid UTF-8 sequence of 2..4 bytes that starts at text[at] (a byte of 128 or
// more), or 0 when it is invalid: bad lead, runs past the end, bad continuation, overlong,
// surrogate or above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept;

// A JSON string literal, quotes included: \" and \\, bytes 0..31 and 127 as \u00xx (lower-case
// hex, no short escapes), valid UTF-8 copied, each byte of an invalid sequence as \ufffd.
std::string jsonQuote(std::string_view text);

// Printable-ASCII copy of a UTF-8 text, at most `maxChars` characters: every control or
// non-ASCII character (a whole valid sequence, or one stray byte) becomes one '?'.
std::string asciiName(std::string_view text, std::size_t maxChars);

// Appends a number in plain decimal (minus sign, no exponent), independent of the C locale.
void appendInt(std::string& out, int64_t value);
void appendUInt(std::string& out, uint64_t value);

// Appends "true" or "false".
void appendBool(std::string& out, bool value);

// "[" + the values in decimal joined by "," + "]"; "[]" when empty. No blanks.
std::string jsonIntArray(const std::vector<int32_t>& values);

// The same list writer under the name the op replies use.
std::string intListJson(const std::vector<int32_t>& values);

// "[" + each text quoted by jsonQuote, joined by "," + "]".
std::string jsonStringArray(const std::vector<std::string>& texts);

} // namespace vx27
