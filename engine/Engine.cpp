#include "engine/Engine.h"

#include "engine/synth/SynthTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace vx27 {

namespace {

constexpr int kBendCentre = 8192;

} // namespace

EngineBuses EngineBuses::advanced(SampleCount samples) const noexcept
{
    EngineBuses out = *this;
    for (int j = 0; j < kBusCount; ++j)
    {
        const auto b = static_cast<std::size_t>(j);
        if (out.left[b] != nullptr)
            out.left[b] += samples;
        if (out.right[b] != nullptr)
            out.right[b] += samples;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Construction, prepare, wiring

Engine::Engine()
{
    midiOut.reserve(kMidiOutCapacity);
    batch.reserve(kBatchCapacity);
    // Sized now as well as in prepare, so an engine processed before any prepare cannot write
    // past its voice buffers.
    for (auto& buffer : voiceBuffers)
        buffer.assign(static_cast<std::size_t>(maxBlock), 0.0f);
    paula.chip = &chip;
    paula.clock = clock;
    paula.rate = rate;
    heldNote.fill(-1);
    heldPeriod.fill(428);
    queuedNote.fill(-1);
    queuedPeriod.fill(428);
    lastBend.fill(kBendCentre);
    lastVolumeCc.fill(-1);
    for (int t = 0; t < kTrackCount; ++t)
        activeChannel[static_cast<std::size_t>(t)] = t;
    midiInNote.fill(-1);
    midiInChannel.fill(-1);
    gateEnd.fill(-1);
    cutTick.fill(-1);
    seekStates.assign(static_cast<std::size_t>(kSeekSlots) * kSeekSlotBytes, 0);
    seekStateTick.fill(-1);
    wire();
}

Engine::~Engine()
{
    for (EngineMsg& m : batch)
        freeMessageBuffers(m);
    batch.clear();
    for (int i = 0; i < spillCount; ++i)
        freeReturnedBuffers(spill[static_cast<std::size_t>(i)]);
    spillCount = 0;
    // The rings free what is still unread in them when `rings` goes.
}

void Engine::wire()
{
    replayer.song = &song;
    replayer.paula = &paula;
    replayer.chip = &chip;
    paula.chip = &chip;
    replayer.onTrigger = [this](const TrigEvent& e) { onSongTrigger(e); };
    replayer.onNoteCut = [this](int track, int) { onSongNoteCut(track); };
    replayer.onPatternStart = [this](int pattern) { onSongPatternStart(pattern); };
}

void Engine::prepare(int32_t sampleRate, int32_t maxBlockSize)
{
    rate = sampleRate > 0 ? std::min(sampleRate, kMaxRate) : kEngineDefaultRate;
    maxBlock = maxBlockSize < 2 ? 1 : maxBlockSize;
    for (auto& buffer : voiceBuffers)
        buffer.assign(static_cast<std::size_t>(maxBlock), 0.0f);
    wire();
    midiOut.reserve(kMidiOutCapacity);
    batch.reserve(kBatchCapacity);
    waveTables();
    updateModel();
    queueAllNotesOff();
    // Timing restarts from the next block: the old anchors belong to the old rate.
    playState = kPlayStopped;
    resetPlayback(0, 0, false, 255);
}

void Engine::updateModel() noexcept
{
    clock = settings.ntsc != 0 ? static_cast<int64_t>(kPaulaClockNtsc) : static_cast<int64_t>(kPaulaClockPal);
    paula.clock = clock;
    const int model = std::clamp<int>(settings.model, kModelA500, kModelRaw);
    const int voicing = std::clamp<int>(settings.voicing, kVoicingSchematic, kVoicingMeasured);
    for (AmigaFilter& f : filters)
        f.configure(rate, model, voicing);
}

// ---------------------------------------------------------------------------------------------
// Buffers handed back

void Engine::returnBuffer(HighBytes* high, LowBytes* low) noexcept
{
    if (high == nullptr && low == nullptr)
        return;
    ReturnedBuffers buffers{high, low};
    if (rings.returns.push(buffers))
        return;
    if (spillCount < static_cast<int32_t>(kReturnSpillSlots))
    {
        spill[static_cast<std::size_t>(spillCount++)] = buffers;
        return;
    }
    // Ring and spill list both full: the one case where the audio thread frees memory.
    freeReturnedBuffers(buffers);
}

void Engine::moveSpillToRing() noexcept
{
    while (spillCount > 0 && rings.returns.push(spill[static_cast<std::size_t>(spillCount - 1)]))
    {
        spill[static_cast<std::size_t>(spillCount - 1)] = ReturnedBuffers{};
        --spillCount;
    }
}

// ---------------------------------------------------------------------------------------------
// Playback control

void Engine::resetTrackState() noexcept
{
    heldNote.fill(-1);
    queuedNote.fill(-1);
    midiInNote.fill(-1);
    midiInChannel.fill(-1);
    gateEnd.fill(-1);
    cutTick.fill(-1);
}

void Engine::resetPlayback(int position, int row, bool patternMode, int pattern) noexcept
{
    if (chipDirty != 0 || replayer.chipChanged != 0)
    {
        const std::size_t high = std::min(song.highPlane.size(), chip.high.size());
        const std::size_t low = std::min(song.lowPlane.size(), chip.low.size());
        std::memcpy(chip.high.data(), song.highPlane.data(), high);
        std::memcpy(chip.low.data(), song.lowPlane.data(), low);
        chipDirty = 0;
        replayer.chipChanged = 0;
    }
    paula.clock = clock;
    paula.rate = rate;
    for (PaulaVoice& v : paula.voices)
    {
        // Fresh registers, but the step ring carries on so the output does not jump.
        PaulaVoice fresh;
        std::memcpy(fresh.ring, v.ring, sizeof fresh.ring);
        fresh.ringPos = v.ringPos;
        fresh.ringLevel = v.ringLevel;
        fresh.level = v.ringLevel;
        v = fresh;
        v.threshold = paula.thresholdFor(v.period);
        // The voice's DMA is off now, so nothing would ever move it off the level it held: a
        // looped note would leave a constant offset on the output (kept for good where no
        // high-pass follows). Fall back to zero through one band-limited step instead; a note
        // that starts at once simply adds its own step on top.
        if (v.level != 0.0)
        {
            addBlepStep(v, -v.level, 0.0);
            v.level = 0.0;
        }
    }
    replayer.reset(position, row, pattern);
    replayer.patternMode = patternMode ? 1 : 0;
    resetTrackState();
}

void Engine::stopPlayback() noexcept
{
    if (playState == kPlayStopped)
        return;
    playState = kPlayStopped;
    allNotesOff();
    for (PaulaVoice& v : paula.voices)
    {
        v.dmaOn = 0;
        if (v.level != 0.0)
        {
            addBlepStep(v, -v.level, 0.0);
            v.level = 0.0;
        }
    }
}

void Engine::cuePattern(int pattern) noexcept
{
    if (pattern < 0 || pattern >= kPatternCapacity)
        return;
    const bool patternPlay = settings.syncMode == kSyncPattern
        && (playState == kPlayHost || (playState == kPlayPanel && request.state == 2));
    if (patternPlay)
    {
        queuedPattern = pattern;
        replayer.queuedPattern = static_cast<uint8_t>(pattern);
    }
    else
    {
        selectedPattern = savedPattern = pattern;
        queuedPattern = -1;
    }
}

void Engine::silenceTrack(int track) noexcept
{
    const auto t = static_cast<std::size_t>(track & 3);
    replayer.channels[t].volume = 0;
    replayer.shadowVolume[t] = 0;
    paula.voices[t].volume = 0;
}

// ---------------------------------------------------------------------------------------------
// Block processing

void Engine::process(const HostTransport& transport, SampleCount samples, const EngineBuses& buses,
                     const MidiEvent* midiIn, int midiInCount) noexcept
{
    midiOut.clear();
    segmentOffset = 0;
    for (int i = 0; i < queuedNoteOffCount; ++i)
        emitMidi(0, queuedNoteOffs[static_cast<std::size_t>(2 * i)], queuedNoteOffs[static_cast<std::size_t>(2 * i + 1)], 0);
    queuedNoteOffCount = 0;

    if (midiIn == nullptr || midiInCount < 0)
        midiInCount = 0;
    if (samples <= 0)
        return;
    if (samples <= maxBlock)
    {
        processSegment(transport, samples, buses, midiIn, midiInCount, 0);
        return;
    }

    int used = 0;
    for (SampleCount c = 0; c < samples; c += maxBlock)
    {
        const SampleCount n = std::min(maxBlock, samples - c);
        const bool last = c + n >= samples;
        int take = used;
        while (take < midiInCount && (last || midiIn[take].offset < c + n))
            ++take;
        HostTransport piece = transport;
        if (piece.hasPosition != 0 && std::isfinite(piece.bpm) && piece.bpm > 0.0)
            piece.ppq += static_cast<double>(c) * piece.bpm / (static_cast<double>(rate) * 60.0);
        segmentOffset = c;
        processSegment(piece, n, buses.advanced(c), midiIn + used, take - used, c);
        used = take;
    }
    segmentOffset = 0;
}

bool Engine::frameClockedSynth(int track) const noexcept
{
    // The same test as the replayer's frame loops, so a frame found due here always runs there.
    const auto t = static_cast<std::size_t>(track);
    if (replayer.synthOn[t] == 0 || replayer.synths[t].active == 0)
        return false;
    const int c = song.synths[replayer.synthSlot[t] % kSlotCount].ext.clock;
    return c >= 1 && c <= 4;
}

bool Engine::anySynthPlaying() const noexcept
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (replayer.synthOn[i] != 0 && replayer.synths[i].active != 0)
            return true;
    }
    return false;
}

