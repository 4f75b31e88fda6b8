// MIDI out (song notes as notes, volume controller and pitch bend per track) and the replayer's
// callbacks. MIDI in: the pattern channel, the modulation wheel, note-offs, and notes played as
// the jam sample or as the slices of one slot on the listening track, reported to the document
// for live recording (placed by the quantiser).

#include "engine/Engine.h"

#include <algorithm>
#include <cmath>

namespace vx27 {

namespace {

constexpr int kBendCentre = 8192;
// Slice offsets up to 65,280 (9FF, 0xFF00) are reached by a 9xx offset.
constexpr int32_t kOffsetReach = 65281;

} // namespace

bool Engine::sendsMidi(int track) const noexcept
{
    return bypassed == 0 && settings.outMode[static_cast<std::size_t>(track & 3)] != kOutAudio;
}

void Engine::setBypassed(bool on) noexcept
{
    if (on == (bypassed != 0))
        return;
    bypassed = on ? 1 : 0;
    if (!on)
        return;
    // Their note-offs would come while bypassed, when MIDI in is not listened to.
    for (int t = 0; t < kTrackCount; ++t)
        if (midiInNote[static_cast<std::size_t>(t)] >= 0)
            endMidiInNote(t);
}

void Engine::endMidiInNote(int track) noexcept
{
    const auto i = static_cast<std::size_t>(track & 3);
    silenceTrack(track);
    midiInNote[i] = -1;
    midiInChannel[i] = -1;
    gateEnd[i] = -1;
    cutTick[i] = -1;
}

void Engine::emitMidi(SampleCount offset, int status, int data1, int data2) noexcept
{
    if (midiOut.size() < kMidiOutCapacity && midiOut.size() < midiOut.capacity())
    {
        MidiEvent e;
        e.offset = segmentOffset + offset;
        e.status = static_cast<uint8_t>(status);
        e.data1 = static_cast<uint8_t>(data1 & 0x7F);
        e.data2 = static_cast<uint8_t>(data2 & 0x7F);
        midiOut.push_back(e);
    }
    else
    {
        midiDropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void Engine::noteOff(int track, SampleCount offset) noexcept
{
    const auto t = static_cast<std::size_t>(track & 3);
    if (heldNote[t] < 0)
        return;
    emitMidi(offset, 0x80 | (activeChannel[t] & 0x0F), heldNote[t], 0);
    heldNote[t] = -1;
}

void Engine::releaseTrack(int track) noexcept
{
    queuedNote[static_cast<std::size_t>(track & 3)] = -1;
    noteOff(track, eventOffset);
}

void Engine::allNotesOff() noexcept
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        queuedNote[static_cast<std::size_t>(t)] = -1;
        noteOff(t, 0);
    }
}

void Engine::queueAllNotesOff() noexcept
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (heldNote[i] >= 0 && queuedNoteOffCount < kQueuedNoteOffs)
        {
            queuedNoteOffs[static_cast<std::size_t>(2 * queuedNoteOffCount)] = static_cast<uint8_t>(0x80 | (activeChannel[i] & 0x0F));
            queuedNoteOffs[static_cast<std::size_t>(2 * queuedNoteOffCount + 1)] = static_cast<uint8_t>(heldNote[i] & 0x7F);
            ++queuedNoteOffCount;
        }
        heldNote[i] = -1;
        queuedNote[i] = -1;
    }
}

void Engine::syncMidiChannels() noexcept
{
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        const int channel = settings.midiChannel[i] & 0x0F;
        const bool moved = channel != activeChannel[i];
        const bool audioOnly = !sendsMidi(t);
        if (!moved && !(audioOnly && (heldNote[i] >= 0 || lastBend[i] != kBendCentre)))
            continue;
        noteOff(t, 0);
        if (lastBend[i] != kBendCentre)
        {
            emitMidi(0, 0xE0 | (activeChannel[i] & 0x0F), 0, 64);
            lastBend[i] = kBendCentre;
        }
        if (moved)
        {
            lastVolumeCc[i] = -1;
            activeChannel[i] = channel;
        }
    }
}

