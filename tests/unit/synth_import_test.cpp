/*
 * Tests importing synth instruments from AHX and HivelyTracker data into a Document's sample
 * slots. The helpers load fixtures or build songs, and can mark chosen slots as already holding
 * samples. Each test then calls importSynthFile and checks the info object of the reply, which
 * slots were filled, the names and headers, and the undo history. A failed import must leave the
 * song, the revision and the undo history unchanged, and must empty the reply.
 */
#include "document/Document.h"
#include "edit/Json.h"
#include "formats/AhxReader.h"
#include "support/AhxBuilder.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace vx27;
using namespace vx27test;

namespace {

std::vector<uint8_t> ahxFixture(const char* name)
{
    // Reads a fixture's bytes from the ahx subdirectory of the fixture directory.
    return readFileBytes(fixtureDir() / "ahx" / name);
}

// The delta's "info" object as text, "" when there is none.
std::string infoOf(const std::string& delta)
{
    JsonValue v;
    EXPECT_TRUE(parseJson(delta, v)) << delta;
    const JsonValue* info = v.find("info");
    if (info == nullptr)
        return {};
    // Rebuild the object's text from the delta: it is written as-is, so find it by its key.
    const std::size_t at = delta.find("\"info\":");
    EXPECT_NE(at, std::string::npos);
    // Scanning starts just past the 7 characters of "info": so the first brace raises depth to 1.
    // For "info":{"slots":[1]} depth runs 1, 2, 1, 0, so nested lists are kept and the loop stops
    // on the object's own closing brace.
    std::size_t depth = 0, i = at + 7;
    for (; i < delta.size(); ++i)
    {
        if (delta[i] == '{' || delta[i] == '[')
            ++depth;
        else if (delta[i] == '}' || delta[i] == ']')
            if (--depth == 0)
                break;
    }
    // Takes the text from the opening brace through the matching closing brace, inclusive.
    return delta.substr(at + 7, i + 1 - (at + 7));
}

// "[a,b,c]" for the expected slot lists.
std::string listText(const std::vector<int>& values)
{
    // {5,1,2} gives "[5,1,2]", and an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        if (i != 0)
            out.push_back(',');
        out.append(std::to_string(values[i]));
    }
    out.push_back(']');
    return out;
}

// Both ends are inclusive, so range(6, 31) holds 26 values; if from is greater than to the result
// is empty.
std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

// Returns the one-based numbers of the slots whose synth is on, in ascending order.
std::vector<int> filledSlots(const Song& song)
{
    std::vector<int> slots;
    for (int s = 0; s < kSlotCount; ++s)
        if (song.synths[s].on)
            slots.push_back(s + 1);
    return slots;
}

// slotNumber is one-based. A slot counts as holding a sample when it has a nonzero length, a name
// and a nonzero byte at offset 5 of its high-plane record.
void putSample(Song& song, int slotNumber, int32_t length)
{
    song.headers[slotNumber - 1].length = length;
    song.headers[slotNumber - 1].name = "sample";
    song.highPlane[static_cast<std::size_t>(slotNumber - 1) * kSlotBytes + 5] = 42;
}

// Each instrument gets a single list row. Only the one at index 2 is named, so the import must
// number the others.
std::vector<uint8_t> songOf(int instruments)
{
    SongDesc s;
    for (int i = 0; i < instruments; ++i)
        s.instruments.push_back(ahxIns({{0x00, 0x81, 0, 0}}, i == 2 ? "third" : ""));
    s.instrumentCountByte = instruments;
    return buildAhxSong(s);
}

} // namespace

TEST(SynthImport, KarmaIntoSlotFive)
{
    const std::vector<uint8_t> bytes = ahxFixture("karma.ahx");
    std::vector<SynthIns> ins;
    std::vector<std::string> names;
    ASSERT_EQ(readAhx(bytes.data(), bytes.size(), ins, names), "");

    auto doc = std::make_unique<Document>();
    std::string reply;
    // Index -1 imports every instrument. The chosen slot comes first, then the free slots from 1
    // upward with 5 skipped: 5, 1, 2, 3, 4, 6..31, which makes 31 slots.
    ASSERT_EQ(doc->importSynthFile(5, bytes.data(), bytes.size(), -1, &reply), "");
    std::vector<int> want = {5, 1, 2, 3, 4};
    for (int s : range(6, 31))
        want.push_back(s);
    const std::string slotsText = listText(want);
    EXPECT_EQ(infoOf(reply), "{\"op\":\"importSynth\",\"slots\":" + slotsText + ",\"ringMod\":0}");
    EXPECT_EQ(filledSlots(doc->song).size(), 31u);
    // The second instrument lands in slot 1 and has no name, so it is called "synth 2".
    EXPECT_EQ(doc->song.headers[0].name, "synth 2");
    const auto tom = std::find(names.begin(), names.end(), "tom");
    ASSERT_NE(tom, names.end());
    // Instrument k goes to want[k], so the instrument named tom, found at its index in the file,
    // must land in slot 25.
    EXPECT_EQ(want[static_cast<std::size_t>(tom - names.begin())], 25);
    for (std::size_t k = 0; k < ins.size(); ++k)
    {
        const int slot = want[k] - 1;
        // Stored names are cut to 22 characters. Unnamed instruments are numbered from 1 by their
        // position in the file.
        EXPECT_EQ(doc->song.headers[slot].name, names[k].empty() ? "synth " + std::to_string(k + 1) : names[k].substr(0, 22));
        EXPECT_EQ(doc->song.headers[slot].volume, ins[k].volume);
        EXPECT_GT(doc->song.headers[slot].length, 0);
        EXPECT_EQ(doc->song.synths[slot].plistLength, ins[k].plistLength);
    }
    EXPECT_EQ(doc->undoHistory.size(), 1u);

    // One undo brings back the empty slots.
    ASSERT_TRUE(doc->undo(nullptr));
    // The whole multi-slot import is a single undo step.
    const Song empty;
    EXPECT_TRUE(doc->song == empty);
}

