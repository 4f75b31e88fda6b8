#pragma once
// Test side of the engine: pops the document's messages, applies each batch at its commit to a
// song of its own the way the engine does, and hands every buffer back through the return ring.
// Also a comparison of the two songs over what the messages carry (names never travel).

#include "engine/EngineMsg.h"
#include "song/Song.h"
#include "song/SynthIns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vx27test {

struct EngineMirror
{
    vx27::Song song;
    vx27::EngineRings* rings = nullptr;
    std::vector<vx27::EngineMsg> batch;
    std::vector<vx27::EngineMsg> received; // every message in arrival order (buffers not kept)
    int commits = 0;
    int jamTrack = 0, jamSample = 1, recordFlags = 0;

    explicit EngineMirror(vx27::EngineRings& r) : rings(&r) {}
    ~EngineMirror()
    {
        for (vx27::EngineMsg& m : batch)
            vx27::freeMessageBuffers(m);
    }

    // Pops everything waiting in the message ring.
    void drain()
    {
        vx27::EngineMsg m;
        while (rings->messages.pop(m))
        {
            vx27::EngineMsg copy = m;
            copy.high = nullptr;
            copy.low = nullptr;
            received.push_back(copy);
            if (m.type == vx27::kMsgCommit)
            {
                applyBatch();
                ++commits;
                continue;
            }
            if (batch.size() >= vx27::kMessageRingSlots)
                applyBatch();
            batch.push_back(m);
        }
    }

    void giveBack(vx27::EngineMsg& m)
    {
        if (m.high == nullptr && m.low == nullptr)
            return;
        if (!rings->returns.push({m.high, m.low}))
            vx27::freeMessageBuffers(m);
        m.high = nullptr;
        m.low = nullptr;
    }

    void applyBatch()
    {
        for (vx27::EngineMsg& m : batch)
            apply(m);
        batch.clear();
    }

    void apply(vx27::EngineMsg& m)
    {
        using namespace vx27;
        const bool slotOk = m.a >= 0 && m.a < kSlotCount;
        switch (m.type)
        {
        case kMsgCell:
            if (m.a >= 0 && m.a < 100 && m.b >= 0 && m.b < 64 && m.c >= 0 && m.c < 4)
                *song.cellAt(m.a, m.b, m.c) = m.cell;
            break;
        case kMsgOrder:
            if (m.a >= 0 && m.a < kOrderCount)
                song.orders[m.a] = static_cast<uint8_t>(std::clamp<int>(m.b, 0, 99));
            break;
        case kMsgSongLength: song.songLength = static_cast<int16_t>(std::clamp<int>(m.a, 1, 128)); break;
        case kMsgPatternCount: song.patternCount = std::clamp<int>(m.a, 1, 100); break;
        case kMsgSampleHeader:
        case kMsgSampleData:
            if (slotOk && (m.type == kMsgSampleHeader || m.high != nullptr))
            {
                SampleHeader& h = song.headers[m.a];
                h.length = m.e;
                h.loopStart = m.f;
                h.loopLength = m.g;
                h.finetune = m.h;
                h.volume = m.i;
                if (m.type == kMsgSampleData)
                {
                    const std::size_t base = static_cast<std::size_t>(m.a) * kSlotBytes;
                    const std::size_t n = std::min<std::size_t>(m.high->size(), kSlotBytes);
                    std::fill_n(song.highPlane.begin() + base, kSlotBytes, int8_t{0});
                    std::copy_n(m.high->begin(), n, song.highPlane.begin() + base);
                    std::fill_n(song.lowPlane.begin() + base, kSlotBytes, uint8_t{0});
                    if (m.low != nullptr)
                        std::copy_n(m.low->begin(), std::min(n, m.low->size()), song.lowPlane.begin() + base);
                }
            }
            giveBack(m);
            break;
        case kMsgRecordTarget:
            jamTrack = std::clamp<int>(m.a, 0, 3);
            jamSample = std::clamp<int>(m.b, 1, 31);
            recordFlags = m.c & 3;
            break;
        case kMsgSlices:
            if (slotOk)
            {
                SliceSet& s = song.slices[m.a];
                if (m.b < 0)
                {
                    s.startCount = static_cast<int16_t>(std::clamp<int>(m.c, 0, 64));
                    s.markerCount = static_cast<int16_t>(std::clamp<int>(m.d, 0, 64));
                    s.period = static_cast<uint16_t>(std::clamp<int>(m.e, 113, 856));
                    s.grid = m.h & 1;
                    s.zero = (m.h >> 1) & 1;
                    s.gate = (m.h >> 2) & 1;
                }
                else if (m.b < 64)
                {
                    s.markers[m.b] = m.e;
                    s.starts[m.b] = std::max(m.f, 0);
                }
            }
            break;
        case kMsgSliceKeys: song.sliceKeys = static_cast<int8_t>(m.a >= 0 && m.a <= 30 ? m.a : -1); break;
        case kMsgSynth:
            if (slotOk)
            {
                SynthIns& ins = song.synths[m.a];
                if (m.high == nullptr
                    || !decodeSynthIns(reinterpret_cast<const uint8_t*>(m.high->data()), m.high->size(), ins))
                    ins.on = 0;
            }
            giveBack(m);
            break;
        default: giveBack(m); break;
        }
    }
};

// The engine's copy against the document's, over everything messages carry. `slots` lists the
// slots whose planes are compared; all slots when `allPlanes`.
inline void expectEngineCopyMatches(const vx27::Song& doc, const vx27::Song& eng,
                                    const std::vector<int>& slots, bool allPlanes,
                                    const char* where)
{
    using namespace vx27;
    ASSERT_EQ(doc.cells, eng.cells) << where;
    ASSERT_EQ(doc.orders, eng.orders) << where;
    ASSERT_EQ(doc.songLength, eng.songLength) << where;
    ASSERT_EQ(doc.patternCount, eng.patternCount) << where;
    ASSERT_EQ(doc.sliceKeys, eng.sliceKeys) << where;
    ASSERT_EQ(doc.slices, eng.slices) << where;
    for (int s = 0; s < kSlotCount; ++s)
    {
        const SampleHeader& a = doc.headers[s];
        const SampleHeader& b = eng.headers[s];
        ASSERT_TRUE(a.length == b.length && a.loopStart == b.loopStart && a.loopLength == b.loopLength
                    && a.finetune == b.finetune && a.volume == b.volume)
            << where << " header of slot " << s;
        ASSERT_EQ(doc.synths[s].on, eng.synths[s].on) << where << " synth slot " << s;
        if (doc.synths[s].on != 0)
        {
            ASSERT_EQ(encodeSynthIns(doc.synths[s]), encodeSynthIns(eng.synths[s])) << where << " synth " << s;
        }
    }
    if (allPlanes)
    {
        ASSERT_TRUE(doc.highPlane == eng.highPlane) << where;
        ASSERT_TRUE(doc.lowPlane == eng.lowPlane) << where;
        return;
    }
    for (const int s : slots)
    {
        const std::size_t base = static_cast<std::size_t>(s) * kSlotBytes;
        ASSERT_EQ(0, std::memcmp(doc.highPlane.data() + base, eng.highPlane.data() + base, kSlotBytes))
            << where << " high plane of slot " << s;
        ASSERT_EQ(0, std::memcmp(doc.lowPlane.data() + base, eng.lowPlane.data() + base, kSlotBytes))
            << where << " low plane of slot " << s;
    }
}

} // namespace vx27test
