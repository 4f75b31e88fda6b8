#pragma once
// Engine MIDI events as text for test messages: "offset:status,data1,data2 " each.

#include "engine/EngineMsg.h"

#include <string>
#include <vector>

namespace vx27test {

inline std::string describe(const std::vector<vx27::MidiEvent>& events)
{
    std::string text;
    for (const auto& e : events)
        text += std::to_string(e.offset) + ":" + std::to_string(e.status) + "," + std::to_string(e.data1) + ","
            + std::to_string(e.data2) + " ";
    return text;
}

} // namespace vx27test