void Engine::flushMidiNotes() noexcept
{
    const bool controller = settings.volumeCc >= 0 && settings.volumeCc <= 127;
    const auto sendVolume = [&](std::size_t i) {
        if (!controller)
            return;
        const int volume = paula.voices[i].volume;
        const int v = volume >= 64 ? 127 : 2 * volume;
        if (v != lastVolumeCc[i])
        {
            emitMidi(eventOffset, 0xB0 | (activeChannel[i] & 0x0F), settings.volumeCc, v);
            lastVolumeCc[i] = v;
        }
    };
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (queuedNote[i] < 0)
            continue;
        sendVolume(i);
        const int channelVolume = replayer.channels[i].volume;
        const int velocity = channelVolume >= 64 ? 127 : (channelVolume <= 0 ? 1 : 2 * channelVolume);
        emitMidi(eventOffset, 0x90 | (activeChannel[i] & 0x0F), queuedNote[i], velocity);
        heldNote[i] = queuedNote[i];
        heldPeriod[i] = queuedPeriod[i];
        queuedNote[i] = -1;
    }
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        if (heldNote[i] < 0 || !sendsMidi(t))
            continue;
        // A period of 0 (a voice never started, or a held note from a zero-period trigger) has
        // no pitch to bend from: no bend then, and nothing non-finite reaches the conversion.
        const int voicePeriod = paula.voices[i].period;
        const int held = heldPeriod[i];
        if (voicePeriod > 0 && held > 0)
        {
            const int range = settings.bendRange < 2 ? 1 : settings.bendRange;
            const double semitones = 12.0 * std::log2(static_cast<double>(held) / static_cast<double>(voicePeriod));
            const double value = std::clamp(kBendCentre + std::round(semitones / range * kBendCentre), 0.0, 16383.0);
            const int bend = static_cast<int>(value);
            if (bend != lastBend[i])
            {
                emitMidi(eventOffset, 0xE0 | (activeChannel[i] & 0x0F), bend & 0x7F, bend >> 7);
                lastBend[i] = bend;
            }
        }
        sendVolume(i);
    }
}

void Engine::onSongTrigger(const TrigEvent& e) noexcept
{
    if (seeking != 0)
        return;
    const auto t = static_cast<std::size_t>(e.track & 3);
    if (!e.jam)
    {
        midiInNote[t] = -1;
        midiInChannel[t] = -1;
        gateEnd[t] = -1;
        cutTick[t] = -1;
    }
    if (!sendsMidi(e.track & 3) || e.jam)
        return;
    const int index = std::max(0, periodToNoteIndex(e.period));
    if (queuedNote[t] < 0)
        noteOff(static_cast<int>(t), eventOffset);
    if (lastBend[t] != kBendCentre)
    {
        emitMidi(0, 0xE0 | (activeChannel[t] & 0x0F), 0, 64);
        lastBend[t] = kBendCentre;
    }
    queuedNote[t] = std::clamp(settings.c2Note + index - 12, 0, 127);
    queuedPeriod[t] = e.period;
}

void Engine::onSongNoteCut(int track) noexcept
{
    if (seeking != 0)
        return;
    const auto t = static_cast<std::size_t>(track & 3);
    if (queuedNote[t] >= 0)
        queuedNote[t] = -1;
    else if (sendsMidi(track & 3))
        noteOff(track, eventOffset);
}

void Engine::onSongPatternStart(int pattern) noexcept
{
    if (seeking != 0)
        return;
    const bool patternPlay = settings.syncMode == kSyncPattern
        && (playState == kPlayHost || (playState == kPlayPanel && request.state == 2));
    if (!patternPlay)
        return;
    selectedPattern = savedPattern = pattern;
    queuedPattern = -1;
    if (recordFlag != 0)
    {
        EngineEvent event;
        event.track = kEventPatternStart;
        event.pattern = static_cast<int16_t>(pattern);
        rings.events.push(event); // dropped when the ring is full
    }
}

