// Base64: the RFC 4648 test vectors both ways, every byte value, and what the decoder refuses.

#include "edit/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string encode(const std::string& s)
{
    // The helper reads the string's bytes, including any embedded NUL, as raw input for the
    // encoder.
    return vx27::base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Base64, RfcVectorsBothWays)
{
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors)
    {
        EXPECT_EQ(encode(plain), coded);
        // out starts non-empty, so a successful decode must replace its contents rather than
        // append; the empty vector checks that "" decodes to nothing.
        std::vector<uint8_t> out{1, 2, 3};
        ASSERT_TRUE(vx27::base64Decode(coded, out)) << coded;
        EXPECT_EQ(std::string(out.begin(), out.end()), plain);
    }
    EXPECT_EQ(vx27::base64Encode(nullptr, 0), "");
}

TEST(Base64, EveryByteValueAndLengthRoundTrips)
{
    std::vector<uint8_t> bytes(256);
    // The bytes run from 255 down to 0. Every prefix length n, from 0 to 256, passes through all
    // three padding cases (n % 3 of 0, 1 and 2).
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
    // The two characters at the end of the alphabet.
    const uint8_t high[] = {0xFB, 0xFF, 0xBF};
    // 0xFB 0xFF 0xBF split into six-bit groups 62, 63, 62, 63, which are the last two alphabet
    // characters twice.
    EXPECT_EQ(vx27::base64Encode(high, 3), "+/+/");
    for (size_t n = 0; n <= bytes.size(); ++n)
    {
        const std::string text = vx27::base64Encode(bytes.data(), n);
        // Padding rounds the output up to whole groups of four: n = 4 gives (4 + 2) / 3 × 4 = 8
        // characters.
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        std::vector<uint8_t> back;
        ASSERT_TRUE(vx27::base64Decode(text, back)) << n;
        EXPECT_EQ(back, std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
    }
    // 512 scope bytes: 170 whole groups and one of two bytes, so one "=".
    const std::vector<uint8_t> scope(512, 0x80);
    const std::string text = vx27::base64Encode(scope.data(), scope.size());
    EXPECT_EQ(text.size(), 684u);
    EXPECT_EQ(text.substr(680), "gIA=");
}

TEST(Base64, DecoderRefusesAnythingNotCanonical)
{
    // The refused cases cover bad or missing padding, stray whitespace or newlines, the URL-safe
    // characters '-' and '_', nonzero leftover bits as in "Zh==", and '=' before data.
    const char* bad[] = {
        "Zg=", "Zg", "Z", "Zm9vY", "====", "Z===", "Zg==Zg==", "Zm9v\nYmFy", " Zm9v", "Zm9v ",
        "Zm-v", "Zm_v", "Zh==", "Zm9=", "Zm=v", "=Zm9",
    };
    for (const char* text : bad)
    {
        std::vector<uint8_t> out{7};
        EXPECT_FALSE(vx27::base64Decode(text, out)) << text;
        EXPECT_EQ(out, std::vector<uint8_t>{7}) << text; // untouched
    }
    std::vector<uint8_t> out;
    // The length is given explicitly so the NUL actually reaches the decoder, which must refuse
    // it.
    EXPECT_FALSE(vx27::base64Decode(std::string("Zm9\0", 4), out));
}

} // namespace
