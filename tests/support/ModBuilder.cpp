#include "support/ModBuilder.h"

#include "song/PeriodTables.h"

#include <algorithm>
#include <stdexcept>

namespace vx27test {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

int hexValue(std::string_view s)
{
    int v = 0;
    for (char c : s)
    {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else throw std::invalid_argument("bad hex digit in cell");
    }
    return v;
}

void appendWord(std::vector<uint8_t>& out, uint16_t w)
{
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w & 0xFF));
}

} // namespace

SampleDesc loopedSquare(uint16_t lengthWords)
{
    SampleDesc square;
    square.lengthWords = lengthWords;
    square.volume = 64;
    square.loopStartWords = 0;
    square.loopLengthWords = lengthWords;
    return square;
}

uint16_t notePeriod(std::string_view note)
{
    if (note == "---")
        return 0;
    if (note.size() != 3 || note[2] < '1' || note[2] > '3')
        throw std::invalid_argument("bad note name");
    for (int i = 0; i < 12; ++i)
        if (note.substr(0, 2) == vx27::kNoteNames[i])
            return vx27::kPeriodTable[(note[2] - '1') * 12 + i];
    throw std::invalid_argument("bad note name");
}

ModBuilder::ModBuilder() = default;

ModBuilder& ModBuilder::name(std::string_view title) { title_ = title; return *this; }
ModBuilder& ModBuilder::id(std::string_view fourChars) { id_ = std::string(fourChars).substr(0, 4); return *this; }
ModBuilder& ModBuilder::songLengthByte(uint8_t length) { lengthByte_ = length; return *this; }
ModBuilder& ModBuilder::order(int position, uint8_t pattern) { orders_[position & 127] = pattern; return *this; }

ModBuilder& ModBuilder::orders(std::initializer_list<uint8_t> patterns)
{
    int pos = 0;
    for (uint8_t p : patterns)
        orders_[pos++ & 127] = p;
    lengthByte_ = static_cast<uint8_t>(patterns.size());
    return *this;
}

ModBuilder& ModBuilder::sample(int slotNumber, SampleDesc header)
{
    if (slotNumber < 1 || slotNumber > 31)
        throw std::invalid_argument("slot number 1..31");
    samples_[slotNumber - 1] = std::move(header);
    return *this;
}

ModBuilder& ModBuilder::row(int pattern, int row, std::string_view cells)
{
    if (pattern < 0 || pattern > 255 || row < 0 || row > 63)
        throw std::invalid_argument("pattern or row out of range");
    if (patterns_.size() <= static_cast<std::size_t>(pattern))
        patterns_.resize(static_cast<std::size_t>(pattern) + 1, std::vector<uint8_t>(1024, 0));
    int track = 0;
    while (!cells.empty() && track < 4)
    {
        const std::size_t bar = cells.find('|');
        std::string_view cell = trim(cells.substr(0, bar));
        cells = bar == std::string_view::npos ? std::string_view{} : cells.substr(bar + 1);

        uint16_t period = 0;
        int sample = 0, effect = 0, param = 0;
        std::string_view note = cell.substr(0, cell.find(' '));
        if (!note.empty() && note[0] == 'P')
            period = static_cast<uint16_t>(std::stoi(std::string(note.substr(1))));
        else if (!note.empty())
            period = notePeriod(note);
        cell = trim(cell.substr(note.size()));
        if (!cell.empty())
        {
            sample = hexValue(cell.substr(0, 2));
            cell = trim(cell.substr(2));
        }
        if (!cell.empty())
        {
            if (cell.size() != 3)
                throw std::invalid_argument("effect needs three hex digits");
            effect = hexValue(cell.substr(0, 1));
            param = hexValue(cell.substr(1, 2));
        }
        uint8_t* out = patterns_[static_cast<std::size_t>(pattern)].data() + row * 16 + track * 4;
        out[0] = static_cast<uint8_t>((sample & 0xF0) | ((period >> 8) & 0x0F));
        out[1] = static_cast<uint8_t>(period & 0xFF);
        out[2] = static_cast<uint8_t>(((sample & 0x0F) << 4) | (effect & 0x0F));
        out[3] = static_cast<uint8_t>(param);
        ++track;
    }
    return *this;
}

ModBuilder& ModBuilder::patternsStored(int count) { patternsStored_ = count; return *this; }
ModBuilder& ModBuilder::truncateBy(std::size_t bytes) { truncate_ = bytes; return *this; }
ModBuilder& ModBuilder::appendJunk(std::size_t bytes) { junk_ = bytes; return *this; }

std::vector<uint8_t> ModBuilder::build() const
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < 20; ++i)
        out.push_back(i < title_.size() ? static_cast<uint8_t>(title_[i]) : 0);
    for (const SampleDesc& s : samples_)
    {
        for (std::size_t i = 0; i < 22; ++i)
            out.push_back(i < s.name.size() ? static_cast<uint8_t>(s.name[i]) : 0);
        appendWord(out, s.lengthWords);
        out.push_back(s.finetune);
        out.push_back(s.volume);
        appendWord(out, s.loopStartWords);
        appendWord(out, s.loopLengthWords);
    }
    out.push_back(lengthByte_);
    out.push_back(127);
    int highest = 0;
    for (uint8_t o : orders_)
    {
        out.push_back(o);
        highest = std::max<int>(highest, o);
    }
    for (int i = 0; i < 4; ++i)
        out.push_back(i < static_cast<int>(id_.size()) ? static_cast<uint8_t>(id_[i]) : ' ');

    const int stored = patternsStored_ >= 0 ? patternsStored_ : highest + 1;
    for (int p = 0; p < stored; ++p)
    {
        if (static_cast<std::size_t>(p) < patterns_.size())
            out.insert(out.end(), patterns_[static_cast<std::size_t>(p)].begin(), patterns_[static_cast<std::size_t>(p)].end());
        else
            out.insert(out.end(), 1024, 0);
    }
    for (const SampleDesc& s : samples_)
    {
        const std::size_t bytes = static_cast<std::size_t>(s.lengthWords) * 2;
        for (std::size_t i = 0; i < bytes; ++i)
        {
            int8_t v;
            if (!s.data.empty())
                v = i < s.data.size() ? s.data[i] : 0;
            else
                v = (i & 8) ? -100 : 100;
            out.push_back(static_cast<uint8_t>(v));
        }
    }
    out.resize(out.size() - std::min(truncate_, out.size()));
    out.insert(out.end(), junk_, 0);
    return out;
}

} // namespace vx27test
