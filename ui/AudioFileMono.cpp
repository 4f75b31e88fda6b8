// Audio files to one channel of floats, read in blocks straight into the result.

#include "ui/AudioFileMono.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace vx27 {

namespace {

constexpr int kBlockFrames = 65536;

// The framework's WAV and AIFF stream readers copy frames through a buffer of this many bytes:
// a larger frame never advances their read loop, and a frame of zero bytes divides by zero.
constexpr int64_t kLargestPlainFrame = 480 * 3 * 4;

// Far more chunks than any real WAV or AIFF file has. The framework's header parse spends some
// microseconds on each (an empty metadata chunk, which is not hidden from it, costs it an
// allocation and a dozen map entries), and a file of 8-byte chunks holds millions of them.
constexpr int kMostChunks = 4096;

// What a metadata chunk's name reads as while the framework parses a header: a name it does not
// know, so it steps over the chunk by its size and reads nothing of it.
constexpr char kHiddenChunkName[4] = {'J', 'U', 'N', 'K'};

// The framework's scale from 32-bit fixed point to float.
constexpr float kFixedToFloat = 1.0f / static_cast<float>(0x7fffffff);

// One frame of the result: a mono frame as it is, else the mean of the first two channels, in
// the order the framework-read formats sum them.
float monoFrame(float first, const float* second)
{
    return second == nullptr ? first : first * 0.5f + *second * 0.5f;
}

uint32_t le32(const uint8_t* b)
{
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

uint32_t be32(const uint8_t* b)
{
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

int64_t le64(const uint8_t* b)
{
    return static_cast<int64_t>(uint64_t{le32(b)} | (uint64_t{le32(b + 4)} << 32));
}

bool readAt(juce::InputStream& in, int64_t at, void* dest, int bytes)
{
    return in.setPosition(at) && in.read(dest, bytes) == bytes;
}

bool named(const uint8_t* chunk, const char* name)
{
    return std::memcmp(chunk, name, 4) == 0;
}

// The framework's WAV header parse trusts the sizes and counts in metadata chunks, none of which
// are used here: it allocates as much as a chunk declares (up to 4 GB), adds map entries for as
// many loops or cue points as a chunk claims, and never leaves an "adtl" list that runs past the
// end of the file. These walks find the headers of those chunks, stepping from chunk to chunk as
// the framework's parse does (its step depends only on each chunk's name and size, so hiding a
// chunk does not move it), and walking on where it would stop (it never reads what lies past
// that). False when the file has more chunks than kMostChunks, or its sizes would overflow the
// framework's arithmetic.
bool riffMetadataHeaders(juce::InputStream& in, std::vector<int64_t>& headers)
{
    const int64_t fileBytes = in.getTotalLength();
    uint8_t head[36];
    if (!readAt(in, 0, head, 12) || !named(head + 8, "WAVE"))
        return true;
    int64_t pos = 12;
    uint64_t end = 0; // the framework's sum, which wraps
    bool rf64 = false;
    int64_t rf64DataBytes = 0;
    if (named(head, "RIFF"))
    {
        end = uint64_t{le32(head + 4)} + 8;
    }
    else if (named(head, "RF64"))
    {
        // Sizes from the ds64 chunk, which must come first; without it the parse reads no chunk.
        if (!readAt(in, 12, head, 36) || !named(head, "ds64"))
            return true;
        const uint32_t length = le32(head + 4);
        if (length < 28)
            return true;
        rf64 = true;
        end = static_cast<uint64_t>(le64(head + 8)) + 8;
        rf64DataBytes = le64(head + 16);
        pos = 20 + int64_t{length} + (length & 1);
    }
    else
    {
        return true;
    }

    int chunks = 0;
    uint8_t chunk[8];
    while (static_cast<uint64_t>(pos) < end && pos < fileBytes && readAt(in, pos, chunk, 8))
    {
        if (++chunks > kMostChunks)
            return false;
        const uint32_t length = le32(chunk + 4);
        int64_t next = pos + 8 + length + (length & 1);
        if (named(chunk, "data"))
        {
            if (rf64 && rf64DataBytes > 0)
            {
                if (rf64DataBytes > std::numeric_limits<int64_t>::max() - pos - 9)
                    return false;
                next = pos + 8 + rf64DataBytes + (rf64DataBytes & 1);
            }
        }
        // Empty chunks stay as they are: under a name the parse does not know, one ends its walk.
        else if (!named(chunk, "fmt ") && length > 0)
        {
            headers.push_back(pos);
        }
        pos = next;
    }
    return true;
}

// The same for AIFF, whose header parse also allocates as much as an "INST" chunk declares and
// reads up to 65,535 markers or comments from a chunk of any size. Every chunk but the format,
// the sound data and the version is hidden, empty ones too: the parse steps over an unknown
// chunk of any size (it stops at one only when it already has all three).
bool aiffMetadataHeaders(juce::InputStream& in, std::vector<int64_t>& headers)
{
    const int64_t fileBytes = in.getTotalLength();
    uint8_t head[12];
    if (!readAt(in, 0, head, 12) || !named(head, "FORM") || !(named(head + 8, "AIFF") || named(head + 8, "AIFC")))
        return true;
    const int64_t end = 8 + int64_t{static_cast<int32_t>(be32(head + 4))};
    int64_t pos = 12;
    int chunks = 0;
    uint8_t chunk[8];
    while (pos < end && pos < fileBytes && readAt(in, pos, chunk, 8))
    {
        if (++chunks > kMostChunks)
            return false;
        if (!named(chunk, "COMM") && !named(chunk, "SSND") && !named(chunk, "FVER"))
            headers.push_back(pos);
        const int64_t chunkEnd = pos + 8 + be32(chunk + 4);
        pos = chunkEnd + (chunkEnd & 1);
    }
    return true;
}

// The file as the framework's readers see it. While a header is parsed, the names of the chunk
// headers given to hideChunks read as kHiddenChunkName; the sound data is always read as stored.
// It also counts, per block, the bytes asked for and the bytes delivered: a file that shrinks
// while it is read must not have its missing frames filled with the zero bytes the framework
// hands out (unsigned 8-bit data turns those into full-scale -1).
class SourceStream final : public juce::FileInputStream
{
public:
    explicit SourceStream(const juce::File& file) : juce::FileInputStream(file) {}

    // `at`: the positions of chunk headers, ascending.
    void hideChunks(std::vector<int64_t> at) { hidden = std::move(at); }
    void showChunks() { hidden.clear(); }

    void startBlock() noexcept
    {
        requested = 0;
        delivered = 0;
    }
    int64_t bytesRequested() const noexcept { return requested; }
    int64_t bytesDelivered() const noexcept { return delivered; }

    int read(void* dest, int bytes) override
    {
        const int64_t at = getPosition();
        const int got = juce::FileInputStream::read(dest, bytes);
        requested += std::max(bytes, 0);
        delivered += std::max(got, 0);
        if (got > 0 && at >= 0 && !hidden.empty())
            hide(static_cast<char*>(dest), at, got);
        return got;
    }

private:
    void hide(char* dest, int64_t at, int got) const
    {
        const int64_t stop = at + got;
        for (auto h = std::lower_bound(hidden.begin(), hidden.end(), at - 3); h != hidden.end() && *h < stop; ++h)
            for (int k = 0; k < 4; ++k)
                if (*h + k >= at && *h + k < stop)
                    dest[*h + k - at] = kHiddenChunkName[k];
    }

    std::vector<int64_t> hidden;
    int64_t requested = 0;
    int64_t delivered = 0;
};

// The metadata chunk headers of a file the WAV or AIFF format is about to parse (none for other
// formats); false when the file is refused. Leaves the stream at its start.
bool metadataHeaders(juce::AudioFormat& format, juce::InputStream& in, std::vector<int64_t>& headers)
{
    bool ok = true;
    if (dynamic_cast<juce::WavAudioFormat*>(&format) != nullptr)
        ok = riffMetadataHeaders(in, headers);
    else if (dynamic_cast<juce::AiffAudioFormat*>(&format) != nullptr)
        ok = aiffMetadataHeaders(in, headers);
    return in.setPosition(0) && ok;
}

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

// How a file's frames are read.
enum class Decoding
{
    plain,     // WAV and AIFF: straight from the stream, as many as the file holds
    flac,      // decoded here with libFLAC, until it produces no more
    vorbis,    // decoded here with libvorbisfile, until it produces no more
    framework, // any other format: the reader's length, as the reader gives it
};

// The framework's FLAC and Ogg Vorbis readers answer every read in full and fill whatever their
// decoder did not produce with silence (a FLAC file cut short is read at the length its header
// declares; an Ogg file at the position its last page claims), and keep their decoders to
// themselves: so those formats are decoded here, on the same libraries.
Decoding decodingOf(juce::AudioFormatManager& manager, juce::AudioFormat& format, const juce::AudioFormatReader& reader)
{
    const juce::String name = reader.getFormatName();
    if (name == format.getFormatName())
    {
        if (dynamic_cast<juce::WavAudioFormat*>(&format) != nullptr || dynamic_cast<juce::AiffAudioFormat*>(&format) != nullptr)
            return Decoding::plain;
        if (dynamic_cast<juce::FlacAudioFormat*>(&format) != nullptr)
            return Decoding::flac;
    }
    // A WAV that holds Ogg Vorbis gets the Ogg reader.
    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
        if (auto* ogg = dynamic_cast<juce::OggVorbisAudioFormat*>(manager.getKnownFormat(i)))
            if (name == ogg->getFormatName())
                return Decoding::vorbis;
    return Decoding::framework;
}

// How many frames of a WAV or AIFF file are there: its declared count, capped by the whole
// frames between the start of its sound data and the end of the file. -1 when the framework
// could not read them.
int64_t plainFramesHeld(juce::AudioFormat& format, const juce::File& file, const std::vector<int64_t>& hidden,
                        int64_t declared, int64_t fileBytes)
{
    if (declared <= 0)
        return 0;
    auto in = std::make_unique<SourceStream>(file);
    if (!in->openedOk())
        return -1;
    in->hideChunks(hidden);
    const std::unique_ptr<juce::MemoryMappedAudioFormatReader> layout(
        format.createMemoryMappedReader(static_cast<juce::FileInputStream*>(in.release())));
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

// Reads `frames` frames through the framework's reader, stopping early for a WAV or AIFF file
// whose bytes run out while it is read.
void readThroughReader(juce::AudioFormatReader& reader, SourceStream& stream, bool plain, int64_t frames,
                       std::vector<float>& out)
{
    const int channels = static_cast<int>(std::clamp<juce::uint32>(reader.numChannels, 1, 2));
    out.assign(static_cast<std::size_t>(frames), 0.0f);

    const int blockFrames = static_cast<int>(std::clamp<int64_t>(frames, 1, kBlockFrames));
    juce::AudioBuffer<float> block(channels, blockFrames);
    int64_t done = 0;
    while (done < frames)
    {
        const int count = static_cast<int>(std::min<int64_t>(blockFrames, frames - done));
        stream.startBlock();
        block.clear();
        reader.read(block.getArrayOfWritePointers(), channels, done, count);
        int64_t held = count;
        if (plain && stream.bytesDelivered() < stream.bytesRequested())
            held = stream.bytesDelivered() * count / stream.bytesRequested();
        const float* first = block.getReadPointer(0);
        const float* second = channels == 2 ? block.getReadPointer(1) : nullptr;
        for (int64_t k = 0; k < held; ++k)
            out[static_cast<std::size_t>(done + k)] = monoFrame(first[k], second != nullptr ? second + k : nullptr);
        done += held;
        if (held < count)
            break; // the file ended early after all (it shrank while being read)
    }
    out.resize(static_cast<std::size_t>(done));
}

// A decoder's output grows with what it produces (a declared count is not trusted even for a
// reservation: a file of a few bytes can declare 67 million frames); what it grew by and did not
// use is given back.
void keepOnlyWhatWasRead(std::vector<float>& out)
{
    if (out.capacity() - out.size() > out.size() / 8)
        out.shrink_to_fit();
}

// ---- FLAC ----------------------------------------------------------------------------------

struct FlacDecoding
{
    explicit FlacDecoding(const juce::File& file, std::vector<float>& result) : in(file), out(result) {}

    juce::FileInputStream in;
    std::vector<float>& out;
    int64_t declared = 0; // 0: the length is not known; the frames decide
    bool gotInfo = false;
};

FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* client)
{
    auto& d = *static_cast<FlacDecoding*>(client);
    const int got = d.in.read(buffer, static_cast<int>(std::min<size_t>(*bytes, 1 << 20)));
    *bytes = static_cast<size_t>(std::max(got, 0));
    return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* client)
{
    auto& d = *static_cast<FlacDecoding*>(client);
    const unsigned bits = frame->header.bits_per_sample;
    const bool stereo = frame->header.channels >= 2;
    if (bits < 1 || bits > 32 || frame->header.channels < 1 || buffer[0] == nullptr || (stereo && buffer[1] == nullptr))
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    // As the framework reads it: shifted to 32-bit fixed point, then scaled.
    const unsigned shift = 32 - bits;
    const auto level = [shift](FLAC__int32 v) {
        return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(v) << shift)) * kFixedToFloat;
    };
    const int64_t limit = d.declared > 0 ? std::min(d.declared, kMaxAudioFileFrames) : kMaxAudioFileFrames;
    const int64_t n = std::min<int64_t>(frame->header.blocksize, limit - static_cast<int64_t>(d.out.size()));
    for (int64_t i = 0; i < n; ++i)
    {
        const float second = stereo ? level(buffer[1][i]) : 0.0f;
        d.out.push_back(monoFrame(level(buffer[0][i]), stereo ? &second : nullptr));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flacInfo(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client)
{
    auto& d = *static_cast<FlacDecoding*>(client);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
        return;
    d.gotInfo = true;
    d.declared = static_cast<int64_t>(metadata->data.stream_info.total_samples); // 36 bits
}

void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*)
{
    // The decoder finds the next frame by itself, as the framework's reader lets it.
}

// The frames a FLAC file holds: those the decoder produces from its whole frames, at most as many
// as the stream information declares. False when the file reads as no FLAC stream.
bool decodeFlac(const juce::File& file, std::vector<float>& out)
{
    FlacDecoding d(file, out);
    if (!d.in.openedOk())
        return false;
    const std::unique_ptr<FLAC__StreamDecoder, decltype(&FLAC__stream_decoder_delete)> decoder(
        FLAC__stream_decoder_new(), &FLAC__stream_decoder_delete);
    if (decoder == nullptr
        || FLAC__stream_decoder_init_stream(decoder.get(), flacRead, nullptr, nullptr, nullptr, nullptr, flacWrite,
                                            flacInfo, flacError, &d) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()) || !d.gotInfo)
        return false;
    const int64_t limit = d.declared > 0 ? std::min(d.declared, kMaxAudioFileFrames) : kMaxAudioFileFrames;
    // A stream cut short ends in a frame the decoder cannot finish: it ends there, and so do we.
    while (static_cast<int64_t>(out.size()) < limit && FLAC__stream_decoder_process_single(decoder.get())
           && FLAC__stream_decoder_get_state(decoder.get()) < FLAC__STREAM_DECODER_END_OF_STREAM)
    {
    }
    keepOnlyWhatWasRead(out);
    return true;
}

// ---- Ogg Vorbis ----------------------------------------------------------------------------

size_t oggRead(void* dest, size_t size, size_t count, void* source)
{
    if (size == 0)
        return 0;
    const size_t items = std::min<size_t>(count, (size_t{1} << 20) / size);
    const int got = static_cast<juce::InputStream*>(source)->read(dest, static_cast<int>(items * size));
    return got > 0 ? static_cast<size_t>(got) / size : 0;
}

int oggSeek(void* source, ogg_int64_t offset, int whence)
{
    auto& in = *static_cast<juce::InputStream*>(source);
    const int64_t base = whence == SEEK_CUR ? in.getPosition() : whence == SEEK_END ? in.getTotalLength() : 0;
    if (base < 0 || offset < -base || offset > std::numeric_limits<int64_t>::max() - base)
        return -1;
    return in.setPosition(base + offset) ? 0 : -1;
}

long oggTell(void* source)
{
    return static_cast<long>(static_cast<juce::InputStream*>(source)->getPosition());
}

// The frames an Ogg Vorbis file holds: those the decoder produces from its whole pages, at most
// as many as its last page claims. False when the file reads as no Vorbis stream.
bool decodeVorbis(const juce::File& file, std::vector<float>& out)
{
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return false;
    OggVorbis_File vf;
    const ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    if (ov_open_callbacks(&in, &vf, nullptr, 0, callbacks) != 0)
        return false; // it cleared `vf` itself
    const std::unique_ptr<OggVorbis_File, int (*)(OggVorbis_File*)> opened(&vf, &ov_clear);
    int64_t limit = kMaxAudioFileFrames;
    const ogg_int64_t declared = ov_pcm_total(&vf, -1);
    if (declared >= 0)
        limit = std::min<int64_t>(limit, declared);
    while (static_cast<int64_t>(out.size()) < limit)
    {
        float** pcm = nullptr;
        int link = 0;
        const int want = static_cast<int>(std::min<int64_t>(4096, limit - static_cast<int64_t>(out.size())));
        const long got = ov_read_float(&vf, &pcm, want, &link);
        if (got == OV_HOLE)
            continue; // pages missing: the decoder goes on after them
        const vorbis_info* info = ov_info(&vf, link);
        if (got <= 0 || pcm == nullptr || info == nullptr || info->channels < 1)
            break;
        const bool stereo = info->channels >= 2;
        for (long i = 0; i < std::min<long>(got, want); ++i)
            out.push_back(monoFrame(pcm[0][i], stereo ? &pcm[1][i] : nullptr));
    }
    keepOnlyWhatWasRead(out);
    return true;
}

} // namespace

