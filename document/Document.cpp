// Recording, applying, committing, undo and redo. Message thread, under the document lock.

#include "document/Document.h"

#include <algorithm>
#include <cstring>

namespace vx27 {

namespace {

bool validCellAddress(int pattern, int row, int track) noexcept
{
    return pattern >= 0 && pattern < kPatternCapacity && row >= 0 && row < kRowsPerPattern
        && track >= 0 && track < kTrackCount;
}

bool validSlot(int slot) noexcept { return slot >= 0 && slot < kSlotCount; }

std::size_t slotBase(int slot) noexcept { return static_cast<std::size_t>(slot) * kSlotBytes; }

// A header length as a byte count inside one slot's area.
std::size_t clampedLength(int32_t length) noexcept
{
    return static_cast<std::size_t>(std::clamp<int32_t>(length, 0, kSlotBytes));
}

const UndoRecord* findNewest(const Transaction& tx, int32_t type, int32_t index) noexcept
{
    for (auto it = tx.records.rbegin(); it != tx.records.rend(); ++it)
        if (it->type == type && it->index == index)
            return &*it;
    return nullptr;
}

const UndoRecord* findNewestCell(const Transaction& tx, int pattern, int row, int track) noexcept
{
    for (auto it = tx.records.rbegin(); it != tx.records.rend(); ++it)
        if (it->type == kUndoCell && it->index == pattern && it->row == row && it->track == track)
            return &*it;
    return nullptr;
}

const UndoRecord* findNewestOfType(const Transaction& tx, int32_t type) noexcept
{
    for (auto it = tx.records.rbegin(); it != tx.records.rend(); ++it)
        if (it->type == type)
            return &*it;
    return nullptr;
}

bool isDefaultSliceSet(const SliceSet& s) noexcept
{
    // The start count is not looked at: it follows from the markers.
    return s.markerCount == 0 && s.grid != 0 && s.zero != 0 && s.gate != 0 && s.period == 214;
}

const SliceSet kDefaultSlices{};
const SynthIns kDefaultSynth{};

} // namespace

// --- current values ------------------------------------------------------------------------

Cell Document::pendingCell(const Transaction& tx, int pattern, int row, int track) const
{
    if (!validCellAddress(pattern, row, track))
        return Cell{};
    if (const UndoRecord* r = findNewestCell(tx, pattern, row, track))
        return r->newCell;
    return *song.cellAt(pattern, row, track);
}

int Document::pendingOrder(const Transaction& tx, int position) const
{
    if (position < 0 || position >= kOrderCount)
        return 0;
    if (const UndoRecord* r = findNewest(tx, kUndoOrder, position))
        return r->newValue;
    return song.orders[position];
}

int Document::pendingSongLength(const Transaction& tx) const
{
    if (const UndoRecord* r = findNewestOfType(tx, kUndoSongLength))
        return r->newValue;
    return song.songLength;
}

int Document::pendingSliceKeys(const Transaction& tx) const
{
    if (const UndoRecord* r = findNewestOfType(tx, kUndoSliceKeys))
        return r->newValue;
    return song.sliceKeys;
}

const SliceSet& Document::pendingSlices(const Transaction& tx, int slot) const
{
    if (!validSlot(slot))
        return kDefaultSlices;
    if (const UndoRecord* r = findNewest(tx, kUndoSlices, slot); r && r->newSlices)
        return *r->newSlices;
    return song.slices[slot];
}

const SynthIns& Document::pendingSynth(const Transaction& tx, int slot) const
{
    if (!validSlot(slot))
        return kDefaultSynth;
    if (const UndoRecord* r = findNewest(tx, kUndoSynth, slot); r && r->newSynth)
        return *r->newSynth;
    return song.synths[slot];
}

const std::string& Document::pendingName(const Transaction& tx) const
{
    if (const UndoRecord* r = findNewestOfType(tx, kUndoSongName))
        return r->newName;
    return song.name;
}

// --- setters -------------------------------------------------------------------------------

void Document::setCell(Transaction& tx, int pattern, int row, int track, const Cell& cell)
{
    if (!validCellAddress(pattern, row, track))
        return;
    const Cell current = pendingCell(tx, pattern, row, track);
    // The spare byte is not compared.
    if (current.period == cell.period && current.sample == cell.sample
        && current.effect == cell.effect && current.param == cell.param)
        return;
    UndoRecord r;
    r.type = kUndoCell;
    r.index = pattern;
    r.row = row;
    r.track = track;
    r.oldCell = current;
    r.newCell = cell;
    tx.records.push_back(std::move(r));
    tx.cost += kRecordCost;
}

void Document::setOrder(Transaction& tx, int position, int pattern)
{
    if (position < 0 || position >= kOrderCount)
        return;
    // An order entry never names a pattern past the song's capacity.
    pattern = std::clamp(pattern, 0, kPatternCapacity - 1);
    const int current = pendingOrder(tx, position);
    if (current == pattern)
        return;
    UndoRecord r;
    r.type = kUndoOrder;
    r.index = position;
    r.oldValue = current;
    r.newValue = pattern;
    tx.records.push_back(std::move(r));
    tx.cost += kRecordCost;
}

void Document::setSongLength(Transaction& tx, int length)
{
    length = std::clamp(length, 1, kOrderCount);
    const int current = pendingSongLength(tx);
    if (current == length)
        return;
    UndoRecord r;
    r.type = kUndoSongLength;
    r.oldValue = current;
    r.newValue = length;
    tx.records.push_back(std::move(r));
    tx.cost += kRecordCost;
}

void Document::setSlices(Transaction& tx, int slot, const SliceSet& set)
{
    if (!validSlot(slot))
        return;
    UndoRecord r;
    r.type = kUndoSlices;
    r.index = slot;
    r.oldSlices = std::make_shared<const SliceSet>(pendingSlices(tx, slot));
    r.newSlices = std::make_shared<const SliceSet>(set);
    tx.records.push_back(std::move(r));
    tx.cost += kSlicesRecordCost;
}

void Document::setSliceKeys(Transaction& tx, int slot)
{
    UndoRecord r;
    r.type = kUndoSliceKeys;
    r.oldValue = pendingSliceKeys(tx);
    r.newValue = validSlot(slot) ? slot : -1;
    tx.records.push_back(std::move(r));
    tx.cost += kRecordCost;
}

void Document::recordSampleHeaderUndo(Transaction& tx, int slot, const SampleHeader& header)
{
    if (!validSlot(slot))
        return;
    UndoRecord r;
    r.type = kUndoSampleHeader;
    r.index = slot;
    r.oldHeader = song.headers[slot];
    r.newHeader = header;
    tx.records.push_back(std::move(r));
    tx.cost += kRecordCost;
}

void Document::recordSynthInsUndo(Transaction& tx, int slot, const SynthIns& instrument)
{
    if (!validSlot(slot))
        return;
    UndoRecord r;
    r.type = kUndoSynth;
    r.index = slot;
    r.oldSynth = std::make_shared<const SynthIns>(pendingSynth(tx, slot));
    r.newSynth = std::make_shared<const SynthIns>(instrument);
    tx.records.push_back(std::move(r));
    tx.cost += kSynthRecordCost;
}

void Document::setSongName(Transaction& tx, std::string_view name)
{
    const std::string& current = pendingName(tx);
    if (current == name)
        return;
    UndoRecord r;
    r.type = kUndoSongName;
    r.oldName = current;
    r.newName = std::string(name);
    tx.records.push_back(std::move(r));
    tx.cost += kNameRecordCost;
}

void Document::recordSampleData(Transaction& tx, int slot, std::vector<int8_t>& high,
                                const SampleHeader& header, std::vector<uint8_t>& low)
{
    if (!validSlot(slot))
        return;
    UndoRecord r;
    r.type = kUndoSampleData;
    r.index = slot;
    r.oldHeader = song.headers[slot];
    r.newHeader = header;

    const std::size_t base = slotBase(slot);
    const std::size_t oldLength = clampedLength(r.oldHeader.length);
    r.oldHigh = std::make_shared<const std::vector<int8_t>>(
        song.highPlane.begin() + base, song.highPlane.begin() + base + oldLength);
    const auto lowBegin = song.lowPlane.begin() + base;
    const bool lowUsed = std::any_of(lowBegin, lowBegin + oldLength, [](uint8_t b) { return b != 0; });
    r.oldLow = lowUsed ? std::make_shared<const std::vector<uint8_t>>(lowBegin, lowBegin + oldLength)
                       : std::make_shared<const std::vector<uint8_t>>();

    if (!low.empty())
        low.resize(high.size(), 0);
    r.newHigh = std::make_shared<const std::vector<int8_t>>(std::move(high));
    r.newLow = std::make_shared<const std::vector<uint8_t>>(std::move(low));
    high.clear();
    low.clear();

    tx.cost += kRecordCost + r.oldHigh->size() + r.oldLow->size() + r.newHigh->size()
        + r.newLow->size();
    tx.records.push_back(std::move(r));
}

void Document::replaceSampleData(Transaction& tx, int slot, std::vector<int8_t>& high,
                                 const SampleHeader& header, std::vector<uint8_t>& low)
{
    if (!validSlot(slot))
        return;
    if (!isDefaultSliceSet(pendingSlices(tx, slot)))
        setSlices(tx, slot, SliceSet{});
    if (pendingSliceKeys(tx) == slot)
        setSliceKeys(tx, -1);
    recordSampleData(tx, slot, high, header, low);
}

// --- slices as samples ---------------------------------------------------------------------

bool Document::extractSlice(int slot, int index, std::vector<int8_t>& high,
                            std::vector<uint8_t>& low, SampleHeader& header) const
{
    if (!validSlot(slot))
        return false;
    const SliceSet& set = song.slices[slot];
    const int count = std::clamp<int>(set.startCount, 0, kMaxSlices);
    if (index < 0 || index >= count)
        return false;
    const SampleHeader& source = song.headers[slot];
    // Starts come from stored songs: keep the stretch inside the slot's sample.
    const int64_t length = static_cast<int64_t>(clampedLength(source.length));
    const int64_t start = std::clamp<int64_t>(set.starts[index], 0, length);
    const int64_t end = std::clamp<int64_t>(index + 1 < count ? set.starts[index + 1] : length,
                                            start, length);
    const std::size_t base = slotBase(slot);
    high.assign(song.highPlane.begin() + base + start, song.highPlane.begin() + base + end);
    low.assign(song.lowPlane.begin() + base + start, song.lowPlane.begin() + base + end);
    if (high.size() % 2 != 0)
    {
        high.push_back(0);
        low.push_back(0);
    }
    if (high.size() > static_cast<std::size_t>(kMaxSampleBytes))
    {
        high.resize(kMaxSampleBytes);
        low.resize(kMaxSampleBytes);
    }
    // The slice becomes a sample without a loop, which starts with two silent bytes.
    if (high.size() >= 2)
    {
        high[0] = high[1] = 0;
        low[0] = low[1] = 0;
    }
    if (std::all_of(low.begin(), low.end(), [](uint8_t b) { return b == 0; }))
        low.clear();

    std::string name = source.name.substr(0, 19);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.empty())
        name = "slice";
    static constexpr char kHex[] = "0123456789ABCDEF";
    const int number = (index + 1) & 0xFF;
    name += '.';
    name += kHex[number >> 4];
    name += kHex[number & 15];

