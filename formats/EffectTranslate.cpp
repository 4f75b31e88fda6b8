#include "formats/EffectTranslate.h"

namespace vx27 {

namespace {

constexpr uint8_t kEffectArpeggio = 0x0;
constexpr uint8_t kEffectPortaUp = 0x1;
constexpr uint8_t kEffectPortaDown = 0x2;
constexpr uint8_t kEffectTonePorta = 0x3;
constexpr uint8_t kEffectVibrato = 0x4;
constexpr uint8_t kEffectTonePortaSlide = 0x5;
constexpr uint8_t kEffectVibratoSlide = 0x6;
constexpr uint8_t kEffectTremolo = 0x7;
constexpr uint8_t kEffectPan = 0x8;
constexpr uint8_t kEffectOffset = 0x9;
constexpr uint8_t kEffectVolumeSlide = 0xA;
constexpr uint8_t kEffectJump = 0xB;
constexpr uint8_t kEffectBreak = 0xD;
constexpr uint8_t kEffectExtended = 0xE;
constexpr uint8_t kEffectSpeed = 0xF;

// E sub-command for S3M/IT's S by its high nibble; -1 has no equivalent.
constexpr int kSpecialToExtended[16] = {-1, 0x3, 0x5, 0x4, 0x7, -1, -1, -1, -1, -1, -1, 0x6, 0xC, 0xD, 0xE, -1};

uint8_t toBcd(int row) noexcept
{
    return uint8_t(row / 10 * 16 + row % 10);
}

int hexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool translateLetter(char letter, uint8_t value, uint8_t& effect, uint8_t& param) noexcept
{
    const int x = value >> 4;
    const int y = value & 0x0F;
    auto set = [&](uint8_t e, int p) {
        effect = e;
        param = uint8_t(p);
        return true;
    };
    switch (letter)
    {
    case 'A':
        return value != 0 && set(kEffectSpeed, value < 31 ? value : 31);
    case 'B':
        return set(kEffectJump, value);
    case 'C':
        return set(kEffectBreak, value > 63 ? 0 : toBcd(value));
    case 'D':
        if (x == 0 || y == 0)
            return set(kEffectVolumeSlide, value); // D0y, Dx0, D0F, DF0
        if (y == 0xF && x != 0xF)
            return set(kEffectExtended, 0xA0 | x); // fine slide up
        if (x == 0xF && y != 0xF)
            return set(kEffectExtended, 0xB0 | y); // fine slide down
        return false;                             // DFF, or two slides at once
    case 'E':
        if (value < 0xE0)
            return set(kEffectPortaDown, value);
        return value >= 0xF0 && set(kEffectExtended, 0x20 | y);
    case 'F':
        if (value < 0xE0)
            return set(kEffectPortaUp, value);
        return value >= 0xF0 && set(kEffectExtended, 0x10 | y);
    case 'G':
        return set(kEffectTonePorta, value);
    case 'H':
        return set(kEffectVibrato, value);
    case 'J':
        return value != 0 && set(kEffectArpeggio, value);
    case 'K':
        return (x == 0 || y == 0) && set(kEffectVibratoSlide, value);
    case 'L':
        return (x == 0 || y == 0) && set(kEffectTonePortaSlide, value);
    case 'O':
        return set(kEffectOffset, value);
    case 'Q':
        return y != 0 && set(kEffectExtended, 0x90 | y); // the volume change is lost
    case 'R':
        return set(kEffectTremolo, value);
    case 'S':
        return kSpecialToExtended[x] >= 0 && set(kEffectExtended, kSpecialToExtended[x] * 16 + y);
    case 'T':
        return value >= 32 && set(kEffectSpeed, value);
    case 'X':
        return set(kEffectPan, value);
    default:
        return false;
    }
}

} // namespace

bool translateEffect(std::string_view notation, char letter, uint8_t value, uint8_t& effect,
                     uint8_t& param, bool& converted) noexcept
{
    effect = 0;
    param = 0;
    converted = false;
    if (notation == "MOD" || notation == "XM")
    {
        const int digit = hexDigit(letter);
        if (digit < 0)
            return false;
        effect = uint8_t(digit);
        param = digit == kEffectBreak ? (value > 99 ? 0 : toBcd(value)) : value;
        return true;
    }
    converted = true;
    if (!translateLetter(letter, value, effect, param))
    {
        effect = 0;
        param = 0;
        return false;
    }
    return true;
}

} // namespace vx27
