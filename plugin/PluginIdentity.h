#pragma once
// Fixed numbers that the processor reports about itself. The name, vendor, version, category and
// the two four-character codes reach the VST3 wrapper as build definitions (plugin/CMakeLists.txt).
//
// As a Linux VST3 module the plug-in differs from a Windows DLL only where the platform makes it:
// it exports GetPluginFactory, ModuleEntry and ModuleExit (no InitDll or ExitDll) and nothing
// else; a shared object has no version resource, so the resource's company, product name and file
// version do not exist here (the factory's version stays 0.8.1); the factory reports "VST 3.8.0"
// through kVstVersionString, although the SDK headers of this JUCE are older. The class
// identifiers keep their four words ("ABCDEF01", "9182FAEB" or "1234ABCD", "Qorv", "Vx27") and
// registry text, but the SDK's non-Windows layout stores each word most significant byte first
// (AB CD EF 01 12 34 AB CD ...), not in the COM order of Windows (01 EF CD AB 34 12 CD AB ...);
// JUCE_VST3_CAN_REPLACE_VST2=0 keeps the wrapper from deriving them from a VST2 identifier.

namespace vx27 {

inline constexpr int kEngineVersion = 801;      // logged at start-up and stored in the state chunk
inline constexpr int kLatencySamples = 16;      // every Paula step is centred 16 samples late
inline constexpr int kProcessorTimerMs = 33;    // the processor's message-thread timer
inline constexpr int kOutputBusCount = 4;       // "Main", "Out 2", "Out 3", "Out 4", all stereo

} // namespace vx27
