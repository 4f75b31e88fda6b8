#pragma once
// Reading a synth instrument from the panel's JSON (the keys the delta's instrument writer
// produces). Message thread; the value is untrusted: every number is saturated and clamped.

#include <string>

namespace vx27 {

struct JsonValue;
struct SynthIns;

// Reads `value` into `instrument` (on, then sanitised). False with `error` set when the value
// is not an object or its performance list is malformed; `instrument` is then partly filled
// and the caller discards it.
bool readSynthInsJson(const JsonValue& value, SynthIns& instrument, std::string& error);

} // namespace vx27