    header = SampleHeader{};
    header.name = std::move(name);
    header.length = static_cast<int32_t>(high.size());
    header.loopStart = 0;
    header.loopLength = 2;
    header.finetune = source.finetune;
    header.volume = source.volume;
    return true;
}

int Document::storeSliceAsSample(Transaction& tx, int slot, int index, uint32_t& taken)
{
    std::vector<int8_t> high;
    std::vector<uint8_t> low;
    SampleHeader header;
    if (!extractSlice(slot, index, high, low, header))
        return -1;

    const std::size_t length = high.size();
    for (int i = 0; i < kSlotCount; ++i)
    {
        if (i == slot || song.headers[i].length != header.length)
            continue;
        const std::size_t base = slotBase(i);
        if (length != 0 && std::memcmp(song.highPlane.data() + base, high.data(), length) != 0)
            continue;
        const uint8_t* songLow = song.lowPlane.data() + base;
        const bool lowSame = low.empty()
            ? std::all_of(songLow, songLow + length, [](uint8_t b) { return b == 0; })
            : std::memcmp(songLow, low.data(), length) == 0;
        if (lowSame)
            return i;
    }
    for (int j = 0; j < kSlotCount; ++j)
    {
        if (j == slot || (taken >> j) & 1u || song.headers[j].length != 0)
            continue;
        taken |= 1u << j;
        replaceSampleData(tx, j, high, header, low);
        return j;
    }
    return -1;
}

