#pragma once
// A replayer wired to its own song, chip memory and Paula, for the replayer tests. Runs ticks
// and records what each voice's registers hold after every tick.

#include "engine/paula/ChipMemory.h"
#include "formats/ModImage.h"
#include "engine/paula/Paula.h"
#include "engine/Replayer.h"
#include "song/Song.h"
#include "support/ModBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx27test {

struct TickRecord
{
    int tick = 0;
    int position = 0, pattern = 0, row = 0; // played position, pattern, row
    std::array<int32_t, 4> period{};
    std::array<int, 4> volume{};
    std::array<uint32_t, 4> start{};
    std::array<int, 4> length{};
    std::array<int, 4> dmaOn{};
};

struct ReplayerRig
{
    vx27::Song song;
    vx27::ChipMemory chip;
    vx27::Paula paula;
    vx27::Replayer rep;
    std::vector<vx27::TrigEvent> triggers;
    std::vector<std::pair<int, int>> cuts;
    std::vector<int> patternStarts;

    void wire()
    {
        paula.chip = &chip;
        rep.song = &song;
        rep.paula = &paula;
        rep.chip = &chip;
        rep.onTrigger = [this](const vx27::TrigEvent& e) { triggers.push_back(e); };
        rep.onNoteCut = [this](int track, int tick) { cuts.emplace_back(track, tick); };
        rep.onPatternStart = [this](int p) { patternStarts.push_back(p); };
    }

    // Copies the song's planes into chip memory, as the engine does before playing.
    void loadChip()
    {
        std::copy(song.highPlane.begin(), song.highPlane.end(), chip.high.begin());
        std::copy(song.lowPlane.begin(), song.lowPlane.end(), chip.low.begin());
    }

    const std::array<vx27::SynthVoice, 4>& synths() const { return rep.synths; }

    TickRecord record() const
    {
        TickRecord r;
        r.tick = rep.currentTick;
        r.position = rep.playedPosition;
        r.pattern = rep.playedPattern;
        r.row = rep.playedRow;
        for (std::size_t v = 0; v < 4; ++v)
        {
            r.period[v] = paula.voices[v].period;
            r.volume[v] = paula.voices[v].volume;
            r.start[v] = paula.voices[v].start;
            r.length[v] = paula.voices[v].length;
            r.dmaOn[v] = paula.voices[v].dmaOn;
        }
        return r;
    }

    std::vector<TickRecord> run(int ticks)
    {
        std::vector<TickRecord> out;
        for (int i = 0; i < ticks; ++i)
        {
            rep.tick();
            out.push_back(record());
        }
        return out;
    }
};

// A sample header for ModBuilder (named fields, without designated initialisers).
inline SampleDesc sampleDesc(uint16_t lengthWords, uint8_t volume = 64, uint8_t finetune = 0,
                             uint16_t loopStartWords = 0, uint16_t loopLengthWords = 1,
                             std::vector<int8_t> data = {})
{
    SampleDesc s;
    s.lengthWords = lengthWords;
    s.volume = volume;
    s.finetune = finetune;
    s.loopStartWords = loopStartWords;
    s.loopLengthWords = loopLengthWords;
    s.data = std::move(data);
    return s;
}

// A rig playing the MOD image from position 0, row 0. Fails the test on a read error.
inline std::unique_ptr<ReplayerRig> makeRig(const std::vector<uint8_t>& image)
{
    auto rig = std::make_unique<ReplayerRig>();
    const std::string error = vx27::readMod31(image.data(), image.size(), rig->song);
    EXPECT_EQ(error, "");
    rig->wire();
    rig->loadChip();
    rig->rep.reset(0, 0, 255);
    return rig;
}

inline std::vector<int> periodsOf(const std::vector<TickRecord>& records, int voice)
{
    std::vector<int> out;
    for (const auto& r : records)
        out.push_back(r.period[static_cast<std::size_t>(voice)]);
    return out;
}

inline std::vector<int> volumesOf(const std::vector<TickRecord>& records, int voice)
{
    std::vector<int> out;
    for (const auto& r : records)
        out.push_back(r.volume[static_cast<std::size_t>(voice)]);
    return out;
}

// The rows read, as (position, pattern, row), one per row tick that read a row.
inline std::vector<std::array<int, 3>> rowsOf(const std::vector<TickRecord>& records)
{
    std::vector<std::array<int, 3>> out;
    for (const auto& r : records)
        if (r.tick == 0)
            out.push_back({r.position, r.pattern, r.row});
    return out;
}

} // namespace vx27test
