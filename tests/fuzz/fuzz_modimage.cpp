// Feeds arbitrary bytes to the MOD reader. Whatever it accepts must write back to an image that
// reads again and writes back to the same bytes.

#include "formats/ModImage.h"
#include "song/Song.h"

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto first = std::make_unique<vx27::Song>();
    static auto second = std::make_unique<vx27::Song>();
    if (!vx27::readMod31(data, size, *first).empty())
        return 0;
    const std::vector<uint8_t> image = vx27::writeMod31(*first);
    if (!vx27::readMod31(image.data(), image.size(), *second).empty())
        std::abort();
    if (vx27::writeMod31(*second) != image)
        std::abort();
    return 0;
}
