#include "document/Document.h"
#include "formats/ImportedModule.h"
#include "formats/SongImage.h"

#include <memory>

namespace vx27 {

std::string Document::loadSongData(const uint8_t* bytes, std::size_t size)
{
    if (isMultiChannelModule(bytes, size))
        return "XM, S3M and IT modules can't be imported yet";
    auto scratch = std::make_unique<Song>();
    std::string error = loadSongImage(bytes, size, *scratch);
    if (!error.empty())
        return error;
    replaceSong(std::move(*scratch));
    return {};
}

} // namespace vx27
