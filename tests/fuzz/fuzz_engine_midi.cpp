// Drives the engine with what a host and a MIDI keyboard send, taken from arbitrary bytes:
// settings, transport (positions, tempos, play flags, odd and non-finite values included),
// block sizes and MIDI events of any status and data bytes, over a song with samples and
// slices. Whatever comes in, the engine must not fault and its output must stay finite.

#include "engine/Engine.h"
#include "formats/ModImage.h"
#include "song/Slices.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <vector>

namespace {

// A four-channel song with two looped samples and a sliced third, built once.
const std::vector<uint8_t>& songImage()
{
    static const std::vector<uint8_t> image = [] {
        auto song = std::make_unique<vx27::Song>();
        song->songLength = 2;
        song->orders[1] = 1;
        song->patternCount = 2;
        for (int s = 0; s < 3; ++s)
        {
            vx27::SampleHeader& h = song->headers[s];
            h.length = 2000;
            h.volume = 64;
            h.loopStart = s == 2 ? 0 : 400;
            h.loopLength = s == 2 ? 2 : 1600;
            for (int i = 2; i < 2000; ++i)
                song->highPlane[static_cast<std::size_t>(s) * vx27::kSlotBytes + i] = static_cast<int8_t>(((i >> (3 + s)) & 1) ? 90 : -90);
        }
        *song->cellAt(0, 0, 0) = vx27::Cell{428, 1, 0, 0};
        *song->cellAt(0, 4, 1) = vx27::Cell{214, 2, 0xE, 0x9F};
        *song->cellAt(1, 8, 2) = vx27::Cell{320, 3, 0x9, 0x04};
        return vx27::writeMod31(*song);
    }();
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static vx27::EnginePtr engine = vx27::createEngine();
    static std::vector<float> buffers[8];
    constexpr int kMaxBlock = 2048;
    if (buffers[0].empty())
        for (auto& b : buffers)
            b.assign(kMaxBlock, 0.0f);

    const std::vector<uint8_t>& image = songImage();
    if (!vx27::readMod31(image.data(), image.size(), engine->song).empty())
        std::abort();
    vx27::SliceSet& slices = engine->song.slices[2];
    slices = vx27::SliceSet{};
    slices.markerCount = 3;
    slices.markers[0] = 0;
    slices.markers[1] = 700;
    slices.markers[2] = 1400;
    slices.resolve(engine->song.highPlane.data() + 2 * vx27::kSlotBytes, 2000);
    engine->song.sliceKeys = static_cast<int8_t>(in.ConsumeBool() ? 2 : -1);

    vx27::EngineSettings& s = engine->settings;
    s = vx27::EngineSettings{};
    // The processor writes the settings from clamped host parameters: any value in range.
    s.syncMode = in.ConsumeIntegralInRange<int32_t>(0, 2);
    s.model = in.ConsumeIntegralInRange<int32_t>(0, 2);
    s.ledMode = in.ConsumeIntegralInRange<int32_t>(0, 2);
    s.linesPerBeat = in.ConsumeIntegralInRange<int32_t>(1, 16);
    s.startBar = in.ConsumeIntegralInRange<int32_t>(1, 999);
    s.bendRange = in.ConsumeIntegralInRange<int32_t>(1, 24);
    s.c2Note = in.ConsumeIntegralInRange<int32_t>(0, 127);
    s.patternChannel = in.ConsumeIntegralInRange<uint8_t>(0, 15);
    for (std::size_t t = 0; t < 4; ++t)
    {
        s.outMode[t] = in.ConsumeIntegralInRange<int32_t>(0, 2);
        s.midiChannel[t] = in.ConsumeIntegralInRange<uint8_t>(0, 15);
        s.route[t] = in.ConsumeIntegralInRange<uint8_t>(0, 15);
    }
    engine->chipDirty = 1;
    const int rates[] = {1, 8000, 44100, 48000, 96000, 192000};
    engine->prepare(rates[in.ConsumeIntegralInRange<int>(0, 5)], kMaxBlock);

    vx27::EngineBuses buses;
    for (int b = 0; b < vx27::kBusCount; ++b)
    {
        buses.left[static_cast<std::size_t>(b)] = buffers[2 * b].data();
        buses.right[static_cast<std::size_t>(b)] = buffers[2 * b + 1].data();
    }
    vx27::HostTransport transport;
    std::vector<vx27::MidiEvent> midi;
    for (int block = 0; block < 16 && in.remaining_bytes() > 0; ++block)
    {
        const int n = in.ConsumeIntegralInRange<int>(1, kMaxBlock);
        if (in.ConsumeBool())
        {
            transport.hasPosition = in.ConsumeBool() ? 1 : 0;
            transport.playing = in.ConsumeBool() ? 1 : 0;
            // Far positions are the seek's own tests' business; here they stay short so every input
            // runs quickly under the sanitizers.
            const double odd[] = {0.0, -1.0, -1e300, NAN, INFINITY, -INFINITY, 1e-300};
            transport.bpm = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-10.0, 1000.0)
                                             : odd[in.ConsumeIntegralInRange<int>(0, 6)];
            transport.ppq = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-100.0, 400.0)
                                             : odd[in.ConsumeIntegralInRange<int>(0, 6)];
        }
        midi.clear();
        const int events = in.ConsumeIntegralInRange<int>(0, 24);
        uint32_t at = 0;
        for (int e = 0; e < events; ++e)
        {
            vx27::MidiEvent m{};
            at = std::min<uint32_t>(static_cast<uint32_t>(n - 1), at + in.ConsumeIntegralInRange<uint32_t>(0, 300));
            m.offset = in.ConsumeBool() ? static_cast<int32_t>(at) : in.ConsumeIntegral<int32_t>();
            m.status = in.ConsumeIntegral<uint8_t>();
            m.data1 = in.ConsumeIntegral<uint8_t>();
            m.data2 = in.ConsumeIntegral<uint8_t>();
            midi.push_back(m);
        }
        engine->process(transport, n, buses, midi.data(), static_cast<int>(midi.size()));
        for (int c = 0; c < 8; ++c)
            for (int i = 0; i < n; ++i)
                if (!std::isfinite(buffers[c][static_cast<std::size_t>(i)]))
                    std::abort();
        transport.ppq += transport.bpm / 60.0 * n / 48000.0;
    }
    return 0;
}
