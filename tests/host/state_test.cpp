// The state chunk through the real bundle: a song with everything the image carries survives
// save and restore byte for byte, parameters are matched by identifier and clamped, and damaged
// chunks or images leave the current song in place with the published log lines.

#include "HostSupport.h"
#include "StateSupport.h"

#include "song/Song.h"
#include "formats/SongImage.h"
#include "plugin/StateChunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace vx27host;

namespace {

// Extra patterns above 64 (an "M!K!" image, and patterns past the orders), slices with the
// slice keys on their slot, 14-bit data and a synth slot.
std::vector<uint8_t> richImage()
{
    auto song = std::make_unique<vx27::Song>();
    song->name = "state round trip";
    song->songLength = 3;
    song->orders[0] = 0;
    song->orders[1] = 66;
    song->orders[2] = 70;
    song->patternCount = 71;
    *song->cellAt(66, 0, 0) = vx27::Cell{428, 1, 0xC, 0x40};
    *song->cellAt(70, 63, 3) = vx27::Cell{113, 31, 0xF, 0x1F};
    *song->cellAt(85, 5, 2) = vx27::Cell{856, 2, 0x4, 0x37}; // beyond the orders: a trailer record
    *song->cellAt(99, 0, 1) = vx27::Cell{0, 0, 0xB, 0x00};

    song->headers[0] = vx27::SampleHeader{"fourteen bit", 3000, 1000, 2000, 3, 60};
    for (int i = 0; i < 3000; ++i)
    {
        // The value (i * 13) % 255 - 127 stays within -127..127, so the int8_t cast never wraps;
        // for example, i = 20 gives 260 % 255 = 5, and 5 - 127 = -122.
        song->highPlane[static_cast<std::size_t>(i)] = static_cast<int8_t>((i * 13) % 255 - 127);
        // The product i * 4 grows past 255, but masking with 0xFC keeps the result within 0..252
        // with its two low bits cleared, so only six bits of each low-plane byte vary; for
        // example, i = 3 gives 12.
        song->lowPlane[static_cast<std::size_t>(i)] = static_cast<uint8_t>((i * 4) & 0xFC);
    }
    // Slot 1's bytes live kSlotBytes further into each plane, which is why the loop below offsets
    // its writes by one slot.
    song->headers[1] = vx27::SampleHeader{"sliced", 6000, 0, 2, 14, 48};
    // Starting at 2 leaves the slot's first two bytes zero. Bit 8 of i flips the sign every 256
    // bytes: i = 2..255 gives -90, i = 256..511 gives 90, and so on.
    for (int i = 2; i < 6000; ++i)
        song->highPlane[vx27::kSlotBytes + static_cast<std::size_t>(i)] = static_cast<int8_t>((i & 256) ? 90 : -90);
    // The slice set is indexed by the same slot number (1) as the header and sample bytes it
    // describes.
    auto& set = song->slices[1];
    set.grid = 0;
    set.period = 320;
    set.markerCount = 3;
    set.markers[0] = 300;
    set.markers[1] = 2500;
    set.markers[2] = 5000;
    // resolve runs only once the slot's bytes are written, and gets the same 6000-byte length as
    // the header, so it sees the final sample data.
    set.resolve(song->highPlane.data() + vx27::kSlotBytes, 6000);
    // This points the slice keys at slot 1, the slot that carries the slice set above.
    song->sliceKeys = 1;

    // Synth settings go on slot 4, whose header and 128 sample bytes are filled in below, so the
    // image carries a synth slot beside plain sample slots.
    song->synths[4].on = 1;
    song->synths[4].plistLength = 3;
    song->synths[4].plist[1].note = 30;
    song->headers[4] = vx27::SampleHeader{"synth", 128, 0, 128, 0, 64};
    // The first 64 of the 128 bytes are 100 and the rest are -100, one square cycle.
    for (int i = 0; i < 128; ++i)
        song->highPlane[4 * vx27::kSlotBytes + static_cast<std::size_t>(i)] = static_cast<int8_t>(i < 64 ? 100 : -100);
    // This is the same serializer the restored plug-in must reproduce; tests compare against these
    // bytes exactly.
    return song->writeImage();
}

// The chunk a host would store for `songText` (Base64 or anything else) and PARAM entries.
juce::MemoryBlock chunkWith(const juce::String& songText, const std::vector<std::pair<juce::String, juce::String>>& params,
                            bool withParamTree = true)
{
    // The root tag and these three attributes, in this order, are what ChunkLayoutAndAttributes
    // expects a real save to produce.
    juce::XmlElement root("Vexilo27State");
    root.setAttribute("stateVersion", 1);
    root.setAttribute("engineVersion", 801);
    root.setAttribute("patternSelected", 0);
    // The text goes in as given, so a caller can pass text that is not Base64 and test the "no
    // song" path.
    root.createNewChildElement("Song")->addTextElement(songText);
    // When withParamTree is false, no Vexilo27 element is written at all, unlike a tree with zero
    // PARAM entries.
    if (withParamTree)
    {
        auto* tree = root.createNewChildElement("Vexilo27");
        for (const auto& [id, value] : params)
        {
            auto* p = tree->createNewChildElement("PARAM");
            p->setAttribute("id", id);
            p->setAttribute("value", value);
        }
    }
    juce::MemoryBlock chunk;
    // The binary form is the "VC2!" magic, a 4-byte little-endian text length, the XML text and a
    // trailing zero byte, as ChunkLayoutAndAttributes checks.
    juce::AudioProcessor::copyXmlToBinary(root, chunk);
    return chunk;
}

juce::String base64(const std::vector<uint8_t>& bytes)
{
    return juce::Base64::toBase64(bytes.data(), bytes.size());
}

std::vector<uint8_t> savedImage(juce::AudioPluginInstance& plugin)
{
    std::vector<uint8_t> image;
    // EXPECT_TRUE does not stop the test, so a chunk without a song yields an empty vector, which
    // then compares unequal to any real image.
    EXPECT_TRUE(chunkSongImage(componentChunk(plugin), image));
    return image;
}

std::string lastStateLine(const Sandbox& sandbox)
{
    const auto lines = stateLines(sandbox.hostLog());
    // An empty string stands for "no [STATE] line yet", so a missing log line fails the equality
    // checks instead of crashing on back().
    return lines.empty() ? std::string() : lines.back();
}

juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& p, const juce::String& id)
{
    // The parameter's name, read with a 1024-character limit, is compared against the identifier
    // path; the first match wins, and nullptr means none matched.
    for (auto* param : p.getParameters())
        if (param->getName(1024) == id)
            return param;
    return nullptr;
}

