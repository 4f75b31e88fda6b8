#include "formats/EffectTranslate.h"
#include "formats/ImportedModule.h"

namespace vx27 {

bool convertImportedEffect(const ImportedModule& module, uint8_t letter, uint8_t value, uint8_t& effect,
                           uint8_t& param, bool& converted) noexcept
{
    effect = 0;
    param = 0;
    converted = false;
    if (letter == 0)
        return true;
    if (module.format == "XM")
    {
        if ((letter >= '0' && letter <= '9') || (letter >= 'A' && letter <= 'F'))
        {
            effect = uint8_t(letter <= '9' ? letter - '0' : letter - 'A' + 10);
            param = value;
            return true;
        }
        if (letter == 'K') // key off at tick x
        {
            converted = true;
            effect = 0xE;
            param = uint8_t(value < 15 ? 0xC0 + value : 0xCF);
            return true;
        }
        if (letter == 'R') // multi retrigger: the volume change is lost
        {
            converted = true;
            if ((value & 0x0F) == 0)
                return false;
            effect = 0xE;
            param = uint8_t(0x90 | (value & 0x0F));
            return true;
        }
        return false;
    }
    if (module.format == "S3M" && letter == 'C')
        value = uint8_t((value & 0x0F) + (value >> 4) * 10);
    return translateEffect(module.format == "S3M" ? "S3M" : "IT", char(letter), value, effect, param, converted);
}

} // namespace vx27
