#pragma once
// A desktop of a test's own (Xvfb with openbox, on a display the server picks itself), this
// test program run again on it for one case, and the screen's pixels read back.

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vx27host {

// Xvfb with a screen of the given size and openbox on it, both stopped by their process ids.
class OwnDesktop
{
public:
    OwnDesktop(int width, int height);
    ~OwnDesktop();
    OwnDesktop(const OwnDesktop&) = delete;
    OwnDesktop& operator=(const OwnDesktop&) = delete;

    bool ok() const { return xvfb > 0 && openbox > 0 && why.empty(); }
    const std::string& display() const { return name; } // ":N"
    const std::string& failure() const { return why; }

private:
    int xvfb = 0, openbox = 0;
    std::string name, why;
};

// Runs this test program for the cases matching `filter` (disabled ones included) with DISPLAY
// set to `display`; gives its output (standard output and error) and returns its exit status,
// or -1 when it could not run or was killed after `timeoutMs` (times timeScale()).
int runSelfOnDisplay(const std::string& filter, const std::string& display, std::string& output, int timeoutMs);

// The screen's pixels in `area` (the root window's coordinates) as 0xRRGGBB, row by row; empty
// when the display cannot be read.
std::vector<uint32_t> screenPixels(const juce::Rectangle<int>& area);

} // namespace vx27host