// Appends one trailer section: its data, then a 4-byte little-endian length, then an 8-byte tag.
// For example, data {1, 0} with "VX27FIN1" adds 2 + 4 + 8 = 14 bytes, and empty data adds 12.
void appendSection(std::vector<uint8_t>& out, const std::vector<uint8_t>& data, const char* tag, int64_t length = -1)
{
    out.insert(out.end(), data.begin(), data.end());
    // A negative length means "use the true size". Any other value is written as given, truncated
    // to 32 bits, so tests can claim lengths the data does not have.
    const auto n = static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(data.size()) : length);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    // Exactly eight bytes are copied, so every tag passed in must be at least eight characters
    // long.
    out.insert(out.end(), tag, tag + 8);
}

} // namespace

TEST(State, RichSongSurvivesSaveAndRestoreByteForByte)
{
    Sandbox sandbox;
    const auto image = richImage();
    auto first = createInstance();
    ASSERT_NE(first, nullptr);
    // No PARAM entries are given, so the log must report 0 params while the song still loads.
    restoreChunk(*first, chunkWith(base64(image), {}));
    EXPECT_EQ(lastStateLine(sandbox), "[STATE] restored v1 state (engine 801): 0 params by ID, song "
                                          + std::to_string(image.size()) + " bytes");
    // componentChunk saves through the host interface; the song image inside it must equal what
    // went in.
    const auto chunk = componentChunk(*first);
    std::vector<uint8_t> saved;
    ASSERT_TRUE(chunkSongImage(chunk, saved));
    EXPECT_TRUE(saved == image) << "saved " << saved.size() << " bytes of " << image.size();

    // The saved chunk restores into another instance and saves back identically.
    auto second = createInstance();
    ASSERT_NE(second, nullptr);
    // The chunk saved by the first instance carries all 37 parameters, so this restore reports 37
    // params by ID where the hand-made chunk had 0.
    restoreChunk(*second, chunk);
    EXPECT_EQ(lastStateLine(sandbox), "[STATE] restored v1 state (engine 801): 37 params by ID, song "
                                          + std::to_string(image.size()) + " bytes");
    // Comparing whole chunks checks the attributes and the parameter values as well as the song.
    EXPECT_TRUE(componentChunk(*second) == chunk);
}

