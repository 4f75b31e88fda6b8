// When ticks happen: free running at the CIA rate, locked to the host's beat (with re-anchoring
// and seeks), at the host's last tempo when the panel plays, and 50 Hz jam ticks when stopped.

#include "engine/Engine.h"

#include <algorithm>
#include <cmath>

namespace vx27 {

namespace {

// A double sample position as a whole sample, held inside a range where the conversion is
// defined (a wild host position must not make it undefined).
int64_t roundSamples(double x) noexcept
{
    constexpr double kLimit = 4.0e15;
    if (!(x == x))
        return 0;
    return static_cast<int64_t>(std::llround(std::clamp(x, -kLimit, kLimit)));
}

} // namespace

int Engine::replayerTempo() const noexcept
{
    return replayer.tempo < 1 ? 125 : replayer.tempo;
}

double Engine::ciaTickSamples() const noexcept
{
    return static_cast<double>(kCiaTicksPerTempo / replayerTempo() + 1) * static_cast<double>(rate) * 5.0
        / static_cast<double>(clock);
}

double Engine::samplesPerTick() const noexcept
{
    if (playState == kPlayFree)
        return ciaTickSamples();
    return samplesPerBeat / ticksPerBeat;
}

SampleClock Engine::nextTickOffset() const noexcept
{
    if (timing == TickTiming::Cia)
        return freeStart + (ciaAccumulator + clock - 1) / clock - sampleClock;
    // (tickCount / T - anchorBeat) x S, ordered so that whole-sample tick times come out exact
    // and a tie rounds the same way wherever the anchor lies.
    const double at = static_cast<double>(tickCount) * samplesPerBeat / ticksPerBeat - anchorBeat * samplesPerBeat;
    return anchorSample + roundSamples(at) - sampleClock;
}

TickTiming Engine::chooseTiming(bool playing, double bpm, double ppq) noexcept
{
    const bool patternSync = settings.syncMode == kSyncPattern;
    const bool freeSync = settings.syncMode == kSyncFree;
    const double T = kTicksPerLine * std::clamp(settings.linesPerBeat, 1, 64);
    const double S = static_cast<double>(rate) * 60.0 / bpm;

    if (!freeSync)
    {
        if (playing)
        {
            const double b = std::clamp(ppq - (std::clamp(settings.startBar, 1, 999) - 1) * 4.0, -kMaxHostBeat, kMaxHostBeat);
            const double e = static_cast<double>(sampleClock - anchorSample) / samplesPerBeat + anchorBeat;
            if (playState != kPlayHost || !(std::fabs(b - e) <= bpm * 0.002 / 60.0)
                || patternSync != (patternModeAtSeek != 0) || T != ticksPerBeat)
            {
                seekTo(b, T, S, bpm);
                playState = kPlayHost;
            }
            else if (bpm != anchorBpm)
            {
                anchorBeat = e;
                samplesPerBeat = S;
                anchorSample = sampleClock;
                anchorBpm = bpm;
            }
            replayer.jamOnly = 0;
            nextJamTick = -1;
            return TickTiming::BeatLocked;
        }
        if (request.state == 0)
        {
            stopPlayback();
            replayer.jamOnly = 1;
            return TickTiming::Jam;
        }
        if (playState != kPlayPanel || request.fresh != 0)
        {
            allNotesOff();
            const bool patternPlay = request.state == 2;
            resetPlayback(request.position, request.row, patternPlay, patternPlay ? request.pattern : 255);
            lastTickSample = sampleClock;
            anchorBeat = 0.0;
            tickCount = 0;
            playState = kPlayPanel;
            request.fresh = 0;
            ticksPerBeat = T;
            anchorSample = sampleClock;
        }
        else if (T != ticksPerBeat)
        {
            // The next tick keeps its time under the new lines per beat.
            const double count = static_cast<double>(tickCount);
            anchorBeat = count / T
                - ((count / ticksPerBeat - anchorBeat) * samplesPerBeat + static_cast<double>(anchorSample - sampleClock)) / S;
            ticksPerBeat = T;
            anchorSample = sampleClock;
        }
        else if (bpm != anchorBpm)
        {
            anchorBeat += static_cast<double>(sampleClock - anchorSample) / samplesPerBeat;
            anchorSample = sampleClock;
        }
        samplesPerBeat = S;
        anchorBpm = bpm;
        replayer.jamOnly = 0;
        nextJamTick = -1;
        return TickTiming::BeatLocked;
    }

    if (playing || request.state != 0)
    {
        if (playState != kPlayFree || request.fresh != 0)
        {
            allNotesOff();
            if (request.state == 2)
                resetPlayback(request.position, request.row, true, request.pattern);
            else if (request.state == 1)
                resetPlayback(request.position, request.row, false, 255);
            else
                resetPlayback(0, 0, false, 255);
            freeStart = lastTickSample = sampleClock;
            playState = kPlayFree;
            ciaAccumulator = 0;
            request.fresh = 0;
        }
        replayer.jamOnly = 0;
        nextJamTick = -1;
        return TickTiming::Cia;
    }
    stopPlayback();
    replayer.jamOnly = 1;
    return TickTiming::Jam;
}

void Engine::advanceVoiceSilently(int voice, int64_t samples) noexcept
{
    if (samples <= 0)
        return;
    PaulaVoice& v = paula.voices[voice & 3];
    v.counter += samples * paula.effectiveClock();
    if (v.counter < v.threshold)
        return;
    v.counter -= v.threshold;
    paula.stepVoice(voice, 0.0, false); // re-reads the period, so the threshold may change here
    const int64_t threshold = std::max<int64_t>(1, v.threshold);
    const int64_t events = v.counter / threshold;
    if (events > 0)
        paula.skipVoice(voice, events);
    v.counter %= threshold;
}

void Engine::seekTo(double beat, double T, double S, double bpm) noexcept
{
    allNotesOff();
    const bool patternSync = settings.syncMode == kSyncPattern;
    patternModeAtSeek = patternSync ? 1 : 0;
    if (patternSync)
    {
        if (queuedPattern >= 0)
        {
            selectedPattern = savedPattern = queuedPattern;
            queuedPattern = -1;
        }
        resetPlayback(0, 0, true, selectedPattern);
    }
    else
    {
        resetPlayback(0, 0, false, 255);
    }
    anchorBpm = bpm;
    anchorSample = sampleClock;
    anchorBeat = beat;
    samplesPerBeat = S;
    ticksPerBeat = T;
    constexpr double kTickLimit = 9.0e15;
    const int64_t k = static_cast<int64_t>(std::clamp(std::ceil(beat * T - 1e-9), -kTickLimit, kTickLimit));

    if (beat < 0.0)
    {
        tickCount = k;
        paula.settle();
        lastTickSample = sampleClock;
        return;
    }

    const int64_t run = std::min(k, kMaxSeekTicks);
    if (run < k)
        ++truncatedSeeks;
    seeking = 1;
    replayer.seeking = 1;
    for (int64_t i = 0; i < run; ++i)
    {
        if (i == run - 1)
            replayer.seeking = 0;
        replayer.tick();
        replayer.setTiming(S / T / static_cast<double>(rate));
        const int64_t from = roundSamples(static_cast<double>(i) * S / T);
        const int64_t to = i == k - 1 ? roundSamples(beat * S) : roundSamples(static_cast<double>(i + 1) * S / T);
        for (int v = 0; v < kPaulaVoices; ++v)
            if (paula.voices[v].dmaOn != 0)
                advanceVoiceSilently(v, to - from);
    }
    seeking = 0;
    replayer.seeking = 0;
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (replayer.synthOn[i] != 0 && replayer.synths[i].waveChanged())
            replayer.renderSynthWave(t);
    }
    paula.settle();
    tickCount = k;
    lastTickSample = anchorSample + roundSamples(static_cast<double>(k - 1) * S / T - anchorBeat * S);
}

void Engine::updateTickPhase() noexcept
{
    double phase = 0.0;
    if (playState == kPlayStopped)
    {
        const int64_t jamStep = std::max<int64_t>(1, rate / 50);
        if (nextJamTick == -1)
        {
            nextJamTick = sampleClock + jamStep + eventOffset;
            phase = 0.0;
        }
        else
        {
            phase = std::clamp(static_cast<double>(jamStep + sampleClock + eventOffset - nextJamTick)
                                   / static_cast<double>(jamStep), 0.0, 1.0);
        }
        replayer.tickSeconds = static_cast<double>(jamStep) / static_cast<double>(rate);
    }
    else
    {
        const double spt = samplesPerTick();
        phase = spt > 0.0
            ? std::clamp(static_cast<double>(sampleClock + eventOffset - lastTickSample) / spt, 0.0, 1.0)
            : 0.0;
    }
    replayer.tickPhase = phase;
}

} // namespace vx27
