#include "edit/Base64.h"

#include <array>
#include <utility>

namespace vx27 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character to its 6-bit value; -1 for characters outside the alphabet.
constexpr std::array<int8_t, 256> makeDecodeTable()
{
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

} // namespace

std::string base64Encode(const uint8_t* bytes, std::size_t count)
{
    std::string out;
    if (bytes == nullptr || count == 0) return out;
    out.reserve((count / 3 + (count % 3 != 0 ? 1 : 0)) * 4);
    for (std::size_t i = 0; i < count; i += 3)
    {
        const std::size_t left = count - i;
        const uint32_t b0 = bytes[i];
        const uint32_t b1 = left > 1 ? bytes[i + 1] : 0u;
        const uint32_t b2 = left > 2 ? bytes[i + 2] : 0u;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
    }
    return out;
}

bool base64Decode(std::string_view text, std::vector<uint8_t>& out)
{
    const std::size_t n = text.size();
    if (n % 4 != 0) return false;
    std::size_t padding = 0;
    if (n > 0 && text[n - 1] == '=') padding = (text[n - 2] == '=') ? 2 : 1;

    std::vector<uint8_t> bytes;
    bytes.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4)
    {
        const bool last = i + 4 == n;
        const std::size_t used = last ? 4 - padding : 4; // characters carrying data
        uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k)
        {
            int v = 0;
            if (k < used)
            {
                v = kDecode[static_cast<unsigned char>(text[i + k])];
                if (v < 0) return false;
            }
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (used > 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
        if (used > 3) bytes.push_back(static_cast<uint8_t>(group));
        // Canonical form: the bits that the padding cuts off are 0.
        if (used == 2 && (group & 0xFFFF) != 0) return false;
        if (used == 3 && (group & 0xFF) != 0) return false;
    }
    out = std::move(bytes);
    return true;
}

} // namespace vx27
