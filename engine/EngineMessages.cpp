// The document's messages: drained into the batch every segment, applied when the batch's
// commit arrives, so one gesture reaches the audio at one instant between two pieces of audio.

#include "engine/Engine.h"
#include "song/SynthIns.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vx27 {

void Engine::drainMessages() noexcept
{
    EngineMsg message;
    while (rings.messages.pop(message))
    {
        if (message.type == kMsgCommit)
        {
            applyMessages();
            // A commit carries nothing, but a stray buffer on it must still go back.
            returnBuffer(message.high, message.low);
            continue;
        }
        if (batch.size() >= kBatchCapacity || batch.size() >= batch.capacity())
            applyMessages();
        batch.push_back(message);
    }
}

void Engine::applyMessages() noexcept
{
    for (EngineMsg& message : batch)
        applyMessage(message);
    batch.clear();
}

void Engine::applyMessage(EngineMsg& m) noexcept
{
    const int slot = m.a;
    const bool slotOk = slot >= 0 && slot < kSlotCount;
    switch (m.type)
    {
    case kMsgCell:
        if (m.a >= 0 && m.a < kPatternCapacity && m.b >= 0 && m.b < kRowsPerPattern && m.c >= 0 && m.c < kTrackCount)
            *song.cellAt(m.a, m.b, m.c) = m.cell;
        break;
    case kMsgOrder:
        if (m.a >= 0 && m.a < kOrderCount)
            song.orders[static_cast<std::size_t>(m.a)] = static_cast<uint8_t>(std::clamp<int>(m.b, 0, kPatternCapacity - 1));
        break;
    case kMsgSongLength:
        song.songLength = static_cast<int16_t>(std::clamp<int>(m.a, 1, kOrderCount));
        break;
    case kMsgPatternCount:
        song.patternCount = std::clamp<int>(m.a, 1, kPatternCapacity);
        break;
    case kMsgSampleHeader:
    case kMsgSampleData:
        if (!slotOk || (m.type == kMsgSampleData && m.high == nullptr))
            break;
        {
            SampleHeader& h = song.headers[static_cast<std::size_t>(slot)];
            h.length = m.e;
            h.loopStart = m.f;
            h.loopLength = m.g;
            h.finetune = m.h;
            h.volume = m.i;
        }
        if (m.type == kMsgSampleData)
        {
            const std::size_t base = static_cast<std::size_t>(slot) * kSlotBytes;
            const std::size_t highCount = std::min<std::size_t>(m.high->size(), kSlotBytes);
            int8_t* high = song.highPlane.data() + base;
            std::memcpy(high, m.high->data(), highCount);
            std::memset(high + highCount, 0, kSlotBytes - highCount);
            std::memcpy(chip.high.data() + base, high, kSlotBytes);
            const std::size_t lowCount = m.low != nullptr ? std::min(m.low->size(), highCount) : 0;
            uint8_t* low = song.lowPlane.data() + base;
            if (lowCount > 0)
                std::memcpy(low, m.low->data(), lowCount);
            std::memset(low + lowCount, 0, kSlotBytes - lowCount);
            std::memcpy(chip.low.data() + base, low, kSlotBytes);
        }
        break;
    case kMsgRecordTarget:
        jamTrack = std::clamp<int>(m.a, 0, kTrackCount - 1);
        jamSample = std::clamp<int>(m.b, 1, kSlotCount);
        editFlag = (m.c & 1) != 0 ? 1 : 0;
        recordFlag = (m.c & 2) != 0 ? 1 : 0;
        break;
    case kMsgTransport:
        request.state = std::clamp<int>(m.a, 0, 2);
        request.position = m.b;
        request.row = m.c;
        request.pattern = std::clamp<int>(m.d, 0, kPatternCapacity - 1);
        request.fresh = request.state > 0 ? 1 : 0;
        break;
    case kMsgJam:
        applyJam(m);
        break;
    case kMsgLaunch:
        cuePattern(m.a);
        break;
    case kMsgSlices:
        if (slotOk)
        {
            SliceSet& set = song.slices[static_cast<std::size_t>(slot)];
            if (m.b < 0)
            {
                set.startCount = static_cast<int16_t>(std::clamp<int>(m.c, 0, kMaxSlices));
                set.markerCount = static_cast<int16_t>(std::clamp<int>(m.d, 0, kMaxSlices));
                set.period = static_cast<uint16_t>(std::clamp<int>(m.e, 113, 856));
                set.grid = (m.h & 1) != 0 ? 1 : 0;
                set.zero = (m.h & 2) != 0 ? 1 : 0;
                set.gate = (m.h & 4) != 0 ? 1 : 0;
            }
            else if (m.b < kMaxSlices)
            {
                set.markers[static_cast<std::size_t>(m.b)] = m.e;
                set.starts[static_cast<std::size_t>(m.b)] = std::max<int32_t>(m.f, 0);
            }
        }
        break;
    case kMsgSliceKeys:
        song.sliceKeys = static_cast<int8_t>(slotOk ? slot : -1);
        break;
    case kMsgSynth:
        if (slotOk)
        {
            // Decoded aside and copied whole, so a failed decode leaves no half-written
            // instrument behind: the old one stays, switched off.
            SynthIns& ins = song.synths[static_cast<std::size_t>(slot)];
            const bool decoded = m.high != nullptr
                && decodeSynthIns(reinterpret_cast<const uint8_t*>(m.high->data()), m.high->size(), synthScratch);
            if (decoded)
                ins = synthScratch;
            else
                ins.on = 0;
        }
        break;
    default:
        break;
    }
    // Every buffer a message carried goes back to the message thread, whatever happened.
    returnBuffer(m.high, m.low);
    m.high = nullptr;
    m.low = nullptr;
}

void Engine::applyJam(const EngineMsg& m) noexcept
{
    const int t = (m.a >= 0 && m.a < kTrackCount) ? m.a : std::clamp(jamTrack, 0, kTrackCount - 1);
    const auto i = static_cast<std::size_t>(t);
    gateEnd[i] = -1;
    cutTick[i] = -1;
    if (m.b < 1)
    {
        silenceTrack(t);
    }
    else
    {
        const int s = (m.c >= 1 && m.c <= kSlotCount) ? m.c : std::clamp(jamSample, 1, kSlotCount);
        const int volume = m.d < 0 ? song.headers[static_cast<std::size_t>(s - 1)].volume : std::min<int>(m.d, 64);
        eventOffset = 0;
        queuedNote[i] = -1;
        noteOff(t, 0);
        updateTickPhase();
        replayer.trigger(t, std::clamp<int>(m.b, 113, 856), s, volume, std::max<int32_t>(m.e, 0));
        if (m.f > 0)
        {
            const double period = std::max<int>(1, replayer.channels[i].period);
            const double samples = period * m.f / static_cast<double>(clock) * rate;
            gateEnd[i] = sampleClock + std::max<int64_t>(1, std::llround(samples));
            ++sliceHits;
            const SliceSet& set = song.slices[static_cast<std::size_t>(s - 1)];
            const int count = std::clamp<int>(set.startCount, 0, kMaxSlices);
            int found = -1;
            for (int k = 0; k < count && found < 0; ++k)
                if (set.starts[static_cast<std::size_t>(k)] == m.e)
                    found = k;
            for (int k = 0; k < count && found < 0; ++k)
                if ((set.starts[static_cast<std::size_t>(k)] | 1) == (m.e | 1))
                    found = k;
            lastSlice = found;
        }
    }
    midiInNote[i] = -1;
    midiInChannel[i] = -1;
}

} // namespace vx27