TEST(SynthImport, NotEnoughFreeSlots)
{
    const std::vector<uint8_t> bytes = ahxFixture("karma.ahx");
    auto doc = std::make_unique<Document>();
    // With slot 9 taken, 30 of the 31 slots are free, which is one short of karma's 31
    // instruments.
    putSample(doc->song, 9, 100);
    const std::unique_ptr<Song> before = std::make_unique<Song>(doc->song);
    const uint64_t revision = doc->revision;
    // The reply is preset so the test can prove that a failed import empties it.
    std::string reply = "stale";
    EXPECT_EQ(doc->importSynthFile(5, bytes.data(), bytes.size(), -1, &reply), "needs 31 sample slots (30 free from slot 5)");
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(doc->song == *before);
    EXPECT_EQ(doc->revision, revision);
    EXPECT_TRUE(doc->undoHistory.empty());
}

TEST(SynthImport, TbassInstrumentFile)
{
    const std::vector<uint8_t> bytes = ahxFixture("tbass.ins");
    auto doc = std::make_unique<Document>();
    putSample(doc->song, 1, 400); // the chosen slot is overwritten even though it holds a sample
    std::string reply;
    ASSERT_EQ(doc->importSynthFile(1, bytes.data(), bytes.size(), -1, &reply), "");
    EXPECT_EQ(infoOf(reply), "{\"op\":\"importSynth\",\"slots\":[1],\"ringMod\":0}");
    const SampleHeader& h = doc->song.headers[0];
    EXPECT_EQ(h.name, "tbass");
    EXPECT_EQ(h.volume, 60);
    EXPECT_EQ(h.length, 2500);
    // The loop ends at 1988 + 512 = 2500, which is exactly the sample length.
    EXPECT_EQ(h.loopStart, 1988);
    EXPECT_EQ(h.loopLength, 512);
    EXPECT_EQ(doc->song.synths[0].on, 1);
}

TEST(SynthImport, IlluminatedWholeAndByIndex)
{
    const std::vector<uint8_t> bytes = ahxFixture("illuminated.hvl");
    {
        auto doc = std::make_unique<Document>();
        std::string reply;
        // Index 0 imports all six instruments, just as -1 does, and the reply reports ringMod 1
        // for this set.
        ASSERT_EQ(doc->importSynthFile(1, bytes.data(), bytes.size(), 0, &reply), "");
        EXPECT_EQ(infoOf(reply), "{\"op\":\"importSynth\",\"slots\":[1,2,3,4,5,6],\"ringMod\":1}");
        EXPECT_EQ(doc->song.headers[4].name, "synth 5");
    }
    {
        auto doc = std::make_unique<Document>();
        putSample(doc->song, 1, 100); // a free slot holding a sample is skipped
        std::string reply;
        // Only the picked instrument is written, into slot 3. Slot 1 keeps its sample, and ringMod
        // is 0 for this single instrument.
        ASSERT_EQ(doc->importSynthFile(3, bytes.data(), bytes.size(), 4, &reply), "");
        EXPECT_EQ(infoOf(reply), "{\"op\":\"importSynth\",\"slots\":[3],\"ringMod\":0}");
        EXPECT_EQ(doc->song.headers[2].name, "stolen");
        EXPECT_EQ(filledSlots(doc->song), (std::vector<int>{3}));
        EXPECT_EQ(doc->song.headers[0].name, "sample");
    }
    auto doc = std::make_unique<Document>();
    // A null reply pointer is accepted. Index 7 is rejected for a file with six instruments.
    EXPECT_EQ(doc->importSynthFile(1, bytes.data(), bytes.size(), 7, nullptr), "the file has 6 instruments");
    EXPECT_EQ(doc->revision, 0u);
}

