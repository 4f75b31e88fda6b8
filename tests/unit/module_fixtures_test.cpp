// The module readers over the real XM, S3M and IT files of the fixtures folder: counts, the
// CRC-32 of all decoded sample data, and the readers' self-checks, as moddump reports them.

#include "support/Fixtures.h"
#include "support/ModuleBuilder.h"
#include "tools/support/ModuleDump.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using vx27test::fixtureFiles;
using vx27test::readFileBytes;

namespace {

struct Expected
{
    int channels, orders, patterns, samples, withData;
    uint32_t crc;
};

const std::map<std::string, Expected>& expectedTable()
{
    static const std::map<std::string, Expected> table = {
        {"MRHPx-HBTN_LUCiFER.xm", {8, 31, 26, 45, 14, 0xeedda937}},
        {"area1-game2.mod", {4, 31, 28, 7, 7, 0xb3ca4c94}},
        {"bit_loader.xm", {4, 25, 23, 4, 4, 0xaa678907}},
        {"cerror-bomberclone_numero_2.xm", {10, 19, 14, 9, 9, 0x73263540}},
        {"heroes02.xm", {10, 58, 39, 12, 12, 0x0dbcaf6a}},
        {"mm2flash.s3m", {16, 8, 7, 29, 8, 0xaee9f961}},
        {"music.s3m", {10, 18, 15, 31, 20, 0xf94ad1ae}},
        {"ritam.s3m", {16, 17, 10, 19, 7, 0x98797197}},
        {"stage2.stm", {10, 22, 22, 30, 14, 0x0df3457b}},
        {"IHaveNoTomatoes.it", {21, 59, 100, 23, 22, 0xc73d38ad}},
        {"another_life.it", {16, 35, 26, 11, 9, 0xd74ce7ca}},
        {"cudowna_parasolka.it", {13, 42, 39, 4, 4, 0xed7ed879}},
        {"gd-matth.it", {4, 12, 6, 10, 6, 0x7f41899f}},
        {"pingus-9.it", {14, 9, 8, 9, 9, 0x793e97df}},
    };
    return table;
}

} // namespace

TEST(ModuleFixtures, EveryModuleReadsWithItsKnownContents)
{
    // XM read positions where text follows the last sample.
    const std::map<std::string, int64_t> endPos = {
        {"cerror-bomberclone_numero_2.xm", 23017}, {"MRHPx-HBTN_LUCiFER.xm", 163340}};
    // S3M pattern slack: ritam and stage2 count the length word in the packed length.
    const std::map<std::string, int64_t> slack = {{"mm2flash.s3m", 0}, {"music.s3m", 0}, {"ritam.s3m", 2}, {"stage2.stm", 2}};
    const std::map<std::string, int64_t> blocks = {
        {"IHaveNoTomatoes.it", 73}, {"pingus-9.it", 13}, {"gd-matth.it", 6}, {"cudowna_parasolka.it", 4}, {"another_life.it", 0}};

    int seen = 0;
    int64_t allBlocks = 0;
    for (const char* sub : {"xm", "s3m", "it"})
        for (const auto& path : fixtureFiles(sub))
        {
            const std::string name = path.filename().string();
            SCOPED_TRACE(name);
            const auto bytes = readFileBytes(path);
            const vx27tools::ModuleDump d = vx27tools::dumpModule(bytes.data(), bytes.size());
            EXPECT_EQ(d.failure, "");
            const auto it = expectedTable().find(name);
            ASSERT_NE(it, expectedTable().end()) << "a fixture without expectations";
            ++seen;
            const Expected& e = it->second;
            EXPECT_EQ(d.module.format, std::string(sub) == "xm" ? "XM" : std::string(sub) == "s3m" ? "S3M" : "IT");
            EXPECT_EQ(d.module.channels, e.channels);
            EXPECT_EQ(d.module.orders.size(), static_cast<std::size_t>(e.orders));
            EXPECT_EQ(d.module.patterns.size(), static_cast<std::size_t>(e.patterns));
            EXPECT_EQ(d.module.samples.size(), static_cast<std::size_t>(e.samples));
            EXPECT_EQ(d.samplesWithData, e.withData);
            EXPECT_EQ(d.crc, e.crc) << std::hex << d.crc;
            EXPECT_LE(static_cast<uint64_t>(d.frames), 16 * bytes.size());
            // An IT pattern that no order reaches is never unpacked.
            std::vector<bool> played(d.module.patterns.size(), false);
            for (int32_t order : d.module.orders)
                if (order >= 0 && static_cast<std::size_t>(order) < played.size())
                    played[static_cast<std::size_t>(order)] = true;
            for (std::size_t i = 0; i < d.module.patterns.size(); ++i)
            {
                const auto& p = d.module.heldPattern(i);
                if (!played[i] && d.module.format == "IT")
                    EXPECT_TRUE(p.cells.empty()) << i;
                else
                    EXPECT_EQ(p.cells.size(), static_cast<std::size_t>(p.rows) * static_cast<std::size_t>(d.module.channels));
            }

            if (d.module.format == "XM")
            {
                const auto want = endPos.find(name);
                EXPECT_EQ(d.checks.endPos, want != endPos.end() ? want->second : static_cast<int64_t>(bytes.size()));
            }
            else if (d.module.format == "S3M")
            {
                ASSERT_EQ(d.checks.slack.size(), d.module.patterns.size());
                for (int64_t s : d.checks.slack)
                    EXPECT_EQ(s, slack.at(name));
            }
            else
            {
                EXPECT_EQ(d.checks.blocks, blocks.at(name));
                EXPECT_EQ(d.checks.failedBlocks, 0);
                EXPECT_TRUE(d.checks.blockTailOk);
                allBlocks += d.checks.blocks;
            }
        }
    EXPECT_EQ(seen, static_cast<int>(expectedTable().size()));
    EXPECT_EQ(allBlocks, 96);
}

// moddump's S3M check: patterns that end one to three row ends short read and play fine, and
// pass; a pattern whose data ends inside a cell fails.
TEST(ModuleFixtures, DumpAcceptsS3mPatternsEndingShort)
{
    struct Case { int shortBy; bool cutCell; const char* failure; };
    const Case cases[] = {{0, false, ""}, {1, false, ""}, {3, false, ""}, {2, true, "S3M pattern data ends inside a cell"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shortBy);
        vx27test::S3mDesc desc;
        std::vector<uint8_t> packed = vx27test::s3mPack({{.row = 60, .ch = 1, .note = 0x40, .instrument = 1}});
        packed.resize(packed.size() - static_cast<std::size_t>(c.shortBy));
        if (c.cutCell)
            packed.insert(packed.end(), {0x81, 1}); // a command without its info byte
        desc.patterns.push_back({.packed = packed});
        const std::vector<uint8_t> bytes = vx27test::buildS3m(desc);
        const vx27tools::ModuleDump d = vx27tools::dumpModule(bytes.data(), bytes.size());
        EXPECT_EQ(d.failure, c.failure);
        EXPECT_EQ(d.module.patterns[0].cells[60 * 4 + 1].note, 61);
    }
}

TEST(ModuleFixtures, Crc32IsZlibs)
{
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vx27tools::crc32(text, sizeof text), 0xCBF43926u);
    EXPECT_EQ(vx27tools::crc32(text + 4, 5, vx27tools::crc32(text, 4)), 0xCBF43926u);
    EXPECT_EQ(vx27tools::crc32(nullptr, 0), 0u);
}
