/*
 * Checks the AHX and HivelyTracker reader: how a single playlist entry is decoded, version-0
 * masking of command 4, ring-modulation counting, skipping of track rows, name handling and error
 * messages for broken input. Songs and instrument files are built in memory from SongDesc and
 * RawIns descriptions, or loaded from fixture files. They then go through read(), which calls
 * readAhx on a prefix of the bytes and collects instruments, names and the ring-modulation count.
 * The prefix loops feed every truncation of a file and accept only the reader's known messages.
 */
#include "formats/AhxReader.h"
#include "support/AhxBuilder.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vx27;
using namespace vx27test;

namespace {

// An empty error means success, as the tests assert. ringMod starts at -1, so a reader that never
// writes the count shows up as a mismatch.
struct ReadResult
{
    std::string error;
    std::vector<SynthIns> ins;
    std::vector<std::string> names;
    int ringMod = -1;
};

// size defaults to SIZE_MAX so the whole vector is read. std::min keeps any larger n from reaching
// past the buffer, which lets prefix loops pass n up to the full size.
ReadResult read(const std::vector<uint8_t>& bytes, std::size_t size = SIZE_MAX)
{
    ReadResult r;
    r.error = readAhx(bytes.data(), std::min(size, bytes.size()), r.ins, r.names, &r.ringMod);
    return r;
}

} // namespace

TEST(AhxReader, AhxEntryBitsAndCommandMapping)
{
    // Each case holds four raw entry bytes, whether the version-0 rule applies, and the expected
    // entry; fields that are not named take PlistEntry's defaults.
    struct Case { std::array<uint8_t, 4> b; bool v0; PlistEntry want; };
    const Case cases[] = {
        // b0 = 0xDC: fx2 bits 6 -> 12, fx1 bits 7 -> 15, waveform (0 x 2) + 0.
        {{0xDC, 0x00, 0x11, 0x22}, false, {.note = 0, .fixed = 0, .waveform = 0, .fx1 = 15, .fx2 = 12, .param1 = 0x11, .param2 = 0x22}},
        // waveform from b0 bits 0-1 and b1 bit 7; fixed; note.
        {{0x03, 0xC5, 0, 0}, false, {.note = 5, .fixed = 1, .waveform = 7}},
        {{0x02, 0x3F, 0, 0}, false, {.note = 63, .fixed = 0, .waveform = 4}},
        // Command 4 in either column: masked to the low nibble only for version 0.
        {{0x10, 0x00, 0x3A, 0x00}, true, {.fx1 = 4, .param1 = 0x0A}},
        {{0x10, 0x00, 0x3A, 0x00}, false, {.fx1 = 4, .param1 = 0x3A}},
        {{0x80, 0x00, 0x00, 0x3A}, true, {.fx2 = 4, .param2 = 0x0A}},
        {{0x80, 0x00, 0x00, 0x0F}, true, {.fx2 = 4, .param2 = 0x0F}},
        {{0x0C, 0x00, 0x3A, 0x3A}, true, {.fx1 = 3, .param1 = 0x3A, .param2 = 0x3A}},
    };
    for (const Case& c : cases)
    {
        PlistEntry e;
        decodeAhxPlistEntry(c.b.data(), e, c.v0);
        EXPECT_EQ(e, c.want) << int(c.b[0]) << " " << int(c.b[1]) << " v0 " << c.v0;
    }
}

TEST(AhxReader, VersionZeroMasksOnlyInSongs)
{
    // The only entry carries command 4 in the first column with param 0x3A (first 0x10 case
    // above). Only a version-0 song should reduce it to 0x0A.
    const RawIns ins = ahxIns({{0x10, 0x01, 0x3A, 0x00}});
    for (int version : {0, 1, 2})
    {
        SongDesc s;
        s.version = static_cast<uint8_t>(version);
        s.instruments = {ins};
        const ReadResult r = read(buildAhxSong(s));
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.ins.size(), 1u);
        EXPECT_EQ(r.ins[0].plist[0].param1, version == 0 ? 0x0A : 0x3A) << version;
    }
    // An instrument file is never masked.
    std::vector<uint8_t> file = buildInsFile(false, ins);
    const ReadResult r = read(file);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.ins[0].plist[0].param1, 0x3A);
}

