#include "formats/ImportSummary.h"

#include "formats/ImportedModule.h"
#include "formats/SongImage.h"
#include "song/JsonText.h"
#include "song/Song.h"

namespace vx27 {

namespace {

void zeroCounts(ImportSummary& summary)
{
    const std::size_t n = static_cast<std::size_t>(summary.channels);
    summary.notes.assign(n, 0);
    summary.busyRows.assign(n, 0);
    summary.conflicts.assign(n, std::vector<int32_t>(n, 0));
}

// Every ordered pair of different busy channels of one row clashes once each time the row plays.
void countRowConflicts(ImportSummary& summary, const std::vector<int>& busy, int32_t times = 1)
{
    for (int a : busy)
        for (int b : busy)
            if (a != b)
                summary.conflicts[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] += times;
}

std::string errorJson(const std::string& message)
{
    return "{\"ok\":false,\"error\":" + jsonQuote(message) + "}";
}

std::string summaryJson(const ImportSummary& s, bool needsPicker)
{
    std::string out = "{\"ok\":true,\"name\":";
    out += jsonQuote(s.name);
    out += ",\"format\":";
    out += jsonQuote(s.id);
    out += ",\"tracker\":";
    out += jsonQuote(s.tracker);
    out += ",\"channels\":";
    appendInt(out, s.channels);
    out += ",\"patterns\":";
    appendInt(out, s.patternCount);
    out += ",\"songLength\":";
    appendInt(out, s.songLength);
    out += ",\"needsPicker\":";
    appendBool(out, needsPicker);
    out += ",\"notes\":";
    out += jsonIntArray(s.notes);
    out += ",\"busyRows\":";
    out += jsonIntArray(s.busyRows);
    out += ",\"conflicts\":[";
    for (std::size_t a = 0; a < s.conflicts.size(); ++a)
    {
        if (a != 0)
            out += ',';
        out += jsonIntArray(s.conflicts[a]);
    }
    out += "]}";
    return out;
}

} // namespace

ImportSummary summarizeMod(const uint8_t* bytes, std::size_t size)
{
    ImportSummary summary;
    static_cast<ModLayout&>(summary) = scanModLayout(bytes, size);
    if (!summary.error.empty())
        return summary;

    // The scan accepted the file: it is at least 1,084 bytes and every pattern block lies
    // inside it.
    summary.name = fixedText(bytes, 20);
    summary.songLength = bytes[950];
    zeroCounts(summary);

    const int channels = summary.channels;
    const uint64_t offset = static_cast<uint64_t>(summary.dataOffset);
    std::vector<int> busy;
    busy.reserve(static_cast<std::size_t>(channels));
    for (int p = 0; p < summary.patternCount; ++p)
        for (int r = 0; r < 64; ++r)
        {
            busy.clear();
            for (int k = 0; k < channels; ++k)
            {
                uint64_t index;
                if (summary.pairedBlocks)
                    index = ((2u * static_cast<uint64_t>(p) + (k >= 4 ? 1u : 0u)) * 64u + static_cast<uint64_t>(r)) * 4u
                          + static_cast<uint64_t>(k % 4);
                else
                    index = (static_cast<uint64_t>(p) * 64u + static_cast<uint64_t>(r)) * static_cast<uint64_t>(channels)
                          + static_cast<uint64_t>(k);
                const uint64_t at = offset + 4u * index;
                if (at + 4u > size)
                    continue; // never for an accepted file; kept as a guard
                const uint8_t* b = bytes + at;
                if ((b[0] & 0x0F) != 0 || b[1] != 0)
                    ++summary.notes[static_cast<std::size_t>(k)];
                if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0)
                {
                    ++summary.busyRows[static_cast<std::size_t>(k)];
                    busy.push_back(k);
                }
            }
            countRowConflicts(summary, busy);
        }
    return summary;
}

ImportSummary summarizeImportedModule(const ImportedModule& module)
{
    ImportSummary summary;
    summary.id = module.format;
    summary.tracker = module.tracker;
    summary.channels = module.channels < 0 ? 0 : module.channels;
    summary.name = module.name;
    const std::size_t patterns = module.patterns.size();
    summary.patternCount = static_cast<int32_t>(patterns);
    summary.patternSlots = 0;
    for (int32_t order : module.orders)
        if (order >= 0 && static_cast<std::size_t>(order) < patterns)
            ++summary.songLength;
    zeroCounts(summary);

    // Patterns that share their cells count as often as they are named, but each held pattern
    // is looked at once.
    const std::size_t channels = static_cast<std::size_t>(summary.channels);
    std::vector<int32_t> times(patterns, 0);
    for (std::size_t p = 0; p < patterns; ++p)
        ++times[static_cast<std::size_t>(&module.heldPattern(p) - module.patterns.data())];
    std::vector<int> busy;
    busy.reserve(channels);
    for (std::size_t p = 0; p < patterns; ++p)
    {
        const ImportedPattern& pattern = module.patterns[p];
        const int32_t n = times[p];
        if (n == 0 || pattern.rows < 1)
            continue;
        const std::size_t rows = static_cast<std::size_t>(pattern.rows);
        // A pattern whose cells don't match its size is left out rather than read past.
        if (channels == 0 || pattern.cells.size() != rows * channels)
            continue;
        for (std::size_t r = 0; r < rows; ++r)
        {
            busy.clear();
            for (std::size_t k = 0; k < channels; ++k)
            {
                const ImportedCell& c = pattern.cells[r * channels + k];
                if (c.note >= 1 && c.note <= 120)
                    summary.notes[k] += n;
                if (c.note != 0 || c.instrument != 0 || c.volCmd != 0 || c.effect != 0)
                {
                    summary.busyRows[k] += n;
                    busy.push_back(static_cast<int>(k));
                }
            }
            countRowConflicts(summary, busy, n);
        }
    }
    return summary;
}

std::string inspectModule(const uint8_t* bytes, std::size_t size, std::optional<ImportedModule>* read) noexcept
{
    try
    {
        if (read != nullptr)
            read->reset();
        if (takeAsMultiChannelModule(bytes, size))
        {
            std::optional<ImportedModule> local;
            std::optional<ImportedModule>& kept = read != nullptr ? *read : local;
            const ImportedModule& module = kept.emplace(readMultiChannelModule(bytes, size));
            if (!module.error.empty())
            {
                // A MOD whose title begins like an XM or IT signature is still a MOD.
                const ImportSummary mod = summarizeMod(bytes, size);
                if (mod.error.empty())
                    return summaryJson(mod, mod.channels != 4);
                return errorJson(module.error);
            }
            const ImportSummary summary = summarizeImportedModule(module);
            return summaryJson(summary, summary.channels > 4);
        }
        const ImportSummary summary = summarizeMod(bytes, size);
        if (!summary.error.empty())
            return errorJson(summary.error);
        return summaryJson(summary, summary.channels != 4);
    }
    catch (...)
    {
        // Out of memory while reading or writing; the caller shows "cannot read this module".
        if (read != nullptr)
            read->reset();
        return "{\"ok\":false,\"error\":\"\"}";
    }
}

} // namespace vx27
