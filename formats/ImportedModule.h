#pragma once
// XM, S3M and IT modules as read, before conversion to the four-track song: one
// format-neutral record, the signature test and front door that pick a reader, and the
// bounded byte readers all three readers share.
// Message thread; standard library only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx27 {

// One pattern cell in the source format's notation.
struct ImportedCell
{
    uint8_t note = 0;       // 0 none; 1..120 (C-0 = 1, C-5 = 61); 253 fade; 254 cut; 255 off
    uint8_t instrument = 0; // from 1; 0 none
    uint8_t volCmd = 0;     // volume-column letter ('v', 'a', 'b', ...), 0 none
    uint8_t volParam = 0;
    uint8_t effect = 0;     // effect character in the source notation, 0 none
    uint8_t param = 0;      // effect parameter as stored

    bool operator==(const ImportedCell&) const = default;
};
static_assert(sizeof(ImportedCell) == 6);

struct ImportedPattern
{
    int32_t rows = 64;               // 1..256
    std::vector<ImportedCell> cells; // rows x channels, row by row; empty while shared, and for
                                     // an IT pattern that no order reaches (never unpacked)
    // -1, or the earlier pattern that holds this one's rows and cells (IT patterns at one file
    // offset, and empty patterns, are held once however many numbers name them).
    int32_t sharedWith = -1;
};

struct ImportedSample
{
    std::string name;
    std::vector<int16_t> data; // one channel; 8-bit sources keep their -128..127 range
    bool is16 = false;         // the source data was 16-bit
    double rate = 8363.0;      // playback rate of baseNote
    int32_t baseNote = 61;
    int64_t loopStart = 0;
    int64_t loopEnd = 0;       // frame after the loop, never beyond the data
    int32_t loopType = 0;      // 0 none, 1 forward, 2 ping-pong
    int32_t volume = 64;       // 0..64
    int32_t unsupported = 0;   // non-zero for a slot that can't be played (an AdLib instrument)
};

struct ImportedInstrument
{
    ImportedInstrument();

    std::string name;
    // Entry n-1: the sample (from 1) that note n plays; 0 none. Wide enough for every sample
    // number a file can reach (an XM's 128 instruments of 16 samples each run past 255).
    std::array<uint16_t, 120> sampleMap{};
    std::array<uint8_t, 120> noteMap{};   // entry n-1: note (1..120) actually played for note n
    bool hasEnvelope = false;             // a volume envelope is on
};

struct ImportedModule
{
    ImportedModule() = default;

    std::string error; // empty when the file was read
    std::string format; // "XM", "S3M" or "IT"; also selects the effect notation
    std::string tracker;
    std::string name;
    int32_t channels = 0;
    int32_t speed = 6;
    int32_t tempo = 125;
    std::vector<int32_t> orders; // S3M and IT lists may hold 254 (skip marker)
    std::vector<ImportedPattern> patterns;
    std::vector<ImportedSample> samples;         // sample n is entry n-1
    std::vector<ImportedInstrument> instruments; // instrument n is entry n-1

    // Replaces the instruments by one per sample, each mapping every note to its sample.
    void instrumentsFromSamples();

    // The pattern that holds the rows and cells of pattern `index`: itself, or the one it
    // shares them with. A share that doesn't name an earlier pattern holding its own cells
    // answers the pattern itself (whose cells are then empty and read as no pattern).
    const ImportedPattern& heldPattern(std::size_t index) const noexcept;
};

// Self-checks a reader can report while it reads (for tools and tests; never needed to load).
struct ImportChecks
{
    int64_t endPos = -1;        // XM: read position after the last sample data
    std::vector<int64_t> slack; // S3M, per pattern: packed length minus bytes read through the
                                // 64th row end; -1 when the pattern has no 64th row end in it
    int64_t cutCells = 0;       // S3M: cells whose fields ran past their pattern's data (a
                                // pattern may end a few row ends short; it may not end in a cell)
    int64_t blocks = 0;         // IT: compressed blocks decoded
    int64_t failedBlocks = 0;   // IT: blocks that were missing or undecodable
    bool blockTailOk = true;    // IT: every block's bit cursor ended in its last byte
};

// True when the bytes carry the XM, IT or S3M signature at a size that can hold its header.
bool isMultiChannelModule(const uint8_t* bytes, std::size_t size) noexcept;

// Reads an XM, IT or S3M module (tested in that order). Look at the answer's error first.
ImportedModule readMultiChannelModule(const uint8_t* bytes, std::size_t size, ImportChecks* checks = nullptr);

// Bytes held in memory; every read at or beyond the end answers 0.
struct ByteView
{
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;

    // Bytes from pos to the end, 0 when pos lies beyond it.
    uint64_t bytesFrom(uint64_t pos) const noexcept { return pos < size ? size - pos : 0; }
    // The view from pos over at most count bytes (empty when pos lies beyond the end).
    ByteView window(uint64_t pos, uint64_t count) const noexcept;
};

uint8_t readU8(const ByteView& in, uint64_t pos) noexcept;
uint16_t readU16le(const ByteView& in, uint64_t pos) noexcept;
uint32_t readU32le(const ByteView& in, uint64_t pos) noexcept;

// At most count bytes from pos, up to the first 0 byte; bytes outside 32..126 become spaces,
// trailing spaces go.
std::string readFixedText(const ByteView& in, uint64_t pos, uint64_t count);

// Frames readPcm produces for these arguments.
uint64_t pcmFrames(const ByteView& in, uint64_t start, uint64_t count, bool is16) noexcept;

// Reads count frames of PCM (8 or 16-bit, signed or unsigned; stereo as two blocks of count
// values, averaged) into out, unscaled. Frames past the data are left out.
void readPcm(const ByteView& in, uint64_t start, uint64_t count, bool is16, bool isSigned, bool stereo,
             std::vector<int16_t>& out);

// No single sample holds more frames than this.
constexpr uint64_t kMaxImportFrames = 0x4000000;

// Decoded frames one module may hold: 16 per byte of its file, and no more than 20 million
// beyond 4 a byte. Real data gives at most 8 a byte (IT-compressed silence) and far fewer over a
// whole file, so every real file fits; anything more comes from headers sharing data or claiming
// what isn't there. Held as 16-bit values, a module's samples then take at most 40 MB plus 8
// bytes per byte of its file, which keeps reading and converting within 64 MB plus that.
struct FrameBudget
{
    explicit FrameBudget(uint64_t fileSize) noexcept
        : limit(fileSize * 16 < kSpareFrames + fileSize * 4 ? fileSize * 16 : kSpareFrames + fileSize * 4)
    {
    }

    static constexpr uint64_t kSpareFrames = 20000000;

    // True (and counted) when a sample of this many frames still fits.
    bool take(uint64_t frames) noexcept;

    uint64_t limit;
    uint64_t used = 0;
};

} // namespace vx27
