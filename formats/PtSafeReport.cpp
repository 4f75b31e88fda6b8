#include "song/JsonText.h"
#include "song/Song.h"

namespace vx27 {

namespace {

// ProTracker 2.3D plays at most 32,767 words of a sample.
constexpr int32_t kPtMaxSampleBytes = 65534;

// "1" or "2, 5": the numbers joined by ", ".
std::string joinNumbers(const std::vector<int>& numbers)
{
    std::string out;
    for (std::size_t i = 0; i < numbers.size(); ++i)
    {
        if (i != 0)
            out += ", ";
        appendInt(out, numbers[i]);
    }
    return out;
}

// "<noun> 3" or "<noun>s 3, 7".
std::string countedList(const char* noun, const std::vector<int>& numbers)
{
    std::string out = noun;
    out += numbers.size() == 1 ? " " : "s ";
    out += joinNumbers(numbers);
    return out;
}

} // namespace

std::string Song::ptSafeReport(bool fourteenBit) const
{
    std::vector<std::string> issues;
    std::vector<std::string> notes;

    if (fourteenBit)
    {
        std::vector<int> slots;
        for (int s = 0; s < kSlotCount; ++s)
            if (is14Bit(s))
                slots.push_back(s + 1);
        if (!slots.empty())
            issues.push_back(countedList("14-bit sample", slots) + " will export as 8-bit (a .mod holds 8 bits)");
    }

    std::vector<int> synthSlots;
    for (int s = 0; s < kSlotCount; ++s)
        if (synths[s].on != 0)
            synthSlots.push_back(s + 1);
    if (!synthSlots.empty())
        issues.push_back(countedList("synth slot", synthSlots)
                         + " will export as a sample rendered at C-3 (other notes by resampling, no live modulation)");

    for (int s = 0; s < kSlotCount; ++s)
        if (headers[s].length > kPtMaxSampleBytes)
        {
            std::string text = "sample ";
            appendInt(text, s + 1);
            text += " is ";
            appendInt(text, headers[s].length);
            text += " bytes; ProTracker 2.3D keeps the first 65534";
            issues.push_back(std::move(text));
        }

    if (patternCount > 64)
    {
        std::string text;
        appendInt(text, patternCount);
        text += " patterns: saved as M!K!, which needs ProTracker 2.3 or later";
        notes.push_back(std::move(text));
    }

    const std::vector<int> extra = listExtraPatterns();
    if (!extra.empty())
        notes.push_back(countedList("pattern", extra) + " not in the order list: not exported (kept in the project)");

    int64_t chipBytes = 0;
    for (const SampleHeader& h : headers)
        chipBytes += h.length;
    std::string chip;
    appendInt(chip, chipBytes);
    chip += " bytes of samples in chip RAM";
    notes.push_back(std::move(chip));

    std::string out = "{\"safe\":";
    appendBool(out, issues.empty());
    out += ",\"issues\":";
    out += jsonStringArray(issues);
    out += ",\"notes\":";
    out += jsonStringArray(notes);
    out += '}';
    return out;
}

} // namespace vx27
