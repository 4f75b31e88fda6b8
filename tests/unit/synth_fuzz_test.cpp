// Random instruments and random frames: the voice keeps its outputs in range and every index it
// computes inside its table. Run under the sanitizer build for the out-of-bounds checks on the
// wave buffers and source waves (sized exactly, so any overrun is caught).
#include "engine/synth/SynthTables.h"
#include "engine/synth/SynthVoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace vx27;

// Raw random fields, not sanitised: the voice must cope with any bytes in the record.
SynthIns rawInstrument(std::mt19937& rng)
{
    auto byte = [&rng] { return uint8_t(rng() & 0xFF); };
    SynthIns ins;
    ins.on = 1;
    ins.volume = byte();
    ins.waveLength = byte() % 8;
    for (auto& b : ins.filter) b = byte();
    for (auto& b : ins.square) b = byte();
    for (auto& b : ins.vibrato) b = byte();
    for (auto& b : ins.hardCut) b = byte() % 8;
    for (auto& b : ins.env) b = byte();
    ins.plSpeed = byte();
    ins.plistLength = byte();
    for (int i = 0; i < ins.plistLength; ++i)
        ins.plist[i] = {uint8_t(byte() % 64), uint8_t(byte() & 1), uint8_t(byte() % 8), uint8_t(byte() % 16),
                        uint8_t(byte() % 16), byte(), byte()};
    if (rng() % 2)
    {
        SynthExt& e = ins.ext;
        e.clock = byte();
        e.reso = byte();
        e.envFilter = int8_t(byte());
        e.velFilter = int8_t(byte());
        e.wheelTarget = byte() % 5;
        e.wheelAmount = int8_t(byte());
        e.lfoShape = byte() % 6;
        e.lfoRate = byte();
        e.lfoFilter = int8_t(byte());
        e.lfoPulse = int8_t(byte());
        e.lfoWave = int8_t(byte());
        e.waveSource = byte();
        e.waveCycles = uint16_t(rng() % 400);
        e.waveFirst = byte();
        e.waveScan = int8_t(byte());
    }
    return ins;
}

// The same through the byte form, as the engine receives it.
SynthIns decodedInstrument(std::mt19937& rng)
{
    std::vector<uint8_t> bytes = encodeSynthIns(rawInstrument(rng));
    for (int flips = int(rng() % 8); flips > 0; --flips)
        bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
    SynthIns ins;
    decodeSynthIns(bytes.data(), bytes.size(), ins);
    ins.on = 1;
    return ins;
}

void checkWaveSource(const SynthVoice& v)
{
    if (v.waveSource < 0)
    {
        ASSERT_TRUE(v.waveSource == kWaveSourceNone || v.waveSource == kWaveSourcePulse ||
                    v.waveSource == kWaveSourceExt);
        return;
    }
    // A table offset stays inside one filter set, with the whole wave it names.
    const int32_t set = v.waveSource / kWaveSetBytes;
    const int32_t at = v.waveSource % kWaveSetBytes;
    ASSERT_LT(set, kWaveSets);
    const int cycle = 4 << v.waveLength;
    if (v.waveform == 3)
    {
        ASSERT_GE(at, kWaveNoise);
        ASSERT_LE(at + kSynthWaveBytes, kWaveSetBytes);
    }
    else
    {
        ASSERT_LE(at + cycle, kWavePulses);
    }
}

} // namespace

TEST(SynthFuzz, RandomInstrumentsAndFramesStayInRange)
{
    std::mt19937 rng(0x5EED);
    auto out = std::make_unique<std::vector<int8_t>>(kSynthWaveBytes);
    for (int round = 0; round < 400; ++round)
    {
        const SynthIns ins = round % 2 ? rawInstrument(rng) : decodedInstrument(rng);
        // Source waves of every size up to a whole slot, sometimes none; exactly sized so a
        // read past the end is caught.
        const uint32_t pick = rng() % 6;
        const int32_t length = pick == 0 ? 0 : pick == 1 ? int32_t(rng() % 4) : pick == 2 ? kSynthSourceMaxBytes
                                                                                          : int32_t(rng() % 5000);
        std::vector<int8_t> source(static_cast<size_t>(length));
        for (auto& b : source)
            b = int8_t(rng());
        const int8_t* src = length ? source.data() : nullptr;

        SynthVoice v;
        const int framesPerTick = 1 + int(rng() % 24);
        for (int note = 0; note < 3; ++note)
        {
            v.noteOn(ins, int(rng() % 61));
            if (rng() % 4 == 0)
            {
                // What the replayer does for a note with a 9xx offset.
                v.pulsePosition = int16_t((rng() & 0xFF) >> (5 - std::min<int>(v.waveLength, 5)));
                v.skipPulseCommand = 1;
            }
            for (int f = 0; f < 120; ++f)
            {
                v.noteVolume = int16_t(rng() % 65);
                v.wheelValue = uint8_t(rng() % 128);
                if (v.captureVelocity)
                {
                    v.captureVelocity = 0;
                    v.velocity = uint8_t(rng() % 128);
                }
                const int vol = v.frame(ins, rng() % 3 == 0, framesPerTick);
                ASSERT_GE(v.period, 113);
                ASSERT_LE(v.period, 3424);
                ASSERT_GE(vol, 0);
                ASSERT_LE(vol, 64);
                ASSERT_GE(v.effectiveFilter, 1);
                ASSERT_LE(v.effectiveFilter, 63);
                ASSERT_GE(v.filterPosition, 1);
                ASSERT_LE(v.filterPosition, 63);
                ASSERT_GE(v.noiseOffset, 0);
                ASSERT_LE(v.noiseOffset, kWaveNoiseLength - kSynthWaveBytes);
                ASSERT_GE(v.wavePositionUsed, 0);
                ASSERT_LE(v.wavePositionUsed, (v.cycleCount - 1) * 256);
                checkWaveSource(v);
                if (rng() % 7 == 0)
                    v.plistCommand(int(rng() % 16), int(rng() % 256));
                if (v.waveChanged() && (f % 3 == 0 || length == kSynthSourceMaxBytes))
                    v.renderWave(out->data(), src, length);
            }
        }
    }
}

TEST(SynthFuzz, FilterAndResamplerAcceptAnyArguments)
{
    std::mt19937 rng(77);
    for (int round = 0; round < 2000; ++round)
    {
        const int count = 1 + int(rng() % 128);
        std::vector<int8_t> in(static_cast<size_t>(count)), dst(static_cast<size_t>(count));
        for (auto& b : in)
            b = int8_t(rng());
        filterWave(in.data(), count, int(rng() % 80) - 8, int(rng() % 300) - 20, dst.data());

        const int32_t length = int32_t(rng() % 3000);
        std::vector<int8_t> src(static_cast<size_t>(length));
        int32_t vals[128];
        resampleCycle(length ? src.data() : nullptr, length, int(rng() % 300) - 2, int(rng() % 300) - 2, vals);
    }
}