TEST(AhxReader, HivelyEntriesAndRingModulationCount)
{
    // fx1 8 twice in one instrument counts once; fx2 7 in another counts; fx 9 does not.
    SongDesc s;
    s.hively = true;
    s.version = 1;
    s.rows = 2;
    s.highestTrack = 0;
    // With rows 2 and highestTrack 0 there is one track of two rows. A row starting with 0x3F
    // takes one byte and any other row takes five, matching the walk in FixtureCounts.
    s.hvlRows = {{0x3F}, {1, 2, 3, 4, 5}};
    s.instruments = {
        hvlIns({{0x08, 0x00, 0x00, 1, 2}, {0x08, 0x00, 0x00, 3, 4}}, "ring"),
        hvlIns({{0x00, 0x3B, 0x45, 9, 10}}, "fx2 seven"),
        hvlIns({{0x09, 0x48, 0x00, 0, 0}}, "plain"),
    };
    const ReadResult r = read(buildAhxSong(s));
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.ins.size(), 3u);
    // The count of 2 is the first instrument (two fx1 8 entries count once) plus the second (fx2
    // 7); the third, with fx 9 in both columns, adds nothing.
    EXPECT_EQ(r.ringMod, 2);
    EXPECT_EQ(r.names, (std::vector<std::string>{"ring", "fx2 seven", "plain"}));
    const PlistEntry& e = r.ins[1].plist[0];
    EXPECT_EQ(e, (PlistEntry{.note = 5, .fixed = 1, .waveform = 3, .fx1 = 0, .fx2 = 7, .param1 = 9, .param2 = 10}));
    EXPECT_EQ(r.ins[2].plist[0].fx1, 9);
    EXPECT_EQ(r.ins[2].plist[0].fx2, 9);
    for (const SynthIns& ins : r.ins)
        EXPECT_EQ(ins.on, 1);
}

TEST(AhxReader, HivelyTrackZeroNotStoredSkipsItsRows)
{
    // With track 0 not stored, 64 rows fewer are skipped: the same bytes with the flag set
    // only read when the rows of one track are missing.
    SongDesc s;
    s.hively = true;
    s.rows = 64;
    s.highestTrack = 1;
    s.track0Stored = true;
    s.hvlRows.assign(128, {0x3F});
    s.instruments = {hvlIns({{0, 0, 1, 0, 0}}, "a")};
    ASSERT_EQ(read(buildAhxSong(s)).error, "");

    // With track 0 not stored, only track 1's 64 rows are present instead of 128. Reading note 1
    // from instrument "a" shows the reader found the instrument right after those rows.
    s.track0Stored = false;
    s.hvlRows.assign(64, {0x3F});
    const ReadResult r = read(buildAhxSong(s));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.names, (std::vector<std::string>{"a"}));
    EXPECT_EQ(r.ins[0].plist[0].note, 1);
}

TEST(AhxReader, NamesAreCutButTheNextStartsPastTheWholeName)
{
    SongDesc s;
    s.instruments = {ahxIns({}, std::string(200, 'x')), ahxIns({}, "next"), ahxIns({}, "")};
    const ReadResult r = read(buildAhxSong(s));
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.names.size(), 3u);
    // The 200-character name comes back as its first 127 characters, yet the next name is still
    // "next", so the reader moves past the whole stored name, not just the part it kept.
    EXPECT_EQ(r.names[0], std::string(127, 'x'));
    EXPECT_EQ(r.names[1], "next");
    EXPECT_EQ(r.names[2], "");
}

TEST(AhxReader, NameAreaOutsideTheFileGivesEmptyNames)
{
    SongDesc s;
    s.instruments = {ahxIns({}, "gone")};
    // A name offset past the end is not an error: the instrument is still returned, with an empty
    // name.
    s.nameOffsetOverride = 0xFFFF;
    const ReadResult r = read(buildAhxSong(s));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.names, (std::vector<std::string>{""}));
}