bool readAudioFileMono(const juce::File& file, std::vector<float>& samples, double& rate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();

    std::unique_ptr<juce::AudioFormatReader> reader;
    SourceStream* stream = nullptr;
    juce::AudioFormat* readerFormat = nullptr;
    std::vector<int64_t> hidden;
    for (int i = 0; i < manager.getNumKnownFormats() && reader == nullptr; ++i)
    {
        juce::AudioFormat* format = manager.getKnownFormat(i);
        if (!format->canHandleFile(file))
            continue;
        auto in = std::make_unique<SourceStream>(file);
        if (!in->openedOk())
            continue;
        std::vector<int64_t> headers;
        if (!metadataHeaders(*format, *in, headers))
            continue;
        in->hideChunks(headers);
        SourceStream* raw = in.get();
        // The reader owns the stream when it is made; otherwise the stream is deleted here.
        reader.reset(format->createReaderFor(in.release(), true));
        if (reader != nullptr)
        {
            raw->showChunks();
            stream = raw;
            readerFormat = format;
            hidden = std::move(headers);
        }
    }
    if (reader == nullptr)
        return false;

    std::vector<float> out;
    switch (decodingOf(manager, *readerFormat, *reader))
    {
        case Decoding::plain:
        {
            const int64_t frames = plainFramesHeld(*readerFormat, file, hidden, std::max<int64_t>(reader->lengthInSamples, 0),
                                                   stream->getTotalLength());
            if (frames < 0)
                return false;
            readThroughReader(*reader, *stream, true, std::min(frames, kMaxAudioFileFrames), out);
            break;
        }
        case Decoding::flac:
            if (!decodeFlac(file, out))
                return false;
            break;
        case Decoding::vorbis:
            if (!decodeVorbis(file, out))
                return false;
            break;
        case Decoding::framework:
            readThroughReader(*reader, *stream, false,
                              std::min(std::max<int64_t>(reader->lengthInSamples, 0), kMaxAudioFileFrames), out);
            break;
    }

    samples = std::move(out);
    rate = reader->sampleRate;
    return true;
}

} // namespace vx27
