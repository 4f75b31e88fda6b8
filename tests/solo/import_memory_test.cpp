// The module readers' peak memory stays bounded by the file's size: crafted IT files whose
// thousands of pattern offsets name one wide 256-row pattern, or thousands of offsets into one
// run of bytes, and an XM of the widest patterns its header allows, read, summarise and convert
// with well under 64 MB allocated at any moment.
// A global operator new that keeps the live and peak byte counts measures it.

#include "document/Document.h"
#include "formats/ImportSummary.h"
#include "formats/ImportedModule.h"
#include "support/ModuleBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

// Each block carries its size and header length just before the address handed out.
void* allocate(std::size_t size, std::size_t align)
{
    const std::size_t head = std::max<std::size_t>(align, 16);
    const std::size_t total = (head + size + align - 1) / align * align;
    char* base = static_cast<char*>(align > 16 ? std::aligned_alloc(align, total) : std::malloc(head + size));
    if (base == nullptr)
        throw std::bad_alloc();
    char* user = base + head;
    reinterpret_cast<std::size_t*>(user)[-1] = size;
    reinterpret_cast<std::size_t*>(user)[-2] = head;
    const int64_t now = liveBytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now))
    {
    }
    return user;
}

void release(void* p) noexcept
{
    if (p == nullptr)
        return;
    char* user = static_cast<char*>(p);
    const std::size_t size = reinterpret_cast<std::size_t*>(user)[-1];
    const std::size_t head = reinterpret_cast<std::size_t*>(user)[-2];
    liveBytes.fetch_sub(static_cast<int64_t>(size));
    std::free(user - head);
}

// Bytes allocated at the busiest moment of `work`, beyond what was live before it.
template <class Work>
int64_t peakDuring(Work&& work)
{
    const int64_t before = liveBytes.load();
    peakBytes.store(before);
    work();
    return peakBytes.load() - before;
}

constexpr int64_t kLimit = 64ll << 20;

// 4,000 patterns whose offsets all name one 256-row pattern with a note in channel 64.
std::vector<uint8_t> sharedOffsets()
{
    vx27test::ItDesc it;
    it.samples.push_back({.length = 8, .data = vx27test::pcm8({0, 40, 80, 40, 0, -40, -80, -40})});
    it.patterns.push_back({.rows = 256, .packed = vx27test::itPack(256, {{.row = 255, .ch = 63, .note = 60, .instrument = 1}})});
    it.patternCount = 4000;
    it.orders = {0, 1, 2, 3, 255};
    return vx27test::buildIt(it);
}

// 4,000 patterns at 4,000 different offsets into one run of 0x01 bytes: each reads as 64 rows
// of nothing, laid out 64 channels wide because pattern 0 has a note in channel 64.
std::vector<uint8_t> overlappingOffsets()
{
    std::vector<uint8_t> bytes = sharedOffsets();
    const std::size_t run = bytes.size();
    bytes.insert(bytes.end(), 4100, 0x01);
    const std::size_t patternTable = 192 + 5 + 4 * 1; // orders, then one sample offset
    for (uint32_t i = 1; i < 4000; ++i)
    {
        const uint32_t off = static_cast<uint32_t>(run + i);
        for (int k = 0; k < 4; ++k)
            bytes[patternTable + 4 * i + static_cast<std::size_t>(k)] = static_cast<uint8_t>(off >> (8 * k));
    }
    return bytes;
}

// The widest an XM's patterns get: 256 patterns of 256 rows and 64 channels, one byte of data
// each. Their size is bounded by the header's counts, not by the file.
std::vector<uint8_t> widestXm()
{
    vx27test::XmDesc xm;
    xm.channels = 64;
    for (int i = 0; i < 256; ++i)
        xm.patterns.push_back({.rows = 256, .packed = {0x80}});
    xm.orders = {0, 1, 2, 3};
    return vx27test::buildXm(xm);
}

} // namespace