TEST(AhxReader, Failures)
{
    SongDesc good;
    good.instruments = {ahxIns({{0, 1, 0, 0}}, "one"), ahxIns({{0, 2, 0, 0}, {0, 3, 0, 0}}, "two")};
    const std::vector<uint8_t> song = buildAhxSong(good);

    std::vector<uint8_t> thxi25 = {'T', 'H', 'X', 'I'};
    // A 25-byte THXI file is rejected as unrecognized rather than as a damaged instrument file.
    thxi25.resize(25, 0);

    SongDesc noIns = good;
    noIns.instruments.clear();

    SongDesc tooMany = good;
    tooMany.instrumentCountByte = 65;
    SongDesc tooManyRows = good;
    tooManyRows.rows = 65;
    SongDesc tooLong = good;
    tooLong.length = 1001;
    SongDesc hvlWide = good;
    hvlWide.hively = true;
    // The channel count is byte 8 / 4 + 4, as FixtureCounts computes it: 52 / 4 + 4 = 17.
    hvlWide.hvlChannelsByte = 52; // 17 channels
    hvlWide.instruments = {hvlIns({}, "a")};

    // Highest track and rows large enough to put the instruments far past the end.
    std::vector<uint8_t> farTracks = song;
    // Bytes 10 and 11 are the row count and highest track used in FixtureCounts. At 64 rows, with
    // tracks up to 255 at 3 bytes a row, the track data alone needs about 49000 bytes, far past
    // the file.
    farTracks[10] = 64;
    farTracks[11] = 255;

    std::vector<uint8_t> hvlCut = buildAhxSong([] {
        SongDesc s;
        s.hively = true;
        s.rows = 64;
        s.highestTrack = 3;
        // Tracks up to 3 at 64 rows each need far more row data than the 100 one-byte rows that
        // are built.
        s.hvlRows.assign(100, {0x3F});
        s.instruments = {hvlIns({}, "a")};
        return s;
    }());

    RawIns shortIns = ahxIns({{0, 1, 0, 0}, {0, 1, 0, 0}});
    std::vector<uint8_t> insFile = buildInsFile(false, shortIns);
    // The file is cut to 33 bytes, which ends inside the second 4-byte entry.
    insFile.resize(26 + 4 + 3); // the second entry is cut

    struct Case { const char* what; std::vector<uint8_t> bytes; std::string error; std::size_t instruments; };
    // The instruments column is how many instruments come back despite the error. "second
    // instrument cut" keeps 1, so instruments read before a failure stay in the result.
    const Case cases[] = {
        {"empty", {}, "not an AHX or HivelyTracker file", 0},
        {"THXI of 25 bytes", thxi25, "not an AHX or HivelyTracker file", 0},
        {"THX version 3", [&] { auto b = song; b[3] = 3; return b; }(), "not an AHX or HivelyTracker file", 0},
        {"HVL version 2", [&] { auto b = song; b[0] = 'H'; b[1] = 'V'; b[2] = 'L'; b[3] = 2; return b; }(), "not an AHX or HivelyTracker file", 0},
        {"13-byte THX", std::vector<uint8_t>(song.begin(), song.begin() + 13), "not an AHX or HivelyTracker file", 0},
        {"no instruments", buildAhxSong(noIns), "the song has no instruments", 0},
        {"65 instruments", buildAhxSong(tooMany), "damaged song file", 0},
        {"65 rows", buildAhxSong(tooManyRows), "damaged song file", 0},
        {"1001 positions", buildAhxSong(tooLong), "damaged song file", 0},
        {"17 HivelyTracker channels", buildAhxSong(hvlWide), "damaged song file", 0},
        {"tracks past the end", farTracks, "damaged song file", 0},
        {"HivelyTracker rows past the end", hvlCut, "damaged song file", 0},
        {"second instrument cut", std::vector<uint8_t>(song.begin(), song.begin() + static_cast<long>(song.size()) - 4 - 4 - 4 - 5), "damaged song file", 1},
        {"instrument file cut", insFile, "damaged instrument file", 0},
    };
    for (const Case& c : cases)
    {
        const ReadResult r = read(c.bytes);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.ins.size(), c.instruments) << c.what;
        // Names and instruments stay the same length even when reading fails partway.
        EXPECT_EQ(r.names.size(), r.ins.size()) << c.what;
    }
}

TEST(AhxReader, EveryPrefixOfABuiltSongFailsCleanly)
{
    SongDesc s;
    s.hively = true;
    s.rows = 3;
    s.highestTrack = 1;
    s.hvlRows = {{0x3F}, {1, 2, 3, 4, 5}, {0x3F}, {0x3F}, {0x3F}, {9, 9, 9, 9, 9}};
    s.instruments = {hvlIns({{1, 2, 3, 4, 5}}, "a"), hvlIns({{8, 0, 0, 0, 0}}, "b")};
    const std::vector<uint8_t> song = buildAhxSong(s);
    // n runs from 0 to the full size, so both the empty input and the whole song are included.
    for (std::size_t n = 0; n <= song.size(); ++n)
    {
        const ReadResult r = read(song, n);
        const bool known = r.error.empty() || r.error == "not an AHX or HivelyTracker file"
                        || r.error == "damaged song file" || r.error == "the song has no instruments";
        EXPECT_TRUE(known) << n << ": " << r.error;
    }
}

