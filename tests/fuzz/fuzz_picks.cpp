// Reads arbitrary text as the channel picker's answer, then rebuilds a small six-channel MOD
// with whatever picks came out: every answer is one of the known messages, a rebuild never
// reads outside the file, and its conflict count stays within what its folds can give.

#include "edit/ChannelPicks.h"
#include "formats/ModLayout.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<uint8_t> sixChannelMod()
{
    std::vector<uint8_t> bytes(1084 + 6 * 256, 0);
    bytes[950] = 1;
    bytes[1080] = '6';
    bytes[1081] = 'C';
    bytes[1082] = 'H';
    bytes[1083] = 'N';
    for (std::size_t i = 1084; i < bytes.size(); i += 12)
        bytes[i + 1] = static_cast<uint8_t>(i);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> mod = sixChannelMod();
    vx27::ChannelPick picks[4];
    const std::string error = vx27::parseChannelPicks(std::string_view(reinterpret_cast<const char*>(data), size), picks);
    if (!error.empty())
    {
        if (error != "picks need 4 tracks" && error.rfind("bad picks: ", 0) != 0)
            std::abort();
        return 0;
    }
    std::vector<uint8_t> image;
    int conflicts = -1;
    const std::string built = vx27::buildFourChannelMod(mod.data(), mod.size(), picks, image, &conflicts);
    if (!built.empty() && built != "bad channel pick")
        std::abort();
    if (!built.empty())
        return 0;
    // The rebuild counts at most one conflict per row of every pattern on each track that
    // folds a channel into a played one.
    static const int64_t patterns = vx27::scanModLayout(mod.data(), mod.size()).patternCount;
    int64_t folding = 0;
    for (const vx27::ChannelPick& pick : picks)
        folding += pick.main >= 0 && pick.fold >= 0 ? 1 : 0;
    if (conflicts < 0 || conflicts > 64 * patterns * folding || image.size() < 1084 + 1024)
        std::abort();
    return 0;
}
