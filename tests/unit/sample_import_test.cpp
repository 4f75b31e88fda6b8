// Sample import through the document: exact replies and lengths for the period clamps, the
// clocks and the limit, the stored header and silent head, synth slots, slice periods, the kept
// source and "reimport", failures that keep the previous source, and locale independence.

#include "dispatcher_fixture.h"

#include "document/Document.h"
#include "edit/SampleImport.h"
#include "formats/Resampler.h"
#include "song/Song.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vx27;
using vx27test::opType;

std::vector<float> sine(std::size_t frames, double rate, double hz = 440.0)
{
    // A sine of amplitude 0.5 at hz, sampled at rate, frames long.
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / rate));
    return out;
}

ResampleOptions options(int period, bool ntsc = false)
{
    ResampleOptions o;
    o.period = period;
    o.ntsc = ntsc;
    // noCap is set and limit is kMaxSampleBytes for every import these tests make.
    o.noCap = true;
    o.limit = kMaxSampleBytes;
    return o;
}

// Returns the object that follows "info": up to its first closing brace, or an empty string when
// the key is absent. The reply object is flat, so the first brace closes it. The substring starts
// past the 7 characters of "info": and its length end - at - 6 takes in the brace.
std::string importReplyOf(const std::string& delta)
{
    const std::size_t at = delta.find("\"info\":");
    if (at == std::string::npos)
        return {};
    const std::size_t end = delta.find('}', at);
    return delta.substr(at + 7, end - at - 6);
}

TEST(SampleImport, RepliesAndLengths)
{
    const std::vector<float> tenSeconds = sine(441000, 44100.0);
    const std::vector<float> short100 = sine(100, 44100.0);
    struct Row
    {
        const std::vector<float>* audio;
        int period;
        bool ntsc;
        int32_t length;
        int32_t keptPeriod;
        const char* reply;
    };
    // Ten seconds at 44100 Hz are imported at several periods. Period 100 is raised to 113 and 900
    // lowered to 856, and the clamped value is what gets kept. Where the length reaches 131070,
    // kept drops below 10 seconds and cut is true. At 856 all 10 seconds fit in 41436 bytes. 100
    // frames give 38 bytes.
    const Row rows[] = {
        {&tenSeconds, 214, false, 131070, 214,
         R"({"op":"import","seconds":10.000,"kept":7.908,"cut":true,"fitsAt":"G-2"})"},
        {&tenSeconds, 100, false, 131070, 113,
         R"({"op":"import","seconds":10.000,"kept":4.176,"cut":true,"fitsAt":"G-2"})"},
        {&tenSeconds, 900, false, 41436, 856,
         R"({"op":"import","seconds":10.000,"kept":10.000,"cut":false,"fitsAt":"G-2"})"},
        {&tenSeconds, 214, true, 131070, 214,
         R"({"op":"import","seconds":10.000,"kept":7.836,"cut":true,"fitsAt":"G-2"})"},
        {&short100, 214, false, 38, 214,
         R"({"op":"import","seconds":0.002,"kept":0.002,"cut":false,"fitsAt":"B-3"})"},
    };
    for (const Row& r : rows)
    {
        auto doc = std::make_unique<Document>();
        std::string delta;
        ASSERT_EQ(doc->importSampleAudio(1, r.audio->data(), r.audio->size(), 44100.0,
                                         options(r.period, r.ntsc), "tone", &delta), "");
        EXPECT_EQ(importReplyOf(delta), r.reply) << r.period;
        const SampleHeader& h = doc->song.headers[0];
        EXPECT_EQ(h.length, r.length) << r.period;
        EXPECT_EQ(h.name, "tone");
        // A new import starts unlooped at full volume with no finetune, and its first two bytes
        // are zero in both planes.
        EXPECT_EQ(h.loopStart, 0);
        EXPECT_EQ(h.loopLength, 2);
        EXPECT_EQ(h.volume, 64);
        EXPECT_EQ(h.finetune, 0);
        EXPECT_EQ(doc->song.highPlane[0], 0);
        EXPECT_EQ(doc->song.highPlane[1], 0);
        EXPECT_EQ(doc->song.lowPlane[0], 0);
        EXPECT_EQ(doc->song.lowPlane[1], 0);
        EXPECT_TRUE(doc->song.is14Bit(0)) << "the low plane is stored";
        // The source keeps the clamped period, the zero-based slot and every frame of the input.
        ASSERT_NE(doc->importSource, nullptr);
        EXPECT_EQ(doc->importSource->options.period, r.keptPeriod);
        EXPECT_EQ(doc->importSource->slot, 0);
        EXPECT_EQ(doc->importSource->audio.size(), r.audio->size());
        EXPECT_EQ(doc->song.slices[0].period, r.keptPeriod);
        EXPECT_EQ(doc->undoHistory.size(), 1u);
    }
}

