#pragma once
// Keys that reach the editor rather than the page (a host that forwards a key as a synthetic
// X KeyPress to the editor's window, or through IPlugView::onKeyDown/onKeyUp) are handed to the
// page as the browser would have reported them had they been typed there: the DOM `key` and
// `code`, the modifiers and the repeat flag. Plain C++; the X key map is consulted by the caller.

#include <cstdint>
#include <string>

namespace vx27 {

struct PageKey
{
    std::string key;  // "a", " ", "ArrowUp", "F1", ... ("Unidentified" when unknown)
    std::string code; // "KeyA", "Space", "Digit2", ... (empty when unknown)
    bool shift = false, ctrl = false, alt = false, meta = false;
};

// The DOM `code` of an X key code on an evdev keyboard (the physical key, whatever the layout),
// as WebKitGTK names it; empty when the key has no name here.
std::string domCodeOfXKeycode(int keycode);

// The DOM `key` of an X keysym: the character it types, else the key's name ("Enter",
// "ArrowLeft", "F5", ...); "Unidentified" when unknown.
std::string domKeyOfKeysym(uint32_t keysym);

// The X keysym of a key a VST3 host passes: its virtual key code (the SDK's VirtualKeyCodes)
// when it has one, else its character. 0 when neither names a key.
uint32_t keysymOfVst3Key(char16_t character, int16_t virtualKey);

// The VST3 modifier bits (shift 1, alternate 2, command 4, control 8) on a key; command and
// control both count as Ctrl, as the page reads either the same way.
void applyVst3Modifiers(PageKey& key, int16_t modifiers);

// The script that dispatches the key to the page's focused element (bubbling to the document,
// where the page listens), as "keydown" or "keyup". Its value is true when the page took the
// key (cancelled its default).
std::string pageKeyScript(const PageKey& key, bool down, bool repeat);

} // namespace vx27
