#include "document/Document.h"
#include "formats/ImportedModule.h"
#include "formats/SongImage.h"

#include <memory>

namespace vx27 {

namespace {

// The native image, or a four-channel MOD: the scratch song replaces the document's only when
// it loaded whole.
std::string loadNative(Document& document, const uint8_t* bytes, std::size_t size)
{
    auto scratch = std::make_unique<Song>();
    std::string error = loadSongImage(bytes, size, *scratch);
    if (!error.empty())
        return error;
    document.replaceSong(std::move(*scratch));
    return {};
}

} // namespace

std::string Document::loadSongData(const uint8_t* bytes, std::size_t size, const ImportedModule* read)
{
    if (takeAsMultiChannelModule(bytes, size))
    {
        const ChannelPick picks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
        const std::string error =
            read != nullptr ? importModule(*read, picks, nullptr, true) : importModule(bytes, size, picks, nullptr, true);
        // A MOD whose title begins like a signature and whose size is not exact is still a MOD.
        if (error.empty() || loadNative(*this, bytes, size).empty())
            return {};
        return error;
    }
    return loadNative(*this, bytes, size);
}

} // namespace vx27
