// The synth instrument reader, the preset table and the synth op's undo and redo: the reader
// mirrors the delta's instrument writer, clamps what the panel sends, and fails before anything
// is recorded.

#include "dispatcher_fixture.h"

#include "document/Delta.h"
#include "document/Document.h"
#include "edit/Json.h"
#include "edit/SynthJson.h"
#include "edit/SynthPresets.h"
#include "song/SynthIns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace {

using namespace vx27;
using vx27test::opType;

SynthIns readText(std::string_view text, std::string* error = nullptr)
{
    JsonValue value;
    EXPECT_TRUE(parseJson(text, value)) << text;
    SynthIns ins;
    ins.volume = 3; // proves the reader starts from the default instrument
    std::string message;
    const bool ok = readSynthInsJson(value, ins, message);
    if (error != nullptr)
        *error = ok ? std::string() : message;
    else
        EXPECT_TRUE(ok) << message;
    return ins;
}

SynthIns defaultOn()
{
    SynthIns ins;
    ins.on = 1;
    return ins;
}

TEST(SynthJson, ReaderCases)
{
    struct Row
    {
        const char* text;
        std::function<void(SynthIns&)> expect; // applied to the default instrument, switched on
    };
    const Row rows[] = {
        {"{}", [](SynthIns&) {}},
        {R"({"volume":10,"volume":20})", [](SynthIns& s) { s.volume = 10; }}, // first member counts
        {R"({"volume":100,"waveLength":-3})", [](SynthIns& s) { s.volume = 64; s.waveLength = 0; }},
        {R"({"volume":10.5,"plSpeed":1e300})", [](SynthIns& s) { s.volume = 11; s.plSpeed = 255; }},
        {R"({"volume":"40","waveLength":true})", [](SynthIns&) {}}, // not numbers: defaults
        {R"({"filter":[70,-1,63.5]})", [](SynthIns& s) { s.filter[0] = 63; s.filter[1] = 0; s.filter[2] = 63; }},
        {R"({"filter":[1,2]})", [](SynthIns&) {}}, // wrong length: ignored
        {R"({"square":["a",null,300]})", [](SynthIns& s) { s.square[2] = 255; }}, // non-numbers read 0
        {R"({"vibrato":[300,2,99]})", [](SynthIns& s) { s.vibrato[0] = 255; s.vibrato[1] = 2; s.vibrato[2] = 15; }},
        {R"({"hardCut":[9,0.4]})", [](SynthIns& s) { s.hardCut[1] = 7; s.hardCut[0] = 0; }},
        {R"({"hardCut":[3,2]})", [](SynthIns& s) { s.hardCut[1] = 3; s.hardCut[0] = 1; }},
        {R"({"env":[300,65,0,-4,7,8,64]})",
         [](SynthIns& s) {
             const uint8_t e[7] = {255, 64, 0, 0, 7, 8, 64};
             std::copy(e, e + 7, s.env);
         }},
        {R"({"env":[1,2,3,4,5,6]})", [](SynthIns&) {}},
        {R"({"plist":[[61,5,9,16,256,-1,3.5]]})",
         [](SynthIns& s) {
             s.plistLength = 1;
             s.plist[0] = PlistEntry{.note = 60, .fixed = 1, .waveform = 5, .fx1 = 15, .fx2 = 0,
                                     .param1 = 255, .param2 = 4};
         }},
        {R"({"plist":{"a":1}})", [](SynthIns&) {}}, // not a list: empty
        {R"({"plist":[]})", [](SynthIns&) {}},
        {R"({"ext":[1]})", [](SynthIns&) {}},
        {R"({"ext":{"clock":-2,"reso":99,"envFilter":-100,"velFilter":"5","wheel":[7,70],
             "lfo":[9,300,-64,64,5],"wave":[40,0,300,-70]}})",
         [](SynthIns& s) {
             s.ext.reso = 63;
             s.ext.envFilter = -63;
             s.ext.wheelTarget = 3;
             s.ext.wheelAmount = 63;
             s.ext.lfoShape = 4;
             s.ext.lfoRate = 255;
             s.ext.lfoFilter = -63;
             s.ext.lfoPulse = 63;
             s.ext.lfoWave = 5;
             s.ext.waveSource = 31;
             s.ext.waveCycles = 1;
             s.ext.waveFirst = 255;
             s.ext.waveScan = -63;
         }},
        {R"({"ext":{"clock":9,"wave":[2,1000,0,0,0]}})", [](SynthIns& s) { s.ext.clock = 4; }},
        {R"({"ext":{"wave":[2,256,1,1]}})",
         [](SynthIns& s) { s.ext.waveSource = 2; s.ext.waveCycles = 256; s.ext.waveFirst = 1; s.ext.waveScan = 1; }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.text);
        SynthIns expected = defaultOn();
        row.expect(expected);
        EXPECT_EQ(readText(row.text), expected);
    }
}

