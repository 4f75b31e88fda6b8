// Fuzzes the pattern clipboard text: each input is clipboard text, read and then pasted into an
// empty pattern at an address taken from its length. Checks, beyond not crashing: the reader and
// the paste agree on success; a failure changes nothing; every pasted cell is one the song can
// hold (a table period, sample 0..31, effect 0..15) and comes back the same through the writer
// and the reader; undoing the paste empties the pattern again.

#include "edit/PatternText.h"
#include "document/Document.h"
#include "engine/EngineMsg.h"
#include "song/PeriodTables.h"
#include "song/Song.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

vx27::Document& document()
{
    static vx27::Document* d = new vx27::Document; // lives for the whole run
    return *d;
}

void dropPosted(vx27::Document& doc)
{
    for (vx27::EngineMsg& m : doc.overflow)
        vx27::freeMessageBuffers(m);
    doc.overflow.clear();
}

bool validCell(const vx27::Cell& c)
{
    const bool tablePeriod = c.period == 0
        || std::find(vx27::kPeriodTable.begin(), vx27::kPeriodTable.end(), c.period) != vx27::kPeriodTable.end();
    return tablePeriod && c.sample <= vx27::kSlotCount && c.effect <= 15;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vx27;
    Document& doc = document();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr int pattern = 7;
    const int row = static_cast<int>(size % kRowsPerPattern);
    const int track = static_cast<int>(size / kRowsPerPattern % kTrackCount);
    const bool mix = size / 256 % 2 != 0;

    ClipBlock block;
    std::string error;
    const bool parsed = parsePatternText(text, block, error);
    if (!parsed && error != "the clipboard holds no pattern data")
        std::abort();
    if (parsed && (block.rows.empty() || block.folded < 0 || block.converted < 0 || block.dropped < 0))
        std::abort();

    const uint64_t revision = doc.revision;
    std::string delta;
    const std::string result = doc.pastePatternText(text, pattern, row, track, mix, &delta);
    if (result != (parsed ? std::string() : error))
        std::abort();
    if (!parsed)
    {
        if (doc.revision != revision || !delta.empty())
            std::abort();
        return 0;
    }
    if (doc.revision != revision + 1 || delta.find("\"info\":{\"op\":\"paste\",") == std::string::npos)
        std::abort();

    // What landed in the pattern reads back unchanged through the text.
    ClipBlock back;
    if (!parsePatternText(writePatternText(doc.song, pattern, 0, 63, 0, 3), back, error)
        || back.rows.size() != static_cast<std::size_t>(kRowsPerPattern) || back.folded != 0
        || back.converted != 0 || back.dropped != 0)
        std::abort();
    for (int r = 0; r < kRowsPerPattern; ++r)
        for (int t = 0; t < kTrackCount; ++t)
        {
            const Cell& c = *doc.song.cellAt(pattern, r, t);
            const ClipCell& b = back.rows[r][t];
            if (!validCell(c) || b.period != c.period || b.sample != c.sample || b.effect != c.effect
                || b.param != c.param)
                std::abort();
        }

    while (!doc.undoHistory.empty())
        doc.undo(nullptr);
    doc.redoHistory.clear();
    dropPosted(doc);
    for (int r = 0; r < kRowsPerPattern; ++r)
        for (int t = 0; t < kTrackCount; ++t)
            if (!(*doc.song.cellAt(pattern, r, t) == Cell{}))
                std::abort();
    return 0;
}