void Engine::handleMidiIn(const MidiEvent& event) noexcept
{
    const int kind = event.status & 0xF0;
    const int channel = event.status & 0x0F;
    if (kind == 0xB0)
    {
        if (event.data1 != 1)
            return;
        bool any = false;
        for (int t = 0; t < kTrackCount; ++t)
            if ((settings.midiChannel[static_cast<std::size_t>(t)] & 0x0F) == channel)
            {
                replayer.wheel[static_cast<std::size_t>(t)] = std::min<uint8_t>(event.data2, 127);
                any = true;
            }
        if (!any)
            replayer.wheel[static_cast<std::size_t>(jamTrack & 3)] = std::min<uint8_t>(event.data2, 127);
        return;
    }
    if (kind != 0x80 && kind != 0x90)
        return;
    const bool noteOn = kind == 0x90 && event.data2 > 0;
    if (settings.syncMode == kSyncPattern && channel == (settings.patternChannel & 0x0F))
    {
        if (noteOn && event.data1 >= 60)
            cuePattern(event.data1 - 60);
        return;
    }
    if (!noteOn)
    {
        for (int t = 0; t < kTrackCount; ++t)
        {
            const auto i = static_cast<std::size_t>(t);
            if (midiInNote[i] == event.data1 && midiInChannel[i] == channel)
                endMidiInNote(t);
        }
        return;
    }
    int track = std::clamp(jamTrack, 0, kTrackCount - 1);
    for (int t = kTrackCount - 1; t >= 0; --t)
        if ((settings.midiChannel[static_cast<std::size_t>(t)] & 0x0F) == channel)
            track = t;
    // A host may hand over bytes above 127; a velocity never exceeds the full one.
    const int velocity = std::min<int>(event.data2, 127);
    const int slot = song.sliceKeys;
    if (slot >= 0 && slot < kSlotCount)
        playMidiSlice(event, track, velocity, slot);
    else
        playMidiSample(event, track, velocity);
}

bool Engine::playingSong() const noexcept
{
    return playState != kPlayStopped && timing != TickTiming::Jam;
}

bool Engine::inPreRoll() const noexcept
{
    return timing == TickTiming::BeatLocked && tickCount < 0;
}

void Engine::playMidiSample(const MidiEvent& event, int track, int velocity) noexcept
{
    const auto i = static_cast<std::size_t>(track);
    const int channel = event.status & 0x0F;
    int k = event.data1 - settings.c2Note + 12; // 0 is C-1
    if (k < 0)
        k = ((k % 12) + 12) % 12; // below the table: the same note in the lowest octave
    if (k > 35)
        k = (k - 36) % 12 + 24;   // above it: the same note in the top octave
    const int s = std::clamp(jamSample, 1, kSlotCount);
    const int volume = static_cast<int>(std::lround(song.headers[static_cast<std::size_t>(s - 1)].volume * velocity / 127.0));
    const int period = kPeriodTable[static_cast<std::size_t>(k)];
    gateEnd[i] = -1;
    cutTick[i] = -1;
    queuedNote[i] = -1;
    noteOff(track, eventOffset);
    updateTickPhase();
    replayer.trigger(track, period, s, volume, 0);
    midiInNote[i] = event.data1;
    midiInChannel[i] = channel;

    EngineEvent note;
    note.track = static_cast<int16_t>(track);
    note.period = static_cast<uint16_t>(period);
    note.sample = static_cast<uint8_t>(s);
    note.volume = static_cast<uint8_t>(std::clamp(volume, 0, 64));
    if (recordFlag != 0 && playingSong())
        quantizeEvent(note);
    else if (editFlag != 0 && playState == kPlayStopped)
        note.atCursor = 1;
    else
        return;
    rings.events.push(note); // a full ring drops it
}

