// Audio files to one channel of floats, read in blocks straight into the result.

#include "ui/AudioFileMono.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <FLAC/stream_decoder.h>
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <array>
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
constexpr std::array<char, 4> kHiddenChunkName = {'J', 'U', 'N', 'K'};

// What an AIFF frame count of 2^31 or more reads as while the framework parses a header: it
// reads the count as signed (so 0xFFFFFFFF would be -1, no frames at all), and this is the
// largest count it reads as it is stored. Every count from here up gives the same result, as
// the frames read are capped far below it and by the bytes the file holds.
constexpr std::array<char, 4> kLargestSignedCount = {0x7f, -1, -1, -1};

// What a WAV's channel mask reads as while the framework parses a header: no channel named.
// The framework turns a negative mask into its magnitude (-2^31 has none), and it names the
// channels of a file by the mask and the rest by an enumeration that holds 128 unnamed ones;
// past them it makes values the enumeration cannot hold, one channel at a time. No layout is
// used here, so every mask reads as none, and more channels than those names are refused.
constexpr std::array<char, 4> kNoChannelNames = {0, 0, 0, 0};
constexpr int64_t kMostUnnamedChannels = 128;

// The WAV format chunk's tag for a format described by a subformat identifier.
constexpr unsigned kExtensibleFormat = 0xfffe;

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

uint16_t le16(const uint8_t* b)
{
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint16_t be16(const uint8_t* b)
{
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// A 16-bit count as the framework takes it: read as signed, then widened to unsigned, so that
// 0x8000 and up become counts beyond four billion.
int64_t asFrameworkReadsShort(uint16_t v)
{
    return static_cast<int64_t>(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))));
}

int64_t le64(const uint8_t* b)
{
    return static_cast<int64_t>(uint64_t{le32(b)} | (uint64_t{le32(b + 4)} << 32));
}

bool readAt(juce::InputStream& in, int64_t at, void* dest, int bytes)
{
    return in.setPosition(at) && in.read(dest, bytes) == bytes;
}

// Reads up to `bytes` bytes at `at`, the rest left at zero, as the framework's field reads give
// zero past the end of the file.
void readFieldsAt(juce::InputStream& in, int64_t at, uint8_t* dest, int bytes)
{
    std::memset(dest, 0, static_cast<std::size_t>(bytes));
    if (in.setPosition(at))
        in.read(dest, bytes);
}

bool named(const uint8_t* chunk, const char* name)
{
    return std::memcmp(chunk, name, 4) == 0;
}

// Four bytes of a header that read otherwise while the framework parses it.
struct Patch
{
    int64_t at;
    std::array<char, 4> bytes;
};

// A WAV format chunk the framework's parse would misread or fail on, from its first 24 bytes:
// a channel count of 0x8000 or more (read as signed, beyond four billion channels); a bit depth
// above 64 with a rate of -1 and a byte rate of -2^31 (the frame size it then divides out
// overflows); a subformat with more channels than the framework can name (its mask read as
// none, kNoChannelNames).
bool wavFormatMisread(const uint8_t* fmt, uint32_t length)
{
    const unsigned tag = le16(fmt);
    const int64_t channels = asFrameworkReadsShort(le16(fmt + 2));
    const auto rate = static_cast<int32_t>(le32(fmt + 4));
    const auto byteRate = static_cast<int32_t>(le32(fmt + 8));
    const int64_t bits = asFrameworkReadsShort(le16(fmt + 14));
    if (channels > std::numeric_limits<int16_t>::max())
        return true;
    if (bits > 64 && rate == -1 && byteRate == std::numeric_limits<int32_t>::min())
        return true;
    return tag == kExtensibleFormat && length >= 40 && channels > kMostUnnamedChannels;
}

