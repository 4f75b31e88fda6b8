#pragma once
// SHA-256 of a byte string as 64 lower-case hexadecimal digits, for pinning long outputs.

#include <string>
#include <string_view>

namespace vx27test {

std::string sha256Hex(std::string_view bytes);

} // namespace vx27test
