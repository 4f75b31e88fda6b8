#pragma once
// The test host's framework's X connection (the one its own JUCE windows and focus handling
// use), seen from the host's side: no X types here, the connection is an opaque pointer.

namespace vx27host::x11 {

// The framework's connection, opened as the framework opens it; nullptr without a display.
// Host's message thread.
const void* frameworkConnection();

// Makes a request that fails on the framework's connection (a question about a window it has
// just destroyed, as the framework's focus handling asks about a window the window manager has
// just let go) and waits for its error. Host's message thread.
void provokeFrameworkError();

} // namespace vx27host::x11
