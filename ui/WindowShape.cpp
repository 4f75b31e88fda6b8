// The X headers, for the shape requests on the framework's display.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "ui/WindowShape.h"

#include "ui/X11ErrorGuard.h"

#include <X11/extensions/shapeconst.h>

#include <vector>

namespace vx27 {

namespace {

using QueryExtension = Bool (*)(::Display*, int*, int*);
using QueryVersion = Status (*)(::Display*, int*, int*);
using CombineRectangles = void (*)(::Display*, ::Window, int, int, int, XRectangle*, int, int, int);
using CombineMask = void (*)(::Display*, ::Window, int, int, int, Pixmap, int);

struct ShapeFunctions
{
    juce::DynamicLibrary library;
    QueryExtension query = nullptr;
    QueryVersion version = nullptr;
    CombineRectangles combineRectangles = nullptr;
    CombineMask combineMask = nullptr;

    ShapeFunctions()
    {
        if (!library.open("libXext.so.6"))
            return;
        query = reinterpret_cast<QueryExtension>(library.getFunction("XShapeQueryExtension"));
        version = reinterpret_cast<QueryVersion>(library.getFunction("XShapeQueryVersion"));
        combineRectangles = reinterpret_cast<CombineRectangles>(library.getFunction("XShapeCombineRectangles"));
        combineMask = reinterpret_cast<CombineMask>(library.getFunction("XShapeCombineMask"));
    }

    bool complete() const
    {
        return query != nullptr && version != nullptr && combineRectangles != nullptr && combineMask != nullptr;
    }
};

ShapeFunctions& shapeFunctions()
{
    static ShapeFunctions functions; // message thread only
    return functions;
}

struct ShapeSupport
{
    ::Display* display = nullptr;
    bool shapes = false;
    bool inputShapes = false; // came with version 1.1 of the extension
};

// What the framework's display supports, asked once per display.
ShapeSupport shapeSupport()
{
    static ShapeSupport known; // message thread only
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr)
        return {};
    if (known.display == display)
        return known;
    known = {display, false, false};
    auto& f = shapeFunctions();
    int events = 0, errors = 0, major = 0, minor = 0;
    if (f.complete() && f.query(display, &events, &errors))
    {
        known.shapes = true;
        known.inputShapes = f.version(display, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 1));
    }
    return known;
}

void setShape(::Display* display, ::Window window, int kind, const juce::RectangleList<int>& cutOut)
{
    auto& f = shapeFunctions();
    if (cutOut.isEmpty())
    {
        f.combineMask(display, window, kind, 0, 0, None, ShapeSet);
        return;
    }
    // Everything the window could ever cover, less the cut-out; the server clips it to the window.
    const juce::Rectangle<int> everything(0, 0, 32767, 32767);
    juce::RectangleList<int> shape(everything);
    shape.subtract(cutOut);
    std::vector<XRectangle> rectangles;
    for (const auto& r : shape)
    {
        const auto clipped = r.getIntersection(everything);
        if (!clipped.isEmpty())
            rectangles.push_back({static_cast<short>(clipped.getX()), static_cast<short>(clipped.getY()),
                                  static_cast<unsigned short>(clipped.getWidth()),
                                  static_cast<unsigned short>(clipped.getHeight())});
    }
    f.combineRectangles(display, window, kind, 0, 0, rectangles.data(), static_cast<int>(rectangles.size()), ShapeSet,
                        Unsorted);
}

} // namespace

bool cutOutOfWindow(unsigned long window, const juce::RectangleList<int>& inputCutOut,
                    const juce::RectangleList<int>& drawnCutOut)
{
    const auto support = shapeSupport();
    if (!support.shapes || window == 0)
        return false;
    const auto w = static_cast<::Window>(window);
    if (support.inputShapes)
    {
        setShape(support.display, w, ShapeBounding, drawnCutOut);
        setShape(support.display, w, ShapeInput, inputCutOut);
    }
    else
    {
        auto both = drawnCutOut;
        both.add(inputCutOut);
        setShape(support.display, w, ShapeBounding, both);
    }
    juce::X11Symbols::getInstance()->xFlush(support.display);
    return true;
}

unsigned long parentOfWindow(unsigned long window)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr || window == 0)
        return 0;
    auto* x11 = juce::X11Symbols::getInstance();
    // The window belongs to another process and may be gone: its error must not reach the host's
    // handler, which the guard keeps it from.
    const X11ErrorGuard guard;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    const Status ok = x11->xQueryTree(display, static_cast<::Window>(window), &root, &parent, &children, &count);
    x11->xSync(display, False);
    if (children != nullptr)
        x11->xFree(children);
    if (ok == 0 || parent == root)
        return 0;
    return static_cast<unsigned long>(parent);
}

bool windowIsViewable(unsigned long window)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr || window == 0)
        return false;
    const X11ErrorGuard guard;
    XWindowAttributes attributes{};
    if (juce::X11Symbols::getInstance()->xGetWindowAttributes(display, static_cast<::Window>(window), &attributes) == 0)
        return false;
    return attributes.map_state == IsViewable;
}

} // namespace vx27
