/*
 * Writes and reads back 32-bit float WAV files. WavWriter first writes a header that declares zero
 * frames, appends interleaved frames while counting them, and has finish() seek back to rewrite
 * the header with the true count and close the file. The good flag stays false after any failed
 * step. readFloatWav walks the RIFF chunks, takes the format from "fmt " and copies the first
 * "data" chunk as floats.
 */
#include "WavFile.h"

#include "tools/support/SongTools.h"

#include <algorithm>
#include <cstring>

namespace vx27host {

namespace {

uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
         | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t get16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

} // namespace

WavWriter::WavWriter(const juce::File& file, int channelCount, int sampleRate)
    : channels(channelCount), rate(sampleRate)
{
    out = std::fopen(file.getFullPathName().toRawUTF8(), "wb");
    if (out == nullptr)
        return;
    const auto header = vx27tools::floatWavHeader(channels, rate, 0);
    good = std::fwrite(header.data(), 1, header.size(), out) == header.size();
}

WavWriter::~WavWriter()
{
    if (out != nullptr)
        std::fclose(out);
}

void WavWriter::write(const float* interleaved, std::size_t count)
{
    if (out == nullptr)
        return;
    const std::size_t values = count * static_cast<std::size_t>(channels);
    good = good && std::fwrite(interleaved, sizeof(float), values, out) == values;
    // Frames are counted even after a failed write; ok() and finish() report the failure.
    frames += count;
}

bool WavWriter::finish()
{
    if (out == nullptr)
        return false;
    const auto header = vx27tools::floatWavHeader(channels, rate, frames);
    good = good && std::fseek(out, 0, SEEK_SET) == 0 && std::fwrite(header.data(), 1, header.size(), out) == header.size();
    // fclose runs before good is tested so that the file is closed even after an earlier failure;
    // clearing out keeps the destructor from closing it twice.
    good = (std::fclose(out) == 0) && good;
    out = nullptr;
    return good;
}

WavData readFloatWav(const juce::File& file)
{
    WavData wav;
    juce::MemoryBlock block;
    if (!file.loadFileAsData(block))
    {
        wav.error = "can't read " + file.getFullPathName().toStdString();
        return wav;
    }
    const auto* bytes = static_cast<const uint8_t*>(block.getData());
    const uint64_t size = block.getSize();
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    {
        wav.error = "not a WAV file";
        return wav;
    }
    bool floatFormat = false;
    for (uint64_t at = 12; at + 8 <= size;)
    {
        const uint64_t chunkBytes = get32(bytes + at + 4);
        const uint64_t body = at + 8;
        // The chunk body is clamped to the bytes actually present, so a file cut inside its data
        // still yields the samples it holds.
        const uint64_t available = std::min<uint64_t>(chunkBytes, size - body);
        if (std::memcmp(bytes + at, "fmt ", 4) == 0 && available >= 16)
        {
            const uint32_t tag = get16(bytes + body);
            wav.channels = static_cast<int>(get16(bytes + body + 2));
            wav.rate = static_cast<int>(get32(bytes + body + 4));
            const bool bits32 = get16(bytes + body + 14) == 32;
            // Float data needs 32 bits and either format tag 3, or the extensible tag 0xFFFE with
            // a subformat whose first two bytes are 3.
            floatFormat = bits32 && (tag == 3 || (tag == 0xFFFE && available >= 26 && get16(bytes + body + 24) == 3));
        }
        else if (std::memcmp(bytes + at, "data", 4) == 0)
        {
            // A data chunk that comes before any usable float "fmt " chunk is refused.
            if (!floatFormat || wav.channels <= 0)
            {
                wav.error = "not a 32-bit float WAV";
                return wav;
            }
            // Trailing bytes that do not make a whole float are dropped; for example, 10 available
            // bytes give 2 samples.
            wav.samples.resize(static_cast<std::size_t>(available / 4));
            std::memcpy(wav.samples.data(), bytes + body, wav.samples.size() * 4);
            return wav;
        }
        // Chunk bodies are padded to an even size, so a 7-byte chunk is followed by the next chunk
        // 8 bytes after its body starts.
        at = body + chunkBytes + (chunkBytes & 1);
    }
    wav.error = "no data chunk";
    return wav;
}

} // namespace vx27host
