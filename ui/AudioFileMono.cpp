// Audio files to one channel of floats, read in blocks straight into the result.

#include "ui/AudioFileMono.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <memory>

namespace vx27 {

namespace {

constexpr int kBlockFrames = 65536;

// The framework's WAV and AIFF stream readers copy frames through a buffer of this many bytes:
// a larger frame never advances their read loop, and a frame of zero bytes divides by zero.
constexpr int64_t kLargestPlainFrame = 480 * 3 * 4;

// Passes a file stream through and counts, per block, the bytes asked for and the bytes
// delivered: a file that shrinks while it is read must not have its missing frames filled with
// the zero bytes the framework hands out (unsigned 8-bit data turns those into full-scale -1).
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

// WAV and AIFF frames lie one after another from the start of the sound data, whose position
// and frame size only the header tells. The framework's memory-mapped readers parse the header
// as its stream readers do and keep both, visible to derived classes only: this reads them out
// (never made; nothing is mapped).
struct PlainFrameLayout : juce::MemoryMappedAudioFormatReader
{
    using Reader = juce::MemoryMappedAudioFormatReader;
    static int64_t start(const Reader& r) { return r.*(&PlainFrameLayout::dataChunkStart); }
    static int64_t frameBytes(const Reader& r) { return r.*(&PlainFrameLayout::bytesPerFrame); }
};

// WAV and AIFF readers take their frames straight from the stream (a WAV that holds Ogg Vorbis
// gets the Ogg reader, which does not).
bool readsPlainFrames(juce::AudioFormat& format, const juce::AudioFormatReader& reader)
{
    const bool plainFormat = dynamic_cast<juce::WavAudioFormat*>(&format) != nullptr
        || dynamic_cast<juce::AiffAudioFormat*>(&format) != nullptr;
    return plainFormat && reader.getFormatName() == format.getFormatName();
}

// How many frames of a WAV or AIFF file are there: its declared count, capped by the whole
// frames between the start of its sound data and the end of the file. -1 when the framework
// could not read them.
int64_t plainFramesHeld(juce::AudioFormat& format, const juce::File& file, int64_t declared, int64_t fileBytes)
{
    if (declared <= 0)
        return 0;
    const std::unique_ptr<juce::MemoryMappedAudioFormatReader> layout(format.createMemoryMappedReader(file));
    if (layout == nullptr)
        return -1; // the header no longer reads as it did a moment ago
    const int64_t frameBytes = PlainFrameLayout::frameBytes(*layout);
    if (frameBytes < 1 || frameBytes > kLargestPlainFrame)
        return -1;
    // A header without sound data leaves the start at 0, where the header itself lies.
    const int64_t start = PlainFrameLayout::start(*layout);
    if (start <= 0 || start >= fileBytes)
        return 0;
    return std::min(declared, (fileBytes - start) / frameBytes);
}

} // namespace

bool readAudioFileMono(const juce::File& file, std::vector<float>& samples, double& rate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();

    std::unique_ptr<juce::AudioFormatReader> reader;
    ShortReadStream* stream = nullptr;
    juce::AudioFormat* readerFormat = nullptr;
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
            readerFormat = format;
        }
    }
    if (reader == nullptr)
        return false;

    const bool plainFrames = readsPlainFrames(*readerFormat, *reader);
    int64_t frames = std::max<int64_t>(reader->lengthInSamples, 0);
    if (plainFrames)
    {
        frames = plainFramesHeld(*readerFormat, file, frames, stream->getTotalLength());
        if (frames < 0)
            return false;
    }
    frames = std::min(frames, kMaxAudioFileFrames);
    const int channels = static_cast<int>(std::clamp<juce::uint32>(reader->numChannels, 1, 2));
    std::vector<float> out(static_cast<std::size_t>(frames), 0.0f);

    const int blockFrames = static_cast<int>(std::clamp<int64_t>(frames, 1, kBlockFrames));
    juce::AudioBuffer<float> block(channels, blockFrames);
    const float scale = 1.0f / static_cast<float>(channels);
    int64_t done = 0;
    while (done < frames)
    {
        const int count = static_cast<int>(std::min<int64_t>(blockFrames, frames - done));
        stream->startBlock();
        block.clear();
        reader->read(block.getArrayOfWritePointers(), channels, done, count);
        int64_t held = count;
        if (plainFrames && stream->bytesDelivered() < stream->bytesRequested())
            held = stream->bytesDelivered() * count / stream->bytesRequested();
        float* dest = out.data() + done;
        for (int c = 0; c < channels; ++c)
        {
            const float* in = block.getReadPointer(c);
            if (channels == 1)
                std::copy(in, in + held, dest);
            else
                for (int64_t k = 0; k < held; ++k)
                    dest[k] += in[k] * scale;
        }
        done += held;
        if (held < count)
            break; // the file ended early after all (it shrank while being read)
    }
    out.resize(static_cast<std::size_t>(done));

    samples = std::move(out);
    rate = reader->sampleRate;
    return true;
}

} // namespace vx27