TEST(SynthImport, BuiltSongsAndFailures)
{
    struct Case
    {
        const char* what;
        int slot;
        std::vector<uint8_t> bytes;
        int index;
        int samplesIn; // slots 1..samplesIn hold samples first
        std::string error;
        std::string info;
    };
    const std::vector<uint8_t> three = songOf(3);
    const std::vector<uint8_t> forty = songOf(40);
    // 40 instruments fit only into slots 1..31, so 40 - 31 = 9 are reported as left out.
    const std::string fortyInfo = "{\"op\":\"importSynth\",\"slots\":" + listText(range(1, 31)) + ",\"ringMod\":0,\"leftOut\":9}";
    const std::string fortyPartInfo =
        "{\"op\":\"importSynth\",\"slots\":" + listText(range(5, 31)) + ",\"ringMod\":0,\"leftOut\":13}";
    std::vector<uint8_t> ringIns = buildInsFile(true, hvlIns({{0x07, 0, 0, 0, 0}}, ""));

    // For samplesIn -9, slots 5 and 9 stay free, which gives 2 places for 3 instruments. For "cut
    // song", dropping the last 20 bytes must be reported as damage, not as a foreign format.
    const Case cases[] = {
        {"3 into slot 5", 5, three, -1, 0, "", "{\"op\":\"importSynth\",\"slots\":[5,1,2],\"ringMod\":0}"},
        {"3 into slot 5, only slot 9 free", 5, three, -1, -9, "needs 3 sample slots (2 free from slot 5)", ""},
        {"index beyond", 1, three, 4, 0, "the file has 3 instruments", ""},
        {"40 instruments", 1, forty, -1, 0, "", fortyInfo},
        {"40 instruments, slots 1..4 taken", 5, forty, -1, 4, "", fortyPartInfo},
        {"40 instruments, pick one", 2, forty, 3, 0, "", "{\"op\":\"importSynth\",\"slots\":[2],\"ringMod\":0}"},
        {"ring-modulated instrument file", 31, ringIns, -1, 0, "", "{\"op\":\"importSynth\",\"slots\":[31],\"ringMod\":1}"},
        {"slot 0", 0, three, -1, 0, "bad slot", ""},
        {"slot 32", 32, three, -1, 0, "bad slot", ""},
        {"not a synth file", 1, std::vector<uint8_t>(100, 1), -1, 0, "not an AHX or HivelyTracker file", ""},
        {"cut song", 1, std::vector<uint8_t>(three.begin(), three.end() - 20), -1, 0, "damaged song file", ""},
    };
    for (const Case& c : cases)
    {
        auto doc = std::make_unique<Document>();
        if (c.samplesIn > 0)
            for (int s = 1; s <= c.samplesIn; ++s)
                putSample(doc->song, s, 10);
        // The target slot is left empty as well. The negative value names the one other free slot.
        if (c.samplesIn < 0) // every slot but one holds a sample
            for (int s = 1; s <= kSlotCount; ++s)
                if (s != -c.samplesIn && s != c.slot)
                    putSample(doc->song, s, 10);
        const std::unique_ptr<Song> before = std::make_unique<Song>(doc->song);
        std::string reply;
        EXPECT_EQ(doc->importSynthFile(c.slot, c.bytes.data(), c.bytes.size(), c.index, &reply), c.error) << c.what;
        // On an error nothing may change: the song equals the copy taken before the call, the
        // revision stays 0, there is no undo entry and the reply is empty.
        if (!c.error.empty())
        {
            EXPECT_TRUE(doc->song == *before) << c.what;
            EXPECT_EQ(doc->revision, 0u) << c.what;
            EXPECT_TRUE(doc->undoHistory.empty()) << c.what;
            EXPECT_EQ(reply, "") << c.what;
            continue;
        }
        EXPECT_EQ(infoOf(reply), c.info) << c.what;
        EXPECT_EQ(doc->undoHistory.size(), 1u) << c.what;
    }
}

TEST(SynthImport, NamesFromTheFileOrNumbered)
{
    auto doc = std::make_unique<Document>();
    const std::vector<uint8_t> three = songOf(3);
    // From slot 2, instrument 1 goes to slot 2, instrument 2 to slot 1 and instrument 3, named
    // "third", to slot 3.
    ASSERT_EQ(doc->importSynthFile(2, three.data(), three.size(), -1, nullptr), "");
    EXPECT_EQ(doc->song.headers[1].name, "synth 1");
    EXPECT_EQ(doc->song.headers[0].name, "synth 2");
    EXPECT_EQ(doc->song.headers[2].name, "third");
    ASSERT_TRUE(doc->undo(nullptr));
    EXPECT_TRUE(filledSlots(doc->song).empty());
    // Redo brings back all three slots from the single undo entry.
    ASSERT_TRUE(doc->redo(nullptr));
    EXPECT_EQ(filledSlots(doc->song), (std::vector<int>{1, 2, 3}));
}
