// Voice rendering, scopes and peaks, routing with mute, solo and output modes, the pan laws and
// the bus filters.

#include "engine/Engine.h"

#include <algorithm>
#include <cmath>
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
        float* scope = scopes[i].data();
        float peak = peaks[i];
        for (SampleCount k = 0; k < n; ++k)
        {
            const float x = voice[k];
            scope[(scopeWrite + k) & (kScopeRingSize - 1)] = x;
            peak = std::max(peak, std::fabs(x));
        }
        peaks[i] = peak;
        const int32_t m = paula.voices[t].firstOneWordLoop;
        if (m >= 0 && heldNote[i] >= 0 && settings.outMode[i] != kOutAudio)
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
    std::memset(left, 0, sizeof(float) * static_cast<std::size_t>(n));
    std::memset(right, 0, sizeof(float) * static_cast<std::size_t>(n));

    bool soloActive = false;
    for (uint8_t s : settings.solo)
        soloActive = soloActive || s != 0;
    const double separation = settings.stereoMode == kStereoPc ? 0.5 : settings.separation;
    const auto nearGain = static_cast<float>((0.5 * separation + 0.5) * 0.5);
    const auto farGain = static_cast<float>((0.5 - 0.5 * separation) * 0.5);
    const bool mono = settings.panMode[b] == kPanMono;

    bool anyTrack = false;
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if ((settings.route[i] & (1u << bus)) == 0 || settings.mute[i] != 0)
            continue;
        if (soloActive && settings.solo[i] == 0)
            continue;
        if (settings.outMode[i] == kOutMidi)
            continue;
        anyTrack = true;
        const float* x = voiceBuffers[i].data();
        float gl = 0.5f;
        float gr = 0.5f;
        if (!mono)
        {
            // Tracks 0 and 3 sit near the left, 1 and 2 near the right, as on the Amiga.
            const bool nearLeft = t == 0 || t == 3;
            gl = nearLeft ? nearGain : farGain;
            gr = nearLeft ? farGain : nearGain;
        }
        for (SampleCount k = 0; k < n; ++k)
        {
            left[k] += gl * x[k];
            right[k] += gr * x[k];
        }
    }

    AmigaFilter& filter = filters[b];
    const bool ledWanted = settings.ledMode == kLedOn || (settings.ledMode == kLedFollowSong && replayer.led != 0);
    filter.setLed(ledWanted);
    if (!anyTrack && filterAtRest(filter))
        return; // silence in, silence out
    filter.process(left, right, n);
}

} // namespace vx27