// The largest song there is: 100 patterns, 128 orders, every slot a 14-bit sample of 131,070
// bytes looping at its end, an image of more than 8 MB. It goes through the host's chunk whole,
// and the engine plays the song the document holds.
TEST(State, LargestSongSurvivesSaveAndRestore)
{
    Sandbox sandbox;
    // The probes come from the loaded bundle; the engine check at the end runs only when it
    // exports them.
    ModuleHandle module;
    Probes probes(module);
    auto song = std::make_unique<vx27::Song>();
    song->name = "largest song there is";
    song->songLength = 128;
    for (int i = 0; i < vx27::kOrderCount; ++i)
        song->orders[static_cast<std::size_t>(i)] = static_cast<uint8_t>((i * 37) % vx27::kPatternCapacity);
    song->patternCount = vx27::kPatternCapacity;
    for (int p = 0; p < vx27::kPatternCapacity; ++p)
        *song->cellAt(p, p % 64, p % 4) = vx27::Cell{static_cast<uint16_t>(113 + p), static_cast<uint8_t>(1 + p % 31), 0xC, 0x20};
    // A fixed seed makes the pseudo-random sample data the same on every run.
    uint32_t x = 27;
    for (int slot = 0; slot < vx27::kSlotCount; ++slot)
    {
        song->headers[static_cast<std::size_t>(slot)] =
            vx27::SampleHeader{"slot " + std::to_string(slot + 1), vx27::kMaxSampleBytes, 1000, vx27::kMaxSampleBytes - 1000,
                               static_cast<uint8_t>(slot % 16), 64};
        const std::size_t base = static_cast<std::size_t>(slot) * vx27::kSlotBytes;
        for (int i = 0; i < vx27::kMaxSampleBytes; ++i)
        {
            // This is a linear congruential step; unsigned arithmetic wraps modulo 2^32, which the
            // generator relies on.
            x = x * 1664525u + 1013904223u;
            // The top eight bits feed the high plane. Bits 8 to 15, with the two low bits cleared,
            // feed the low plane.
            song->highPlane[base + static_cast<std::size_t>(i)] = static_cast<int8_t>(x >> 24);
            song->lowPlane[base + static_cast<std::size_t>(i)] = static_cast<uint8_t>((x >> 8) & 0xFC);
        }
    }
    const auto image = song->writeImage();
    // This guards the test's premise that the image really exceeds 8 MB before it goes through the
    // chunk.
    ASSERT_GT(image.size(), 8000000u);

    auto first = createInstance();
    ASSERT_NE(first, nullptr);
    restoreChunk(*first, chunkWith(base64(image), {}));
    EXPECT_EQ(lastStateLine(sandbox), "[STATE] restored v1 state (engine 801): 0 params by ID, song "
                                          + std::to_string(image.size()) + " bytes");
    const auto chunk = componentChunk(*first);
    std::vector<uint8_t> saved;
    ASSERT_TRUE(chunkSongImage(chunk, saved));
    EXPECT_TRUE(saved == image) << "saved " << saved.size() << " bytes of " << image.size();
    // Without the test probes, only the chunk round trip is checked.
    if (probes.available())
    {
        EXPECT_EQ(probes.songsMatch(0), 1);
    }
}