TEST(SynthJson, ReaderMessages)
{
    struct Row { const char* text; const char* message; };
    const Row rows[] = {
        {"5", "ins must be an object"},
        {"[]", "ins must be an object"},
        {R"({"plist":[[1,0,1,0,0,0,0],[1,0,1,0,0,0]]})", "a plist step is [note, fixed, waveform, fx1, param1, fx2, param2]"},
        {R"({"plist":[[1,0,1,0,0,0,0,0]]})", "a plist step is [note, fixed, waveform, fx1, param1, fx2, param2]"},
        {R"({"plist":[null]})", "a plist step is [note, fixed, waveform, fx1, param1, fx2, param2]"},
        {R"({"plist":[[1,0,1,0,0,0,null]]})", "plist values must be numbers"},
        // Only the first "plist" counts, and it is checked even when a later one is good.
        {R"({"plist":[[true,0,1,0,0,0,0]],"plist":[]})", "plist values must be numbers"},
    };
    for (const Row& row : rows)
    {
        std::string error;
        readText(row.text, &error);
        EXPECT_EQ(error, row.message) << row.text;
    }
    std::string many = "{\"plist\":[";
    for (int i = 0; i < 256; ++i)
        many += i == 0 ? "[0,0,0,0,0,0,0]" : ",[0,0,0,0,0,0,0]";
    std::string error;
    readText(many + "]}", &error);
    EXPECT_EQ(error, "255 performance-list steps at most");
    // 255 steps read.
    const std::string exact = many.substr(0, many.size() - std::string(",[0,0,0,0,0,0,0]").size()) + "]}";
    EXPECT_EQ(readText(exact).plistLength, 255);
}

// An instrument within the JSON ranges, with every field drawn.
SynthIns randomInstrument(std::mt19937& rng)
{
    auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    SynthIns s;
    s.on = 1;
    s.volume = uint8_t(draw(0, 64));
    s.waveLength = uint8_t(draw(0, 5));
    for (auto& f : s.filter)
        f = uint8_t(draw(0, 63));
    for (auto& q : s.square)
        q = uint8_t(draw(0, 255));
    s.vibrato[0] = uint8_t(draw(0, 255));
    s.vibrato[1] = uint8_t(draw(0, 255));
    s.vibrato[2] = uint8_t(draw(0, 15));
    s.hardCut[0] = uint8_t(draw(0, 1));
    s.hardCut[1] = uint8_t(draw(0, 7));
    for (int i = 0; i < 7; ++i)
        s.env[i] = uint8_t(i == 1 || i == 3 || i == 6 ? draw(0, 64) : draw(0, 255));
    s.plSpeed = uint8_t(draw(0, 255));
    s.plistLength = uint8_t(draw(0, 3) == 0 ? draw(0, 255) : draw(0, 8));
    for (int r = 0; r < s.plistLength; ++r)
        s.plist[r] = PlistEntry{uint8_t(draw(0, 60)), uint8_t(draw(0, 1)), uint8_t(draw(0, 5)),
                                uint8_t(draw(0, 15)), uint8_t(draw(0, 15)), uint8_t(draw(0, 255)),
                                uint8_t(draw(0, 255))};
    SynthExt& e = s.ext;
    if (draw(0, 3) != 0)
    {
        e.clock = uint8_t(draw(0, 4));
        e.reso = uint8_t(draw(0, 63));
        e.envFilter = int8_t(draw(-63, 63));
        e.velFilter = int8_t(draw(-63, 63));
        e.wheelTarget = uint8_t(draw(0, 3));
        e.wheelAmount = int8_t(draw(-63, 63));
        e.lfoShape = uint8_t(draw(0, 4));
        e.lfoRate = uint8_t(draw(0, 255));
        e.lfoFilter = int8_t(draw(-63, 63));
        e.lfoPulse = int8_t(draw(-63, 63));
        e.lfoWave = int8_t(draw(-63, 63));
        e.waveSource = uint8_t(draw(0, 31));
        e.waveCycles = uint16_t(draw(1, 256));
        e.waveFirst = uint8_t(draw(0, 255));
        e.waveScan = int8_t(draw(-63, 63));
    }
    return s;
}