TEST(SampleImport, ReportOfTheLongestFile)
{
    // 67,108,864 frames at 8,000 Hz: too long for any note.
    const ImportReport report = makeImportReport(67108864, 8000.0, options(214));
    EXPECT_EQ(importReplyJson(report),
              R"({"op":"import","seconds":8388.608,"kept":7.908,"cut":true,"fitsAt":null})");
    // An empty report gives an empty reply.
    EXPECT_EQ(importReplyJson(ImportReport{}), "");
}

// Commas never stand in for points, whatever the process locale says.
TEST(SampleImport, ReplyIgnoresTheLocale)
{
    // The name is copied before switching, because a later setlocale call may overwrite the buffer
    // it points to.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "no de_DE.UTF-8 locale";
    const std::vector<float> audio = sine(441000, 44100.0);
    auto doc = std::make_unique<Document>();
    std::string delta;
    const std::string result = doc->importSampleAudio(1, audio.data(), audio.size(), 44100.0, options(214), "x", &delta);
    // The locale is restored before any assertion. A failing ASSERT returns early and would
    // otherwise leave German number formatting in place for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_EQ(result, "");
    EXPECT_EQ(importReplyOf(delta), R"({"op":"import","seconds":10.000,"kept":7.908,"cut":true,"fitsAt":"G-2"})");
}

TEST(SampleImport, FailuresKeepTheSource)
{
    auto doc = std::make_unique<Document>();
    vx27test::buildRichSong(doc->song);
    const std::vector<float> audio = sine(2000, 22050.0);
    // A successful import into one-based slot 5 sets the source that every failure below must
    // leave as it is.
    ASSERT_EQ(doc->importSampleAudio(5, audio.data(), audio.size(), 22050.0, options(214), "first"), "");
    const auto kept = doc->importSource;
    const Song before = doc->song;
    const uint64_t revision = doc->revision;
    struct Row
    {
        int slot;
        const float* audio;
        std::size_t count;
        double rate;
        const char* message;
    };
    // Zero, negative, NaN and infinite rates, a zero count and null audio are all refused as
    // "empty sample". Slots 0 and 32 are out of range.
    const Row rows[] = {
        {0, audio.data(), audio.size(), 22050.0, "bad slot"},
        {32, audio.data(), audio.size(), 22050.0, "bad slot"},
        {5, audio.data(), audio.size(), 0.0, "empty sample"},
        {5, audio.data(), audio.size(), -8000.0, "empty sample"},
        {5, audio.data(), audio.size(), std::numeric_limits<double>::quiet_NaN(), "empty sample"},
        {5, audio.data(), audio.size(), std::numeric_limits<double>::infinity(), "empty sample"},
        {5, audio.data(), 0, 22050.0, "empty sample"},
        {5, nullptr, 10, 22050.0, "empty sample"},
    };
    for (const Row& r : rows)
    {
        std::string delta = "old";
        EXPECT_EQ(doc->importSampleAudio(r.slot, r.audio, r.count, r.rate, options(214), "x", &delta), r.message);
        EXPECT_TRUE(delta.empty());
        // The same source object must still be held.
        EXPECT_EQ(doc->importSource, kept);
    }
    std::vector<float> moved = audio;
    // The moving overload with a bad slot must leave the caller's vector untouched.
    EXPECT_EQ(doc->importSampleAudio(40, std::move(moved), 22050.0, options(214), "x"), "bad slot");
    EXPECT_EQ(moved.size(), audio.size()) << "a failed import keeps the caller's audio";
    EXPECT_EQ(doc->importSource, kept);
    EXPECT_TRUE(doc->song == before);
    EXPECT_EQ(doc->revision, revision);

    // The moving form takes the vector over as the kept source.
    ASSERT_EQ(doc->importSampleAudio(6, std::move(moved), 22050.0, options(428), "moved"), "");
    EXPECT_TRUE(moved.empty());
    ASSERT_NE(doc->importSource, nullptr);
    EXPECT_EQ(doc->importSource->slot, 5);
    EXPECT_EQ(doc->importSource->audio, audio);
    EXPECT_EQ(doc->importSource->name, "moved");

    // A new song forgets the source.
    doc->replaceSong(Song{});
    EXPECT_EQ(doc->importSource, nullptr);
}

