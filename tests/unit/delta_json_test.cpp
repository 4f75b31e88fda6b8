// JSON text of the change deltas: string quoting, names, cell values and the delta's keys.

#include "edit/Json.h"
#include "document/Document.h"
#include "song/JsonText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace vx27;

TEST(JsonQuote, EscapesAndUtf8Table)
{
    const struct { std::string in; std::string out; } cases[] = {
        {"", "\"\""},
        {"a\"b\\c\td", "\"a\\\"b\\\\c\\u0009d\""},
        {"\n\r\x01\x1f\x7f", "\"\\u000a\\u000d\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                       // valid two bytes copied
        {"\xE9", "\"\\ufffd\""},                                  // lone lead byte
        {"\xC0\x80", "\"\\ufffd\\ufffd\""},                       // overlong NUL
        {"\xE0\x9F\xBF", "\"\\ufffd\\ufffd\\ufffd\""},            // overlong three bytes
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},            // surrogate
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, // above U+10FFFF
        {"\xE2\x82", "\"\\ufffd\\ufffd\""},                       // runs past the end
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},                     // euro sign
        {"\xF0\x9F\x8E\xB5!", "\"\xF0\x9F\x8E\xB5!\""},           // four bytes
        {"\x80\xC3\xA9", "\"\\ufffd\xC3\xA9\""},                  // stray continuation, then valid
        {"\xC3\x41", "\"\\ufffdA\""},                             // the next byte is judged again
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonQuote(c.in), c.out) << c.out;
}

// Reference decoding of bytes as the well-formed UTF-8 table states it (ranges of each byte),
// with one U+FFFD for every byte that does not start a well-formed sequence.
std::string referenceRepair(const std::string& in)
{
    std::string out;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<uint8_t>(in[k]) : -1; };
    const auto within = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
    while (i < in.size())
    {
        const int b0 = at(i), b1 = at(i + 1), b2 = at(i + 2), b3 = at(i + 3);
        std::size_t n = 0;
        // Each branch accepts a lead byte only with the continuation ranges the UTF-8 table allows
        // for it. For example, in "\xE0\x9F\xBF" the 0x9F is outside A0–BF, so E0 gets U+FFFD; 9F
        // and BF then fail as lead bytes too, giving three replacements.
        if (b0 <= 0x7F) n = 1;
        else if (within(b0, 0xC2, 0xDF) && within(b1, 0x80, 0xBF)) n = 2;
        else if (b0 == 0xE0 && within(b1, 0xA0, 0xBF) && within(b2, 0x80, 0xBF)) n = 3;
        else if ((within(b0, 0xE1, 0xEC) || within(b0, 0xEE, 0xEF)) && within(b1, 0x80, 0xBF) && within(b2, 0x80, 0xBF)) n = 3;
        else if (b0 == 0xED && within(b1, 0x80, 0x9F) && within(b2, 0x80, 0xBF)) n = 3;
        else if (b0 == 0xF0 && within(b1, 0x90, 0xBF) && within(b2, 0x80, 0xBF) && within(b3, 0x80, 0xBF)) n = 4;
        else if (within(b0, 0xF1, 0xF3) && within(b1, 0x80, 0xBF) && within(b2, 0x80, 0xBF) && within(b3, 0x80, 0xBF)) n = 4;
        else if (b0 == 0xF4 && within(b1, 0x80, 0x8F) && within(b2, 0x80, 0xBF) && within(b3, 0x80, 0xBF)) n = 4;
        if (n == 0)
        {
            // These bytes are the UTF-8 encoding of U+FFFD; only one byte is consumed, so the next
            // byte gets its own check.
            out += "\xEF\xBF\xBD";
            ++i;
        }
        else
        {
            out.append(in, i, n);
            i += n;
        }
    }
    return out;
}

TEST(JsonQuote, RandomBytesRoundTripThroughAReader)
{
    std::mt19937 rng(77);
    for (int round = 0; round < 20000; ++round)
    {
        // Lengths run from 0 to 23 bytes.
        std::string in(rng() % 24, '\0');
        for (char& c : in)
        {
            // Mostly bytes near UTF-8 boundaries, so valid and broken sequences both occur.
            const uint32_t pick = rng() % 8;
            // Three picks in eight give a continuation byte (0x80–0xBF), two give a lead byte
            // (0xC0–0xFF), and the rest give any byte at all.
            c = static_cast<char>(pick < 3 ? 0x80 + rng() % 0x80 : pick < 5 ? 0xC0 + rng() % 0x40 : rng() % 256);
        }
        const std::string quoted = jsonQuote(in);
        // The scan skips the outer quotes and checks that nothing between them is a raw control
        // byte and that every escape has an allowed form.
        for (std::size_t k = 1; k + 1 < quoted.size(); ++k)
        {
            const uint8_t b = static_cast<uint8_t>(quoted[k]);
            ASSERT_TRUE(b >= 32 && b != 127) << "raw control byte in output";
            if (b != '\\')
                continue;
            if (quoted[k + 1] == 'u')
            {
                for (std::size_t h = k + 2; h < k + 6; ++h)
                    ASSERT_TRUE(std::isdigit(static_cast<uint8_t>(quoted[h])) || (quoted[h] >= 'a' && quoted[h] <= 'f'))
                        << "lower-case hex escapes: " << quoted;
                // This skips the 'u' and four hex digits; the loop's ++k then moves past the
                // escape.
                k += 5;
            }
            else
            {
                ASSERT_TRUE(quoted[k + 1] == '"' || quoted[k + 1] == '\\') << "no short escapes";
                k += 1;
            }
        }
        const std::string inner(quoted.begin() + 1, quoted.end() - 1);
        // Escapes are plain ASCII, so if repairing the inner text leaves it unchanged, the output
        // holds no malformed UTF-8.
        ASSERT_EQ(referenceRepair(inner), inner) << "the output is well-formed UTF-8";
        JsonValue value;
        std::string error;
        ASSERT_TRUE(parseJson(quoted, value, &error)) << error;
        ASSERT_EQ(value.kind, JsonValue::kString);
        // Parsing the quoted text must give exactly the repaired input, so the escapes and
        // replacements round-trip.
        ASSERT_EQ(value.text, referenceRepair(in));
    }
}

