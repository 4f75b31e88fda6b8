// SynthIns::render: the instrument played offline by a private voice at C-3, turned into the
// signed 8-bit sample that the slot holds. Defined here, with the voice it runs.

#include "song/SynthIns.h"

#include "engine/synth/SynthVoice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vx27 {

namespace {

constexpr int kRenderNote = 49;           // C-3 on the voice's 61-note scale
constexpr int kRenderPeriod = 214;        // C-3's period: one wave sample per output byte
constexpr int kMinPeriod = 113;
constexpr double kPalBytesAt214 = 3546895.0 / 214.0; // bytes a second at period 214, PAL
constexpr int32_t kMaxRenderBytes = 65534;
constexpr int kMinLoopBytes = 512;

// Plays the voice's wave buffer into the output at the voice's pitch and a fixed volume.
struct WaveReader
{
    const int8_t* buffer = nullptr;
    double position = 0.0; // 0 .. kSynthWaveBytes

    void append(std::vector<int8_t>& out, int64_t count, int volume, int period)
    {
        const double step = double(kRenderPeriod) / double(std::max(period, kMinPeriod));
        for (int64_t i = 0; i < count; ++i)
        {
            const int index = int(position) % kSynthWaveBytes;
            const int product = buffer[index] * volume;
            // Half away from zero: the division toward zero of the magnitude plus a half.
            const int rounded = product >= 0 ? (product + 32) / 64 : -((32 - product) / 64);
            out.push_back(static_cast<int8_t>(std::clamp(rounded, -128, 127)));
            position += step;
            if (position >= double(kSynthWaveBytes))
                position -= double(kSynthWaveBytes);
        }
    }
};

} // namespace

void SynthIns::render(std::vector<int8_t>& out, int32_t& loopStart, int32_t& loopLength,
                      const int8_t* wave, int32_t waveBytes) const
{
    out.clear();
    loopStart = 0;
    loopLength = 2;
    if (on == 0)
        return;

    SynthIns ins = *this; // the voice reads its fields unchecked
    ins.sanitize();
    if (wave == nullptr || waveBytes < 0)
        waveBytes = 0;

    const double frameRate = ins.ext.clock != 0 ? 50.0 * ins.ext.clock : 50.0;
    const double bytesPerFrame = kPalBytesAt214 / frameRate;

    SynthVoice voice;
    voice.noteOn(ins, kRenderNote);
    voice.noteVolume = 64; // full level: the header's volume carries the instrument's

    const int64_t byByteLimit = int64_t(std::floor(double(kMaxRenderBytes) / bytesPerFrame)) - 2;
    const int64_t byTime = int64_t(4.0 * frameRate);
    const int64_t byEnvelope =
        int64_t(ins.env[0]) + ins.env[2] + ins.env[4] + ins.env[5] + 1;
    const int64_t frames = std::max<int64_t>(std::min({byByteLimit, byTime, byEnvelope}), 2);

    int8_t buffer[kSynthWaveBytes] = {};
    WaveReader reader{buffer, 0.0};
    double accumulator = 0.0;
    out.reserve(std::size_t(kMaxRenderBytes) + 2);

    for (int64_t f = 0; f < frames; ++f)
    {
        // No next note and no row length: nothing arms a hard cut in a single held note.
        voice.frame(ins, false, 1);
        if (voice.waveChanged())
            voice.renderWave(buffer, wave, waveBytes);
        accumulator += bytesPerFrame;
        const double whole = std::floor(accumulator);
        accumulator -= whole;
        reader.append(out, int64_t(whole), voice.volume, voice.period);
    }

    // A sound still sounding at the end sustains: loop whole wave cycles, at least 512 bytes.
    if (voice.volume > 0)
    {
        const int period = std::max<int>(voice.period, kMinPeriod);
        const int cycleSamples = 4 << std::min<int>(voice.waveLength, 5);
        const double bytesPerCycle = double(period) * cycleSamples / double(kRenderPeriod);
        const int64_t cycles = std::max<int64_t>(
            int64_t(std::ceil(double(kMinLoopBytes) / bytesPerCycle)), 1);
        const int64_t loopBytes = std::max<int64_t>(
            int64_t(std::llround(double(cycles) * bytesPerCycle)) & ~int64_t{1}, 2);
        if (out.size() % 2 != 0)
            out.push_back(out.empty() ? int8_t{0} : out.back());
        loopStart = int32_t(out.size());
        reader.append(out, loopBytes, voice.volume, voice.period);
        loopLength = int32_t(loopBytes);
    }

    if (out.size() % 2 != 0)
        out.push_back(0);
    if (out.size() > std::size_t(kMaxRenderBytes))
    {
        out.resize(std::size_t(kMaxRenderBytes));
        if (int64_t(loopStart) + loopLength > kMaxRenderBytes)
        {
            loopStart = 0;
            loopLength = 2;
        }
    }
    if (loopStart + loopLength <= 2 && out.size() >= 2)
        out[0] = out[1] = 0;
}

} // namespace vx27
