#pragma once
// 32-bit float WAV files as the render mode writes them and the render tests read them back
// (the header of tools/render: WAVE_FORMAT_EXTENSIBLE above two channels).

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vx27host {

// Streams interleaved frames to a file; the header's sizes are written by finish().
class WavWriter
{
public:
    WavWriter(const juce::File& file, int channels, int rate);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool ok() const { return out != nullptr && good; }
    void write(const float* interleaved, std::size_t frames);
    bool finish(); // sizes into the header, closes the file

private:
    std::FILE* out = nullptr;
    int channels = 0;
    int rate = 0;
    uint64_t frames = 0;
    bool good = true;
};

struct WavData
{
    std::string error;
    int channels = 0;
    int rate = 0;
    std::vector<float> samples; // interleaved
};

// Reads a 32-bit float WAV (format 3, or extensible with the float subtype).
WavData readFloatWav(const juce::File& file);

} // namespace vx27host