TEST(AsciiName, OneQuestionMarkPerCharacterAndTheLimitCountsCharacters)
{
    // Each character, whether a valid UTF-8 sequence or a single broken byte, becomes one output
    // character, and the limit counts these characters. So "caf\xC3\xA9 ok" cut to 5 is "caf? ".
    EXPECT_EQ(asciiName("caf\xC3\xA9 ok", 20), "caf? ok");
    EXPECT_EQ(asciiName("caf\xC3\xA9 ok", 5), "caf? ");
    EXPECT_EQ(asciiName("abcdefghijklmnopqrstuvwxyz1234", 20), "abcdefghijklmnopqrst");
    EXPECT_EQ(asciiName("a\tb\x7f" "c", 20), "a?b?c");
    EXPECT_EQ(asciiName("\xE9\x41", 20), "?A");              // a broken lead costs one byte
    EXPECT_EQ(asciiName("\xF0\x9F\x8E\xB5x", 20), "?x");     // a whole valid sequence is one
    EXPECT_EQ(asciiName("\xC0\x80", 20), "??");
    EXPECT_EQ(asciiName("", 20), "");
}

TEST(CellJson, NoteNamesAndExactPeriods)
{
    // 856, 214 and 113 give only the note name. 850 and 1000 are not those exact periods: they
    // show C-1 and add the exact period as a fifth value.
    const struct { uint16_t period; const char* out; } cases[] = {
        {856, "\"C-1\",3,12,64"},
        {850, "\"C-1\",3,12,64,850"},
        {0, "\"---\",3,12,64"},
        {214, "\"C-3\",3,12,64"},
        {113, "\"B-3\",3,12,64"},
        {1000, "\"C-1\",3,12,64,1000"},
    };
    for (const auto& c : cases)
    {
        Cell cell;
        cell.period = c.period;
        cell.sample = 3;
        cell.effect = 12;
        cell.param = 64;
        EXPECT_EQ(cellJson(cell), c.out);
    }
}

// The cursor object of a new Document, ending every delta below.
const char* kFreshCursor = "{\"pos\":0,\"pattern\":0,\"row\":0,\"track\":0,\"sample\":1,\"octave\":2,"
                           "\"step\":1,\"edit\":false,\"record\":false,\"recTick\":false,\"recVel\":false}";

TEST(Delta, CellsSortedOnceAndTheExactText)
{
    Document doc;
    Transaction tx;
    Cell c2;
    c2.period = 428; // C-2
    c2.sample = 1;
    // Cells come out sorted by their first three numbers, and a cell set twice appears once with
    // its final value.
    doc.setCell(tx, 2, 5, 1, c2);
    Cell other;
    other.period = 1;
    doc.setCell(tx, 1, 63, 3, other);
    doc.setCell(tx, 1, 63, 3, Cell{}); // the same cell twice: back to empty
    std::string delta;
    doc.commit(std::move(tx), &delta);
    // The first commit makes rev 1 with undo available.
    EXPECT_EQ(delta, std::string("{\"rev\":1,\"cells\":[[1,63,3,\"---\",0,0,0],[2,5,1,\"C-2\",1,0,0]],"
                                 "\"undo\":true,\"redo\":false,\"cursor\":") + kFreshCursor + "}");
}

