#pragma once
// The host's UI thread, as the plug-in's VST3 wrapper sees it: the thread on which the host calls
// the plug-in's view. The plug-in's own message thread may run the editor in between (when the
// host's run loop does not serve the plug-in's descriptors), so what must happen on the host's
// thread itself (putting back the X error handler it had, which toolkits keep as one unlocked
// global of their UI thread) is left here for the end of the host's current call.

#include <functional>

namespace vx27 {

// Runs `task` on this thread when the host's call into the view that it is inside ends, after the
// call's own work (an editor that went has let its window go by then). False when this thread is
// not inside such a call: nothing is kept.
bool runAtEndOfHostCall(std::function<void()> task);

// For the VST3 wrapper: the outermost host call into a view began on this thread, and is ending
// (runs the tasks above, in order).
void hostCallBegan();
void hostCallEnding();

} // namespace vx27