// The framework's WAV header parse trusts the sizes and counts in metadata chunks, none of which
// are used here: it allocates as much as a chunk declares (up to 4 GB), adds map entries for as
// many loops or cue points as a chunk claims, and never leaves an "adtl" list that runs past the
// end of the file. These walks find the headers of those chunks, stepping from chunk to chunk as
// the framework's parse does (its step depends only on each chunk's name and size, so hiding a
// chunk does not move it), and walking on where it would stop (it never reads what lies past
// that). False when the file has more chunks than kMostChunks, its sizes would overflow the
// framework's arithmetic or are read by it as negative, or a format chunk would be misread.
bool riffHeaderPatches(juce::InputStream& in, std::vector<Patch>& patches)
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
        if (rf64DataBytes < 0)
            return false; // 2^63 bytes or more: read as negative, and beyond any file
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
        if (named(chunk, "fmt "))
        {
            uint8_t fmt[24];
            readFieldsAt(in, pos + 8, fmt, sizeof fmt);
            if (wavFormatMisread(fmt, length))
                return false;
            if (le16(fmt) == kExtensibleFormat && length >= 40)
                patches.push_back({pos + 28, kNoChannelNames});
        }
        else if (named(chunk, "data"))
        {
            if (rf64 && rf64DataBytes > 0)
            {
                if (rf64DataBytes > std::numeric_limits<int64_t>::max() - pos - 9)
                    return false;
                next = pos + 8 + rf64DataBytes + (rf64DataBytes & 1);
            }
        }
        // Empty chunks stay as they are: under a name the parse does not know, one ends its walk.
        else if (length > 0)
        {
            patches.push_back({pos, kHiddenChunkName});
        }
        pos = next;
    }
    return true;
}

// The same for AIFF, whose header parse also allocates as much as an "INST" chunk declares and
// reads up to 65,535 markers or comments from a chunk of any size. Every chunk but the format,
// the sound data and the version is hidden, empty ones too: the parse steps over an unknown
// chunk of any size (it stops at one only when it already has all three). A format chunk's
// frame count of 2^31 or more reads as kLargestSignedCount; a channel count of 0x8000 or more
// (which the framework reads as beyond four billion) refuses the file.
bool aiffHeaderPatches(juce::InputStream& in, std::vector<Patch>& patches)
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
        if (named(chunk, "COMM"))
        {
            uint8_t comm[6]; // channels, frames
            readFieldsAt(in, pos + 8, comm, sizeof comm);
            if (asFrameworkReadsShort(be16(comm)) > std::numeric_limits<int16_t>::max())
                return false;
            if (be32(comm + 2) > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
            {
                // In a chunk too short to hold it, the count's bytes are also the next chunk's
                // header, whose size the patch would change.
                if (be32(chunk + 4) < sizeof comm)
                    return false;
                patches.push_back({pos + 10, kLargestSignedCount});
            }
        }
        else if (!named(chunk, "SSND") && !named(chunk, "FVER"))
        {
            patches.push_back({pos, kHiddenChunkName});
        }
        const int64_t chunkEnd = pos + 8 + be32(chunk + 4);
        pos = chunkEnd + (chunkEnd & 1);
    }
    return true;
}

// The file as the framework's readers see it. While a header is parsed, the bytes given to
// patchHeader read as patched (hidden chunk names, frame counts); the sound data is always read
// as stored.
// It also counts, per block, the bytes asked for and the bytes delivered: a file that shrinks
// while it is read must not have its missing frames filled with the zero bytes the framework
// hands out (unsigned 8-bit data turns those into full-scale -1).
class SourceStream final : public juce::FileInputStream
{
public:
    explicit SourceStream(const juce::File& file) : juce::FileInputStream(file) {}

    // `at`: ascending positions, four bytes apart at least.
    void patchHeader(std::vector<Patch> at) { patches = std::move(at); }
    void readAsStored() { patches.clear(); }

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
        if (got > 0 && at >= 0 && !patches.empty())
            patch(static_cast<char*>(dest), at, got);
        return got;
    }

private:
    void patch(char* dest, int64_t at, int got) const
    {
        const int64_t stop = at + got;
        const auto first = std::lower_bound(patches.begin(), patches.end(), at - 3,
                                            [](const Patch& p, int64_t from) { return p.at < from; });
        for (auto p = first; p != patches.end() && p->at < stop; ++p)
            for (int k = 0; k < 4; ++k)
                if (p->at + k >= at && p->at + k < stop)
                    dest[p->at + k - at] = p->bytes[static_cast<std::size_t>(k)];
    }

    std::vector<Patch> patches;
    int64_t requested = 0;
    int64_t delivered = 0;
};

