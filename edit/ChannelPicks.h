#pragma once
// The channel picker's answer: {"tracks":[{"a":main,"b":fold} x 4]} read into four picks.
// Message thread; standard library only.

#include "formats/ModLayout.h"

#include <string>
#include <string_view>

namespace vx27 {

// Reads the picks text. Each track's "a" and "b" become main and fold when they are numbers
// (rounded as jsonToInt does); anything else leaves -1. Ranges are the importer's to judge.
// Answers "" or "bad picks: " + the parser's message, or "picks need 4 tracks".
std::string parseChannelPicks(std::string_view text, ChannelPick picks[4]);

} // namespace vx27
