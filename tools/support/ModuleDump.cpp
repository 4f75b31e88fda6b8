#include "tools/support/ModuleDump.h"

#include "song/JsonText.h"

#include <array>
#include <charconv>

namespace vx27tools {

uint32_t crc32(const uint8_t* bytes, std::size_t size, uint32_t crc) noexcept
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

void key(std::string& out, const char* name)
{
    out += ",\"";
    out += name;
    out += "\":";
}

void intField(std::string& out, const char* name, int64_t value)
{
    key(out, name);
    vx27::appendInt(out, value);
}

std::string hex8(uint32_t v)
{
    char buf[8];
    for (int i = 7; i >= 0; --i, v >>= 4)
        buf[i] = "0123456789abcdef"[v & 15];
    return std::string(buf, 8);
}

} // namespace

ModuleDump dumpModule(const uint8_t* bytes, std::size_t size)
{
    ModuleDump d;
    d.module = vx27::readMultiChannelModule(bytes, size, &d.checks);
    const vx27::ImportedModule& m = d.module;
    if (!m.error.empty())
    {
        d.failure = m.error;
        d.json = "{\"error\":" + vx27::jsonQuote(m.error) + "}";
        return d;
    }

    uint32_t crc = 0;
    for (const vx27::ImportedSample& s : m.samples)
    {
        if (!s.data.empty())
            ++d.samplesWithData;
        d.frames += static_cast<int64_t>(s.data.size());
        for (int16_t v : s.data)
        {
            const uint8_t le[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF)};
            crc = crc32(le, 2, crc);
        }
    }
    d.crc = crc;

    std::string& j = d.json;
    j = "{\"format\":" + vx27::jsonQuote(m.format);
    key(j, "tracker");
    j += vx27::jsonQuote(m.tracker);
    key(j, "name");
    j += vx27::jsonQuote(m.name);
    intField(j, "channels", m.channels);
    intField(j, "orders", static_cast<int64_t>(m.orders.size()));
    intField(j, "patterns", static_cast<int64_t>(m.patterns.size()));
    intField(j, "instruments", static_cast<int64_t>(m.instruments.size()));
    intField(j, "samples", static_cast<int64_t>(m.samples.size()));
    intField(j, "samplesWithData", d.samplesWithData);
    intField(j, "frames", d.frames);
    key(j, "crc32");
    j += '"';
    j += hex8(crc);
    j += '"';

    if (m.format == "XM")
    {
        intField(j, "endPos", d.checks.endPos);
        if (d.checks.endPos < 0 || static_cast<uint64_t>(d.checks.endPos) > size)
            d.failure = "XM data ends past the file";
    }
    else if (m.format == "S3M")
    {
        // Patterns that end a few row ends short read and play as well as whole ones; a cell
        // cut by the end of its pattern's data would mean the data was misread.
        key(j, "slack");
        j += '[';
        for (std::size_t i = 0; i < d.checks.slack.size(); ++i)
        {
            if (i != 0)
                j += ',';
            vx27::appendInt(j, d.checks.slack[i]);
        }
        j += ']';
        intField(j, "cutCells", d.checks.cutCells);
        if (d.checks.cutCells != 0)
            d.failure = "S3M pattern data ends inside a cell";
    }
    else if (m.format == "IT")
    {
        intField(j, "blocks", d.checks.blocks);
        intField(j, "failedBlocks", d.checks.failedBlocks);
        key(j, "blockTailOk");
        j += d.checks.blockTailOk ? "true" : "false";
        if (d.checks.failedBlocks != 0)
            d.failure = "IT compressed blocks failed";
        else if (!d.checks.blockTailOk)
            d.failure = "IT block ends outside its last byte";
    }
    j += '}';
    return d;
}

} // namespace vx27tools