// The header patches of a file the WAV or AIFF format is about to parse (none for other
// formats); false when the file is refused. Leaves the stream at its start.
bool headerPatches(juce::AudioFormat& format, juce::InputStream& in, std::vector<Patch>& patches)
{
    bool ok = true;
    if (dynamic_cast<juce::WavAudioFormat*>(&format) != nullptr)
        ok = riffHeaderPatches(in, patches);
    else if (dynamic_cast<juce::AiffAudioFormat*>(&format) != nullptr)
        ok = aiffHeaderPatches(in, patches);
    // The walks step in file order, and a chunk header and the count inside it lie apart.
    std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.at < b.at; });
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

// Whether the framework reads a WAV's or AIFF's frames as the header describes them, judged
// from what its reader took from the header before any frame is read: at least one channel,
// samples of 8, 16, 24 or 32 bits (of other sizes it copies nothing, and leaves the frames as
// they were), floating-point ones of 32 bits (it would take 16-bit integers for floats).
bool plainFormatReadable(const juce::AudioFormatReader& reader)
{
    const unsigned bits = reader.bitsPerSample;
    return reader.numChannels >= 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)
           && (!reader.usesFloatingPointData || bits == 32);
}

// How many frames of a WAV or AIFF file are there: its declared count, capped by the whole
// frames between the start of its sound data and the end of the file. -1 when the framework
// could not read them: frames larger than its copy buffer or smaller than their samples (a
// channel count it reads as negative or beyond any real file, a product that wraps), or a header
// that reads otherwise than it did for `reader` a moment ago.
int64_t plainFramesHeld(juce::AudioFormat& format, const juce::File& file, const std::vector<Patch>& patches,
                        const juce::AudioFormatReader& reader, int64_t fileBytes)
{
    const int64_t declared = reader.lengthInSamples;
    if (declared <= 0)
        return 0;
    auto in = std::make_unique<SourceStream>(file);
    if (!in->openedOk())
        return -1;
    in->patchHeader(patches);
    const std::unique_ptr<juce::MemoryMappedAudioFormatReader> layout(
        format.createMemoryMappedReader(static_cast<juce::FileInputStream*>(in.release())));
    if (layout == nullptr || layout->numChannels != reader.numChannels || layout->bitsPerSample != reader.bitsPerSample
        || layout->lengthInSamples != declared)
        return -1;
    const int64_t frameBytes = PlainFrameLayout::frameBytes(*layout);
    const int64_t sampleBytes = int64_t{reader.bitsPerSample} / 8;
    if (frameBytes > kLargestPlainFrame || frameBytes < int64_t{reader.numChannels} * sampleBytes)
        return -1;
    // A header without sound data leaves the start at 0, where the header itself lies.
    const int64_t start = PlainFrameLayout::start(*layout);
    if (start <= 0 || start >= fileBytes)
        return 0;
    return std::min(declared, (fileBytes - start) / frameBytes);
}

// Reads `frames` frames of a WAV or AIFF file through the framework's reader (one whose format
// plainFormatReadable accepts), stopping early when the file's bytes run out while it is read.
void readThroughReader(juce::AudioFormatReader& reader, SourceStream& stream, int64_t frames, std::vector<float>& out)
{
    const int channels = reader.numChannels >= 2 ? 2 : 1;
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
        if (stream.bytesDelivered() < stream.bytesRequested())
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
    double rate = 0.0;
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
    if (n <= 0)
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    // A block at a time: a file of constant frames gives 65,535 frames for every dozen bytes.
    const std::size_t at = d.out.size();
    d.out.resize(at + static_cast<std::size_t>(n));
    float* dest = d.out.data() + at;
    for (int64_t i = 0; i < n; ++i)
    {
        const float second = stereo ? level(buffer[1][i]) : 0.0f;
        dest[i] = monoFrame(level(buffer[0][i]), stereo ? &second : nullptr);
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
    d.rate = metadata->data.stream_info.sample_rate;
}

void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*)
{
    // The decoder finds the next frame by itself, as the framework's reader lets it.
}