// The instrument data of every song ends exactly where its name area begins, so every header
// and entry was found where the file keeps it.
TEST(AhxReader, FixtureCounts)
{
    struct Expect { const char* file; std::size_t instruments; int ringMod; };
    const Expect expects[] = {
        {"karma.ahx", 31, 0},          {"chiprolled.hvl", 11, 0},     {"illuminated.hvl", 6, 1},
        {"sunspots.hvl", 7, 0},        {"yoake_no_myoujou.hvl", 15, 0},
        {"Ring_Modulation_Test_1.ins", 1, 1}, {"Ring_Modulation_Test_2.ins", 1, 1},
        {"apol.lead5.ins", 1, 0},      {"snipsnare.ins", 1, 0},       {"tbass.ins", 1, 0},
    };
    for (const Expect& e : expects)
    {
        const std::vector<uint8_t> bytes = vx27test::readFileBytes(vx27test::fixtureDir() / "ahx" / e.file);
        const ReadResult r = read(bytes);
        ASSERT_EQ(r.error, "") << e.file;
        EXPECT_EQ(r.ins.size(), e.instruments) << e.file;
        EXPECT_EQ(r.ringMod, e.ringMod) << e.file;

        // Instrument files (fourth byte 'I') have no song layout, so the offset walk below applies
        // only to songs.
        if (bytes[3] != 'I')
        {
            const bool hively = bytes[0] == 'H';
            const std::size_t channels = hively ? bytes[8] / 4 + 4 : 4;
            // The low nibble of byte 6 is the high byte of the position count. For example, 0x03
            // and 0xE8 give 3 × 256 + 232 = 1000.
            const std::size_t length = (bytes[6] & 0x0F) * 256u + bytes[7];
            // The walk skips a 16-byte (Hively) or 14-byte header, then two bytes for each unit
            // counted in byte 13, then two bytes per position per channel.
            std::size_t pos = (hively ? 16u : 14u) + 2u * bytes[13] + 2u * length * channels;
            // Bit 7 of byte 6 clear means track 0 is stored, so its rows are walked as well;
            // otherwise the walk starts at track 1.
            const bool track0 = (bytes[6] & 0x80) == 0;
            for (std::size_t t = track0 ? 0 : 1; t <= bytes[11]; ++t)
                for (std::size_t row = 0; row < bytes[10]; ++row)
                    pos += hively ? (bytes[pos] == 0x3F ? 1 : 5) : 3;
            for (const SynthIns& ins : r.ins)
                pos += 22 + ins.plistLength * (hively ? 5u : 4u);
            // Bytes 4 and 5, big-endian, hold the name area's offset, which the walk must land on
            // exactly.
            EXPECT_EQ(pos, static_cast<std::size_t>((bytes[4] << 8) | bytes[5])) << e.file;
        }
    }
}

TEST(AhxReader, TbassInstrument)
{
    const std::vector<uint8_t> bytes = vx27test::readFileBytes(vx27test::fixtureDir() / "ahx" / "tbass.ins");
    const ReadResult r = read(bytes);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.ins.size(), 1u);
    const SynthIns& ins = r.ins[0];
    EXPECT_EQ(r.names[0], "tbass");
    EXPECT_EQ(ins.volume, 60);
    EXPECT_EQ(ins.waveLength, 5);
    EXPECT_EQ(std::vector<int>(ins.env, ins.env + 7), (std::vector<int>{1, 64, 2, 64, 1, 1, 64}));
    EXPECT_EQ(ins.plistLength, 14);
    const PlistEntry& p = ins.plist[0];
    // In the instrument JSON's order: note, fixed, waveform, fx1, param1, fx2, param2.
    EXPECT_EQ((std::vector<int>{p.note, p.fixed, p.waveform, p.fx1, p.param1, p.fx2, p.param2}),
              (std::vector<int>{58, 1, 4, 12, 104, 0, 0}));
}

TEST(AhxReader, EveryFixturePrefixAnswersAKnownMessage)
{
    for (const auto& path : vx27test::fixtureFiles("ahx", {".ahx", ".hvl", ".ins"}))
    {
        const std::vector<uint8_t> bytes = vx27test::readFileBytes(path);
        for (std::size_t n = 0; n <= bytes.size(); ++n)
        {
            const ReadResult r = read(bytes, n);
            const bool known = r.error.empty() || r.error == "not an AHX or HivelyTracker file"
                            || r.error == "damaged song file" || r.error == "damaged instrument file"
                            || r.error == "the song has no instruments";
            // ASSERT_TRUE stops the whole test at the first unknown message, so one bad prefix is
            // reported rather than thousands.
            ASSERT_TRUE(known) << path.filename() << " " << n << ": " << r.error;
        }
    }
}
