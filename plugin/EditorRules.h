#pragma once
// The editor's small decisions, kept apart from the window so they can be checked without a
// display: the trace prefix and line cleaning, the initial size, the resize-storm count, the web
// view's bounds, which URLs leave the panel, the page-load guard, number texts for the page,
// and the size constrainer. Message thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vx27 {

inline constexpr const char* kBuildVersion = "0.8.1";
inline constexpr const char* kBuildStamp = "20261016205152";
inline constexpr int kEditorTimerMs = 33;
inline constexpr int kPageLoadCap = 3;
inline constexpr int kResizeStormCount = 50;
inline constexpr uint32_t kResizeWindowMs = 2000;

// "[ed " + the address's last six lower-case hexadecimal digits (all of them when fewer) + "] ".
juce::String tracePrefixFor(uint64_t address);

// One trace line from any text: control characters (page text may hold line breaks) become
// spaces, so one event is always one line.
juce::String traceLineText(const juce::String& text);

// 640 x 512 when there is a primary display whose user area is below 1,100 pixels high,
// otherwise 1280 x 1024.
juce::Point<int> initialEditorSize(bool hasPrimaryDisplay, int userAreaHeight);

// A display scale with two decimals ("1.00"), independent of the locale.
juce::String twoDecimals(double value);
// A number with six decimals ("0.500000", "-1.000000"), independent of the locale.
juce::String sixDecimals(double value);
// A JUCE string of UTF-8 bytes from the native side.
juce::String utf8(const std::string& text);
// A text as a JSON string literal (its UTF-8 bytes through the system's quoting).
juce::String jsonString(const juce::String& text);
// A value as one-line JSON: texts through jsonString, numbers independent of the locale,
// non-finite numbers and anything that is no JSON value as null.
juce::String jsonValue(const juce::var& value);

// The value of a "uiParamChange" payload: 0.0 when the key is missing, else the value as a
// number; nothing for a value that is not finite. The page's JSON turns NaN and the infinities
// into null, so a null (or undefined) value is not finite either.
std::optional<double> paramChangeValue(const juce::var& payload);

// Counts one resize at `now` (milliseconds, wrapping). A window of 2,000 ms starts when the
// last one is over; resizes during a user drag are not counted. True exactly once in the
// counters' life: when the 50th resize of a window is counted and no storm was reported yet.
bool countResize(uint32_t now, bool userDragging, int& resizesInWindow, uint32_t& resizeWindowStart,
                 bool& resizeStormLogged);

// True when the web view must get (0, 0, w, h): the last bounds are empty or differ by more
// than one pixel in either direction.
bool webViewNeedsBounds(const juce::Rectangle<int>& lastBounds, int w, int h);

// An address for the system browser: http:// or https:// (any case) and not under the
// panel's own root.
bool isExternalUrl(const juce::String& url, const juce::String& resourceRoot);

// The page-load guard for one navigation: counts it and says whether it may load; `line` gets
// the trace line to write (empty for none).
bool allowPageLoadDecision(int& pageLoadCount, bool& pageGuardLogged, const juce::String& url, juce::String& line);

inline constexpr int kRecoveryLimit = 3;
inline constexpr uint32_t kRecoveryWindowMs = 60000;
// Helpers in a row that did not say hello in time, after which the editor stops starting them.
inline constexpr int kSilentHelperLimit = 2;

// Recoveries of the panel (the page loaded again after its web process ended, the helper started
// again): at most three within any 60 s, so that a page or helper that fails at once on every
// start is not started in a loop.
class RecoveryBudget
{
public:
    // At `now` (milliseconds, wrapping): true, and the recovery is counted, when fewer than
    // three were counted in the 60 s before.
    bool take(uint32_t now);
    // Forgets the recoveries counted so far.
    void reset();

private:
    std::array<uint32_t, kRecoveryLimit> times{};
    int count = 0;
    int next = 0; // where the next time goes; once full, the oldest
};

// The window's size rules: limits always, and a fixed aspect ratio only while the user drags.
class QRVSizeConstrainer : public juce::ComponentBoundsConstrainer
{
public:
    ~QRVSizeConstrainer() override;
    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;
    void resizeStart() override;
    void resizeEnd() override;

    double dragAspectRatio = 0.0;      // width over height, applied only while dragging
    std::function<void()> onResizeEnd; // called when a user drag ends
    bool userDragging = false;
};

} // namespace vx27
