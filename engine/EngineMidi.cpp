// MIDI out (song notes as notes, volume controller and pitch bend per track) and the replayer's
// callbacks. MIDI in covers the pattern channel, the modulation wheel and note-offs; notes in
// are played as jam notes on the listening track.

#include "engine/Engine.h"

#include <algorithm>
#include <cmath>

namespace vx27 {

namespace {

constexpr int kBendCentre = 8192;

} // namespace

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
        const bool audioOnly = settings.outMode[i] == kOutAudio;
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
        if (heldNote[i] < 0 || settings.outMode[i] == kOutAudio)
            continue;
        const int range = settings.bendRange < 2 ? 1 : settings.bendRange;
        const double voicePeriod = std::max(1, paula.voices[i].period);
        const double held = std::max(1, heldPeriod[i]);
        const double semitones = 12.0 * std::log2(held / voicePeriod);
        const int bend = static_cast<int>(std::clamp<double>(
            kBendCentre + std::round(semitones / range * kBendCentre), 0.0, 16383.0));
        if (bend != lastBend[i])
        {
            emitMidi(eventOffset, 0xE0 | (activeChannel[i] & 0x0F), bend & 0x7F, bend >> 7);
            lastBend[i] = bend;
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
    if (settings.outMode[t] == kOutAudio || e.jam)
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
    else if (settings.outMode[t] != kOutAudio)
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
            {
                silenceTrack(t);
                midiInNote[i] = -1;
                midiInChannel[i] = -1;
                gateEnd[i] = -1;
                cutTick[i] = -1;
            }
        }
        return;
    }
    int track = std::clamp(jamTrack, 0, kTrackCount - 1);
    for (int t = kTrackCount - 1; t >= 0; --t)
        if ((settings.midiChannel[static_cast<std::size_t>(t)] & 0x0F) == channel)
            track = t;
    const auto i = static_cast<std::size_t>(track);
    int k = event.data1 - settings.c2Note + 12;
    if (k < 0)
        k = ((k % 12) + 12) % 12;
    if (k > 35)
        k = (k - 36) % 12 + 24;
    const int s = std::clamp(jamSample, 1, kSlotCount);
    const int volume = static_cast<int>(std::lround(song.headers[static_cast<std::size_t>(s - 1)].volume * event.data2 / 127.0));
    gateEnd[i] = -1;
    cutTick[i] = -1;
    queuedNote[i] = -1;
    noteOff(track, eventOffset);
    updateTickPhase();
    replayer.trigger(track, kPeriodTable[static_cast<std::size_t>(k)], s, volume, 0);
    midiInNote[i] = event.data1;
    midiInChannel[i] = channel;
}

void Engine::publishSnapshot() noexcept
{
    // The panel's snapshot exchange hangs here; the peaks and scopes it reads are kept by render.
}

} // namespace vx27