double Engine::nextFrameRatio() const noexcept
{
    double r = 2.0;
    for (int t = 0; t < kTrackCount; ++t)
    {
        if (!frameClockedSynth(t))
            continue;
        const auto i = static_cast<std::size_t>(t);
        const double pos = replayer.framePos[i];
        const double perTick = replayer.framesPerTick[i];
        if (!(pos < perTick) || !(perTick > 0.0))
            continue;
        const double ratio = pos / perTick;
        if (ratio < 2.0 && ratio < r)
            r = ratio;
    }
    return r;
}

void Engine::runTick(SampleCount at) noexcept
{
    eventOffset = at;
    if (timing == TickTiming::Cia)
    {
        replayer.tick();
        ciaAccumulator += static_cast<int64_t>(rate) * (kCiaTicksPerTempo / replayerTempo() + 1) * 5;
    }
    else
    {
        if (tickCount < 0)
        {
            // Pre-roll before the start bar: the slot of a tick passes without one.
            ++tickCount;
            flushMidiNotes();
            return;
        }
        replayer.tick();
        ++tickCount;
    }
    replayer.setTiming(samplesPerTick() / static_cast<double>(rate));
    lastTickSample = sampleClock + at;
    ++tickCounter;
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (cutTick[i] >= 0 && cutTick[i] <= tickCounter - 1)
        {
            silenceTrack(t);
            cutTick[i] = -1;
        }
    }
    flushMidiNotes();
}

