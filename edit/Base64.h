#pragma once
// Standard Base64 (RFC 4648 section 4: the alphabet A-Z a-z 0-9 + /, "=" filling the last
// group, no line breaks). Any thread; no shared state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx27 {

// The Base64 text of `count` bytes: 4 x ceil(count / 3) characters; "" for none.
std::string base64Encode(const uint8_t* bytes, std::size_t count);

// Decodes canonical Base64 text into `out`. The text must be a whole number of four-character
// groups of the standard alphabet, "=" only as the last one or two characters of the last
// group, and the unused bits before the padding 0; anything else (white space and line breaks
// included) answers false and leaves `out` untouched. Allocates 3/4 of the text's length.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out);

} // namespace vx27
