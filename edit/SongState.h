#pragma once
// The whole-song message for the panel (Document::songStateJson, declared with the document)
// and the list of built-in synth presets that rides along in it. Message thread.

#include <string>

namespace vx27 {

// [["category","name"],...] for the 40 built-in presets, in table order.
std::string synthPresetListJson();

} // namespace vx27