TEST(State, ChunkLayoutAndAttributes)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    const auto chunk = componentChunk(*p);
    // A chunk needs more than the 8-byte header plus the trailing zero to hold any XML.
    ASSERT_GT(chunk.getSize(), 9u);
    const auto* bytes = static_cast<const uint8_t*>(chunk.getData());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 4), "VC2!");
    // The length is read as little-endian; the top byte is widened first so the 24-bit shift stays
    // unsigned.
    const uint32_t length = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (static_cast<uint32_t>(bytes[7]) << 24);
    // The stored length excludes the 8-byte header and the terminating zero byte, hence size - 9.
    EXPECT_EQ(length, chunk.getSize() - 9);
    EXPECT_EQ(bytes[chunk.getSize() - 1], 0);
    // Exactly `length` bytes after the header are parsed, so the trailing zero is not part of the
    // text.
    const auto xml = juce::parseXML(juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + 8), static_cast<int>(length)));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "Vexilo27State");
    // Attribute order is checked, not just presence; any extra attribute fails here.
    ASSERT_EQ(xml->getNumAttributes(), 3);
    EXPECT_EQ(xml->getAttributeName(0), "stateVersion");
    EXPECT_EQ(xml->getAttributeValue(0), "1");
    EXPECT_EQ(xml->getAttributeName(1), "engineVersion");
    EXPECT_EQ(xml->getAttributeValue(1), "801");
    EXPECT_EQ(xml->getAttributeName(2), "patternSelected");
    ASSERT_EQ(xml->getNumChildElements(), 2);
    EXPECT_EQ(xml->getChildElement(0)->getTagName(), "Song");
    EXPECT_EQ(xml->getChildElement(1)->getTagName(), "Vexilo27");
    // The parameter tree holds one PARAM element per parameter, 37 in all.
    EXPECT_EQ(xml->getChildElement(1)->getNumChildElements(), 37);
    // The Base64 song text must be one unbroken run, with no line breaks or spaces.
    EXPECT_FALSE(xml->getChildElement(0)->getAllSubText().containsAnyOf("\r\n "));
}

TEST(State, ParametersAreMatchedByIdentifierAndClamped)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    auto* lpb = parameterNamed(*p, "/Vexilo27/Sync/LPB");
    auto* route = parameterNamed(*p, "/Vexilo27/T2/Route");
    auto* mode = parameterNamed(*p, "/Vexilo27/Sync/Mode");
    // All three must exist under these exact identifiers, or the checks below would dereference
    // null.
    ASSERT_TRUE(lpb && route && mode);
    // Route's value is captured so the test can show a non-finite entry leaves it untouched.
    const float routeBefore = route->getValue();

    // The song text is not Base64, so only the parameters apply. LPB 99 lies above its range, Mode
    // -5 below its range, Route is "inf", and the last identifier matches no parameter.
    restoreChunk(*p, chunkWith("not base64!", {{"/Vexilo27/Sync/LPB", "99"},
                                               {"/Vexilo27/T2/Route", "inf"},
                                               {"/Vexilo27/Sync/Mode", "-5"},
                                               {"/Vexilo27/No/Such", "1"}}));
    // Only LPB and Mode count as restored; the two dropped entries are named in the order they
    // appear.
    EXPECT_EQ(lastStateLine(sandbox), "[STATE] restored v1 state (engine 801): 2 params by ID, no song; dropped: "
                                      "PARAM /Vexilo27/T2/Route (non-finite), PARAM /Vexilo27/No/Such");
    // 99 is clamped to the top of LPB's 1..16 range.
    EXPECT_EQ(lpb->getCurrentValueAsText(), "16");
    // -5 is clamped rather than dropped, and ends at the choice shown as SONG.
    EXPECT_EQ(mode->getCurrentValueAsText(), "SONG");
    EXPECT_EQ(route->getValue(), routeBefore);

    // A tree that lacks one parameter restores the other 36 and leaves that one alone.
    auto chunk = componentChunk(*p);
    // The plug-in's own saved chunk is edited here, so all other 36 entries are real values.
    auto xml = juce::AudioProcessor::getXmlFromBinary(chunk.getData(), static_cast<int>(chunk.getSize()));
    ASSERT_NE(xml, nullptr);
    auto* tree = xml->getChildByName("Vexilo27");
    ASSERT_NE(tree, nullptr);
    // The LPB entry is removed by its id attribute; true deletes the element.
    tree->removeChildElement(tree->getChildByAttribute("id", "/Vexilo27/Sync/LPB"), true);
    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary(*xml, edited);
    // Normalized 6/15 on a 1..16 range gives 1 + 6/15 × 15 = 7.
    lpb->setValueNotifyingHost(6.0f / 15.0f); // 7 on 1..16
    restoreChunk(*p, edited);
    EXPECT_NE(lastStateLine(sandbox).find(": 36 params by ID, song "), std::string::npos) << lastStateLine(sandbox);
    // LPB keeps the 7 set just before, because a parameter missing from the tree is left alone
    // rather than reset.
    EXPECT_EQ(lpb->getCurrentValueAsText(), "7");
}