// --- applying ------------------------------------------------------------------------------

void Document::applyTransaction(const Transaction& tx, bool forward, ChangeSet& changes)
{
    ++songChanges;
    bool ordersApplied = false;

    const auto headerMessage = [](uint16_t type, int slot, const SampleHeader& h) {
        EngineMsg m;
        m.type = type;
        m.a = static_cast<int16_t>(slot);
        m.e = h.length;
        m.f = h.loopStart;
        m.g = h.loopLength;
        m.h = h.finetune;
        m.i = h.volume;
        return m;
    };

    const auto applyOne = [&](const UndoRecord& r) {
        switch (r.type)
        {
        case kUndoCell: {
            if (!validCellAddress(r.index, r.row, r.track))
                return;
            const Cell& value = forward ? r.newCell : r.oldCell;
            *song.cellAt(r.index, r.row, r.track) = value;
            EngineMsg m;
            m.type = kMsgCell;
            m.a = static_cast<int16_t>(r.index);
            m.b = static_cast<int16_t>(r.row);
            m.c = static_cast<int16_t>(r.track);
            m.cell = value;
            post(m);
            changes.cells.push_back({r.index, r.row, r.track});
            return;
        }
        case kUndoOrder: {
            if (r.index < 0 || r.index >= kOrderCount)
                return;
            const int value = (forward ? r.newValue : r.oldValue) & 0xFF;
            song.orders[r.index] = static_cast<uint8_t>(std::min(value, kPatternCapacity - 1));
            EngineMsg m;
            m.type = kMsgOrder;
            m.a = static_cast<int16_t>(r.index);
            m.b = song.orders[r.index];
            post(m);
            ordersApplied = true;
            return;
        }
        case kUndoSongLength: {
            const int value = std::clamp(forward ? r.newValue : r.oldValue, 1, kOrderCount);
            song.songLength = static_cast<int16_t>(value);
            EngineMsg m;
            m.type = kMsgSongLength;
            m.a = static_cast<int16_t>(value);
            post(m);
            changes.songLength = true;
            return;
        }
        case kUndoSampleHeader: {
            if (!validSlot(r.index))
                return;
            const SampleHeader& value = forward ? r.newHeader : r.oldHeader;
            song.headers[r.index] = value;
            post(headerMessage(kMsgSampleHeader, r.index, value));
            changes.slots.push_back(r.index);
            return;
        }
        case kUndoSampleData: {
            if (!validSlot(r.index))
                return;
            const SampleHeader& value = forward ? r.newHeader : r.oldHeader;
            const SharedHigh& highValue = forward ? r.newHigh : r.oldHigh;
            const SharedLow& lowValue = forward ? r.newLow : r.oldLow;
            song.headers[r.index] = value;
            const std::size_t base = slotBase(r.index);
            const std::size_t highCount =
                highValue ? std::min<std::size_t>(highValue->size(), kSlotBytes) : 0;
            const std::size_t lowCount =
                lowValue ? std::min<std::size_t>(lowValue->size(), highCount) : 0;
            int8_t* highArea = song.highPlane.data() + base;
            uint8_t* lowArea = song.lowPlane.data() + base;
            if (highCount != 0)
                std::memcpy(highArea, highValue->data(), highCount);
            std::memset(highArea + highCount, 0, kSlotBytes - highCount);
            if (lowCount != 0)
                std::memcpy(lowArea, lowValue->data(), lowCount);
            std::memset(lowArea + lowCount, 0, kSlotBytes - lowCount);

            // The engine gets fresh buffers of its own, never the undo step's data.
            EngineMsg m = headerMessage(kMsgSampleData, r.index, value);
            m.high = new HighBytes(highArea, highArea + highCount);
            if (lowCount != 0)
                m.low = new LowBytes(lowArea, lowArea + lowCount);
            post(m);
            changes.slots.push_back(r.index);
            return;
        }
        case kUndoSongName:
            song.name = forward ? r.newName : r.oldName;
            changes.name = true;
            return;
        case kUndoSlices: {
            if (!validSlot(r.index))
                return;
            const auto& value = forward ? r.newSlices : r.oldSlices;
            song.slices[r.index] = value ? *value : SliceSet{};
            postSlices(r.index);
            changes.slots.push_back(r.index);
            return;
        }
        case kUndoSliceKeys: {
            const int value = forward ? r.newValue : r.oldValue;
            song.sliceKeys = static_cast<int8_t>(validSlot(value) ? value : -1);
            EngineMsg m;
            m.type = kMsgSliceKeys;
            m.a = song.sliceKeys;
            post(m);
            changes.sliceKeys = true;
            return;
        }
        case kUndoSynth: {
            if (!validSlot(r.index))
                return;
            const auto& value = forward ? r.newSynth : r.oldSynth;
            song.synths[r.index] = value ? *value : SynthIns{};
            EngineMsg m;
            m.type = kMsgSynth;
            m.a = static_cast<int16_t>(r.index);
            if (song.synths[r.index].on != 0)
            {
                const std::vector<uint8_t> bytes = encodeSynthIns(song.synths[r.index]);
                m.high = new HighBytes(bytes.size());
                if (!bytes.empty())
                    std::memcpy(m.high->data(), bytes.data(), bytes.size());
            }
            post(m);
            changes.slots.push_back(r.index);
            return;
        }
        default:
            return;
        }
    };

    if (forward)
        for (const UndoRecord& r : tx.records)
            applyOne(r);
    else
        for (auto it = tx.records.rbegin(); it != tx.records.rend(); ++it)
            applyOne(*it);

    if (ordersApplied)
    {
        const int highest = *std::max_element(song.orders.begin(), song.orders.end());
        song.patternCount = std::min(highest + 1, kPatternCapacity);
        EngineMsg m;
        m.type = kMsgPatternCount;
        m.a = static_cast<int16_t>(song.patternCount);
        post(m);
        changes.orders = true;
    }
    EngineMsg close;
    close.type = kMsgCommit;
    post(close);
}