void Engine::playMidiSlice(const MidiEvent& event, int track, int velocity, int slot) noexcept
{
    const auto i = static_cast<std::size_t>(track);
    const int channel = event.status & 0x0F;
    const SliceSet& set = song.slices[static_cast<std::size_t>(slot)];
    const int count = std::clamp<int>(set.startCount, 0, kMaxSlices);
    const int k = event.data1 - settings.c2Note + 12;
    if (k < 0 || k >= count)
        return; // a key without a slice
    const SampleHeader& header = song.headers[static_cast<std::size_t>(slot)];
    const int volume = static_cast<int>(std::lround(header.volume * velocity / 127.0));
    const int32_t offset = std::max<int32_t>(set.starts[static_cast<std::size_t>(k)], 0);
    const int period = std::clamp<int>(set.period, 113, 856);

    gateEnd[i] = -1;
    cutTick[i] = -1;
    releaseTrack(track);
    updateTickPhase();
    replayer.trigger(track, period, slot + 1, volume, offset);
    midiInNote[i] = event.data1;
    midiInChannel[i] = channel;
    ++sliceHits;
    lastSlice = k;

    // The slice's length in bytes and in output samples, in 64-bit and double arithmetic: the
    // starts and the header come from files and messages.
    const int64_t end = k + 1 < count ? int64_t{set.starts[static_cast<std::size_t>(k + 1)]}
                                      : int64_t{header.length};
    const int64_t bytes = std::max<int64_t>(2, end - (int64_t{offset} & ~int64_t{1}));
    const double channelPeriod = std::max<int>(1, replayer.channels[i].period);
    const double w = channelPeriod * static_cast<double>(bytes) / static_cast<double>(clock) * rate;
    if (set.gate != 0)
    {
        const double spt = samplesPerTick();
        bool byTick = false;
        if (playingSong() && !inPreRoll() && spt > 0.0)
        {
            const double due = static_cast<double>(sampleClock + eventOffset - lastTickSample) + w;
            const double d = std::floor(due / spt + 1.0 + 1e-9);
            if (d > 0.0 && d < 9.0e15)
            {
                cutTick[i] = static_cast<int64_t>(d) + tickCounter - 1;
                byTick = true;
            }
        }
        if (!byTick)
        {
            const double samples = std::min(std::max(1.0, std::round(w)), 9.0e15);
            gateEnd[i] = sampleClock + eventOffset + static_cast<int64_t>(samples);
        }
    }
    recordSliceNote(track, slot, volume, offset, set.gate != 0 ? w : -1.0);
}

void Engine::recordSliceNote(int track, int slot, int volume, int32_t offset, double gateSamples) noexcept
{
    const SliceSet& set = song.slices[static_cast<std::size_t>(slot)];
    EngineEvent note;
    note.track = static_cast<int16_t>(track);
    note.period = static_cast<uint16_t>(std::clamp<int>(set.period, 113, 856));
    note.sample = static_cast<uint8_t>(slot + 1);
    note.volume = static_cast<uint8_t>(std::clamp(volume, 0, 64));
    note.slice = 1;
    note.sliceOffset = offset;
    note.slot = static_cast<uint8_t>(slot);
    if (offset > 255)
    {
        note.effect = 9;
        note.param = static_cast<uint8_t>(std::min(offset >> 8, 255));
    }
    const bool playing = playingSong();
    if (recordFlag != 0 && playing)
    {
        quantizeEvent(note);
        // A 9xx note cannot also carry the delay that a tick placement would need.
        if (note.effect == 9 && offset < kOffsetReach)
            note.quantDelay = 255;
    }
    else if (editFlag != 0 && playState == kPlayStopped)
    {
        note.atCursor = 1;
    }
    else
    {
        return;
    }

    EngineEvent rowCut;
    EngineEvent tickCut;
    bool hasRowCut = false;
    bool hasTickCut = false;
    const double spt = samplesPerTick();
    const int speed = replayer.speed;
    if (gateSamples >= 0.0 && playing && spt > 0.0 && speed > 0)
    {
        const double ticks = std::floor(gateSamples / spt + 1e-9);
        const int64_t ts = ticks < 1.0e9 ? static_cast<int64_t>(ticks) : int64_t{1000000000};
        if (ts >= 1)
        {
            const int64_t rows = ts / speed;
            const int64_t rest = ts % speed;
            if (rows >= 1 && note.row + rows <= kRowsPerPattern - 1)
            {
                rowCut.track = note.track;
                rowCut.position = note.position;
                rowCut.pattern = note.pattern;
                rowCut.row = static_cast<int16_t>(note.row + rows);
                rowCut.cut = 1;
                rowCut.effect = 14;
                rowCut.param = static_cast<uint8_t>(0xC0 | (rest & 0x0F));
                rowCut.gateKind = 1;
                hasRowCut = true;
            }
            else if (rows == 0 && note.effect == 0)
            {
                note.effect = 14;
                note.param = static_cast<uint8_t>(0xC0 | (rest & 0x0F));
            }
            if (note.quantDelay != 255)
            {
                const int64_t q = note.quantDelay;
                const int64_t rowsQ = (ts + q) / speed;
                const int64_t restQ = (ts + q) % speed;
                if (rowsQ >= 1 && note.quantRow + rowsQ <= kRowsPerPattern - 1)
                {
                    tickCut.track = note.track;
                    tickCut.position = note.quantPosition;
                    tickCut.pattern = note.quantPattern;
                    tickCut.row = static_cast<int16_t>(note.quantRow + rowsQ);
                    tickCut.cut = 1;
                    tickCut.effect = 14;
                    tickCut.param = static_cast<uint8_t>(0xC0 | (restQ & 0x0F));
                    tickCut.gateKind = 2;
                    hasTickCut = true;
                }
                else if (rowsQ == 0)
                {
                    if (q == 0)
                    {
                        note.quantEffect = 14;
                        note.quantParam = static_cast<uint8_t>(0xC0 | (restQ & 0x0F));
                    }
                    else
                    {
                        note.quantDelay = 255; // a delay and a cut cannot share the cell
                    }
                }
            }
        }
    }
    // Note first, then its cuts; a full ring drops what does not fit.
    rings.events.push(note);
    if (hasRowCut)
        rings.events.push(rowCut);
    if (hasTickCut)
        rings.events.push(tickCut);
}

