// Voice rendering, scopes and peaks, routing with mute, solo and output modes, the pan laws and
// the bus filters.

#include "engine/Engine.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vx27 {

namespace {

// A filter whose every memory is zero turns silence into silence: such a bus with nothing
// routed to it can skip its filter and stay exactly as it would have been.
bool filterAtRest(const AmigaFilter& f) noexcept
{
    for (int c = 0; c < 2; ++c)
    {
        if (f.rc[c].x1 != 0.0 || f.rc[c].y1 != 0.0 || f.hp[c].x1 != 0.0 || f.hp[c].y1 != 0.0)
            return false;
        if (f.led[c].x1 != 0.0 || f.led[c].x2 != 0.0 || f.led[c].y1 != 0.0 || f.led[c].y2 != 0.0)
            return false;
    }
    return true;
}

// Copies a stretch of voice samples into a scope ring starting at `write`, in at most two
// straight copies. Only the last ring's worth of a longer stretch survives, so only that is
// copied; the ring ends up exactly as with one store per sample.
void copyToScope(float* ring, int32_t write, const float* voice, SampleCount n) noexcept
{
    const SampleCount skip = std::max<SampleCount>(0, n - kScopeRingSize);
    const SampleCount count = n - skip;
    const int32_t at = (write + skip) & (kScopeRingSize - 1);
    const SampleCount first = std::min<SampleCount>(count, kScopeRingSize - at);
    std::memcpy(ring + at, voice + skip, sizeof(float) * static_cast<std::size_t>(first));
    std::memcpy(ring, voice + skip + first, sizeof(float) * static_cast<std::size_t>(count - first));
}

// The largest |sample| of a stretch, at least `peak` (which is never negative). For floats
// without sign the bit patterns, read as integers, sort as the values do, and integer maxima
// vectorise where float ones (with their NaN rules) do not; the result is the very float a
// running std::max(peak, |x|) gives. Like that running maximum, a NaN sample is passed over.
float peakOf(const float* x, SampleCount n, float peak) noexcept
{
    constexpr int32_t kMagnitude = 0x7FFFFFFF;
    constexpr int32_t kInfinity = 0x7F800000;
    int32_t best = 0;
    std::memcpy(&best, &peak, sizeof best);
    for (SampleCount k = 0; k < n; ++k)
    {
        int32_t bits = 0;
        std::memcpy(&bits, x + k, sizeof bits);
        bits &= kMagnitude;
        bits = bits > kInfinity ? 0 : bits;
        best = bits > best ? bits : best;
    }
    float result = 0.0f;
    std::memcpy(&result, &best, sizeof result);
    return result;
}

// One track's part of a bus: its samples and its gain on either side.
struct BusInput
{
    const float* x;
    float gl;
    float gr;
};

// Sums N tracks onto one bus in a single pass. Each output sample is built as before, starting
// from zero and adding the tracks in order, so the sums round exactly as they did.
template <int N>
void mixTracks(const BusInput* in, float* left, float* right, SampleCount n) noexcept
{
    const float* x[N];
    float gl[N];
    float gr[N];
    for (int j = 0; j < N; ++j)
    {
        x[j] = in[j].x;
        gl[j] = in[j].gl;
        gr[j] = in[j].gr;
    }
    for (SampleCount k = 0; k < n; ++k)
    {
        float l = 0.0f;
        float r = 0.0f;
        for (int j = 0; j < N; ++j)
        {
            l += gl[j] * x[j][k];
            r += gr[j] * x[j][k];
        }
        left[k] = l;
        right[k] = r;
    }
}

} // namespace

void Engine::render(SampleCount offset, SampleCount n, const EngineBuses& buses) noexcept
{
    if (n < 1 || offset < 0)
        return;
    n = std::min(n, maxBlock);

    for (int v = 0; v < kPaulaVoices; ++v)
    {
        paula.voices[v].firstOneWordLoop = -1;
        paula.renderVoice(v, voiceBuffers[static_cast<std::size_t>(v)].data(), n);
    }

    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        const float* voice = voiceBuffers[i].data();
        copyToScope(scopes[i].data(), scopeWrite, voice, n);
        peaks[i] = peakOf(voice, n, peaks[i]);
        const int32_t m = paula.voices[t].firstOneWordLoop;
        if (m >= 0 && heldNote[i] >= 0 && sendsMidi(t))
        {
            // A sample without loop ended: its MIDI note ends at that very sample.
            emitMidi(offset + m, 0x80 | (activeChannel[i] & 0x0F), heldNote[i], 0);
            heldNote[i] = -1;
        }
    }
    scopeWrite = (scopeWrite + n) & (kScopeRingSize - 1);

    for (int j = 0; j < kBusCount; ++j)
        mixBus(j, offset, n, buses);
}

void Engine::mixBus(int bus, SampleCount offset, SampleCount n, const EngineBuses& buses) noexcept
{
    const auto b = static_cast<std::size_t>(bus);
    float* left = buses.left[b];
    float* right = buses.right[b];
    if (left == nullptr || right == nullptr)
        return;
    left += offset;
    right += offset;
    bool soloActive = false;
    for (uint8_t s : settings.solo)
        soloActive = soloActive || s != 0;
    const double separation = settings.stereoMode == kStereoPc ? 0.5 : settings.separation;
    const auto nearGain = static_cast<float>((0.5 * separation + 0.5) * 0.5);
    const auto farGain = static_cast<float>((0.5 - 0.5 * separation) * 0.5);
    const bool mono = settings.panMode[b] == kPanMono;

    // The tracks this bus takes, in track order; they are summed in one pass that also writes
    // the bus, so it is never cleared first. The bus's left and right are separate buffers.
    std::array<BusInput, kTrackCount> inputs{};
    int count = 0;
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if ((settings.route[i] & (1u << bus)) == 0 || settings.mute[i] != 0)
            continue;
        if (soloActive && settings.solo[i] == 0)
            continue;
        if (settings.outMode[i] == kOutMidi)
            continue;
        float gl = 0.5f;
        float gr = 0.5f;
        if (!mono)
        {
            // Tracks 0 and 3 sit near the left, 1 and 2 near the right, as on the Amiga.
            const bool nearLeft = t == 0 || t == 3;
            gl = nearLeft ? nearGain : farGain;
            gr = nearLeft ? farGain : nearGain;
        }
        inputs[static_cast<std::size_t>(count++)] = BusInput{voiceBuffers[i].data(), gl, gr};
    }
    switch (count)
    {
    case 0:
        std::memset(left, 0, sizeof(float) * static_cast<std::size_t>(n));
        std::memset(right, 0, sizeof(float) * static_cast<std::size_t>(n));
        break;
    case 1: mixTracks<1>(inputs.data(), left, right, n); break;
    case 2: mixTracks<2>(inputs.data(), left, right, n); break;
    case 3: mixTracks<3>(inputs.data(), left, right, n); break;
    default: mixTracks<4>(inputs.data(), left, right, n); break;
    }

    AmigaFilter& filter = filters[b];
    const bool ledWanted = settings.ledMode == kLedOn || (settings.ledMode == kLedFollowSong && replayer.led != 0);
    filter.setLed(ledWanted);
    if (count == 0 && filterAtRest(filter))
        return; // silence in, silence out
    filter.process(left, right, n);
}

} // namespace vx27
