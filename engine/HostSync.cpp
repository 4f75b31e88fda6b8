// When ticks happen: free running at the CIA rate, locked to the host's beat (with re-anchoring
// and seeks), at the host's last tempo when the panel plays, and 50 Hz jam ticks when stopped.

#include "engine/Engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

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

TickTiming Engine::chooseTiming(bool playing, double bpm, double ppq, double hostBpm) noexcept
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
            // A host tempo outside the range played at parts the host's position from the
            // engine's on every block. That is no jump: the song plays on at the clamped tempo,
            // and only a host that leaves the course of its own tempo is followed by a seek.
            const bool drifted = !(std::fabs(b - e) <= bpm * 0.002 / 60.0);
            const bool hostOnCourse = hostBpm != bpm
                && std::fabs(ppq - hostNextPpq) <= std::max(bpm, hostBpm) * 0.002 / 60.0;
            if (playState != kPlayHost || (drifted && !hostOnCourse)
                || patternSync != (patternModeAtSeek != 0) || T != ticksPerBeat)
            {
                seekTo(b, T, S, bpm);
                playState = kPlayHost;
            }
            else if (bpm != anchorBpm)
            {
                // Anchored on the host's position when it is within the limit: a host whose
                // tempo moves on every block (a ramp) gives positions that part slightly from the
                // tempos it reports, and taking the estimate would add those parts up to a seek.
                anchorBeat = drifted ? e : b;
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

void Engine::advanceVoiceLong(int voice, int64_t samples) noexcept
{
    // In pieces small enough that samples x clock stays far inside the counter's range.
    constexpr int64_t kPiece = int64_t(1) << 40;
    while (samples > 0)
    {
        const int64_t piece = std::min(samples, kPiece);
        advanceVoiceSilently(voice, piece);
        samples -= piece;
    }
}

void Engine::seekTo(double beat, double T, double S, double bpm) noexcept
{
    ++seeks;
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

    // The replay runs tick by tick from the song's start. Where a pattern starts, the
    // replayer's whole state and the voice registers are compared with the last time the same
    // order position started; equal means everything from there on repeats with that period,
    // so whole loops are skipped. What the voices do inside a loop decides whether a skip is
    // exact: a voice restarted in every loop is rebuilt by its last restart before the target,
    // a voice that stays off is frozen, and one that runs through with unchanged registers is
    // advanced by the skipped samples at once. Anything else (or a chip write) means the state
    // does not truly repeat, and the replay runs on, up to kMaxSeekTicks.
    const auto boundary = [S, T](int64_t i) { return roundSamples(static_cast<double>(i) * S / T); };
    // Every full tick has at least one sample, so a restart is followed by a fetch in its tick.
    bool detect = seekSkipsLoops != 0 && k > 2 && S / T >= 2.0 && !seekStates.empty();
    if (detect)
        seekStateTick.fill(-1);
    std::array<int64_t, kPaulaVoices> lastRenew{}, lastOn{}, lastOff{}, lastRegChange{};
    lastRenew.fill(-1);
    lastOn.fill(-1);
    lastOff.fill(-1);
    lastRegChange.fill(-1);
    std::array<SeekVoiceRegs, kPaulaVoices> regs{};
    const auto* replayerBytes = reinterpret_cast<const unsigned char*>(&replayer);

    seeking = 1;
    replayer.seeking = 1;
    int64_t executed = 0;
    int64_t i = 0;
    while (i < k)
    {
        if (executed == kMaxSeekTicks)
        {
            ++truncatedSeeks;
            break;
        }
        const bool lastTick = i == k - 1 || executed == kMaxSeekTicks - 1;
        if (lastTick)
            replayer.seeking = 0;
        const bool patternPending = replayer.newPattern != 0;
        replayer.tick();
        replayer.setTiming(S / T / static_cast<double>(rate));
        ++executed;

        if (detect && !lastTick)
        {
            for (int v = 0; v < kPaulaVoices; ++v)
            {
                const PaulaVoice& pv = paula.voices[v];
                const SeekVoiceRegs now{pv.start, pv.length, pv.period, pv.volume, pv.dmaOn};
                const auto u = static_cast<std::size_t>(v);
                if (!(now == regs[u]))
                    lastRegChange[u] = i;
                regs[u] = now;
                (pv.dmaOn != 0 ? lastOn[u] : lastOff[u]) = i;
                if (pv.dmaOn != 0 && pv.restart != 0)
                    lastRenew[u] = i;
            }
            int slot = -1;
            if (replayer.chipChanged != 0)
                detect = false;
            else if (replayer.stopped != 0)
                slot = kOrderCount;
            else if (patternPending && replayer.newPattern == 0)
                slot = replayer.playedPosition & (kOrderCount - 1);
            if (slot >= 0)
            {
                unsigned char* saved = seekStates.data() + static_cast<std::size_t>(slot) * kSeekSlotBytes;
                const int64_t iA = seekStateTick[static_cast<std::size_t>(slot)];
                const bool same = iA >= 0 && std::memcmp(saved, replayerBytes, sizeof(Replayer)) == 0
                    && std::memcmp(saved + sizeof(Replayer), regs.data(), sizeof regs) == 0;
                if (same)
                {
                    // A loop of P ticks from observation iA to i. Classify the voices over it.
                    const int64_t P = i - iA;
                    int64_t lastRestartOffset = 0; // latest restart within the loop, 1..P
                    std::array<bool, kPaulaVoices> steady{};
                    bool exact = true;
                    for (std::size_t u = 0; u < static_cast<std::size_t>(kPaulaVoices); ++u)
                    {
                        if (lastRenew[u] > iA)
                            lastRestartOffset = std::max(lastRestartOffset, lastRenew[u] - iA);
                        else if (lastOn[u] < iA)
                            ; // off through the loop: frozen
                        else if (lastOff[u] < iA && lastRegChange[u] <= iA)
                            steady[u] = true;
                        else
                            exact = false;
                    }
                    detect = false; // one skip per seek; a loop that is not exact never becomes so
                    // Skip whole loops, but leave every restart voice's last restart of a loop to
                    // happen before the final tick, and the final tick itself to run.
                    const int64_t limit = k - 2 - lastRestartOffset;
                    const int64_t loops = exact && limit > i ? (limit - i) / P : 0;
                    if (loops > 0)
                    {
                        const int64_t target = i + loops * P;
                        const int64_t samples = boundary(target) - boundary(i);
                        for (int v = 0; v < kPaulaVoices; ++v)
                            if (steady[static_cast<std::size_t>(v)])
                                advanceVoiceLong(v, samples);
                        seekTicksSkipped += target - i;
                        i = target;
                    }
                }
                else
                {
                    std::memcpy(saved, replayerBytes, sizeof(Replayer));
                    std::memcpy(saved + sizeof(Replayer), regs.data(), sizeof regs);
                    seekStateTick[static_cast<std::size_t>(slot)] = i;
                }
            }
        }

        const int64_t from = boundary(i);
        const int64_t to = i == k - 1 ? roundSamples(beat * S) : boundary(i + 1);
        for (int v = 0; v < kPaulaVoices; ++v)
            if (paula.voices[v].dmaOn != 0)
                advanceVoiceSilently(v, to - from);
        ++i;
    }
    seekTicksRun += executed;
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
