// Speed of module import: for each XM, S3M and IT fixture, the time to read the file and the time
// to convert it to the four-track song (mostly resampling), with the resampler's taps per
// second; then a worst case built in memory: an IT of 31 PCM samples of 1,000,000 frames at a
// C-5 rate of 4,000,000,000 Hz, each played once on note 1; and an IT of 1.1 MB whose 4,000
// patterns of 256 rows lie at distinct offsets into one run of bytes, 64 channels wide, with
// only pattern 0 played, and a 2 MB IT of 28 million frames of compressed silence (read, summary
// and conversion). CPU time of this thread, one core.
//
// Usage: bench_import [fixtures folder]   (default ../shared/fixtures)

#include "formats/ImportSummary.h"
#include "formats/ImportedModule.h"
#include "formats/ModuleConvert.h"
#include "formats/Resampler.h"
#include "song/Song.h"
#include "tools/support/SongTools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

const vx27::ChannelPick kPicks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};

void putU16(std::vector<uint8_t>& b, std::size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void putU32(std::vector<uint8_t>& b, std::size_t at, uint32_t v)
{
    putU16(b, at, v & 0xFFFF);
    putU16(b, at + 2, v >> 16);
}

// IT (sample mode): 31 signed 8-bit samples of 1,000,000 frames at 4 GHz, each on note 1 once.
std::vector<uint8_t> worstCaseIt()
{
    constexpr int kSamples = 31;
    constexpr uint32_t kFrames = 1000000;
    const std::size_t sampleTable = 192 + 2;
    const std::size_t patternTable = sampleTable + 4 * kSamples;
    const std::size_t headers = patternTable + 4;
    const std::size_t pattern = headers + 80 * kSamples;
    std::vector<uint8_t> packed;
    for (int row = 0; row < 64; ++row)
    {
        if (row < kSamples)
        {
            packed.insert(packed.end(), {0x81, 0x03, 0x00, uint8_t(row + 1)}); // channel 1: note 1, sample row + 1
        }
        packed.push_back(0);
    }
    const std::size_t data = pattern + 8 + packed.size();
    std::vector<uint8_t> b(data + std::size_t(kSamples) * kFrames, 0);
    std::copy_n("IMPM", 4, b.begin());
    std::copy_n("worst case", 10, b.begin() + 4);
    putU16(b, 32, 2);        // orders
    putU16(b, 36, kSamples); // samples
    putU16(b, 38, 1);        // patterns
    putU16(b, 40, 0x0214);
    putU16(b, 42, 0x0214);
    b[50] = 6;
    b[51] = 125;
    for (int c = 0; c < 64; ++c)
        b[std::size_t(64 + c)] = 32;
    b[192] = 0;
    b[193] = 255;
    for (int s = 0; s < kSamples; ++s)
    {
        const std::size_t h = headers + 80 * std::size_t(s);
        putU32(b, sampleTable + 4 * std::size_t(s), uint32_t(h));
        std::copy_n("IMPS", 4, b.begin() + std::ptrdiff_t(h));
        b[h + 18] = 0x01; // data present, 8-bit
        b[h + 19] = 64;
        b[h + 46] = 0x01; // signed
        putU32(b, h + 48, kFrames);
        putU32(b, h + 60, 4000000000u);
        const std::size_t at = data + std::size_t(s) * kFrames;
        putU32(b, h + 72, uint32_t(at));
        for (uint32_t i = 0; i < kFrames; ++i)
            b[at + i] = uint8_t(int8_t(std::lround(100.0 * std::sin(0.001 * (s + 1) * i))));
    }
    putU32(b, patternTable, uint32_t(pattern));
    putU16(b, pattern, uint32_t(packed.size()));
    putU16(b, pattern + 2, 64);
    std::copy(packed.begin(), packed.end(), b.begin() + std::ptrdiff_t(pattern + 8));
    return b;
}

// IT (sample mode): 4,000 patterns; pattern 0 (256 rows, a note in channel 64) is the only one
// an order plays, the others lie 274 bytes apart in a run of the bytes 00 01, where each offset
// reads as 256 packed bytes of 256 rows.
std::vector<uint8_t> unplayedPatternsIt()
{
    constexpr uint32_t kPatterns = 4000;
    constexpr std::size_t kStride = 274;
    const std::size_t sampleTable = 192 + 2;
    const std::size_t patternTable = sampleTable + 4;
    const std::size_t header = patternTable + 4 * kPatterns;
    const std::size_t sampleData = header + 80;
    const std::size_t pattern = sampleData + 8;
    const std::vector<uint8_t> packed = [] {
        std::vector<uint8_t> p = {0xC0, 0x03, 60, 1}; // channel 64: note and sample 1
        p.resize(p.size() + 256, 0);
        return p;
    }();
    const std::size_t run = pattern + 8 + packed.size();
    std::vector<uint8_t> b(run + kPatterns * kStride + 512, 0);
    for (std::size_t i = run; i + 1 < b.size(); i += 2)
        b[i + 1] = 0x01;
    std::copy_n("IMPM", 4, b.begin());
    std::copy_n("unplayed patterns", 17, b.begin() + 4);
    putU16(b, 32, 2);
    putU16(b, 36, 1);
    putU16(b, 38, kPatterns);
    putU16(b, 40, 0x0214);
    putU16(b, 42, 0x0214);
    b[50] = 6;
    b[51] = 125;
    for (int c = 0; c < 64; ++c)
        b[std::size_t(64 + c)] = 32;
    b[192] = 0;
    b[193] = 255;
    putU32(b, sampleTable, uint32_t(header));
    std::copy_n("IMPS", 4, b.begin() + std::ptrdiff_t(header));
    b[header + 18] = 0x01;
    b[header + 19] = 64;
    b[header + 46] = 0x01;
    putU32(b, header + 48, 8);
    putU32(b, header + 60, 8363);
    putU32(b, header + 72, uint32_t(sampleData));
    for (int i = 0; i < 8; ++i)
        b[sampleData + std::size_t(i)] = uint8_t(i * 16);
    putU32(b, patternTable, uint32_t(pattern));
    putU16(b, pattern, uint32_t(packed.size()));
    putU16(b, pattern + 2, 256);
    std::copy(packed.begin(), packed.end(), b.begin() + std::ptrdiff_t(pattern + 8));
    for (uint32_t i = 1; i < kPatterns; ++i)
        putU32(b, patternTable + 4 * i, uint32_t(run + kStride * i));
    return b;
}

// IT (sample mode) of 2 MB: one compressed 8-bit sample of 856 empty blocks (28,049,408 frames
// of silence, as many as a 2 MB file may hold), played once on channel 1.
std::vector<uint8_t> compressedSilenceIt()
{
    constexpr uint32_t kBlocks = 856;
    const std::size_t sampleTable = 192 + 2;
    const std::size_t patternTable = sampleTable + 4;
    const std::size_t header = patternTable + 4;
    const std::size_t sampleData = header + 80;
    const std::size_t pattern = sampleData + 2 * kBlocks;
    const std::vector<uint8_t> packed = [] {
        std::vector<uint8_t> p = {0x81, 0x03, 60, 1};
        p.resize(p.size() + 64, 0);
        return p;
    }();
    std::vector<uint8_t> b(2u << 20, 0);
    std::copy_n("IMPM", 4, b.begin());
    putU16(b, 32, 2);
    putU16(b, 36, 1);
    putU16(b, 38, 1);
    putU16(b, 40, 0x0214);
    putU16(b, 42, 0x0214);
    b[50] = 6;
    b[51] = 125;
    for (int c = 0; c < 64; ++c)
        b[std::size_t(64 + c)] = 32;
    b[193] = 255;
    putU32(b, sampleTable, uint32_t(header));
    std::copy_n("IMPS", 4, b.begin() + std::ptrdiff_t(header));
    b[header + 18] = 0x09; // data present, compressed
    b[header + 19] = 64;
    b[header + 46] = 0x01;
    putU32(b, header + 48, kBlocks * 32768);
    putU32(b, header + 60, 8363);
    putU32(b, header + 72, uint32_t(sampleData));
    putU32(b, patternTable, uint32_t(pattern));
    putU16(b, pattern, uint32_t(packed.size()));
    putU16(b, pattern + 2, 64);
    std::copy(packed.begin(), packed.end(), b.begin() + std::ptrdiff_t(pattern + 8));
    return b;
}

// Read, summary and conversion of one module, as the channel picker's path takes them.
void measureWithSummary(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const double t0 = vx27tools::threadCpuSeconds();
    const vx27::ImportedModule module = vx27::readMultiChannelModule(bytes.data(), bytes.size());
    const double t1 = vx27tools::threadCpuSeconds();
    const vx27::ImportSummary summary = vx27::summarizeImportedModule(module);
    const double t2 = vx27tools::threadCpuSeconds();
    auto song = std::make_unique<vx27::Song>();
    vx27::ImportStats stats;
    const vx27::ChannelPick picks[4] = {{0, -1}, {63, -1}, {-1, -1}, {-1, -1}};
    vx27::convertToSong(module, picks, *song, stats);
    const double t3 = vx27tools::threadCpuSeconds();
    std::printf("%-36s %9zu bytes  read %7.4f s  summary %7.4f s  convert %7.4f s  total %7.4f s (%d channels)\n",
                name.c_str(), bytes.size(), t1 - t0, t2 - t1, t3 - t2, t3 - t0, summary.channels);
}

void measure(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const double t0 = vx27tools::threadCpuSeconds();
    const vx27::ImportedModule module = vx27::readMultiChannelModule(bytes.data(), bytes.size());
    const double t1 = vx27tools::threadCpuSeconds();
    if (!module.error.empty())
    {
        std::printf("%-36s %s\n", name.c_str(), module.error.c_str());
        return;
    }
    auto song = std::make_unique<vx27::Song>();
    vx27::ImportStats stats;
    const uint64_t taps0 = vx27::resamplerTapCount();
    const double t2 = vx27tools::threadCpuSeconds();
    vx27::convertToSong(module, kPicks, *song, stats);
    const double t3 = vx27tools::threadCpuSeconds();
    const double taps = double(vx27::resamplerTapCount() - taps0);
    std::printf("%-36s %9zu bytes  read %7.4f s  convert %7.4f s  %6.2f M taps  %7.1f M taps/s\n", name.c_str(),
                bytes.size(), t1 - t0, t3 - t2, taps / 1e6, t3 > t2 ? taps / (t3 - t2) / 1e6 : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path root = argc > 1 ? argv[1] : "../shared/fixtures";
    for (const char* candidate : {"../shared/fixtures", "../../shared/fixtures", "../../../shared/fixtures"})
        if (argc <= 1 && std::filesystem::is_directory(candidate))
        {
            root = candidate;
            break;
        }
    std::vector<std::filesystem::path> files;
    for (const char* sub : {"xm", "s3m", "it"})
        if (std::filesystem::is_directory(root / sub))
            for (const auto& entry : std::filesystem::directory_iterator(root / sub))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty())
        std::printf("no module fixtures under %s\n", root.string().c_str());
    for (const auto& path : files)
    {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        measure(path.filename().string(), bytes);
    }
    measure("worst case (31 x 1,000,000 frames)", worstCaseIt());
    measureWithSummary("4,000 IT patterns, one played", unplayedPatternsIt());
    measureWithSummary("2 MB IT, 28 M frames of silence", compressedSilenceIt());
    return 0;
}