TEST(SampleImport, Reimport)
{
    auto doc = std::make_unique<Document>();
    const std::vector<float> audio = sine(20000, 44100.0);
    ASSERT_EQ(doc->importSampleAudio(5, audio.data(), audio.size(), 44100.0, options(214), "src"), "");
    const float* held = doc->importSource->audio.data();

    std::string delta;
    // The source belongs to one-based slot 5, so reimport into slot 3 is refused.
    EXPECT_EQ(doc->applySongEdit(opType("reimport", "\"slot\":3,\"period\":428"), &delta),
              "the source audio of this sample is gone: import the file again");
    doc->cursor.sample = 3;
    // Without a slot key, the cursor's sample (3 here) is used and is refused the same way.
    EXPECT_EQ(doc->applySongEdit(opType("reimport"), &delta),
              "the source audio of this sample is gone: import the file again");
    EXPECT_EQ(doc->undoHistory.size(), 1u);

    // The cursor's slot; gain held at 48 dB; the period clamped and kept.
    doc->cursor.sample = 5;
    // A gain of 100 dB is held at 48 and period 1000 is lowered to 856. Cartridge false turns
    // noCap off. The header's name stays "src" and a second step is filed.
    ASSERT_EQ(doc->applySongEdit(opType("reimport", "\"gainDb\":100,\"period\":1000,\"cartridge\":false"), &delta), "");
    EXPECT_EQ(doc->importSource->options.gainDb, 48.0);
    EXPECT_EQ(doc->importSource->options.period, 856);
    EXPECT_FALSE(doc->importSource->options.noCap);
    EXPECT_EQ(doc->importSource->audio.data(), held) << "the source is read in place";
    EXPECT_EQ(doc->song.headers[4].name, "src");
    EXPECT_EQ(doc->song.slices[4].period, 856);
    EXPECT_EQ(doc->undoHistory.size(), 2u);
    EXPECT_NE(delta.find("\"info\":{\"op\":\"import\""), std::string::npos) << delta;
    // At 48 dB the sine clips: almost every byte sits at full scale.
    int loud = 0;
    // The count starts at byte 2 to skip the two zeroed head bytes. Zero-based slot 4 begins at 4
    // × kSlotBytes.
    for (int i = 2; i < doc->song.headers[4].length; ++i)
        loud += std::abs(doc->song.highPlane[4 * kSlotBytes + i]) >= 120 ? 1 : 0;
    EXPECT_GT(loud, doc->song.headers[4].length / 2);

    // Keys of another kind leave the kept values; "normalize" reaches the options.
    ASSERT_EQ(doc->applySongEdit(opType("reimport", "\"slot\":5,\"period\":\"300\",\"gainDb\":\"1\",\"normalize\":true"), &delta), "");
    EXPECT_EQ(doc->importSource->options.period, 856);
    EXPECT_EQ(doc->importSource->options.gainDb, 48.0);
    EXPECT_TRUE(doc->importSource->options.normalise);
    // -7.5 is raised to the lowest period, 113, and -1e300 dB to -48.
    ASSERT_EQ(doc->applySongEdit(opType("reimport", "\"slot\":5,\"period\":-7.5,\"gainDb\":-1e300"), &delta), "");
    EXPECT_EQ(doc->importSource->options.period, 113);
    EXPECT_EQ(doc->importSource->options.gainDb, -48.0);

    // Undo does not bring back an older source, and the sample steps undo one by one.
    ASSERT_TRUE(doc->undo(nullptr));
    EXPECT_EQ(doc->importSource->options.period, 113);
}

