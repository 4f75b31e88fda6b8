#include "support/AhxBuilder.h"

namespace vx27test {

RawIns ahxIns(std::initializer_list<std::array<uint8_t, 4>> rows, std::string name)
{
    RawIns ins;
    ins.header[0] = 40;
    ins.header[1] = 2;
    for (const auto& r : rows)
        ins.entries.insert(ins.entries.end(), r.begin(), r.end());
    ins.entryCount = static_cast<int>(rows.size());
    ins.header[21] = static_cast<uint8_t>(rows.size());
    ins.name = std::move(name);
    return ins;
}

RawIns hvlIns(std::initializer_list<std::array<uint8_t, 5>> rows, std::string name)
{
    RawIns ins;
    ins.header[0] = 50;
    for (const auto& r : rows)
        ins.entries.insert(ins.entries.end(), r.begin(), r.end());
    ins.entryCount = static_cast<int>(rows.size());
    ins.header[21] = static_cast<uint8_t>(rows.size());
    ins.name = std::move(name);
    return ins;
}


std::vector<uint8_t> buildAhxSong(const SongDesc& s)
{
    const std::string tag = s.hively ? "HVL" : "THX";
    std::vector<uint8_t> b;
    b.reserve(1 << 16); // one allocation; also keeps GCC 12's bounds warnings quiet
    b.insert(b.end(), tag.begin(), tag.end());
    b.push_back(s.version);
    b.push_back(0); // name offset, patched below
    b.push_back(0);
    b.push_back(static_cast<uint8_t>((s.track0Stored ? 0 : 0x80) | ((s.length >> 8) & 0x0F)));
    b.push_back(static_cast<uint8_t>(s.length & 0xFF));
    b.push_back(static_cast<uint8_t>(s.hively ? s.hvlChannelsByte : 0));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(s.rows));
    b.push_back(static_cast<uint8_t>(s.highestTrack));
    b.push_back(static_cast<uint8_t>(s.instrumentCountByte >= 0 ? s.instrumentCountByte : static_cast<int>(s.instruments.size())));
    b.push_back(static_cast<uint8_t>(s.subsongs));
    if (s.hively)
    {
        b.push_back(0);
        b.push_back(0);
    }
    const int channels = s.hively ? s.hvlChannelsByte / 4 + 4 : 4;
    b.resize(b.size() + 2u * s.subsongs + 2u * s.length * channels, 0);
    if (s.hively)
    {
        for (const auto& row : s.hvlRows)
            b.insert(b.end(), row.begin(), row.end());
    }
    else
    {
        const int tracks = s.highestTrack + (s.track0Stored ? 1 : 0);
        b.resize(b.size() + 3u * s.rows * tracks, 0);
    }
    for (const RawIns& ins : s.instruments)
    {
        b.insert(b.end(), ins.header.begin(), ins.header.end());
        b.insert(b.end(), ins.entries.begin(), ins.entries.end());
    }
    const std::size_t nameOffset = s.nameOffsetOverride >= 0 ? static_cast<std::size_t>(s.nameOffsetOverride) : b.size();
    b[4] = static_cast<uint8_t>(nameOffset >> 8);
    b[5] = static_cast<uint8_t>(nameOffset & 0xFF);
    b.insert(b.end(), s.title.begin(), s.title.end());
    b.push_back(0);
    for (const RawIns& ins : s.instruments)
    {
        b.insert(b.end(), ins.name.begin(), ins.name.end());
        b.push_back(0);
    }
    return b;
}

std::vector<uint8_t> buildInsFile(bool hively, const RawIns& ins)
{
    const std::string tag = hively ? "HVLI" : "THXI";
    std::vector<uint8_t> b;
    b.reserve(1 << 16); // one allocation; also keeps GCC 12's bounds warnings quiet
    b.insert(b.end(), tag.begin(), tag.end());
    b.insert(b.end(), ins.header.begin(), ins.header.end());
    b.insert(b.end(), ins.entries.begin(), ins.entries.end());
    b.insert(b.end(), ins.name.begin(), ins.name.end());
    b.push_back(0);
    return b;
}

} // namespace vx27test
