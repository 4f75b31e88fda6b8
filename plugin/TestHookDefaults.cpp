// The product module's test hooks do nothing. They are weak, and in a file of their own, so the
// probe module's definitions (plugin/hooks/TestHooks.cpp) take their place at link time.

#include "plugin/TestHooks.h"

namespace vx27test {

__attribute__((weak)) void registerProcessor(VexiloAudioProcessor*) {}
__attribute__((weak)) void unregisterProcessor(VexiloAudioProcessor*) {}
__attribute__((weak)) void timerTicked(VexiloAudioProcessor*) {}
__attribute__((weak)) void songMarked(VexiloAudioProcessor*) {}
__attribute__((weak)) void insideSongReset(VexiloAudioProcessor*) {}

} // namespace vx27test
