// Plays arbitrary songs through the replayer: either the input read as a MOD image or, when it
// isn't one, the input poured straight into the song's fields without any checking (orders,
// counts, header lengths and loops, synth slots, cells). Nothing may crash, read or write
// outside the song or chip memory, or hand a voice an out-of-range period or volume.

#include "engine/paula/ChipMemory.h"
#include "formats/ModImage.h"
#include "engine/paula/Paula.h"
#include "engine/Replayer.h"
#include "song/Song.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    template <typename T>
    T get()
    {
        T v{};
        const size_t n = std::min(sizeof(T), size - std::min(pos, size));
        if (n > 0)
            std::memcpy(&v, data + pos, n);
        pos += sizeof(T);
        return v;
    }
};

struct Rig
{
    vx27::Song song;
    vx27::ChipMemory chip;
    vx27::Paula paula;
    vx27::Replayer rep;
    Rig()
    {
        paula.chip = &chip;
        rep.song = &song;
        rep.paula = &paula;
        rep.chip = &chip;
        rep.onTrigger = [](const vx27::TrigEvent& e) {
            if (e.track < 0 || e.track > 3 || e.slot > 30 || e.volume > 64)
                __builtin_trap();
        };
        rep.onNoteCut = [](int track, int) {
            if (track < 0 || track > 3)
                __builtin_trap();
        };
    }
};

void pourRaw(Reader& r, vx27::Song& song)
{
    song.songLength = r.get<int16_t>();
    song.patternCount = r.get<int32_t>();
    for (auto& o : song.orders)
        o = r.get<uint8_t>();
    for (int s = 0; s < vx27::kSlotCount; ++s)
    {
        vx27::SampleHeader& h = song.headers[static_cast<size_t>(s)];
        h.length = r.get<int32_t>();
        h.loopStart = r.get<int32_t>();
        h.loopLength = r.get<int32_t>();
        h.finetune = r.get<uint8_t>();
        h.volume = r.get<uint8_t>();
        vx27::SynthIns& ins = song.synths[static_cast<size_t>(s)];
        ins = vx27::SynthIns{};
        const uint8_t flags = r.get<uint8_t>();
        if ((flags & 1) != 0)
        {
            ins.on = 1;
            ins.waveLength = r.get<uint8_t>();
            ins.plSpeed = r.get<uint8_t>();
            ins.plistLength = 4;
            for (int i = 0; i < 4; ++i)
            {
                ins.plist[i].note = r.get<uint8_t>();
                ins.plist[i].waveform = r.get<uint8_t>();
                ins.plist[i].fx1 = r.get<uint8_t>();
                ins.plist[i].param1 = r.get<uint8_t>();
            }
            ins.ext.clock = r.get<uint8_t>();
            ins.ext.waveSource = r.get<uint8_t>();
            ins.sanitize();
        }
    }
    std::fill(song.cells.begin(), song.cells.end(), vx27::Cell{});
    for (size_t i = 0; i < song.cells.size() && r.pos + 4 <= r.size; ++i)
    {
        song.cells[i] = vx27::unpackModCell(r.data + r.pos);
        r.pos += 4;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = new Rig();
    Reader r{data, size};
    if (vx27::readMod31(data, size, rig->song).empty())
    {
        // Only the slots' sample bytes: the rest of chip memory may keep earlier runs' bytes.
        for (int s = 0; s < vx27::kSlotCount; ++s)
        {
            const auto at = static_cast<size_t>(s) * vx27::kSlotBytes;
            const auto n = static_cast<size_t>(std::clamp<int32_t>(rig->song.headers[static_cast<size_t>(s)].length, 0, vx27::kSlotBytes));
            std::memcpy(rig->chip.high.data() + at, rig->song.highPlane.data() + at, n);
            std::memcpy(rig->chip.low.data() + at, rig->song.lowPlane.data() + at, n);
        }
        r.pos = size > 16 ? size - 16 : 0; // the last bytes steer the run
    }
    else
    {
        pourRaw(r, rig->song);
        r.pos = 0;
    }

    vx27::Replayer& rep = rig->rep;
    rep.patternMode = r.get<uint8_t>() & 1;
    rep.reset(r.get<int8_t>(), r.get<int8_t>(), r.get<uint8_t>());
    const uint8_t triggerEvery = r.get<uint8_t>();
    for (int i = 0; i < 1500 && rep.stopped == 0; ++i)
    {
        rep.tick();
        rep.setTiming(0.005 + (i % 7) * 0.01);
        rep.runSynthFrames((i % 5) / 4.0);
        if (triggerEvery != 0 && i % triggerEvery == 0)
            rep.trigger(r.get<int8_t>(), r.get<uint16_t>(), r.get<uint8_t>(), r.get<int8_t>(), r.get<int16_t>());
        if (i % 64 == 0)
            rep.queuedPattern = r.get<uint8_t>();
        for (const auto& v : rig->paula.voices)
            if (v.period < 113 || v.period > 65536 || v.volume > 64)
                __builtin_trap();
    }
    return 0;
}