void Engine::quantizeEvent(EngineEvent& event) const noexcept
{
    const int speed = replayer.speed;
    const int tick = replayer.currentTick;
    const bool early = tick < (speed + 1) / 2;
    // Where the row being played and the row read next lie.
    const auto playedPos = static_cast<int16_t>(replayer.playedPosition);
    const auto playedPat = static_cast<int16_t>(replayer.playedPattern);
    const auto playedRow = static_cast<int16_t>(replayer.playedRow);
    const auto nextPos = static_cast<int16_t>(replayer.position);
    const auto nextPat = static_cast<int16_t>(replayer.pattern);
    const auto nextRow = static_cast<int16_t>(replayer.row);
    event.position = early ? playedPos : nextPos;
    event.pattern = early ? playedPat : nextPat;
    event.row = early ? playedRow : nextRow;

    event.quantDelay = 255;
    const double spt = samplesPerTick();
    if (speed <= 0 || !(spt > 0.0))
        return;
    const double f = std::clamp(static_cast<double>(sampleClock + eventOffset - lastTickSample) / spt, 0.0, 0.999);
    const int64_t a = int64_t{tick} + (f >= 0.5 ? 1 : 0);
    if (a >= speed)
    {
        event.quantPosition = nextPos;
        event.quantPattern = nextPat;
        event.quantRow = nextRow;
        event.quantDelay = 0;
    }
    else if (a >= 0 && a <= 15)
    {
        event.quantPosition = playedPos;
        event.quantPattern = playedPat;
        event.quantRow = playedRow;
        event.quantDelay = static_cast<uint8_t>(a);
        if (a > 0)
        {
            event.quantEffect = 14;
            event.quantParam = static_cast<uint8_t>(0xD0 + a);
        }
    }
}

void Engine::publishSnapshot() noexcept
{
    PlaySnapshot& shot = snapshots.writeSlot();
    shot.playing = playState != kPlayStopped ? 1 : 0;
    shot.position = replayer.playedPosition;
    shot.pattern = replayer.playedPattern;
    shot.row = replayer.playedRow;
    shot.tick = replayer.currentTick;
    shot.speed = replayer.speed;
    for (int t = 0; t < kTrackCount; ++t)
    {
        const auto i = static_cast<std::size_t>(t);
        shot.peak[i] = peaks[i];
        const float* ring = scopes[i].data();
        auto& points = shot.scope[i];
        // The oldest sample sits at the write position; every eighth one from there on.
        for (int n = 0; n < kScopePoints; ++n)
            points[static_cast<std::size_t>(n)] = scopePoint(ring[(scopeWrite + kScopeStride * n) & (kScopeRingSize - 1)]);
    }
    shot.sampleClock = sampleClock;
    shot.patternSync = settings.syncMode == kSyncPattern ? 1 : 0;
    shot.selected = selectedPattern;
    shot.queued = queuedPattern;
    shot.slice = lastSlice;
    shot.sliceHits = sliceHits;
    const bool freeSync = settings.syncMode == kSyncFree;
    shot.bpm = freeSync ? static_cast<double>(replayerTempo()) : std::clamp(lastBpm, 1.0, 999.0);
    shot.lpb = freeSync ? 4 : settings.linesPerBeat;
    snapshots.publish();
}

} // namespace vx27