// Damaged chunks and damaged images: the published log line, and the song that was there before
// is still the one saved.
TEST(State, DamagedChunksAndImagesKeepTheCurrentSong)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    // The rich image is the known-good song; every failed restore below must leave it as the saved
    // song.
    const auto good = richImage();
    restoreChunk(*p, chunkWith(base64(good), {}));
    ASSERT_TRUE(savedImage(*p) == good);

    // This is a minimal two-pattern song whose image ends with an empty 12-byte VX27XTRA section.
    const auto plainMod = [] {
        auto song = std::make_unique<vx27::Song>();
        song->headers[0] = vx27::SampleHeader{"s", 512, 0, 2, 0, 64};
        song->songLength = 2;
        song->orders[1] = 1;
        song->patternCount = 2;
        return song->writeImage();
    }();
    // The MOD part of plainMod: the image without its 12-byte empty "VX27XTRA" section.
    const std::vector<uint8_t> mod(plainMod.begin(), plainMod.end() - 12);
    // Each hand-built image starts from the MOD part, then an empty VX27XTRA, then the given
    // sections, each framed by appendSection.
    auto withSections = [&](std::initializer_list<std::pair<std::vector<uint8_t>, const char*>> sections) {
        auto out = mod;
        appendSection(out, {}, "VX27XTRA");
        for (const auto& [data, tag] : sections)
            appendSection(out, data, tag);
        return out;
    };
    // These are the two error texts the section cases expect; the MOD cases have their own texts.
    const auto damaged = std::string("damaged Vexilo '27 state");
    const auto newer = std::string("Vexilo '27 state from a newer version");

    struct ImageCase { const char* what; std::vector<uint8_t> image; std::string error; };
    // Each case damages one thing and names the text the log must show: lengths beyond the image,
    // including one near 2^32, sections too short or repeated, records cut off, values out of
    // range, a version byte of 2, or a MOD cut short, too small or with an unknown ID.
    std::vector<ImageCase> images{
        {"section longer than the image", [&] { auto o = mod; appendSection(o, {1, 0, 0}, "VX27SLC1", 1u << 30); return o; }(), damaged},
        {"section length near 2^32", [&] { auto o = mod; appendSection(o, {1, 0, 0}, "VX27FIN1", 0xFFFFFFF8u); return o; }(), damaged},
        {"extra patterns not in whole records", [&] { auto o = mod; appendSection(o, std::vector<uint8_t>(1024, 0), "VX27XTRA"); return o; }(), damaged},
        {"extra pattern inside the orders", [&] { auto o = mod; std::vector<uint8_t> r(1025, 0); appendSection(o, r, "VX27XTRA"); return o; }(), damaged},
        {"slices section of two bytes", withSections({{{1, 0xFF}, "VX27SLC1"}}), damaged},
        {"section repeated", withSections({{{1, 0}, "VX27FIN1"}, {{1, 0}, "VX27FIN1"}}), damaged},
        {"section length below 2", withSections({{{1}, "VX27SYN1"}}), damaged},
        {"slice record cut short", withSections({{{1, 0xFF, 1, 0, 0}, "VX27SLC1"}}), damaged},
        {"slice-keys slot out of range", withSections({{{1, 40, 0}, "VX27SLC1"}}), damaged},
        {"14-bit length unlike the header", withSections({{{1, 1, 0, 0x10, 0, 0, 0}, "VX27FIN1"}}), damaged},
        {"14-bit record cut short", withSections({{{1, 1, 0, 0, 2, 0, 0, 1, 2}, "VX27FIN1"}}), damaged},
        {"synth record past its section", withSections({{{1, 1, 3, 0xFF, 0x07}, "VX27SYN1"}}), damaged},
        {"synth bytes refused", withSections({{{1, 1, 3, 2, 0, 0xAB, 0xCD}, "VX27SYN1"}}), damaged},
        {"slices from a newer version", withSections({{{2, 0xFF, 0}, "VX27SLC1"}}), newer},
        {"14-bit from a newer version", withSections({{{2, 0}, "VX27FIN1"}}), newer},
        {"synths from a newer version", withSections({{{2, 0}, "VX27SYN1"}}), newer},
        {"MOD cut inside its patterns", std::vector<uint8_t>(mod.begin(), mod.begin() + 2600), "truncated pattern data"},
        {"MOD too small", std::vector<uint8_t>(mod.begin(), mod.begin() + 1000), "file too small for a 31-sample MOD"},
        {"unknown module ID", [&] { auto o = mod; std::memcpy(o.data() + 1080, "XYZW", 4); return o; }(),
         "unsupported module ID 'XYZW' (needs the channel picker)"},
        {"empty song", {}, "file too small for a 31-sample MOD"},
    };
    // Every case restores over the same instance, so each one also checks that the case before it
    // changed nothing.
    for (const auto& c : images)
    {
        SCOPED_TRACE(c.what);
        restoreChunk(*p, chunkWith(base64(c.image), {}));
        // A failed image still reports the parameter count; only the song part of the line
        // changes.
        EXPECT_EQ(lastStateLine(sandbox),
                  "[STATE] restored v1 state (engine 801): 0 params by ID, song NOT loaded (" + c.error + "), current song kept");
        // The saved image must still be the good one, byte for byte.
        EXPECT_TRUE(savedImage(*p) == good);
    }

    // Chunks that are not this plug-in's state.
    const auto valid = chunkWith(base64(plainMod), {});
    // This copies at most the whole valid chunk; a size of zero skips the edit, since there are no
    // bytes to patch.
    auto patched = [&](int64_t size, std::function<void(uint8_t*)> edit) {
        juce::MemoryBlock m(valid.getData(), static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(valid.getSize()))));
        if (m.getSize() > 0)
            edit(static_cast<uint8_t*>(m.getData()));
        return m;
    };
    // This overwrites bytes 4..7, the little-endian text length after the "VC2!" magic.
    auto setLength = [](uint32_t n) { return [n](uint8_t* b) { for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(n >> (8 * i)); }; };
    const auto keep = [](uint8_t*) {};
    struct ChunkCase { const char* what; juce::MemoryBlock chunk; };
    const int64_t full = static_cast<int64_t>(valid.getSize());
    juce::MemoryBlock otherRoot;
    // This is a chunk in the same binary framing whose root tag is not Vexilo27State.
    juce::AudioProcessor::copyXmlToBinary(juce::XmlElement("SomeoneElsesState"), otherRoot);
    // Each chunk is refused before any song or parameter is touched. The log gives the size handed
    // in, and cut or mis-sized text counts as "not this plug-in's state".
    const ChunkCase chunks[] = {
        {"eight bytes", patched(8, keep)},
        {"wrong magic", patched(full, [](uint8_t* b) { b[0] = 'X'; })},
        {"text length 0", patched(full, setLength(0))},
        {"text length 2^31", patched(full, setLength(0x80000000u))},
        {"text length 2^32-1", patched(full, setLength(0xFFFFFFFFu))},
        {"cut inside the XML", patched(full / 2, keep)},
        {"another root", otherRoot},
    };
    for (const auto& c : chunks)
    {
        SCOPED_TRACE(c.what);
        restoreChunk(*p, c.chunk);
        EXPECT_EQ(lastStateLine(sandbox),
                  "[STATE] ignored: not a Vexilo '27 state (" + std::to_string(c.chunk.getSize()) + " bytes)");
        EXPECT_TRUE(savedImage(*p) == good);
    }

    // A stored length beyond the chunk reads the text that is there.
    restoreChunk(*p, patched(full, setLength(0x7FFFFFFFu)));
    // A length of 0x7FFFFFFF is larger than the chunk, but the text present still parses, so
    // plainMod replaces the good song and is what gets saved.
    EXPECT_EQ(lastStateLine(sandbox), "[STATE] restored v1 state (engine 801): 0 params by ID, song "
                                          + std::to_string(plainMod.size()) + " bytes");
    EXPECT_TRUE(savedImage(*p) == plainMod);
}

