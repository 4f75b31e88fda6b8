#include "formats/EffectTranslate.h"
#include "formats/ImportedModule.h"

#include <gtest/gtest.h>

#include <string>

using namespace vx27;

namespace {

struct EffectCase
{
    const char* notation;
    char letter;
    int value;
    bool kept;
    int effect;
    int param;
    bool converted;
};

// Expectations written from the published effect meanings, one row per rule.
const EffectCase kCases[] = {
    // Hexadecimal notation: digits pass, D's row becomes binary-coded decimal.
    {"MOD", 'D', 32, true, 0xD, 0x32, false},
    {"MOD", 'D', 120, true, 0xD, 0x00, false},
    {"MOD", 'D', 99, true, 0xD, 0x99, false},
    {"XM", 'D', 100, true, 0xD, 0x00, false},
    {"MOD", '0', 0x37, true, 0x0, 0x37, false},
    {"MOD", 'C', 0x40, true, 0xC, 0x40, false},
    {"XM", 'F', 0x7D, true, 0xF, 0x7D, false},
    {"XM", 'G', 0x40, false, 0, 0, false},
    {"XM", 'K', 3, false, 0, 0, false},
    {"MOD", 'd', 1, false, 0, 0, false},
    // A speed
    {"IT", 'A', 0, false, 0, 0, true},
    {"IT", 'A', 40, true, 0xF, 31, true},
    {"S3M", 'A', 5, true, 0xF, 5, true},
    // B jump, C break
    {"IT", 'B', 200, true, 0xB, 200, true},
    {"IT", 'C', 20, true, 0xD, 0x20, true},
    {"IT", 'C', 63, true, 0xD, 0x63, true},
    {"IT", 'C', 64, true, 0xD, 0x00, true},
    {"IT", 'C', 70, true, 0xD, 0x00, true},
    // D volume slide
    {"IT", 'D', 0x0F, true, 0xA, 0x0F, true},
    {"IT", 'D', 0xF0, true, 0xA, 0xF0, true},
    {"IT", 'D', 0x05, true, 0xA, 0x05, true},
    {"IT", 'D', 0x50, true, 0xA, 0x50, true},
    {"IT", 'D', 0x3F, true, 0xE, 0xA3, true},
    {"IT", 'D', 0xEF, true, 0xE, 0xAE, true},
    {"IT", 'D', 0xF3, true, 0xE, 0xB3, true},
    {"IT", 'D', 0xFE, true, 0xE, 0xBE, true},
    {"IT", 'D', 0xFF, false, 0, 0, true},
    {"IT", 'D', 0x34, false, 0, 0, true},
    // E / F portamento
    {"IT", 'E', 0xF4, true, 0xE, 0x24, true},
    {"IT", 'E', 0xE4, false, 0, 0, true},
    {"IT", 'E', 0x20, true, 0x2, 0x20, true},
    {"IT", 'E', 0xDF, true, 0x2, 0xDF, true},
    {"IT", 'F', 0xF1, true, 0xE, 0x11, true},
    {"IT", 'F', 0xEF, false, 0, 0, true},
    {"IT", 'F', 0x10, true, 0x1, 0x10, true},
    // G H J K L O Q R
    {"IT", 'G', 0x33, true, 0x3, 0x33, true},
    {"IT", 'H', 0x46, true, 0x4, 0x46, true},
    {"IT", 'J', 0, false, 0, 0, true},
    {"IT", 'J', 0x47, true, 0x0, 0x47, true},
    {"IT", 'K', 0x30, true, 0x6, 0x30, true},
    {"IT", 'K', 0x03, true, 0x6, 0x03, true},
    {"IT", 'K', 0x33, false, 0, 0, true},
    {"IT", 'L', 0x20, true, 0x5, 0x20, true},
    {"IT", 'L', 0x21, false, 0, 0, true},
    {"IT", 'O', 0x80, true, 0x9, 0x80, true},
    {"IT", 'Q', 0x43, true, 0xE, 0x93, true},
    {"IT", 'Q', 0x40, false, 0, 0, true},
    {"IT", 'R', 0x24, true, 0x7, 0x24, true},
    // S specials
    {"IT", 'S', 0x11, true, 0xE, 0x31, true},
    {"IT", 'S', 0x27, true, 0xE, 0x57, true},
    {"IT", 'S', 0x32, true, 0xE, 0x42, true},
    {"IT", 'S', 0x41, true, 0xE, 0x71, true},
    {"IT", 'S', 0xB2, true, 0xE, 0x62, true},
    {"IT", 'S', 0xC3, true, 0xE, 0xC3, true},
    {"IT", 'S', 0xD1, true, 0xE, 0xD1, true},
    {"IT", 'S', 0xE4, true, 0xE, 0xE4, true},
    {"IT", 'S', 0x81, false, 0, 0, true},
    {"IT", 'S', 0x01, false, 0, 0, true},
    {"IT", 'S', 0x5F, false, 0, 0, true},
    {"IT", 'S', 0xF0, false, 0, 0, true},
    // T tempo, X panning
    {"IT", 'T', 31, false, 0, 0, true},
    {"IT", 'T', 32, true, 0xF, 32, true},
    {"IT", 'T', 125, true, 0xF, 125, true},
    {"S3M", 'X', 0x80, true, 0x8, 0x80, true},
    // Letters without an equivalent
    {"IT", 'I', 0x11, false, 0, 0, true},
    {"IT", 'M', 0x20, false, 0, 0, true},
    {"IT", 'N', 0x20, false, 0, 0, true},
    {"IT", 'P', 0x20, false, 0, 0, true},
    {"IT", 'U', 0x20, false, 0, 0, true},
    {"IT", 'V', 0x20, false, 0, 0, true},
    {"IT", 'W', 0x20, false, 0, 0, true},
    {"IT", 'Y', 0x20, false, 0, 0, true},
    {"IT", 'Z', 0x20, false, 0, 0, true},
    {"S3M", '1', 0x20, false, 0, 0, true},
};

} // namespace

