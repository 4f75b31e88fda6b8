// The timer's service of the document: returned buffers, waiting messages, a pending report,
// and live recording of the notes and pattern starts the engine reported. Message thread,
// under the document lock.

#include "document/Document.h"

#include <algorithm>

namespace vx27 {

namespace {

bool isLoneNoteCut(const Cell& c) noexcept
{
    return c.period == 0 && c.sample == 0 && c.effect == 14 && (c.param & 0xF0) == 0xC0;
}

inline constexpr uint8_t kEffectSetVolume = 12;
inline constexpr int32_t kHighestOffsetReach = 65280; // 9xx reaches 0xFF00 at most
inline constexpr int kMaxVolume = 64;

} // namespace

void Document::poll(std::vector<std::string>* lines)
{
    reclaimBuffers();
    flushOverflow();

    if (!pendingEvent.empty())
    {
        const std::string info = std::move(pendingEvent);
        pendingEvent.clear();
        std::string delta;
        commit(Transaction{}, &delta, info);
        if (lines != nullptr && !delta.empty())
            lines->push_back(std::move(delta));
    }

    if (eventRing == nullptr)
        return;
    // At most one ring's worth per poll, so an engine that keeps reporting cannot hold the
    // message thread here.
    const std::size_t budget = eventRing->capacity();
    EngineEvent event;
    for (std::size_t n = 0; n < budget && eventRing->pop(event); ++n)
        recordEvent(event, lines);
}

void Document::recordEvent(const EngineEvent& event, std::vector<std::string>* lines)
{
    Transaction tx;
    std::string delta;

    if (event.track == kEventPatternStart)
    {
        if (song.songLength >= kOrderCount || static_cast<uint16_t>(event.pattern) > 99)
            return;
        setOrder(tx, song.songLength, event.pattern);
        setSongLength(tx, song.songLength + 1);
        commit(std::move(tx), &delta);
        if (lines != nullptr && !delta.empty())
            lines->push_back(std::move(delta));
        return;
    }
    if (event.track < 0 || event.track >= kTrackCount)
        return;
    const int track = event.track;
    const bool isCut = event.cut != 0;
    const bool sliceNote = !isCut && event.slice != 0;

    // A gated slice schedules two cuts; keep the one that matches where its note went.
    if (isCut)
    {
        const bool held = cursor.recTick && heldTracks[track] != 0;
        if (event.gateKind == 1 && held)
            return;
        if (event.gateKind == 2 && !held)
            return;
    }

    int pattern = event.pattern;
    int row = event.row;
    if (event.atCursor != 0)
    {
        pattern = cursor.pattern;
        row = cursor.row;
    }
    if (static_cast<unsigned>(pattern) > 99u || static_cast<unsigned>(row) > 63u)
        return;

    int sample = event.sample;
    uint8_t effect = event.effect;
    uint8_t param = event.param;
    if (!isCut && sample > kSlotCount)
        return; // a cell holds sample numbers 1..31 only
    if (sliceNote && event.sliceOffset > kHighestOffsetReach && event.slot < kSlotCount)
    {
        // A 9xx offset cannot reach this slice: record it as a sample of its own.
        const SliceSet& set = song.slices[event.slot];
        const int count = std::clamp<int>(set.startCount, 0, kMaxSlices);
        int index = -1;
        for (int i = 0; i < count; ++i)
            if (set.starts[i] == event.sliceOffset)
            {
                index = i;
                break;
            }
        if (index < 0)
            return;
        uint32_t taken = 0;
        const int stored = storeSliceAsSample(tx, event.slot, index, taken);
        if (stored < 0)
            return;
        sample = stored + 1;
        effect = 0;
        param = 0;
    }

    bool tickPlaced = false;
    if (!isCut)
    {
        const int quantPattern = event.quantPattern;
        const int quantRow = event.quantRow;
        if (event.atCursor == 0 && cursor.recTick && static_cast<int8_t>(event.quantDelay) >= 0
            && quantPattern >= 0 && quantPattern <= 99 && quantRow >= 0 && quantRow <= 63)
        {
            const Cell& there = *song.cellAt(quantPattern, quantRow, track);
            const bool delayWouldOverwrite = !sliceNote && event.quantEffect != 0
                && (there.effect != 0 || there.param != 0) && !isLoneNoteCut(there);
            if (delayWouldOverwrite)
                heldTracks[track] = 0;
            else
            {
                tickPlaced = true;
                pattern = quantPattern;
                row = quantRow;
                heldTracks[track] = 1;
            }
        }
        else
            heldTracks[track] = 0;
    }

    Cell cell = *song.cellAt(pattern, row, track);
    if (!isCut)
    {
        if (isLoneNoteCut(cell))
        {
            cell.effect = 0;
            cell.param = 0;
        }
        cell.period = event.period;
        cell.sample = static_cast<uint8_t>(sample);
        if (tickPlaced)
        {
            if (sliceNote || event.quantEffect != 0)
            {
                cell.effect = event.quantEffect;
                cell.param = event.quantParam;
            }
        }
        else if (sliceNote)
        {
            cell.effect = effect;
            cell.param = param;
        }
        if (cursor.recVel && sample >= 1 && sample <= kSlotCount && cell.effect == 0
            && cell.param == 0 && event.volume <= kMaxVolume
            && event.volume != song.headers[sample - 1].volume)
        {
            cell.effect = kEffectSetVolume;
            cell.param = event.volume;
        }
    }
    else
    {
        if (cell.period != 0 || cell.sample != 0 || cell.effect != 0 || cell.param != 0)
            return;
        cell.effect = effect;
        cell.param = param;
    }
    setCell(tx, pattern, row, track, cell);

    if (event.atCursor != 0)
    {
        const int step = std::clamp(cursor.step, 0, kRowsPerPattern);
        cursor.row = (std::clamp(cursor.row, 0, kRowsPerPattern - 1) + step) % kRowsPerPattern;
        if (cursor.track != track)
        {
            cursor.track = track;
            postRecordTarget();
        }
    }
    commit(std::move(tx), &delta);
    if (lines != nullptr && !delta.empty())
        lines->push_back(std::move(delta));
}

} // namespace vx27