// Every MOD fixture goes in as a plug-in state and comes back as its native image.
TEST(State, FixtureModsRestoreThroughTheBundle)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    const auto dir = juce::File(VX27_FIXTURE_DIR).getChildFile("mod");
    // The search is not recursive and accepts both extension cases.
    const auto files = dir.findChildFiles(juce::File::findFiles, false, "*.mod;*.MOD");
    ASSERT_FALSE(files.isEmpty());
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.getFileName().toStdString());
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        const auto* data = static_cast<const uint8_t*>(bytes.getData());
        const std::vector<uint8_t> modBytes(data, data + bytes.getSize());
        auto song = std::make_unique<vx27::Song>();
        // The library's loader, called directly, gives the expected result: an error text, or a
        // song whose image the plug-in must save.
        auto error = vx27::loadSongImage(modBytes.data(), modBytes.size(), *song);
        for (char& ch : error) // the log shows quoted file bytes outside printable ASCII as "?"
            if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E)
                ch = '?';
        restoreChunk(*p, chunkWith(base64(modBytes), {}));
        // A fixture the loader refuses must show that same error in the log; its saved image is
        // not compared.
        if (!error.empty())
        {
            EXPECT_NE(lastStateLine(sandbox).find("song NOT loaded (" + error + ")"), std::string::npos)
                << lastStateLine(sandbox);
            continue;
        }
        // The plug-in saves the loaded song in its own image format, not the original MOD bytes.
        EXPECT_TRUE(savedImage(*p) == song->writeImage());
    }
}

