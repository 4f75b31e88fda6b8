#include "ui/PageKeys.h"

#include <array>

namespace vx27 {

namespace {

struct Named
{
    uint32_t value;
    const char* name;
};

// X key codes of an evdev keyboard (the kernel's code plus 8) and the DOM's names for them.
constexpr Named kCodes[] = {
    {9, "Escape"}, {10, "Digit1"}, {11, "Digit2"}, {12, "Digit3"}, {13, "Digit4"}, {14, "Digit5"},
    {15, "Digit6"}, {16, "Digit7"}, {17, "Digit8"}, {18, "Digit9"}, {19, "Digit0"}, {20, "Minus"},
    {21, "Equal"}, {22, "Backspace"}, {23, "Tab"}, {24, "KeyQ"}, {25, "KeyW"}, {26, "KeyE"}, {27, "KeyR"},
    {28, "KeyT"}, {29, "KeyY"}, {30, "KeyU"}, {31, "KeyI"}, {32, "KeyO"}, {33, "KeyP"}, {34, "BracketLeft"},
    {35, "BracketRight"}, {36, "Enter"}, {37, "ControlLeft"}, {38, "KeyA"}, {39, "KeyS"}, {40, "KeyD"},
    {41, "KeyF"}, {42, "KeyG"}, {43, "KeyH"}, {44, "KeyJ"}, {45, "KeyK"}, {46, "KeyL"}, {47, "Semicolon"},
    {48, "Quote"}, {49, "Backquote"}, {50, "ShiftLeft"}, {51, "Backslash"}, {52, "KeyZ"}, {53, "KeyX"},
    {54, "KeyC"}, {55, "KeyV"}, {56, "KeyB"}, {57, "KeyN"}, {58, "KeyM"}, {59, "Comma"}, {60, "Period"},
    {61, "Slash"}, {62, "ShiftRight"}, {63, "NumpadMultiply"}, {64, "AltLeft"}, {65, "Space"},
    {66, "CapsLock"}, {67, "F1"}, {68, "F2"}, {69, "F3"}, {70, "F4"}, {71, "F5"}, {72, "F6"}, {73, "F7"},
    {74, "F8"}, {75, "F9"}, {76, "F10"}, {77, "NumLock"}, {78, "ScrollLock"}, {79, "Numpad7"},
    {80, "Numpad8"}, {81, "Numpad9"}, {82, "NumpadSubtract"}, {83, "Numpad4"}, {84, "Numpad5"},
    {85, "Numpad6"}, {86, "NumpadAdd"}, {87, "Numpad1"}, {88, "Numpad2"}, {89, "Numpad3"}, {90, "Numpad0"},
    {91, "NumpadDecimal"}, {94, "IntlBackslash"}, {95, "F11"}, {96, "F12"}, {104, "NumpadEnter"},
    {105, "ControlRight"}, {106, "NumpadDivide"}, {107, "PrintScreen"}, {108, "AltRight"}, {110, "Home"},
    {111, "ArrowUp"}, {112, "PageUp"}, {113, "ArrowLeft"}, {114, "ArrowRight"}, {115, "End"},
    {116, "ArrowDown"}, {117, "PageDown"}, {118, "Insert"}, {119, "Delete"}, {127, "Pause"},
    {133, "MetaLeft"}, {134, "MetaRight"}, {135, "ContextMenu"}, {146, "Help"}};

// Keysyms that type nothing, by the DOM's name.
constexpr Named kKeyNames[] = {
    {0xff08, "Backspace"}, {0xff09, "Tab"}, {0xfe20, "Tab"}, {0xff0b, "Clear"}, {0xff0d, "Enter"},
    {0xff8d, "Enter"}, {0xff13, "Pause"}, {0xff14, "ScrollLock"}, {0xff1b, "Escape"}, {0xff50, "Home"},
    {0xff51, "ArrowLeft"}, {0xff52, "ArrowUp"}, {0xff53, "ArrowRight"}, {0xff54, "ArrowDown"},
    {0xff55, "PageUp"}, {0xff56, "PageDown"}, {0xff57, "End"}, {0xff60, "Select"}, {0xff61, "PrintScreen"},
    {0xff63, "Insert"}, {0xff67, "ContextMenu"}, {0xff6a, "Help"}, {0xff7f, "NumLock"}, {0xffe1, "Shift"},
    {0xffe2, "Shift"}, {0xffe3, "Control"}, {0xffe4, "Control"}, {0xffe5, "CapsLock"}, {0xffe7, "Meta"},
    {0xffe8, "Meta"}, {0xffe9, "Alt"}, {0xffea, "Alt"}, {0xffeb, "Meta"}, {0xffec, "Meta"}, {0xffff, "Delete"}};

// The SDK's VirtualKeyCodes from KEY_BACK (1) to KEY_CONTEXTMENU (70), as keysyms; F1 to F24
// (40 to 63) follow on from F1's keysym.
constexpr std::array<uint32_t, 40> kVirtualKeys = {
    0,      0xff08, 0xff09, 0xff0b, 0xff0d, 0xff13, 0xff1b, 0x20,   0xff56, 0xff57, // 0..9
    0xff50, 0xff51, 0xff52, 0xff53, 0xff54, 0xff55, 0xff56, 0xff60, 0xff61, 0xff8d, // 10..19
    0xff61, 0xff63, 0xffff, 0xff6a, 0xffb0, 0xffb1, 0xffb2, 0xffb3, 0xffb4, 0xffb5, // 20..29
    0xffb6, 0xffb7, 0xffb8, 0xffb9, 0xffaa, 0xffab, 0xffac, 0xffad, 0xffae, 0xffaf, // 30..39
};
constexpr int kVirtualF1 = 40, kVirtualF24 = 63;
struct Mapped
{
    int from;
    uint32_t to;
};
constexpr Mapped kVirtualAfterF[] = {{64, 0xff7f}, {65, 0xff14}, {66, 0xffe1}, {67, 0xffe3}, {68, 0xffe9},
                                    {69, '='},    {70, 0xff67}};
constexpr uint32_t kKeysymF1 = 0xffbe;

std::string utf8Of(uint32_t cp)
{
    std::string out;
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// A JSON string of a key's text: everything but plain letters and digits as \u escapes (the
// texts are short, and no character can end the script's string).
std::string quoted(const std::string& text)
{
    static const char* const hex = "0123456789abcdef";
    std::string out = "\"";
    for (const unsigned char c : text)
    {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out += static_cast<char>(c);
        else if (c < 0x80)
        {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        else
            out += static_cast<char>(c); // UTF-8 of a typed character
    }
    return out + "\"";
}

} // namespace

std::string domCodeOfXKeycode(int keycode)
{
    for (const auto& entry : kCodes)
        if (static_cast<int>(entry.value) == keycode)
            return entry.name;
    return {};
}

std::string domKeyOfKeysym(uint32_t keysym)
{
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        return utf8Of(keysym);
    if (keysym >= 0x01000020 && keysym <= 0x0110ffff && (keysym & 0xffffff) <= 0x10ffff
        && !((keysym & 0xffffff) >= 0xd800 && (keysym & 0xffffff) <= 0xdfff))
        return utf8Of(keysym & 0xffffff);
    if (keysym >= 0xffb0 && keysym <= 0xffb9)
        return utf8Of('0' + (keysym - 0xffb0));
    switch (keysym)
    {
        case 0xff80: return " ";
        case 0xffaa: return "*";
        case 0xffab: return "+";
        case 0xffac: return ",";
        case 0xffad: return "-";
        case 0xffae: return ".";
        case 0xffaf: return "/";
        default: break;
    }
    if (keysym >= kKeysymF1 && keysym < kKeysymF1 + 24)
    {
        std::string name(1, 'F');
        name += std::to_string(keysym - kKeysymF1 + 1);
        return name;
    }
    for (const auto& entry : kKeyNames)
        if (entry.value == keysym)
            return entry.name;
    return "Unidentified";
}

uint32_t keysymOfVst3Key(char16_t character, int16_t virtualKey)
{
    if (virtualKey > 0 && virtualKey < static_cast<int16_t>(kVirtualKeys.size()))
        return kVirtualKeys[static_cast<std::size_t>(virtualKey)];
    if (virtualKey >= kVirtualF1 && virtualKey <= kVirtualF24)
        return kKeysymF1 + static_cast<uint32_t>(virtualKey - kVirtualF1);
    for (const auto& entry : kVirtualAfterF)
        if (entry.from == virtualKey)
            return entry.to;
    const uint32_t c = character;
    switch (c)
    {
        case 0: return 0;
        case 8: return 0xff08;
        case 9: return 0xff09;
        case 10:
        case 13: return 0xff0d;
        case 27: return 0xff1b;
        case 127: return 0xffff;
        default: break;
    }
    if (c < 0x20 || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    return c <= 0xff ? c : (0x01000000u | c);
}

void applyVst3Modifiers(PageKey& key, int16_t modifiers)
{
    key.shift = (modifiers & 1) != 0;
    key.alt = (modifiers & 2) != 0;
    key.ctrl = (modifiers & (4 | 8)) != 0;
}

std::string pageKeyScript(const PageKey& key, bool down, bool repeat)
{
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string s = "(function () { var d = document, t = d.activeElement || d.body || d.documentElement;"
                    " if (!t) return false; return !t.dispatchEvent(new KeyboardEvent(";
    s += down ? "\"keydown\"" : "\"keyup\"";
    s += ", { key: " + quoted(key.key) + ", code: " + quoted(key.code);
    s += std::string(", shiftKey: ") + flag(key.shift) + ", ctrlKey: " + flag(key.ctrl) + ", altKey: " + flag(key.alt)
         + ", metaKey: " + flag(key.meta) + ", repeat: " + flag(repeat)
         + ", bubbles: true, cancelable: true, composed: true })); })()";
    return s;
}

} // namespace vx27