TEST(SynthJson, WriterTextReadsBackExactly)
{
    std::mt19937 rng(2027);
    for (int i = 0; i < 2000; ++i)
    {
        const SynthIns x = randomInstrument(rng);
        const std::string text = synthJson(x);
        ASSERT_EQ(readText(text), x) << text;
    }
    for (int i = 0; i < kSynthPresetCount; ++i)
    {
        SynthIns x;
        std::string error;
        ASSERT_TRUE(loadSynthPreset(i, x, error)) << i << ": " << error;
        EXPECT_EQ(readText(synthJson(x)), x) << i;
    }
}

TEST(SynthPresets, TableAsPublished)
{
    EXPECT_EQ(builtinSynthPresets[0].json,
              R"({"volume":64,"waveLength":5,"env":[1,64,10,44,40,6,0],"plSpeed":1,"plist":[[1,0,2,0,7,0,0]],)"
              R"("ext":{"clock":1,"reso":52,"envFilter":12,"velFilter":16,"lfo":[2,32,16,0,0],"wheel":[1,16]}})");
    const std::set<std::string_view> categories = {"BASS", "LEAD", "PAD", "KEYS", "STABS", "DRUMS"};
    std::set<std::string_view> names;
    for (const SynthPreset& p : builtinSynthPresets)
    {
        EXPECT_TRUE(categories.count(p.category)) << p.category;
        EXPECT_TRUE(names.insert(p.name).second) << p.name;
        SCOPED_TRACE(std::string(p.name));
        // Every preset is an object that the strict reader takes, volume 64, no hard cut or wave.
        SynthIns s = readText(p.json);
        EXPECT_EQ(s.volume, 64);
        EXPECT_EQ(s.hardCut[0] + s.hardCut[1], 0);
        EXPECT_EQ(s.ext.waveSource, 0);
        EXPECT_GE(s.ext.clock, 1);
        EXPECT_GE(s.plistLength, 1);
    }
    // Rows spot-checked against the table: first and last of each category, and the drum notes.
    struct Spot { int index; const char* category; const char* name; };
    for (const Spot& spot : {Spot{0, "BASS", "ACID LINE"}, Spot{5, "BASS", "GRIT BASS"},
                             Spot{6, "LEAD", "PWM LEAD"}, Spot{12, "LEAD", "BRASS"},
                             Spot{13, "PAD", "STRING PAD"}, Spot{20, "PAD", "WIND PAD"},
                             Spot{21, "KEYS", "E-PIANO"}, Spot{29, "KEYS", "CHIP ORGAN"},
                             Spot{30, "STABS", "SAW STAB"}, Spot{32, "STABS", "RESO STAB"},
                             Spot{33, "DRUMS", "KICK"}, Spot{39, "DRUMS", "NOISE RISER"}})
    {
        EXPECT_EQ(builtinSynthPresets[spot.index].category, spot.category);
        EXPECT_EQ(builtinSynthPresets[spot.index].name, spot.name);
    }
    const SynthIns kick = readText(builtinSynthPresets[33].json);
    ASSERT_EQ(kick.plistLength, 2);
    EXPECT_EQ(kick.plist[1], (PlistEntry{.note = 50, .fixed = 1, .waveform = 1, .fx1 = 2, .fx2 = 15,
                                         .param1 = 10, .param2 = 40}));
    EXPECT_EQ(kick.ext.clock, 2);
    const SynthIns sweep = readText(builtinSynthPresets[19].json);
    EXPECT_EQ(sweep.filter[0], 6);
    EXPECT_EQ(sweep.filter[1], 28);
    EXPECT_EQ(sweep.filter[2], 12);
    std::string error;
    SynthIns unused;
    EXPECT_FALSE(loadSynthPreset(40, unused, error));
    EXPECT_EQ(error, "no such preset");
    EXPECT_FALSE(loadSynthPreset(-1, unused, error));
}

