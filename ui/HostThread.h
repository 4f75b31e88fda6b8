#pragma once
// The end of each call the host makes into the plug-in's view, on the host's UI thread, as the
// plug-in's VST3 wrapper sees it. The plug-in's own message thread may run the editor in between
// (when the host's run loop does not serve the plug-in's descriptors), so what must happen on the
// host's thread itself (putting back the X error handler it had, which toolkits keep as one
// unlocked global of their UI thread) waits there for the host's next call.

namespace vx27 {

// Runs `hook` at the end of every outermost host call into a view from now on, on the host's
// thread, after the call's own work. At most four hooks; false when there is no room. A hook is
// never removed: it must stay callable for the module's life.
bool addHostCallEndHook(void (*hook)());

// For the VST3 wrapper: the outermost host call into a view is ending on this thread.
void hostCallEnding();

} // namespace vx27