void* operator new(std::size_t size) { return allocate(size, 16); }
void* operator new[](std::size_t size) { return allocate(size, 16); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate(size, 16); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t& n) noexcept { return operator new(size, n); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return allocate(size, static_cast<std::size_t>(a)); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t& n) noexcept { return operator new(size, a, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

TEST(ImportMemory, CraftedItFilesReadSummariseAndConvertInBoundedMemory)
{
    struct Case { const char* what; std::vector<uint8_t> bytes; };
    const Case cases[] = {
        {"shared offsets", sharedOffsets()}, {"overlapping offsets", overlappingOffsets()}, {"widest XM", widestXm()}};
    auto doc = std::make_unique<vx27::Document>();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t>& bytes = c.bytes;
        ASSERT_LT(bytes.size(), 24u * 1024);

        std::size_t patterns = 0, cells = 0;
        int channels = 0;
        const int64_t read = peakDuring([&] {
            const vx27::ImportedModule m = vx27::readMultiChannelModule(bytes.data(), bytes.size());
            patterns = m.patterns.size();
            channels = m.channels;
            for (const vx27::ImportedPattern& p : m.patterns)
                cells += p.cells.size();
        });
        EXPECT_EQ(channels, 64);
        if (patterns == 4000)
        {
            // An IT file holds at most 64 cells a byte of the file and 64 whole patterns besides.
            EXPECT_LE(cells, 64 * bytes.size() + 64 * 64 * 64);
        }
        else
            EXPECT_EQ(patterns, 256u);

        std::string json;
        const int64_t summary = peakDuring([&] { json = vx27::inspectModule(bytes.data(), bytes.size()); });
        EXPECT_EQ(json.rfind("{\"ok\":true,", 0), 0u);

        const vx27::ChannelPick picks[4] = {{0, -1}, {63, -1}, {-1, -1}, {-1, -1}};
        std::string error = "not run";
        const int64_t convert = peakDuring([&] { error = doc->importModule(bytes.data(), bytes.size(), picks, nullptr, false); });
        EXPECT_EQ(error, "");
        EXPECT_GT(doc->song.patternCount, 1);

        std::printf("%s: %zu bytes; peak allocated: read %.1f MB, summary %.1f MB, import %.1f MB; %zu cells held\n",
                    c.what, bytes.size(), read / 1048576.0, summary / 1048576.0, convert / 1048576.0, cells);
        EXPECT_LT(read, kLimit);
        EXPECT_LT(summary, kLimit);
        EXPECT_LT(convert, kLimit);
    }
}

// A 1.1 MB IT whose 4,000 patterns of 256 rows lie on distinct offsets into one run of bytes, laid
// out 64 channels wide, of which only pattern 0 is played: the patterns no order reaches are not
// unpacked, so reading, summarising and importing it stay under 64 MB.
TEST(ImportMemory, UnplayedItPatternsCostNothing)
{
    const std::vector<uint8_t> bytes = vx27test::itUnplayedPatterns();
    ASSERT_GT(bytes.size(), 1000000u);
    ASSERT_LT(bytes.size(), 1200000u);

    std::size_t cells = 0;
    int channels = 0;
    const int64_t read = peakDuring([&] {
        const vx27::ImportedModule m = vx27::readMultiChannelModule(bytes.data(), bytes.size());
        channels = m.channels;
        for (const vx27::ImportedPattern& p : m.patterns)
            cells += p.cells.size();
    });
    EXPECT_EQ(channels, 64);
    EXPECT_EQ(cells, 256u * 64);

    std::string json;
    const int64_t summary = peakDuring([&] { json = vx27::inspectModule(bytes.data(), bytes.size()); });
    EXPECT_EQ(json.rfind("{\"ok\":true,", 0), 0u);

    auto doc = std::make_unique<vx27::Document>();
    const vx27::ChannelPick picks[4] = {{0, -1}, {63, -1}, {-1, -1}, {-1, -1}};
    std::string error = "not run";
    const int64_t convert = peakDuring([&] { error = doc->importModule(bytes.data(), bytes.size(), picks, nullptr, false); });
    EXPECT_EQ(error, "");
    EXPECT_NE(doc->song.cellAt(0, 0, 1)->period, 0);

    // The picker's path: the inspection keeps what it read, the import converts it.
    const int64_t picker = peakDuring([&] {
        std::optional<vx27::ImportedModule> kept;
        json = vx27::inspectModule(bytes.data(), bytes.size(), &kept);
        error = doc->importWithPicks(bytes.data(), bytes.size(), R"({"tracks":[{"a":0},{"a":63},{"a":-1},{"a":-1}]})",
                                     nullptr, kept ? &*kept : nullptr);
    });
    EXPECT_EQ(error, "");

    std::printf("unplayed patterns: %zu bytes; peak allocated: read %.1f MB, summary %.1f MB, import %.1f MB, "
                "picker path %.1f MB; %zu cells held\n",
                bytes.size(), read / 1048576.0, summary / 1048576.0, convert / 1048576.0, picker / 1048576.0, cells);
    EXPECT_LT(read, kLimit);
    EXPECT_LT(summary, kLimit);
    EXPECT_LT(convert, kLimit);
    EXPECT_LT(picker, kLimit);
}

// Decoded sample data is bounded too: a 2 MB IT whose one compressed sample holds 28 million
// frames in blocks of nothing (2 bytes for 32,768 values), as many as the frame budget lets a
// 2 MB file hold, reads, summarises and imports in no more than 64 MB plus 8 times the file's
// size; one that claims 32 million frames keeps none.
TEST(ImportMemory, CompressedSampleDataStaysWithinTheFileBound)
{
    constexpr uint32_t kBlocks = 856;
    vx27test::ItDesc it;
    std::vector<uint8_t> blocks(2 * kBlocks, 0); // empty blocks of 32,768 values
    it.samples.push_back({.flags = 0x09, .length = kBlocks * 32768, .data = blocks});
    it.samples.push_back({.flags = 0x09, .length = 0x2000000, .data = std::vector<uint8_t>(2 * 1024, 0)});
    it.patterns.push_back({.packed = vx27test::itPack(64, {{.row = 0, .ch = 0, .note = 60, .instrument = 1}})});
    std::vector<uint8_t> bytes = vx27test::buildIt(it);
    bytes.resize(2u << 20, 0);
    const int64_t bound = kLimit + 8 * static_cast<int64_t>(bytes.size());

    std::size_t frames = 0, claimed = 1;
    const int64_t read = peakDuring([&] {
        const vx27::ImportedModule m = vx27::readMultiChannelModule(bytes.data(), bytes.size());
        frames = m.samples.size() == 2 ? m.samples[0].data.size() : 0;
        claimed = m.samples.size() == 2 ? m.samples[1].data.size() : 1;
    });
    EXPECT_EQ(frames, kBlocks * 32768u);
    EXPECT_EQ(claimed, 0u);
    std::string json;
    const int64_t summary = peakDuring([&] { json = vx27::inspectModule(bytes.data(), bytes.size()); });
    EXPECT_EQ(json.rfind("{\"ok\":true,", 0), 0u);
    auto doc = std::make_unique<vx27::Document>();
    const vx27::ChannelPick picks[4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}};
    std::string error = "not run";
    const int64_t convert = peakDuring([&] { error = doc->importModule(bytes.data(), bytes.size(), picks, nullptr, true); });
    EXPECT_EQ(error, "");
    std::printf("compressed sample: %zu bytes, %zu frames kept; peak allocated: read %.1f MB, summary %.1f MB, "
                "import %.1f MB (bound %.1f MB)\n",
                bytes.size(), frames, read / 1048576.0, summary / 1048576.0, convert / 1048576.0, bound / 1048576.0);
    EXPECT_LT(read, bound);
    EXPECT_LT(summary, bound);
    EXPECT_LT(convert, bound);
}
