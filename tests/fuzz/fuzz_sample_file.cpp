// Sample files as the editor's LOAD SAMPLE and LOAD WAV read them: any bytes, written to a file
// whose extension follows their first bytes (as a user's file would be named), decoded to one
// channel. A file is read or refused; what is read is at most the longest result, at a positive
// rate; a refused file leaves the result as it was.
//
// FLAC gives by far the most frames per byte (a frame of one constant sample: 65,535 frames from
// a dozen bytes), so a FLAC input is cut after kMostFlacBytes: each run then decodes at most
// about 5.6 million frames, and the largest result fits the malloc limit in the .flags file. The
// frames of a longer file are the same frames, more of them.

#include "ui/AudioFileMono.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMostFlacBytes = 1024;

// The extension a file of these bytes would carry. Bytes of no known format get one of the four
// by their length, so that every reader meets them.
const char* extensionFor(const uint8_t* data, size_t size)
{
    const auto starts = [&](const char* magic) { return size >= 4 && std::memcmp(data, magic, 4) == 0; };
    if (starts("RIFF") || starts("RF64"))
        return ".wav";
    if (starts("FORM"))
        return size >= 12 && std::memcmp(data + 8, "AIFC", 4) == 0 ? ".aif" : ".aiff";
    if (starts("fLaC") || (size >= 3 && std::memcmp(data, "ID3", 3) == 0))
        return ".flac";
    if (starts("OggS"))
        return ".ogg";
    static const char* const any[] = {".wav", ".aif", ".flac", ".ogg"};
    return any[size % 4];
}

std::string scratchFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string base = scratchFolder() + "/vx27-fuzz-sample-" + std::to_string(getpid());
    const char* extension = extensionFor(data, size);
    if (std::strcmp(extension, ".flac") == 0)
        size = std::min(size, kMostFlacBytes);
    const std::string path = base + extension;
    if (!writeFile(path, data, size))
    {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
    std::vector<float> samples{0.25f};
    double rate = -1.0;
    const bool read = vx27::readAudioFileMono(juce::File(path), samples, rate);
    std::remove(path.c_str());
    if (read)
    {
        if (static_cast<int64_t>(samples.size()) > vx27::kMaxAudioFileFrames || !(rate > 0.0) || !std::isfinite(rate))
            std::abort();
    }
    else if (samples.size() != 1 || samples[0] != 0.25f || rate != -1.0)
    {
        std::abort(); // a refused file leaves the result as it was
    }
    return 0;
}
