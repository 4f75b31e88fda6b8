// Audio files to one channel of floats, read in blocks straight into the result.

#include "ui/AudioFileMono.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <memory>

namespace vx27 {

namespace {

constexpr int kBlockFrames = 65536;

// Passes a file stream through and notes where the data ran out: the framework fills frames
// past the end of a cut-short WAV or AIFF with zero bytes, which unsigned 8-bit data turns into
// full-scale -1. Per block it records the bytes asked for and the bytes delivered.
class ShortReadStream final : public juce::InputStream
{
public:
    explicit ShortReadStream(std::unique_ptr<juce::FileInputStream> in) : source(std::move(in)) {}

    void startBlock() noexcept
    {
        requested = 0;
        delivered = 0;
    }
    int64_t bytesRequested() const noexcept { return requested; }
    int64_t bytesDelivered() const noexcept { return delivered; }

    juce::int64 getTotalLength() override { return source->getTotalLength(); }
    bool isExhausted() override { return source->isExhausted(); }
    juce::int64 getPosition() override { return source->getPosition(); }
    bool setPosition(juce::int64 position) override { return source->setPosition(position); }
    int read(void* dest, int bytes) override
    {
        const int got = source->read(dest, bytes);
        requested += std::max(bytes, 0);
        delivered += std::max(got, 0);
        return got;
    }

private:
    std::unique_ptr<juce::FileInputStream> source;
    int64_t requested = 0;
    int64_t delivered = 0;
};

// WAV and AIFF read their frames straight from the stream, so a short read marks the file's end.
bool readsPlainFrames(juce::AudioFormat* format)
{
    return dynamic_cast<juce::WavAudioFormat*>(format) != nullptr
        || dynamic_cast<juce::AiffAudioFormat*>(format) != nullptr;
}

} // namespace

bool readAudioFileMono(const juce::File& file, std::vector<float>& samples, double& rate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();

    std::unique_ptr<juce::AudioFormatReader> reader;
    ShortReadStream* stream = nullptr;
    bool plainFrames = false;
    for (int i = 0; i < manager.getNumKnownFormats() && reader == nullptr; ++i)
    {
        juce::AudioFormat* format = manager.getKnownFormat(i);
        if (!format->canHandleFile(file))
            continue;
        auto in = std::make_unique<juce::FileInputStream>(file);
        if (!in->openedOk())
            continue;
        auto wrapped = std::make_unique<ShortReadStream>(std::move(in));
        ShortReadStream* raw = wrapped.get();
        // The reader owns the stream when it is made; otherwise the stream is deleted here.
        reader.reset(format->createReaderFor(wrapped.release(), true));
        if (reader != nullptr)
        {
            stream = raw;
            plainFrames = readsPlainFrames(format);
        }
    }
    if (reader == nullptr)
        return false;

    const int64_t frames = std::clamp<int64_t>(reader->lengthInSamples, 0, kMaxAudioFileFrames);
    const int channels = static_cast<int>(std::clamp<juce::uint32>(reader->numChannels, 1, 2));
    std::vector<float> out(static_cast<std::size_t>(frames), 0.0f);

    juce::AudioBuffer<float> block(channels, kBlockFrames);
    const float scale = 1.0f / static_cast<float>(channels);
    for (int64_t start = 0; start < frames;)
    {
        const int count = static_cast<int>(std::min<int64_t>(kBlockFrames, frames - start));
        stream->startBlock();
        block.clear();
        reader->read(block.getArrayOfWritePointers(), channels, start, count);
        int64_t held = count;
        if (plainFrames && stream->bytesDelivered() < stream->bytesRequested() && stream->bytesRequested() > 0)
            held = stream->bytesDelivered() * count / stream->bytesRequested();
        for (int c = 0; c < channels; ++c)
        {
            const float* in = block.getReadPointer(c);
            float* dest = out.data() + start;
            if (channels == 1)
                std::copy(in, in + held, dest);
            else
                for (int64_t k = 0; k < held; ++k)
                    dest[k] += in[k] * scale;
        }
        if (held < count)
            break; // the rest of the file is missing: those frames stay 0
        start += count;
    }

    samples = std::move(out);
    rate = reader->sampleRate;
    return true;
}

} // namespace vx27
