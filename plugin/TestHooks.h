#pragma once
// Read-only probes for the test host, compiled in only when VX27_TEST_HOOKS is set. The host
// reaches them through exported C functions of the bundle (TestHooks.cpp); they let a test see the
// engine settings a block produced and drive the settings file of an instance.

class VexiloAudioProcessor;

namespace vx27test {

#if VX27_TEST_HOOKS
// Message thread or the host's construction thread: keeps the live processors in creation order.
void registerProcessor(VexiloAudioProcessor* processor);
void unregisterProcessor(VexiloAudioProcessor* processor);
// Message thread: counts the processor's timer ticks.
void timerTicked(VexiloAudioProcessor* processor);
// Inside a whole-song replacement, processing suspended: waits there while a test holds one.
void insideSongReset(VexiloAudioProcessor* processor);
#else
inline void registerProcessor(VexiloAudioProcessor*) {}
inline void unregisterProcessor(VexiloAudioProcessor*) {}
inline void timerTicked(VexiloAudioProcessor*) {}
inline void insideSongReset(VexiloAudioProcessor*) {}
#endif

} // namespace vx27test