TEST(Delta, OrdersSongLengthNameSliceKeysInfoAndSamplesInTheirOrder)
{
    Document doc;
    doc.song.headers[6].length = 1000;
    doc.song.headers[2].length = 24;
    // A low-plane byte past the sample's length does not count, so slot 2 stays 8-bit.
    doc.song.lowPlane[2 * kSlotBytes + 24] = 7; // beyond the length: still an 8-bit sample
    EXPECT_NE(sampleJson(doc, 2).find(",\"bits\":8,"), std::string::npos);
    Transaction tx;
    doc.setOrder(tx, 1, 5);
    // numPatterns is the highest order value plus one: 12 + 1 = 13, even though position 100 is
    // past songLength 3.
    doc.setOrder(tx, 100, 12); // beyond the song length, still counted
    doc.setSongLength(tx, 3);
    doc.setSongName(tx, "a\"b");
    // The delta shows sliceKeys 0 for the -1 that was set.
    doc.setSliceKeys(tx, -1);
    SampleHeader h;
    h.name = "kick";
    h.length = 2;
    h.volume = 64;
    std::vector<int8_t> high = {0, 0};
    std::vector<uint8_t> low;
    // Internal slot 6 is written as "slot":7 in the JSON, as slot 0 is written as 1 later.
    doc.recordSampleData(tx, 6, high, h, low);
    std::string delta;
    // The third argument is copied under "info", after sliceKeys and before samples. chipBytes 26
    // matches the 24 of slot 2 plus the 2 of the new sample.
    doc.commit(std::move(tx), &delta, "{\"ok\":1}");
    std::string orders;
    for (int i = 0; i < 128; ++i)
    {
        if (i != 0)
            orders += ',';
        orders += std::to_string(i == 1 ? 5 : i == 100 ? 12 : 0);
    }
    const std::string expected = "{\"rev\":1,\"orders\":[" + orders + "],\"numPatterns\":13,\"songLength\":3,"
        "\"name\":\"a\\\"b\",\"sliceKeys\":0,\"info\":{\"ok\":1},\"samples\":[{\"slot\":7,\"name\":\"kick\","
        "\"length\":2,\"volume\":64,\"finetune\":0,\"loopStart\":0,\"loopLength\":2,\"bits\":8,"
        "\"slices\":{\"starts\":[],\"grid\":true,\"zero\":true,\"gate\":true,\"aligned\":false,"
        "\"note\":\"C-3\",\"period\":214}}],\"chipBytes\":26,\"undo\":true,\"redo\":false,\"cursor\":"
        + std::string(kFreshCursor) + "}";
    EXPECT_EQ(delta, expected);
    EXPECT_EQ(doc.song.patternCount, 13);
}

TEST(Delta, ReplyWithoutChangesAndSynthAndSliceObjects)
{
    Document doc;
    std::string delta;
    // Even an empty transaction raises the revision to 1 and carries the reply, with nothing to
    // undo.
    doc.commit(Transaction{}, &delta, "{\"r\":2}");
    EXPECT_EQ(delta, std::string("{\"rev\":1,\"info\":{\"r\":2},\"undo\":false,\"redo\":false,\"cursor\":")
                         + kFreshCursor + "}");
    EXPECT_EQ(doc.revision, 1u);

    // 14-bit sample with an aligned slice set and a synth.
    doc.song.headers[0].length = 4;
    // A nonzero low-plane byte inside the length makes slot 0 a 14-bit sample.
    doc.song.lowPlane[3] = 1;
    SliceSet s;
    s.markerCount = 2;
    s.markers[0] = 0;
    s.markers[1] = 512;
    s.startCount = 2;
    s.starts[1] = 512;
    s.period = 428;
    s.zero = 0;
    SynthIns ins;
    ins.on = 1;
    ins.hardCut[0] = 1;
    // hardCut is written in reverse field order, as [5,1].
    ins.hardCut[1] = 5;
    ins.plistLength = 1;
    // In JSON the plist entry swaps fx2 and param1, giving [12,1,2,3,5,4,6].
    ins.plist[0] = {12, 1, 2, 3, 4, 5, 6}; // note, fixed, waveform, fx1, fx2, param1, param2
    ins.ext.envFilter = -3;
    Transaction tx;
    doc.setSlices(tx, 0, s);
    doc.recordSynthInsUndo(tx, 0, ins);
    doc.commit(std::move(tx), &delta);
    const std::string sample = "{\"slot\":1,\"name\":\"\",\"length\":4,\"volume\":0,\"finetune\":0,"
        "\"loopStart\":0,\"loopLength\":2,\"bits\":14,\"slices\":{\"starts\":[0,512],\"grid\":true,"
        "\"zero\":false,\"gate\":true,\"aligned\":true,\"note\":\"C-2\",\"period\":428},\"synth\":"
        "{\"volume\":64,\"waveLength\":3,\"filter\":[0,0,0],\"square\":[0,0,0],\"vibrato\":[0,0,0],"
        "\"hardCut\":[5,1],\"env\":[1,64,1,64,1,1,64],\"plSpeed\":1,\"plist\":[[12,1,2,3,5,4,6]],"
        "\"ext\":{\"clock\":0,\"reso\":0,\"envFilter\":-3,\"velFilter\":0,\"wheel\":[0,0],"
        "\"lfo\":[0,0,0,0,0],\"wave\":[0,1,0,0]}}}";
    EXPECT_NE(delta.find("\"samples\":[" + sample + "],\"chipBytes\":4,"), std::string::npos) << delta;
    // sampleJson produces the same object that the delta carries for this slot.
    EXPECT_EQ(sampleJson(doc, 0), sample);
}

} // namespace
