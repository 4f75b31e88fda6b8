// Scans and rebuilds arbitrary bytes as a MOD-family file, with channel picks taken from the
// input's last bytes; whatever rebuilds must be readable by the MOD reader without fault.

#include "formats/ModImage.h"
#include "song/Song.h"
#include "formats/ModLayout.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto song = std::make_unique<vx27::Song>();
    vx27::ChannelPick picks[4] = {{0, 4}, {1, 5}, {2, 6}, {3, 7}};
    if (size >= 8)
        for (int t = 0; t < 4; ++t)
        {
            picks[t].main = static_cast<int8_t>(data[size - 8 + 2 * t]) % 34;
            picks[t].fold = static_cast<int8_t>(data[size - 7 + 2 * t]) % 34;
        }
    const vx27::ModLayout layout = vx27::scanModLayout(data, size);
    (void)layout;
    std::vector<uint8_t> image;
    int conflicts = 0;
    if (vx27::buildFourChannelMod(data, size, picks, image, &conflicts).empty())
        (void)vx27::readMod31(image.data(), image.size(), *song);
    return 0;
}