// Sizes a VST3 host never hands over (the wrapper drops empty states), straight to the chunk code.
TEST(State, EmptyNegativeAndMissingChunksAreIgnored)
{
    // Any call to load or reset a song fails the test, so each size below must be refused before
    // either is reached.
    std::vector<juce::String> lines;
    vx27::StateChunkAccess access;
    access.log = [&](const juce::String& line) { lines.push_back(line); };
    access.loadSongData = [](const uint8_t*, std::size_t) -> std::string { ADD_FAILURE() << "song loaded"; return {}; };
    access.resetAfterSongLoad = [](int) { ADD_FAILURE() << "song reset"; };
    // This is a 9-byte buffer with the magic, a stored text length of 1 and a zero byte.
    const uint8_t header[9] = {'V', 'C', '2', '!', 1, 0, 0, 0, 0};
    // The sizes are zero, negative, a null pointer with size 100, and the bare 9 bytes; the log
    // repeats each size as given, -5 included.
    vx27::restoreStateChunk(access, header, 0);
    vx27::restoreStateChunk(access, header, -5);
    vx27::restoreStateChunk(access, nullptr, 100);
    vx27::restoreStateChunk(access, header, 9);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[STATE] ignored: not a Vexilo '27 state (0 bytes)");
    EXPECT_EQ(lines[1], "[STATE] ignored: not a Vexilo '27 state (-5 bytes)");
    EXPECT_EQ(lines[2], "[STATE] ignored: not a Vexilo '27 state (100 bytes)");
    EXPECT_EQ(lines[3], "[STATE] ignored: not a Vexilo '27 state (9 bytes)");
}

