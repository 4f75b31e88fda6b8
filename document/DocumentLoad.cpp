#include "document/Document.h"
#include "formats/ImportedModule.h"
#include "formats/SongImage.h"

#include <memory>

namespace vx27 {

std::string Document::loadSongData(const uint8_t* bytes, std::size_t size)
{
    if (isMultiChannelModule(bytes, size))
    {
        const ChannelPick picks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
        return importModule(bytes, size, picks, nullptr, true);
    }
    auto scratch = std::make_unique<Song>();
    std::string error = loadSongImage(bytes, size, *scratch);
    if (!error.empty())
        return error;
    replaceSong(std::move(*scratch));
    return {};
}

} // namespace vx27