TEST(EffectTranslate, TableOfCases)
{
    for (const EffectCase& c : kCases)
    {
        SCOPED_TRACE(std::string(c.notation) + " " + c.letter + " " + std::to_string(c.value));
        uint8_t effect = 0xEE, param = 0xEE;
        bool converted = !c.converted;
        EXPECT_EQ(translateEffect(c.notation, c.letter, uint8_t(c.value), effect, param, converted), c.kept);
        EXPECT_EQ(effect, c.effect);
        EXPECT_EQ(param, c.param);
        EXPECT_EQ(converted, c.converted);
    }
}

// Every letter and value: a kept effect is always 0..15, a dropped one leaves zeros.
TEST(EffectTranslate, EveryInputGivesAValidOrEmptyEffect)
{
    for (const char* notation : {"MOD", "XM", "S3M", "IT"})
        for (int letter = 0; letter < 256; ++letter)
            for (int value = 0; value < 256; ++value)
            {
                uint8_t effect = 0xEE, param = 0xEE;
                bool converted = false;
                const bool kept = translateEffect(notation, char(letter), uint8_t(value), effect, param, converted);
                ASSERT_LE(effect, 15);
                if (!kept)
                {
                    ASSERT_EQ(effect | param, 0);
                }
            }
}

// Cells of imported modules: XM keeps its hexadecimal effects and turns K and R into E
// commands; S3M's break row is binary-coded decimal, IT's is not.
TEST(EffectTranslate, ImportedCells)
{
    struct Case { const char* format; char letter; int value; bool kept; int effect; int param; bool converted; };
    const Case cases[] = {
        {"XM", 0, 0x12, true, 0, 0, false},
        {"XM", 'D', 0x32, true, 0xD, 0x32, false}, // already as stored, not converted twice
        {"XM", 'A', 0x0F, true, 0xA, 0x0F, false},
        {"XM", 'K', 3, true, 0xE, 0xC3, true},
        {"XM", 'K', 20, true, 0xE, 0xCF, true},
        {"XM", 'K', 15, true, 0xE, 0xCF, true},
        {"XM", 'R', 0x43, true, 0xE, 0x93, true},
        {"XM", 'R', 0x40, false, 0, 0, true},
        {"XM", 'G', 0x40, false, 0, 0, false},
        {"XM", 'X', 0x12, false, 0, 0, false},
        {"S3M", 'C', 0x20, true, 0xD, 0x20, true},
        {"S3M", 'C', 0x64, true, 0xD, 0x00, true},
        {"IT", 'C', 20, true, 0xD, 0x20, true},
        {"IT", 'C', 70, true, 0xD, 0x00, true},
        {"IT", 'A', 0, false, 0, 0, true},
        {"S3M", 'T', 0x8C, true, 0xF, 0x8C, true},
    };
    for (const Case& c : cases)
    {
        ImportedModule module;
        module.format = c.format;
        SCOPED_TRACE(std::string(c.format) + " " + c.letter + " " + std::to_string(c.value));
        uint8_t effect = 0xEE, param = 0xEE;
        bool converted = !c.converted;
        EXPECT_EQ(convertImportedEffect(module, uint8_t(c.letter), uint8_t(c.value), effect, param, converted), c.kept);
        EXPECT_EQ(effect, c.effect);
        EXPECT_EQ(param, c.param);
        EXPECT_EQ(converted, c.converted);
    }
}
