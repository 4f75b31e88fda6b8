#pragma once
// The editor's corner resizer made usable above the embedded page. The page lives in a native
// window of another process, which covers every component of the editor; so that window takes
// no pointer events where the resizer answers the pointer (its hit area) and draws nothing where
// the resizer's grip dots are, which show through it. The page keeps every other pointer event
// and draws everything else, in its own theme, and gets the keyboard back after each press on the
// grip. Message thread.

#include "ui/WebViewHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace vx27 {

// The grip: six raised dots in a triangle against the corner of a w x h resizer.
class CornerGripLook : public juce::LookAndFeel_V4
{
public:
    void drawCornerResizer(juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging) override;

    struct Dot
    {
        juce::Rectangle<int> face, shade; // the shade lies below and to the right of the face
    };
    static std::vector<Dot> dots(int w, int h);

    static constexpr juce::uint32 kFace = 0xffffeecc;  // the panel's light colour
    static constexpr juce::uint32 kShade = 0xff000000;
    static constexpr juce::uint32 kFaceHot = 0xffff8800; // while the pointer is over it or drags
};

// The resizer's hit area, one run per row, in its own coordinates.
juce::RectangleList<int> hitArea(juce::Component& resizer);

class CornerGrip : private juce::ComponentListener, private juce::MouseListener
{
public:
    // `resizer` (a child of the editor, like the web view) may be null: then nothing is cut out.
    CornerGrip(juce::Component* resizer, WebViewHost& webView);
    ~CornerGrip() override;

private:
    void componentMovedOrResized(juce::Component&, bool wasMoved, bool wasResized) override;
    void componentVisibilityChanged(juce::Component&) override;
    void componentBeingDeleted(juce::Component&) override;
    void mouseUp(const juce::MouseEvent&) override;
    void update();

    juce::Component::SafePointer<juce::Component> resizer;
    WebViewHost& webView;
    CornerGripLook look;
    juce::RectangleList<int> lastInput, lastDrawn;

    JUCE_DECLARE_NON_COPYABLE(CornerGrip)
};

} // namespace vx27
