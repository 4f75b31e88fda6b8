#pragma once
// The processor's side of the test probes. The product module links the empty defaults
// (TestHookDefaults.cpp); the probe module that the test host loads links plugin/hooks/TestHooks.cpp,
// which keeps the live processors for exported C functions that let a test see the engine
// settings a block produced and drive the settings file of an instance.

class VexiloAudioProcessor;

namespace vx27test {

// Message thread or the host's construction thread: keeps the live processors in creation order.
void registerProcessor(VexiloAudioProcessor* processor);
void unregisterProcessor(VexiloAudioProcessor* processor);
// Message thread: counts the processor's timer ticks.
void timerTicked(VexiloAudioProcessor* processor);
// Message thread: the processor asked the host to mark the project changed (in its current tick).
void songMarked(VexiloAudioProcessor* processor);
// Inside a whole-song replacement, processing suspended: waits there while a test holds one.
void insideSongReset(VexiloAudioProcessor* processor);

} // namespace vx27test
