// The document's side of the engine connection: posting with the overflow queue, returned
// buffers, record-target and slice messages, and song replacement. Message thread, under the
// document lock; never waits for the audio thread.

#include "document/Document.h"

#include <algorithm>

namespace vx27 {

Document::~Document()
{
    // Messages still waiting here never reached the engine: their buffers are ours.
    for (EngineMsg& m : overflow)
        freeMessageBuffers(m);
    overflow.clear();
}

void Document::post(const EngineMsg& message)
{
    // Once anything waits, later messages queue behind it so the engine keeps the order.
    if (overflow.empty() && messageRing != nullptr && messageRing->push(message))
        return;
    overflow.push_back(message);
}

void Document::flushOverflow()
{
    while (!overflow.empty() && messageRing != nullptr && messageRing->push(overflow.front()))
        overflow.pop_front();
}

void Document::reclaimBuffers()
{
    if (returnRing == nullptr)
        return;
    ReturnedBuffers buffers;
    while (returnRing->pop(buffers))
        freeReturnedBuffers(buffers);
}

void Document::postRecordTarget()
{
    EngineMsg m;
    m.type = kMsgRecordTarget;
    m.a = static_cast<int16_t>(cursor.track);
    m.b = static_cast<int16_t>(cursor.sample);
    m.c = static_cast<int16_t>((cursor.edit ? 1 : 0) | (cursor.record ? 2 : 0));
    post(m);
    EngineMsg close;
    close.type = kMsgCommit;
    post(close);
}

void Document::postSlices(int slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return;
    const SliceSet& set = song.slices[slot];
    EngineMsg head;
    head.type = kMsgSlices;
    head.a = static_cast<int16_t>(slot);
    head.b = -1;
    head.c = set.startCount;
    head.d = set.markerCount;
    head.e = set.period;
    head.h = static_cast<uint8_t>((set.grid != 0 ? 1 : 0) | (set.zero != 0 ? 2 : 0)
                                  | (set.gate != 0 ? 4 : 0));
    post(head);
    for (int i = 0; i < kMaxSlices; ++i)
    {
        EngineMsg entry;
        entry.type = kMsgSlices;
        entry.a = static_cast<int16_t>(slot);
        entry.b = static_cast<int16_t>(i);
        entry.e = set.markers[i];
        entry.f = set.starts[i];
        post(entry);
    }
}

void Document::dropEngineEvents()
{
    if (eventRing == nullptr)
        return;
    // At most one ring's worth, as the poll takes: an engine still playing cannot hold us here.
    const std::size_t budget = eventRing->capacity();
    EngineEvent event;
    for (std::size_t n = 0; n < budget && eventRing->pop(event); ++n)
        continue;
}

void Document::replaceSong(Song&& newSong)
{
    song = std::move(newSong);
    // Whatever handed us the song, the document never indexes past it.
    song.cells.resize(kCellCount);
    song.highPlane.resize(kPlaneBytes, 0);
    song.lowPlane.resize(kPlaneBytes, 0);
    song.songLength = static_cast<int16_t>(std::clamp<int>(song.songLength, 1, kOrderCount));
    song.patternCount = std::clamp<int32_t>(song.patternCount, 1, kPatternCapacity);
    for (uint8_t& entry : song.orders)
        entry = std::min<uint8_t>(entry, kPatternCapacity - 1);
    if (song.sliceKeys < -1 || song.sliceKeys >= kSlotCount)
        song.sliceKeys = -1;

    onsetSlot = -1;
    onsetLength = 0;
    onsetRate = 0.0;
    onsetHash = 0;
    onsetAnalysis.reset();

    for (EngineMsg& m : overflow)
        freeMessageBuffers(m);
    overflow.clear();
    dropEngineEvents();
    pendingEvent.clear();
    importSource.reset();

    const bool recTick = cursor.recTick;
    const bool recVel = cursor.recVel;
    undoHistory.clear();
    redoHistory.clear();
    undoCost = 0;
    cursor = Cursor{};
    cursor.recTick = recTick;
    cursor.recVel = recVel;
    ++revision;
    ++songChanges;
    std::fill(std::begin(heldTracks), std::end(heldTracks), uint8_t{0});
}

} // namespace vx27
