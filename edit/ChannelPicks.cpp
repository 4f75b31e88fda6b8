#include "edit/ChannelPicks.h"

#include "document/Document.h"
#include "edit/Json.h"
#include "formats/ImportedModule.h"
#include "formats/ModLayout.h"
#include "formats/SongImage.h"

#include <vector>

namespace vx27 {

std::string parseChannelPicks(std::string_view text, ChannelPick picks[4])
{
    for (int t = 0; t < 4; ++t)
        picks[t] = ChannelPick{};
    JsonValue root;
    std::string error;
    if (!parseJson(text, root, &error))
        return "bad picks: " + error;
    const JsonValue* tracks = root.find("tracks");
    if (tracks == nullptr || tracks->kind != JsonValue::kArray || tracks->items.size() != 4)
        return "picks need 4 tracks";
    for (int t = 0; t < 4; ++t)
    {
        const JsonValue& item = tracks->items[static_cast<std::size_t>(t)];
        picks[t].main = item.getInt("a", -1);
        picks[t].fold = item.getInt("b", -1);
    }
    return {};
}

std::string Document::importWithPicks(const uint8_t* bytes, std::size_t size, std::string_view picksText,
                                      int* conflicts, const ImportedModule* read)
{
    ChannelPick picks[4];
    if (std::string error = parseChannelPicks(picksText, picks); !error.empty())
        return error;
    std::string moduleError;
    if (takeAsMultiChannelModule(bytes, size))
    {
        moduleError = read != nullptr ? importModule(*read, picks, conflicts, false)
                                      : importModule(bytes, size, picks, conflicts, false);
        if (moduleError.empty())
            return {};
        // A MOD whose title begins like an XM or IT signature is rebuilt as a MOD below.
    }
    std::vector<uint8_t> image;
    int folded = 0;
    if (std::string error = buildFourChannelMod(bytes, size, picks, image, &folded); !error.empty())
        return moduleError.empty() ? error : moduleError;
    if (std::string error = loadSongData(image.data(), image.size()); !error.empty())
        return error;
    if (conflicts != nullptr)
        *conflicts = folded;
    return {};
}

} // namespace vx27
