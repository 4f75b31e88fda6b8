// Feeds arbitrary bytes to the native song-image loader. Whatever loads must write an image
// that loads again to the same song.

#include "song/Song.h"
#include "formats/SongImage.h"

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto first = std::make_unique<vx27::Song>();
    static auto second = std::make_unique<vx27::Song>();
    if (!vx27::loadSongImage(data, size, *first).empty())
        return 0;
    const std::vector<uint8_t> image = first->writeImage();
    if (!vx27::loadSongImage(image.data(), image.size(), *second).empty())
        std::abort();
    if (second->writeImage() != image)
        std::abort();
    return 0;
}