// Every action is one step: undo gives the song before it, redo the song after it.
TEST(SynthOp, UndoAndRedoOfEveryAction)
{
    const std::string ops[] = {
        opType("synth", "\"slot\":9,\"action\":\"new\""),
        opType("synth", "\"slot\":1,\"action\":\"new\""),
        opType("synth", "\"slot\":3,\"action\":\"set\",\"ins\":{\"volume\":33,\"plist\":[[1,0,3,0,0,0,0]]}"),
        opType("synth", "\"slot\":2,\"action\":\"preset\",\"preset\":14"),
        opType("synth", "\"slot\":3,\"action\":\"render\""),
    };
    for (const std::string& op : ops)
    {
        SCOPED_TRACE(op);
        auto doc = std::make_unique<Document>();
        vx27test::buildRichSong(doc->song);
        const Song before = doc->song;
        const uint64_t revision = doc->revision;
        ASSERT_EQ(doc->applySongEdit(op), "");
        const Song after = doc->song;
        EXPECT_FALSE(after == before);
        EXPECT_EQ(doc->undoHistory.size(), 1u);
        ASSERT_TRUE(doc->undo(nullptr));
        EXPECT_TRUE(doc->song == before);
        ASSERT_TRUE(doc->redo(nullptr));
        EXPECT_TRUE(doc->song == after);
        EXPECT_EQ(doc->revision, revision + 3);
    }
}

// "render" then undo brings the synth back with its own rendering.
TEST(SynthOp, RenderThenUndoRestoresTheSynth)
{
    auto doc = std::make_unique<Document>();
    ASSERT_EQ(doc->applySongEdit(opType("synth", "\"slot\":5,\"action\":\"preset\",\"preset\":8")), "");
    const Song synthSong = doc->song;
    ASSERT_EQ(doc->applySongEdit(opType("synth", "\"slot\":5,\"action\":\"render\"")), "");
    EXPECT_EQ(doc->song.synths[4].on, 0);
    EXPECT_EQ(doc->song.headers[4], synthSong.headers[4]);
    EXPECT_EQ(doc->applySongEdit(opType("synth", "\"slot\":5,\"action\":\"render\"")), "not a synth slot");
    ASSERT_TRUE(doc->undo(nullptr));
    EXPECT_TRUE(doc->song == synthSong);
    EXPECT_EQ(doc->song.synths[4].on, 1);
}

// An instrument whose wave slot is another slot renders against it; pointed at its own slot it
// renders without a sample wave.
TEST(SynthOp, WaveSlotIsReadButNeverTheSynthsOwn)
{
    auto doc = std::make_unique<Document>();
    Song& song = doc->song;
    song.headers[6].length = 1024;
    for (int i = 0; i < 1024; ++i)
        song.highPlane[6 * kSlotBytes + i] = int8_t(i % 128 < 64 ? 90 : -90);
    const auto setWith = [&](int waveSlot) {
        return opType("synth", "\"slot\":2,\"action\":\"set\",\"ins\":{\"waveLength\":5,\"env\":[1,64,1,64,255,255,64],"
                               "\"plist\":[[1,0,5,0,0,0,0]],\"ext\":{\"clock\":1,\"wave\":["
                               + std::to_string(waveSlot) + ",8,0,0]}}");
    };
    ASSERT_EQ(doc->applySongEdit(setWith(7)), "");
    const int32_t loop = song.headers[1].loopStart;
    ASSERT_EQ(loop, 64640);
    // The loop starts on the cycle's last sample: the source's halves follow it.
    EXPECT_EQ(song.highPlane[kSlotBytes + loop + 1], 90);
    EXPECT_EQ(song.highPlane[kSlotBytes + loop + 65], -90);
    ASSERT_EQ(doc->applySongEdit(setWith(2)), "");
    EXPECT_EQ(song.highPlane[kSlotBytes + song.headers[1].loopStart + 1], 0);
    EXPECT_EQ(song.highPlane[kSlotBytes + song.headers[1].loopStart + 65], 0);
}

// Names from the panel become printable ASCII of at most 22 characters.
TEST(SynthOp, InstallNamesThroughAsciiName)
{
    auto doc = std::make_unique<Document>();
    Transaction tx;
    doc->installSynthIns(tx, 0, defaultOn(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ\x01");
    doc->installSynthIns(tx, 31, defaultOn(), "out of range"); // records nothing
    doc->commit(std::move(tx), nullptr);
    EXPECT_EQ(doc->song.headers[0].name, "ABCDEFGHIJKLMNOPQRSTUV");
    EXPECT_EQ(doc->undoHistory.size(), 1u);
}

} // namespace
