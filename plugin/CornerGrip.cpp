#include "plugin/CornerGrip.h"

namespace vx27 {

namespace {

bool sameRectangles(const juce::RectangleList<int>& a, const juce::RectangleList<int>& b)
{
    if (a.getNumRectangles() != b.getNumRectangles())
        return false;
    for (int i = 0; i < a.getNumRectangles(); ++i)
        if (a.getRectangle(i) != b.getRectangle(i))
            return false;
    return true;
}

} // namespace

std::vector<CornerGripLook::Dot> CornerGripLook::dots(int w, int h)
{
    const int u = juce::jmax(1, juce::jmin(w, h) / 9); // 2 pixels in the framework's 18-pixel corner
    const int offset = juce::jmax(1, u / 2);
    std::vector<Dot> out;
    // A pitch of two dots; a + b < 3 keeps them in the corner's triangle.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; a + b < 3; ++b)
        {
            const juce::Rectangle<int> face(w - 2 * u * (a + 1), h - 2 * u * (b + 1), u, u);
            out.push_back({face, face.translated(offset, offset)});
        }
    return out;
}

void CornerGripLook::drawCornerResizer(juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging)
{
    // Only the dots show through the page; the rest of the square is under it.
    for (const auto& dot : dots(w, h))
    {
        g.setColour(juce::Colour(kShade));
        g.fillRect(dot.shade);
        g.setColour(juce::Colour(isMouseOver || isMouseDragging ? kFaceHot : kFace));
        g.fillRect(dot.face);
    }
}

juce::RectangleList<int> hitArea(juce::Component& resizer)
{
    juce::RectangleList<int> area;
    const int w = resizer.getWidth();
    const int h = resizer.getHeight();
    for (int y = 0; y < h; ++y)
    {
        int x = 0;
        while (x < w)
        {
            if (!resizer.hitTest(x, y))
            {
                ++x;
                continue;
            }
            const int start = x;
            while (x < w && resizer.hitTest(x, y))
                ++x;
            area.addWithoutMerging({start, y, x - start, 1});
        }
    }
    return area;
}

CornerGrip::CornerGrip(juce::Component* r, WebViewHost& view) : resizer(r), webView(view)
{
    if (r == nullptr)
        return;
    r->setLookAndFeel(&look);
    r->addComponentListener(this);
    r->addMouseListener(this, false);
    update();
}

CornerGrip::~CornerGrip()
{
    if (auto* r = resizer.getComponent())
    {
        r->removeMouseListener(this);
        r->removeComponentListener(this);
        r->setLookAndFeel(nullptr);
    }
}

void CornerGrip::componentMovedOrResized(juce::Component&, bool, bool)
{
    update();
}

void CornerGrip::componentVisibilityChanged(juce::Component&)
{
    update();
}

void CornerGrip::mouseUp(const juce::MouseEvent&)
{
    // The press took the window's keyboard focus for the editor, where keys go nowhere.
    webView.focusPage();
}

void CornerGrip::componentBeingDeleted(juce::Component& c)
{
    c.removeMouseListener(this);
    c.removeComponentListener(this);
    resizer = nullptr;
}

void CornerGrip::update()
{
    juce::RectangleList<int> input, drawn;
    auto* r = resizer.getComponent();
    auto* parent = r != nullptr ? r->getParentComponent() : nullptr;
    // A hidden resizer (a full-screen window) leaves the page the whole window.
    if (parent != nullptr && r->isVisible())
    {
        // Relative to the web view's corner, which lags the editor's by a pixel at most.
        const auto corner = parent->getLocalArea(&webView, webView.getLocalBounds()).getBottomRight();
        const auto at = r->getPosition() - corner;
        input = hitArea(*r);
        input.offsetAll(at);
        for (const auto& dot : CornerGripLook::dots(r->getWidth(), r->getHeight()))
        {
            drawn.add(dot.face + at);
            drawn.add(dot.shade + at);
        }
    }
    if (sameRectangles(input, lastInput) && sameRectangles(drawn, lastDrawn))
        return;
    lastInput = input;
    lastDrawn = drawn;
    webView.setCornerCutOut(input, drawn);
}

} // namespace vx27