void Document::fileUndoStep(Transaction&& tx)
{
    undoCost += tx.cost;
    undoHistory.push_back(std::move(tx));
}

void Document::commit(Transaction&& tx, std::string* delta, std::string_view info)
{
    if (tx.records.empty())
    {
        if (delta == nullptr || info.empty())
            return;
        ++revision;
        ChangeSet changes;
        changes.info = std::string(info);
        *delta = changes.toJson(*this);
        return;
    }
    ChangeSet changes;
    changes.info = std::string(info);
    applyTransaction(tx, true, changes);
    ++revision;
    redoHistory.clear();
    fileUndoStep(std::move(tx));
    // The newest step always stays, even when it alone is over the budget.
    while (undoCost > undoBudget && undoHistory.size() >= 2)
    {
        undoCost -= undoHistory.front().cost;
        undoHistory.pop_front();
    }
    if (delta != nullptr)
        *delta = changes.toJson(*this);
}

bool Document::undo(std::string* delta)
{
    if (undoHistory.empty())
        return false;
    Transaction tx = std::move(undoHistory.back());
    undoHistory.pop_back();
    undoCost -= tx.cost;
    ChangeSet changes;
    applyTransaction(tx, false, changes);
    ++revision;
    redoHistory.push_back(std::move(tx));
    if (delta != nullptr)
        *delta = changes.toJson(*this);
    return true;
}

bool Document::redo(std::string* delta)
{
    if (redoHistory.empty())
        return false;
    Transaction tx = std::move(redoHistory.back());
    redoHistory.pop_back();
    ChangeSet changes;
    applyTransaction(tx, true, changes);
    ++revision;
    // No trimming here; the next commit trims.
    fileUndoStep(std::move(tx));
    if (delta != nullptr)
        *delta = changes.toJson(*this);
    return true;
}

} // namespace vx27