// A save whose song image can't be written leaves the host's block alone.
TEST(State, FailedSaveWritesNothing)
{
    std::vector<juce::String> lines;
    vx27::StateChunkAccess access;
    access.log = [&](const juce::String& line) { lines.push_back(line); };
    // A selected pattern is supplied so the save gets as far as writing the song image.
    access.patternSelected = [] { return 3; };
    // The song writer throws, so nothing can be written.
    access.writeSongImage = []() -> std::vector<uint8_t> { throw std::bad_alloc(); };
    // The destination is filled beforehand so the test can show it comes back unchanged, not
    // emptied.
    juce::MemoryBlock destination("keep", 4);
    vx27::saveStateChunk(access, destination);
    EXPECT_EQ(destination, juce::MemoryBlock("keep", 4));
    ASSERT_EQ(lines.size(), 1u);
    // A single line reports the throw; no partial success is logged.
    EXPECT_EQ(lines[0], "[STATE] getStateInformation threw; nothing written");
}

// A restored song reaches the engine (with the saved pattern selected) only when it loaded.
TEST(State, RestoreHandsTheSongToTheEngineAndSelectsTheSavedPattern)
{
    Sandbox sandbox;
    auto p = createInstance();
    ASSERT_NE(p, nullptr);
    ModuleHandle module;
    Probes probes(module);
    // Unlike the largest-song test, this one needs the probes and fails when they are missing.
    ASSERT_TRUE(probes.available());
    p->prepareToPlay(48000.0, 512);
    const auto image = richImage();
    // This rebuilds the chunk with only patternSelected changed, so the song bytes are the same in
    // each restore.
    auto withPattern = [&](const std::vector<uint8_t>& bytes, int pattern) {
        auto chunk = chunkWith(base64(bytes), {});
        auto xml = juce::AudioProcessor::getXmlFromBinary(chunk.getData(), static_cast<int>(chunk.getSize()));
        xml->setAttribute("patternSelected", pattern);
        juce::MemoryBlock out;
        juce::AudioProcessor::copyXmlToBinary(*xml, out);
        return out;
    };

    // The generation count rises by one for each song handed to the engine.
    const auto before = probes.engineState(0).songGeneration;
    restoreChunk(*p, withPattern(image, 7));
    auto state = probes.engineState(0);
    EXPECT_EQ(state.songGeneration, before + 1);
    EXPECT_EQ(state.selectedPattern, 7);
    // A restored song leaves the engine with playState 0.
    EXPECT_EQ(state.playState, 0);
    EXPECT_EQ(probes.songsMatch(0), 1);
    const auto saved = juce::AudioProcessor::getXmlFromBinary(componentChunk(*p).getData(),
                                                              static_cast<int>(componentChunk(*p).getSize()));
    ASSERT_NE(saved, nullptr);
    // The selection is saved back out as it was restored.
    EXPECT_EQ(saved->getStringAttribute("patternSelected"), "7");

    // Out-of-range patterns load the song but select nothing new.
    for (int pattern : {100, -1, 1 << 30})
    {
        SCOPED_TRACE(pattern);
        const auto generation = probes.engineState(0).songGeneration;
        // The song still loads (the generation rises), but a pattern outside the valid range
        // leaves the earlier selection of 7 in place.
        restoreChunk(*p, withPattern(image, pattern));
        EXPECT_EQ(probes.engineState(0).songGeneration, generation + 1);
        EXPECT_EQ(probes.engineState(0).selectedPattern, 7);
    }

    // A damaged image neither replaces nor resets anything.
    auto damaged = image;
    // With the trailer layout appendSection mirrors (length, then an 8-byte tag, last), size - 9
    // is the top byte of the final section's length, so 0x7F there claims more than 2 GB.
    damaged[damaged.size() - 9] = 0x7F;
    const auto generation = probes.engineState(0).songGeneration;
    restoreChunk(*p, withPattern(damaged, 3));
    // The generation is unchanged: the engine was not given a song, and the pattern 3 in the chunk
    // was not selected.
    EXPECT_EQ(probes.engineState(0).songGeneration, generation);
    EXPECT_EQ(probes.engineState(0).selectedPattern, 7);
    EXPECT_EQ(probes.songsMatch(0), 1);
    // The saved image is still the undamaged one.
    EXPECT_TRUE(savedImage(*p) == image);
}