TEST(SampleImport, SynthSlotUndoesInOneStep)
{
    auto doc = std::make_unique<Document>();
    vx27test::buildRichSong(doc->song);
    const Song before = doc->song;
    const std::vector<float> audio = sine(5000, 44100.0);
    // Importing over one-based slot 3 resets its synth to default and clears its slices.
    ASSERT_EQ(doc->importSampleAudio(3, audio.data(), audio.size(), 44100.0, options(214), "over synth"), "");
    EXPECT_EQ(doc->song.synths[2], SynthIns{});
    EXPECT_EQ(doc->song.headers[2].name, "over synth");
    EXPECT_EQ(doc->song.slices[2], SliceSet{});

    // The slice-keys slot loses its slices and its keys.
    ASSERT_EQ(doc->importSampleAudio(1, audio.data(), audio.size(), 44100.0, options(214), "\xC3\xA4nder"), "");
    EXPECT_EQ(doc->song.headers[0].name, "?nder");
    EXPECT_EQ(doc->song.sliceKeys, -1);
    EXPECT_EQ(doc->song.slices[0], SliceSet{});
    ASSERT_TRUE(doc->undo(nullptr));
    // Each import filed one step, so two undos give back the song as built.
    ASSERT_TRUE(doc->undo(nullptr));
    EXPECT_TRUE(doc->song == before);
}

TEST(SampleImport, StoreShapesTheBytes)
{
    auto doc = std::make_unique<Document>();
    struct Row
    {
        std::size_t size;
        std::size_t lowSize;
        int32_t length;
    };
    // Each row gives the high size, the low size and the stored length. Odd sizes round up to even
    // (7 to 8, 1 to 2). Anything above 131070 is cut to 131070. Zero stays zero. A low plane
    // shorter than the high one is padded with zeros.
    const Row rows[] = {{7, 0, 8}, {7, 3, 8}, {131071, 131071, 131070}, {200000, 5, 131070}, {1, 1, 2}, {0, 0, 0}};
    for (const Row& r : rows)
    {
        std::vector<int8_t> high(r.size, 9);
        std::vector<uint8_t> low(r.lowSize, 5);
        ASSERT_EQ(doc->storeImportedSample(2, high, "n", nullptr, 214, low, ImportReport{}), "");
        const SampleHeader& h = doc->song.headers[1];
        EXPECT_EQ(h.length, r.length) << r.size;
        if (r.length >= 2)
        {
            // highPlane[kSlotBytes] is the start of zero-based slot 1, the one-based slot 2 stored
            // above. Its first two bytes are always zero.
            EXPECT_EQ(doc->song.highPlane[kSlotBytes], 0);
            EXPECT_EQ(doc->song.highPlane[kSlotBytes + 1], 0);
            EXPECT_EQ(doc->song.lowPlane[kSlotBytes + 1], 0);
        }
        if (r.length > 2)
        {
            EXPECT_EQ(doc->song.highPlane[kSlotBytes + 2], r.size > 2 ? 9 : 0);
            EXPECT_EQ(doc->song.lowPlane[kSlotBytes + 2], r.lowSize > 2 ? 5 : 0);
            // The last byte is the input's 9 only when the input reached it. For size 7, byte 7 is
            // padding and stays 0.
            EXPECT_EQ(doc->song.highPlane[kSlotBytes + r.length - 1], r.size >= static_cast<std::size_t>(r.length) ? 9 : 0);
        }
    }
    std::vector<int8_t> high(10, 1);
    std::vector<uint8_t> low;
    EXPECT_EQ(doc->storeImportedSample(0, high, "n", nullptr, 214, low, ImportReport{}), "bad slot");
    // Unlike the moving import above, this call empties the passed vector even when it refuses the
    // slot.
    EXPECT_TRUE(high.empty());
    // A period outside 113..856 counts as 214 for the slices.
    high.assign(10, 1);
    ASSERT_EQ(doc->storeImportedSample(4, high, "n", nullptr, 5000, low, ImportReport{}), "");
    EXPECT_EQ(doc->song.slices[3], SliceSet{});
}

} // namespace
