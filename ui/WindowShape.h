#pragma once
// The X shape extension for one use: cutting areas out of a native child window so that the
// window beneath shows through and takes the pointer there (the editor's corner resizer under
// the embedded page). libXext is opened at run time, as the framework opens it; the plug-in
// links no X library. Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

namespace vx27 {

// Shapes `window` (an X window id on the framework's display), in the window's own physical
// pixels: it takes no pointer events in `inputCutOut` and draws nothing in `drawnCutOut`, where
// the window beneath shows. A server without input shapes gets both cut out of the drawing.
// Two empty lists remove the shape, so the window covers all of its area again. False when the
// display or the shape extension is missing.
bool cutOutOfWindow(unsigned long window, const juce::RectangleList<int>& inputCutOut,
                    const juce::RectangleList<int>& drawnCutOut);

// The X parent of `window` on the framework's display, 0 when there is none or it is the root.
unsigned long parentOfWindow(unsigned long window);

// True when `window` and all its ancestors are mapped (the window can be seen); false when it or
// one of them is hidden, or the window or the display is missing.
bool windowIsViewable(unsigned long window);

} // namespace vx27
