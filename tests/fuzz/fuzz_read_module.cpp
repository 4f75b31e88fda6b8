// Reads arbitrary bytes as an XM, S3M or IT module. Whatever is read must hold together: every
// pattern rows x channels cells (held once when shared; an IT pattern no order reaches holds
// none), loops inside their data, decoded frames within 16 a byte.

#include "formats/ImportedModule.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vx27::ImportChecks checks;
    const vx27::ImportedModule m = vx27::readMultiChannelModule(data, size, &checks);
    if (!m.error.empty())
        return 0;
    if (m.channels < 1 || m.channels > 64)
        std::abort();
    std::vector<bool> reached(m.patterns.size(), false);
    for (int32_t order : m.orders)
        if (order >= 0 && static_cast<size_t>(order) < reached.size())
            reached[static_cast<size_t>(order)] = true;
    for (size_t i = 0; i < m.patterns.size(); ++i)
    {
        if (!reached[i] && m.format == "IT")
        {
            if (!m.patterns[i].cells.empty() || m.patterns[i].sharedWith >= 0)
                std::abort();
            continue;
        }
        // A shared pattern names an earlier one that holds its cells, with the same rows.
        const vx27::ImportedPattern& p = m.patterns[i];
        const vx27::ImportedPattern& held = m.heldPattern(i);
        if (p.sharedWith >= 0 && (&held == &p || !p.cells.empty() || held.rows != p.rows))
            std::abort();
        if (held.rows < 1 || held.rows > 256
            || held.cells.size() != static_cast<size_t>(held.rows) * static_cast<size_t>(m.channels))
            std::abort();
    }
    uint64_t frames = 0;
    for (const vx27::ImportedSample& s : m.samples)
    {
        frames += s.data.size();
        if (s.loopType != 0
            && (s.loopStart < 0 || s.loopEnd > static_cast<int64_t>(s.data.size()) || s.loopEnd - s.loopStart < 2))
            std::abort();
        if (s.volume < 0 || s.volume > 64)
            std::abort();
    }
    if (frames > 16 * static_cast<uint64_t>(size))
        std::abort();
    return 0;
}
