#include "document/Document.h"
#include "formats/SongImage.h"

#include <cstring>
#include <memory>

namespace vx27 {

namespace {

// XM, S3M and IT files are told apart by their signatures.
bool isForeignModule(const uint8_t* bytes, std::size_t size) noexcept
{
    if (bytes == nullptr)
        return false;
    return (size >= 60 && std::memcmp(bytes, "Extended Module: ", 17) == 0)
        || (size >= 192 && std::memcmp(bytes, "IMPM", 4) == 0)
        || (size >= 96 && std::memcmp(bytes + 44, "SCRM", 4) == 0);
}

} // namespace

std::string Document::loadSongData(const uint8_t* bytes, std::size_t size)
{
    if (isForeignModule(bytes, size))
        return "XM, S3M and IT modules can't be imported yet";
    auto scratch = std::make_unique<Song>();
    std::string error = loadSongImage(bytes, size, *scratch);
    if (!error.empty())
        return error;
    replaceSong(std::move(*scratch));
    return {};
}

} // namespace vx27