void Engine::runJamTick(SampleCount at) noexcept
{
    const int64_t jamStep = std::max<int64_t>(1, rate / 50);
    eventOffset = at;
    replayer.catchUpSynths();
    replayer.tickSynths();
    replayer.setTiming(static_cast<double>(jamStep) / static_cast<double>(rate));
    nextJamTick += jamStep;
}

void Engine::processSegment(const HostTransport& transport, SampleCount n, const EngineBuses& buses,
                            const MidiEvent* midiIn, int midiInCount, SampleCount pieceStart) noexcept
{
    moveSpillToRing();
    drainMessages();
    paula.fourteenBit = settings.paula14Bit != 0 ? 1 : 0;
    syncMidiChannels();
    peaks.fill(0.0f);

    bool playing = transport.playing != 0;
    double bpm = transport.bpm;
    double ppq = transport.ppq;
    if (transport.hasPosition == 0 || !std::isfinite(ppq) || !std::isfinite(bpm) || !(bpm > 0.0))
    {
        ppq = lastPpq;
        bpm = lastBpm;
        playing = lastPlaying != 0;
    }
    const double hostBpm = bpm;
    bpm = std::clamp(bpm, 1.0, 999.0);
    if (playing && request.state != 0)
    {
        request.state = 0;
        request.fresh = 0;
        if (playState == kPlayPanel)
            playState = kPlayStopped;
    }
    timing = chooseTiming(playing, bpm, ppq, hostBpm);

    if (midiIn == nullptr || midiInCount < 0 || bypassed != 0)
        midiInCount = 0;
    const int64_t jamStep = std::max<int64_t>(1, rate / 50);
    constexpr int64_t kNever = INT64_MAX;
    int midiIndex = 0;
    SampleCount l = 0;
    SampleCount framesStuckAt = -1;
    while (l < n)
    {
        // 1. Due times, relative to the piece, never before l.
        const auto notBefore = [l](int64_t due) { return due < l ? static_cast<int64_t>(l) : due; };
        const int64_t tickDue = timing == TickTiming::Jam ? kNever : notBefore(nextTickOffset());

        int64_t jamDue = kNever;
        if (timing == TickTiming::Jam)
        {
            if (!anySynthPlaying())
                nextJamTick = -1;
            else
            {
                if (nextJamTick < 0)
                    nextJamTick = sampleClock + jamStep + l;
                jamDue = notBefore(nextJamTick - sampleClock);
            }
        }

        // 2. The next synth frame.
        const double r = framesStuckAt == l ? 2.0 : nextFrameRatio();
        int64_t frameDue = kNever;
        if (r < 1.0)
        {
            if (timing != TickTiming::Jam)
                frameDue = lastTickSample + static_cast<int64_t>(std::floor(r * samplesPerTick() + 0.5)) - sampleClock;
            else if (nextJamTick >= 0)
                frameDue = (nextJamTick - jamStep) + static_cast<int64_t>(std::floor(r * static_cast<double>(jamStep) + 0.5)) - sampleClock;
            if (frameDue != kNever)
                frameDue = notBefore(frameDue);
        }

        int64_t gateDue = kNever;
        int gateTrack = -1;
        for (int t = 0; t < kTrackCount; ++t)
        {
            const SampleClock end = gateEnd[static_cast<std::size_t>(t)];
            if (end < 0)
                continue;
            const int64_t due = notBefore(std::max<int64_t>(0, end - sampleClock));
            if (due < gateDue)
            {
                gateDue = due;
                gateTrack = t;
            }
        }

        int64_t midiDue = kNever;
        if (midiIndex < midiInCount)
            midiDue = notBefore(std::clamp<int64_t>(static_cast<int64_t>(midiIn[midiIndex].offset) - pieceStart, 0, n - 1));

        // 3. Jam tick.
        if (jamDue <= l)
        {
            runJamTick(l);
            continue;
        }
        // 4. Gate end.
        if (gateDue <= l)
        {
            silenceTrack(gateTrack);
            gateEnd[static_cast<std::size_t>(gateTrack)] = -1;
            continue;
        }
        // 5. A pattern-channel note goes before a tick at the same sample; otherwise the tick.
        const bool midiNow = midiDue <= l;
        bool midiFirst = false;
        if (midiNow && settings.syncMode == kSyncPattern)
        {
            const MidiEvent& e = midiIn[midiIndex];
            const int kind = e.status & 0xF0;
            midiFirst = (kind == 0x80 || kind == 0x90) && (e.status & 0x0F) == (settings.patternChannel & 0x0F);
        }
        if (tickDue <= l && !midiFirst)
        {
            runTick(l);
            continue;
        }
        // 6. MIDI event, synth frames, or render up to the next thing due.
        if (midiNow)
        {
            eventOffset = l;
            handleMidiIn(midiIn[midiIndex]);
            ++midiIndex;
            flushMidiNotes();
            continue;
        }
        if (frameDue <= l)
        {
            double before = 0.0;
            for (double p : replayer.framePos)
                before += p;
            replayer.runSynthFrames(r); // the ratio that made the frame due, so one always runs
            double after = 0.0;
            for (double p : replayer.framePos)
                after += p;
            if (after == before)
            {
                // Cannot happen while the due test matches the replayer's; render on regardless.
                ++stalledFrameSteps;
                framesStuckAt = l;
            }
            continue;
        }
        const int64_t end = std::min({tickDue, jamDue, frameDue, gateDue, midiDue, static_cast<int64_t>(n)});
        render(l, static_cast<SampleCount>(end - l), buses);
        l = static_cast<SampleCount>(end);
    }

    sampleClock += n;
    lastPlaying = playing ? 1 : 0;
    lastBpm = bpm;
    lastPpq = ppq + static_cast<double>(n) / (static_cast<double>(rate) * 60.0 / bpm);
    hostNextPpq = ppq + static_cast<double>(n) * hostBpm / (static_cast<double>(rate) * 60.0);

    const auto flush = [](double& x) { if (std::fabs(x) < 1e-300) x = 0.0; };
    for (AmigaFilter& f : filters)
        for (int c = 0; c < 2; ++c)
        {
            flush(f.rc[c].x1); flush(f.rc[c].y1);
            flush(f.led[c].x1); flush(f.led[c].x2); flush(f.led[c].y1); flush(f.led[c].y2);
            flush(f.hp[c].x1); flush(f.hp[c].y1);
        }
    publishSnapshot();
}

// ---------------------------------------------------------------------------------------------
// Aligned construction

EnginePtr createEngine()
{
    void* block = ::operator new(sizeof(Engine), std::align_val_t{alignof(Engine)});
    try
    {
        return EnginePtr(new (block) Engine());
    }
    catch (...)
    {
        ::operator delete(block, std::align_val_t{alignof(Engine)});
        throw;
    }
}

void destroyEngine(Engine* engine) noexcept
{
    if (engine == nullptr)
        return;
    engine->~Engine();
    ::operator delete(static_cast<void*>(engine), std::align_val_t{alignof(Engine)});
}

void EngineDeleter::operator()(Engine* engine) const noexcept
{
    destroyEngine(engine);
}

} // namespace vx27
