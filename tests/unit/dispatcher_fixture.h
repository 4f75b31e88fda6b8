#pragma once
// A song with something in every part the song-edit ops touch, and small helpers to run ops and
// look at what they posted.
//
// Slot 1: 8-bit sample "KICK", 1,000 bytes, loop 100..300, volume 48, finetune 3, slice starts
//         0, 400 and 700; the slice-keys slot.
// Slot 2: 14-bit sample, 600 bytes, looped whole, first two bytes loud in both planes.
// Slot 3: synth slot (instrument on, volume 50), 256 rendered bytes looped whole.
// Slot 4: 8-bit sample, 300 bytes, no loop, first two bytes 0.
// Patterns 0 and 1 hold notes and effects; the song plays orders 0, 1, 0.

#include "edit/Json.h"
#include "document/Document.h"
#include "song/PeriodTables.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vx27test {

inline void fillSample(vx27::Song& song, int slot, int length, bool fourteenBit, uint32_t seed)
{
    const std::size_t base = static_cast<std::size_t>(slot) * vx27::kSlotBytes;
    uint32_t x = seed;
    for (int i = 0; i < length; ++i)
    {
        x = x * 1664525u + 1013904223u;
        song.highPlane[base + i] = static_cast<int8_t>(x >> 24);
        if (fourteenBit)
            song.lowPlane[base + i] = static_cast<uint8_t>((x >> 16) & 0xFC);
    }
    song.highPlane[base] = 17; // a loud head, whatever the generator gave
    if (fourteenBit)
        song.lowPlane[base + 1] = 4;
    song.headers[slot].length = length;
}

inline void buildRichSong(vx27::Song& song)
{
    using namespace vx27;
    song.name = "RICH SONG";

    fillSample(song, 0, 1000, false, 1);
    song.headers[0].name = "KICK";
    song.headers[0].loopStart = 100;
    song.headers[0].loopLength = 200;
    song.headers[0].volume = 48;
    song.headers[0].finetune = 3;
    SliceSet& s = song.slices[0];
    s.grid = 0;
    s.zero = 0;
    s.markerCount = 3;
    s.startCount = 3;
    s.markers[0] = s.starts[0] = 0;
    s.markers[1] = s.starts[1] = 400;
    s.markers[2] = s.starts[2] = 700;
    s.period = 254;
    song.sliceKeys = 0;

    fillSample(song, 1, 600, true, 2);
    song.headers[1].name = "PAD";
    song.headers[1].loopStart = 0;
    song.headers[1].loopLength = 600;
    song.headers[1].volume = 64;

    fillSample(song, 2, 256, false, 3);
    song.headers[2].name = "SYNTH";
    song.headers[2].loopStart = 0;
    song.headers[2].loopLength = 256;
    song.headers[2].volume = 50;
    song.synths[2].on = 1;
    song.synths[2].volume = 50;
    song.synths[2].plistLength = 1;
    song.synths[2].plist[0].waveform = 1;

    fillSample(song, 3, 300, false, 4);
    song.highPlane[3 * kSlotBytes] = 0;
    song.highPlane[3 * kSlotBytes + 1] = 0;
    song.headers[3].name = "HAT";
    song.headers[3].volume = 30;

    for (int r = 0; r < kRowsPerPattern; r += 4)
        for (int t = 0; t < kTrackCount; ++t)
        {
            Cell& c = *song.cellAt(r % 8 == 0 ? 0 : 1, r, t);
            c.period = kPeriodTable[(r + t * 5) % 36];
            c.sample = static_cast<uint8_t>(1 + (r + t) % 4);
            c.effect = static_cast<uint8_t>((r / 4 + t) % 16);
            c.param = static_cast<uint8_t>(r * 3 + t);
        }
    song.songLength = 3;
    song.orders[0] = 0;
    song.orders[1] = 1;
    song.orders[2] = 0;
    song.patternCount = 2;
}

inline std::string opType(std::string_view type, std::string_view rest = {})
{
    std::string text = "{\"type\":\"";
    text += type;
    text += '"';
    if (!rest.empty())
    {
        text += ',';
        text += rest;
    }
    text += '}';
    return text;
}

// A delta must parse and carry the document's revision.
inline void expectDeltaValid(const vx27::Document& doc, const std::string& delta, const char* where)
{
    vx27::JsonValue value;
    std::string error;
    ASSERT_TRUE(vx27::parseJson(delta, value, &error)) << where << ": " << error << "\n" << delta;
    ASSERT_EQ(value.kind, vx27::JsonValue::kObject) << where;
    const vx27::JsonValue* rev = value.find("rev");
    ASSERT_NE(rev, nullptr) << where;
    ASSERT_EQ(rev->number, static_cast<double>(doc.revision)) << where;
}

} // namespace vx27test
