#pragma once
// Shared set-up for the engine tests: an engine loaded with a MOD image, a simulated host and a
// renderer that collects all four buses over blocks of chosen sizes.

#include "engine/Engine.h"
#include "formats/ModImage.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace enginetest {

inline vx27::EnginePtr makeEngine(const std::vector<uint8_t>& mod, const vx27::EngineSettings& settings,
                                  int rate = 48000, int maxBlock = 4096)
{
    vx27::EnginePtr engine = vx27::createEngine();
    const std::string error = vx27::readMod31(mod.data(), mod.size(), engine->song);
    EXPECT_EQ(error, "");
    engine->settings = settings;
    engine->chipDirty = 1;
    engine->prepare(rate, maxBlock);
    return engine;
}

// Settings under which a bus is exactly the mix: no RC, no high-pass, LED off.
inline vx27::EngineSettings rawSettings(int syncMode)
{
    vx27::EngineSettings s;
    s.syncMode = syncMode;
    s.model = vx27::kModelRaw;
    s.ledMode = vx27::kLedOff;
    return s;
}

// What the simulated host does: its state before each block, and a hook that may change it
// (jumps, stops, tempo) at chosen samples. The hook returns how many samples may pass before it
// wants to be asked again.
struct Host
{
    vx27::HostTransport transport{1, 1, 125.0, 0.0};
    std::function<int64_t(int64_t done, vx27::HostTransport& t)> hook;
};

struct Output
{
    std::array<std::vector<float>, 8> ch; // bus 1 L, bus 1 R, bus 2 L, ...
    const std::vector<float>& left(int bus) const { return ch[static_cast<std::size_t>(2 * bus)]; }
    const std::vector<float>& right(int bus) const { return ch[static_cast<std::size_t>(2 * bus + 1)]; }
};

// Renders `total` samples with blocks from `nextBlock` (given the samples done so far).
inline Output render(vx27::Engine& engine, int64_t total, const std::function<int64_t(int64_t)>& nextBlock, Host host = {})
{
    Output out;
    for (auto& c : out.ch)
        c.assign(static_cast<std::size_t>(total), 0.0f);
    int64_t done = 0;
    while (done < total)
    {
        int64_t n = std::min<int64_t>(nextBlock(done), total - done);
        if (host.hook)
            n = std::min<int64_t>(n, host.hook(done, host.transport));
        n = std::max<int64_t>(1, n);
        vx27::EngineBuses buses;
        for (int j = 0; j < 4; ++j)
        {
            buses.left[static_cast<std::size_t>(j)] = out.ch[static_cast<std::size_t>(2 * j)].data() + done;
            buses.right[static_cast<std::size_t>(j)] = out.ch[static_cast<std::size_t>(2 * j + 1)].data() + done;
        }
        engine.process(host.transport, static_cast<vx27::SampleCount>(n), buses, nullptr, 0);
        if (host.transport.playing != 0)
            host.transport.ppq += static_cast<double>(n) * host.transport.bpm / (engine.rate * 60.0);
        done += n;
        vx27::ReturnedBuffers returned;
        while (engine.rings.returns.pop(returned))
            vx27::freeReturnedBuffers(returned);
    }
    return out;
}

// A render that also passes MIDI in (offsets in samples from the start of the render) and
// collects MIDI out with offsets from the start of the render.
struct MidiRun
{
    Output out;
    std::vector<vx27::MidiEvent> events;
};

inline MidiRun renderMidi(vx27::Engine& engine, int64_t total, const std::function<int64_t(int64_t)>& nextBlock,
                          const std::vector<vx27::MidiEvent>& in = {}, Host host = {})
{
    MidiRun run;
    for (auto& c : run.out.ch)
        c.assign(static_cast<std::size_t>(total), 0.0f);
    int64_t done = 0;
    std::size_t next = 0;
    std::vector<vx27::MidiEvent> piece;
    while (done < total)
    {
        int64_t n = std::min<int64_t>(nextBlock(done), total - done);
        if (host.hook)
            n = std::min<int64_t>(n, host.hook(done, host.transport));
        n = std::max<int64_t>(1, n);
        piece.clear();
        while (next < in.size() && in[next].offset < done + n)
        {
            vx27::MidiEvent e = in[next++];
            e.offset = static_cast<int32_t>(std::max<int64_t>(0, e.offset - done));
            piece.push_back(e);
        }
        vx27::EngineBuses buses;
        for (int j = 0; j < 4; ++j)
        {
            buses.left[static_cast<std::size_t>(j)] = run.out.ch[static_cast<std::size_t>(2 * j)].data() + done;
            buses.right[static_cast<std::size_t>(j)] = run.out.ch[static_cast<std::size_t>(2 * j + 1)].data() + done;
        }
        engine.process(host.transport, static_cast<vx27::SampleCount>(n), buses, piece.data(), static_cast<int>(piece.size()));
        for (vx27::MidiEvent e : engine.midiOut)
        {
            e.offset = static_cast<int32_t>(e.offset + done);
            run.events.push_back(e);
        }
        if (host.transport.playing != 0)
            host.transport.ppq += static_cast<double>(n) * host.transport.bpm / (engine.rate * 60.0);
        done += n;
        vx27::ReturnedBuffers returned;
        while (engine.rings.returns.pop(returned))
            vx27::freeReturnedBuffers(returned);
    }
    return run;
}

// The events of `all` with the given status high nibble (0x80, 0x90, 0xB0, 0xE0).
inline std::vector<vx27::MidiEvent> ofKind(const std::vector<vx27::MidiEvent>& all, int kind)
{
    std::vector<vx27::MidiEvent> out;
    for (const auto& e : all)
        if ((e.status & 0xF0) == kind)
            out.push_back(e);
    return out;
}

// Sample of replayer tick k in FREE sync at the PAL clock and tempo 125, from the start of play.
inline int64_t freeTickSample(int64_t k, int64_t rate = 48000)
{
    const int64_t perTick = static_cast<int64_t>(vx27::kCiaTicksPerTempo / 125 + 1) * 5 * rate;
    const auto clock = static_cast<int64_t>(vx27::kPaulaClockPal);
    return (k * perTick + clock - 1) / clock;
}

inline std::function<int64_t(int64_t)> fixedBlocks(int64_t size)
{
    return [size](int64_t) { return size; };
}

inline std::function<int64_t(int64_t)> randomBlocks(int64_t maxSize, uint64_t seed)
{
    auto rng = std::make_shared<std::mt19937_64>(seed);
    return [rng, maxSize](int64_t) { return static_cast<int64_t>((*rng)() % static_cast<uint64_t>(maxSize)) + 1; };
}

// A constant looped sample: every byte `value`.
inline vx27test::SampleDesc constantSample(int8_t value, uint16_t words = 128)
{
    vx27test::SampleDesc s;
    s.lengthWords = words;
    s.volume = 64;
    s.loopStartWords = 0;
    s.loopLengthWords = words;
    s.data.assign(static_cast<std::size_t>(words) * 2, value);
    return s;
}

// The first sample at or after `from` whose sign is that of `sign` (and not zero).
inline int64_t firstWithSign(const std::vector<float>& x, int64_t from, int sign)
{
    for (int64_t i = std::max<int64_t>(from, 0); i < static_cast<int64_t>(x.size()); ++i)
        if ((sign > 0 && x[static_cast<std::size_t>(i)] > 0.0f) || (sign < 0 && x[static_cast<std::size_t>(i)] < 0.0f))
            return i;
    return -1;
}

} // namespace enginetest
