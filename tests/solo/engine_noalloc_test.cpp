// The engine's process call allocates nothing: a global operator new counts every allocation
// made while process runs, across a playing song with seeks, jams, sample and synth messages,
// MIDI in (jam sample and slice keys, gates, the wheel, the pattern channel, live recording with
// the quantiser), snapshots, host stops, tempo and sync changes, panel transport and blocks
// longer than maxBlock.

#include "engine/Engine.h"
#include "formats/ModImage.h"
#include "song/SynthIns.h"
#include "support/Fixtures.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "support/CountingNew.h"

using vx27test::allocations;
using vx27test::counting;
using vx27test::frees;

namespace {

vx27::EngineMsg message(int type, int a = 0, int b = 0, int c = 0, int d = 0)
{
    vx27::EngineMsg m;
    m.type = static_cast<uint16_t>(type);
    m.a = static_cast<int16_t>(a);
    m.b = static_cast<int16_t>(b);
    m.c = static_cast<int16_t>(c);
    m.d = static_cast<int16_t>(d);
    return m;
}

} // namespace

TEST(EngineNoAlloc, ProcessNeverAllocates)
{
    // The counting replacement is the one in use.
    counting.store(false);
    allocations.store(0);
    frees.store(0);
    counting.store(true);
    delete new int(1);
    counting.store(false);
    ASSERT_EQ(allocations.exchange(0), 1);
    ASSERT_EQ(frees.exchange(0), 1);

    std::vector<uint8_t> bytes;
    for (const auto& path : vx27test::fixtureFiles("mod", {".mod"}))
    {
        bytes = vx27test::readFileBytes(path);
        auto probe = std::make_unique<vx27::Song>();
        if (vx27::readMod31(bytes.data(), bytes.size(), *probe).empty())
            break;
        bytes.clear();
    }
    ASSERT_FALSE(bytes.empty());

    vx27::EnginePtr engine = vx27::createEngine();
    ASSERT_EQ(vx27::readMod31(bytes.data(), bytes.size(), engine->song), "");
    // Slot 2 a synth clocked at 3 frames per 50 Hz, slot 3 a per-tick synth.
    vx27::SynthIns synth;
    synth.on = 1;
    synth.ext.clock = 3;
    engine->song.synths[1] = synth;
    synth.ext.clock = 0;
    engine->song.synths[2] = synth;
    engine->settings.syncMode = vx27::kSyncSong;
    // Slot 1 sliced into eight gated slices of 256 bytes.
    vx27::SliceSet& slices = engine->song.slices[0];
    slices.startCount = 8;
    for (int k = 0; k < 8; ++k)
        slices.starts[static_cast<std::size_t>(k)] = 256 * k;
    slices.gate = 1;
    engine->chipDirty = 1;
    engine->prepare(48000, 1024);

    const std::vector<uint8_t> synthBytes = vx27::encodeSynthIns(synth);
    std::vector<float> planes[8];
    for (auto& p : planes)
        p.assign(5000, 0.0f);
    vx27::EngineBuses buses;
    for (int j = 0; j < 4; ++j)
    {
        buses.left[static_cast<std::size_t>(j)] = planes[2 * j].data();
        buses.right[static_cast<std::size_t>(j)] = planes[2 * j + 1].data();
    }
    std::mt19937 rng(17);
    vx27::HostTransport host{1, 1, 125.0, 0.0};
    std::vector<vx27::MidiEvent> midi;
    midi.reserve(64);
    long blocks = 0;
    long midiOutSeen = 0;
    long eventsSeen = 0;
    long snapshotsSeen = 0;

    for (int step = 0; step < 3000; ++step)
    {
        // Message-thread side, not counted: messages with fresh buffers, host changes.
        engine->settings.outMode = {vx27::kOutBoth, vx27::kOutMidi, vx27::kOutAudio, vx27::kOutBoth};
        engine->settings.midiChannel[0] = static_cast<uint8_t>((step / 200) % 3);
        engine->settings.syncMode = (step / 500) % 3;
        engine->settings.linesPerBeat = 1 + (step / 300) % 6;
        engine->settings.ledMode = (step / 100) % 3;
        engine->settings.stereoMode = (step / 150) % 2;
        engine->settings.route = {static_cast<uint8_t>(1 + step % 15), 3, 5, 9};
        const int r = static_cast<int>(rng() % 100);
        if (r < 10)
        {
            auto m = message(vx27::kMsgJam, static_cast<int>(rng() % 5) - 1, 113 + static_cast<int>(rng() % 700),
                             1 + static_cast<int>(rng() % 3), -1);
            m.f = (rng() % 2) != 0 ? 500 : 0;
            engine->rings.messages.push(m);
        }
        else if (r < 13)
        {
            auto m = message(vx27::kMsgSampleData, 5);
            m.e = 2000;
            m.g = 2000;
            m.i = 64;
            m.high = new vx27::HighBytes(2000, 40);
            m.low = new vx27::LowBytes(1000, 3);
            if (!engine->rings.messages.push(m))
                vx27::freeMessageBuffers(m);
        }
        else if (r < 15)
        {
            auto m = message(vx27::kMsgSynth, 1);
            m.high = new vx27::HighBytes(synthBytes.begin(), synthBytes.end());
            if (!engine->rings.messages.push(m))
                vx27::freeMessageBuffers(m);
        }
        else if (r < 18)
        {
            engine->rings.messages.push(message(vx27::kMsgTransport, static_cast<int>(rng() % 3), 0, 0, 1));
        }
        else if (r < 20)
        {
            engine->rings.messages.push(message(vx27::kMsgLaunch, static_cast<int>(rng() % 3)));
        }
        else if (r < 22)
        {
            engine->rings.messages.push(message(vx27::kMsgCell, 0, static_cast<int>(rng() % 64), 1));
        }
        else if (r < 26)
        {
            engine->rings.messages.push(message(vx27::kMsgRecordTarget, static_cast<int>(rng() % 4), 1 + static_cast<int>(rng() % 3),
                                                static_cast<int>(rng() % 4)));
        }
        else if (r < 29)
        {
            engine->rings.messages.push(message(vx27::kMsgSliceKeys, rng() % 2 == 0 ? 0 : -1));
        }
        if (rng() % 3 == 0)
            engine->rings.messages.push(message(vx27::kMsgCommit));

        if (step % 97 == 50)
            host.ppq += 3.25; // a jump: seek
        if (step % 211 == 100)
            host.bpm = 60.0 + static_cast<double>(rng() % 200); // re-anchor
        if (step % 331 == 200)
            host.bpm = rng() % 2 == 0 ? 4000.0 : 0.002; // outside the tempos played at
        host.playing = (step % 400) < 330 ? 1 : 0;           // host stops and restarts
        host.hasPosition = (step % 50) == 7 ? 0 : 1;

        const int samples = static_cast<int>(rng() % 4999) + 1; // some longer than maxBlock
        midi.clear();
        for (int k = 0; k < 4; ++k)
        {
            const auto status = static_cast<uint8_t>((k % 2 == 0 ? 0x90 : 0x80) | (rng() % 16));
            midi.push_back({static_cast<int32_t>(rng() % static_cast<unsigned>(samples)), status,
                            static_cast<uint8_t>(48 + rng() % 40), static_cast<uint8_t>(rng() % 128), 0});
        }
        midi.push_back({static_cast<int32_t>(rng() % static_cast<unsigned>(samples)), 0xB0, 1, static_cast<uint8_t>(rng() % 128), 0});
        midi.push_back({static_cast<int32_t>(rng() % static_cast<unsigned>(samples)), 0x9F, static_cast<uint8_t>(58 + rng() % 6), 100, 0});
        std::sort(midi.begin(), midi.end(), [](const auto& x, const auto& y) { return x.offset < y.offset; });

        counting.store(true);
        engine->setBypassed((step / 170) % 4 == 3); // the host bypasses now and then
        engine->process(host, samples, buses, midi.data(), static_cast<int>(midi.size()));
        counting.store(false);
        ++blocks;
        midiOutSeen += static_cast<long>(engine->midiOut.size());
        if (host.playing != 0)
            host.ppq += samples * host.bpm / (48000.0 * 60.0);

        // The message thread frees what came back.
        vx27::ReturnedBuffers returned;
        while (engine->rings.returns.pop(returned))
            vx27::freeReturnedBuffers(returned);
        vx27::EngineEvent event;
        while (engine->rings.events.pop(event))
            ++eventsSeen;
        // The editor's timer takes the latest snapshot.
        if (engine->snapshots.take())
            ++snapshotsSeen;
    }
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(frees.load(), 0);
    EXPECT_EQ(blocks, 3000);
    EXPECT_EQ(engine->stalledFrameSteps, 0);
    EXPECT_GT(engine->sliceHits, 0);
    EXPECT_GT(midiOutSeen, 0);
    EXPECT_GT(eventsSeen, 0);
    EXPECT_EQ(snapshotsSeen, blocks);
}