// The frames a FLAC file holds: those the decoder produces from its whole frames, at most as many
// as the stream information declares, and the rate it gives. False when the file reads as no
// FLAC stream (or one of no rate).
bool decodeFlac(const juce::File& file, std::vector<float>& out, double& rate)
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
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()) || !d.gotInfo || !(d.rate > 0.0))
        return false;
    rate = d.rate;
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
// as many as its last page claims when it claims any (a total of 0 is no length, as for FLAC: a
// last page whose position is invalid gives it), and the rate of its first stream. False when
// the file reads as no Vorbis stream.
bool decodeVorbis(const juce::File& file, std::vector<float>& out, double& rate)
{
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return false;
    OggVorbis_File vf;
    const ov_callbacks callbacks{oggRead, oggSeek, nullptr, oggTell};
    if (ov_open_callbacks(&in, &vf, nullptr, 0, callbacks) != 0)
        return false; // it cleared `vf` itself
    const std::unique_ptr<OggVorbis_File, int (*)(OggVorbis_File*)> opened(&vf, &ov_clear);
    const vorbis_info* first = ov_info(&vf, -1);
    if (first == nullptr || first->rate <= 0 || first->channels < 1)
        return false;
    rate = static_cast<double>(first->rate);
    int64_t limit = kMaxAudioFileFrames;
    const ogg_int64_t declared = ov_pcm_total(&vf, -1);
    if (declared > 0)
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
        const long n = std::min<long>(got, want);
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n));
        float* dest = out.data() + at;
        for (long i = 0; i < n; ++i)
            dest[i] = monoFrame(pcm[0][i], stereo ? &pcm[1][i] : nullptr);
    }
    keepOnlyWhatWasRead(out);
    return true;
}

} // namespace

bool readAudioFileMono(const juce::File& file, std::vector<float>& samples, double& rate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();

    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        juce::AudioFormat* format = manager.getKnownFormat(i);
        if (!format->canHandleFile(file))
            continue;
        std::vector<float> out;
        double fileRate = 0.0;
        // The framework's FLAC and Ogg Vorbis readers are never made: they answer every read in
        // full and fill whatever their decoder did not produce with silence (a FLAC file cut
        // short is read at the length its header declares; an Ogg file at the position its last
        // page claims), and the FLAC one decodes a whole stream of unknown length while it is
        // made, however many frames it holds. So those formats are decoded here, on the same
        // libraries.
        if (dynamic_cast<juce::FlacAudioFormat*>(format) != nullptr)
        {
            if (!decodeFlac(file, out, fileRate))
                continue;
        }
        else if (dynamic_cast<juce::OggVorbisAudioFormat*>(format) != nullptr)
        {
            if (!decodeVorbis(file, out, fileRate))
                continue;
        }
        else
        {
            auto in = std::make_unique<SourceStream>(file);
            if (!in->openedOk())
                continue;
            std::vector<Patch> patches;
            if (!headerPatches(*format, *in, patches))
                continue;
            in->patchHeader(patches);
            SourceStream& stream = *in;
            // The reader owns the stream when it is made; otherwise the stream is deleted here.
            const std::unique_ptr<juce::AudioFormatReader> reader(format->createReaderFor(in.release(), true));
            if (reader == nullptr)
                continue;
            stream.readAsStored();
            const bool plain = reader->getFormatName() == format->getFormatName()
                               && (dynamic_cast<juce::WavAudioFormat*>(format) != nullptr
                                   || dynamic_cast<juce::AiffAudioFormat*>(format) != nullptr);
            if (plain)
            {
                if (!plainFormatReadable(*reader))
                    return false;
                const int64_t frames = plainFramesHeld(*format, file, patches, *reader, stream.getTotalLength());
                if (frames < 0)
                    return false;
                readThroughReader(*reader, stream, std::min(frames, kMaxAudioFileFrames), out);
                fileRate = reader->sampleRate;
            }
            // A WAV that holds Ogg Vorbis gets the framework's Ogg reader; it is decoded here too.
            else if (reader->getFormatName() == juce::OggVorbisAudioFormat().getFormatName())
            {
                if (!decodeVorbis(file, out, fileRate))
                    return false;
            }
            else
            {
                return false; // no other reader is made by these formats
            }
        }
        samples = std::move(out);
        rate = fileRate;
        return true;
    }
    return false;
}

} // namespace vx27
