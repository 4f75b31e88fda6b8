// LOAD WAV: a sound cut into single-cycle waves, stored in a wave slot that a synth slot's
// instrument reads. Message thread, under the document lock.

#include "edit/SynthWave.h"

#include "document/Document.h"
#include "song/JsonText.h"
#include "song/Song.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx27 {

namespace {

constexpr int64_t kShortFile = 4096;        // up to this many frames: one cycle of the whole file
constexpr int64_t kWindowFrames = 2048;     // frames behind each cycle of a longer file
constexpr int64_t kSpreadFrom = 526336;     // from here the windows spread over the whole file
constexpr int kMaxCycles = 256;
constexpr std::size_t kWaveNameChars = 22;

// A frame as a finite number: NaN and infinities read as silence.
double frameAt(const float* audio, int64_t i) noexcept
{
    const double v = audio[i];
    return std::isfinite(v) ? v : 0.0;
}

} // namespace

SynthWaveLayout synthWaveLayout(int64_t count) noexcept
{
    SynthWaveLayout layout;
    if (count < 2)
        return layout;
    int64_t m = count <= kShortFile ? 1 : std::min<int64_t>(count / kWindowFrames, kMaxCycles);
    layout.cycleBytes = m <= 128 ? 1024 : 512;
    // A whole 131,072-byte wave does not fit a MOD header's word count: drop its last cycle.
    if (m * layout.cycleBytes > kMaxSampleBytes)
        --m;
    layout.cycles = static_cast<int>(m);
    return layout;
}

std::vector<int8_t> buildSynthWave(const float* audio, int64_t count)
{
    const SynthWaveLayout layout = synthWaveLayout(count);
    if (audio == nullptr || layout.cycles == 0)
        return {};
    const int64_t P = layout.cycleBytes;
    const int64_t B = count <= kShortFile ? count : kWindowFrames; // one cycle: the whole file
    std::vector<double> points(std::size_t(layout.cycles) * std::size_t(P));

    for (int64_t t = 0; t < layout.cycles; ++t)
    {
        int64_t o = 0;
        if (count >= kSpreadFrom)
            o = (count - kWindowFrames) * t / 255; // 64-bit: count may exceed 2^31 / 255
        else if (B == kWindowFrames)
            o = kWindowFrames * t;
        double* cycle = points.data() + t * P;
        double sum = 0.0;
        for (int64_t i = 0; i < P; ++i)
        {
            double v = 0.0;
            if (B < P)
            {
                // A file shorter than a cycle: interpolate, wrapping to the cycle's start.
                const double x = double(i) * double(B) / double(P);
                const int64_t j = std::min<int64_t>(int64_t(x), B - 1);
                const double f = x - double(j);
                v = frameAt(audio, o + j) * (1.0 - f) + frameAt(audio, o + (j + 1) % B) * f;
            }
            else
            {
                const int64_t a = o + i * B / P;
                const int64_t b = std::max(o + (i + 1) * B / P, a + 1);
                double s = 0.0;
                for (int64_t k = a; k < b; ++k)
                    s += frameAt(audio, k);
                v = s / double(b - a);
            }
            cycle[i] = v;
            sum += v;
        }
        const double mean = sum / double(P);
        for (int64_t i = 0; i < P; ++i)
            cycle[i] -= mean;
    }

    double peak = 0.0;
    for (double v : points)
        peak = std::max(peak, std::fabs(v));
    const double scale = peak > 1e-9 ? 127.0 / peak : 0.0;
    std::vector<int8_t> bytes(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        bytes[i] = static_cast<int8_t>(std::clamp(std::round(points[i] * scale), -128.0, 127.0));
    return bytes;
}

std::string Document::loadSynthWave(int waveSlot, int synthSlot, const float* audio,
                                    int64_t count, double /*rate*/, std::string_view name,
                                    std::string* delta)
{
    if (delta != nullptr)
        delta->clear();
    reclaimBuffers(); // as every op does: free what the engine has handed back
    if (synthSlot < 1 || synthSlot > kSlotCount)
        return "bad slot";
    const int synth = synthSlot - 1;
    const SynthIns& current = song.synths[synth];
    if (current.on == 0)
        return "LOAD WAV is for a synth slot: NEW SYNTH first";
    if (audio == nullptr || count < 2)
        return "the file has no audio";

    int h = waveSlot - 1;
    if (h < 0)
    {
        const int s = current.ext.waveSource;
        if (s >= 1 && s <= kSlotCount && s != synthSlot && song.synths[s - 1].on == 0)
        {
            h = s - 1; // a wave loaded before is replaced in its own slot
        }
        else
        {
            for (int i = 1; i < kSlotCount && h < 0; ++i)
            {
                const int candidate = (synth + i) % kSlotCount;
                if (song.headers[candidate].length == 0 && song.synths[candidate].on == 0)
                    h = candidate;
            }
            if (h < 0)
                return "no empty slot for the wave";
        }
    }
    if (h >= kSlotCount || h == synth)
        return "the wave needs a slot of its own";

    const SynthWaveLayout layout = synthWaveLayout(count);
    std::vector<int8_t> wave = buildSynthWave(audio, count);
    const int32_t waveBytes = static_cast<int32_t>(wave.size());

    SynthIns updated = current;
    updated.ext.waveSource = static_cast<uint8_t>(h + 1);
    updated.ext.waveCycles = static_cast<uint16_t>(layout.cycles);
    updated.ext.waveFirst = 0;
    const int rows = std::min<int>(updated.plistLength, kPlistRows);
    const bool usesWave = std::any_of(updated.plist, updated.plist + rows,
                                      [](const PlistEntry& p) { return p.waveform == 5; });
    if (!usesWave)
    {
        if (rows == 0)
        {
            updated.plist[0] = PlistEntry{};
            updated.plist[0].note = 1;
            updated.plist[0].waveform = 5;
            updated.plistLength = 1;
        }
        else
        {
            updated.plist[0].waveform = 5;
        }
    }

    SampleHeader header;
    header.name = asciiName("WAVE " + std::string(name), kWaveNameChars);
    header.length = waveBytes;
    header.loopStart = 0;
    header.loopLength = waveBytes;
    header.finetune = 0;
    header.volume = 64;

    Transaction tx;
    if (song.synths[h].on != 0)
        recordSynthInsUndo(tx, h, SynthIns{});
    std::vector<int8_t> stored = wave; // the record takes over its copy
    std::vector<uint8_t> low;
    replaceSampleData(tx, h, stored, header, low);
    installSynthIns(tx, synth, updated, song.headers[synth].name, wave.data(), waveBytes);

    std::string reply = "{\"op\":\"importWave\",\"slot\":";
    appendInt(reply, h + 1);
    reply += ",\"synthSlot\":";
    appendInt(reply, synthSlot);
    reply += ",\"frames\":";
    appendInt(reply, layout.cycles);
    reply += '}';
    commit(std::move(tx), delta, reply);
    return {};
}

} // namespace vx27
