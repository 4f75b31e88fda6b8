#pragma once
// Fixed numbers that the processor reports about itself. The name, vendor, version, category and
// the two four-character codes reach the VST3 wrapper as build definitions (plugin/CMakeLists.txt).

namespace vx27 {

inline constexpr int kEngineVersion = 801;      // logged at start-up and stored in the state chunk
inline constexpr int kLatencySamples = 16;      // every Paula step is centred 16 samples late
inline constexpr int kProcessorTimerMs = 33;    // the processor's message-thread timer
inline constexpr int kOutputBusCount = 4;       // "Main", "Out 2", "Out 3", "Out 4", all stereo

} // namespace vx27
