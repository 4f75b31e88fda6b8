#pragma once
// The panel document: one self-contained UTF-8 HTML text (markup, style sheet, font,
// pointer images and scripts), assembled at build time and embedded in the binary.
#include <string_view>

namespace vx27 {

// The whole panel document. Any thread; returns a view of static storage, never allocates.
std::string_view panelHtml() noexcept;

// The page-to-native bridge script (ui/panel/bridge.js), which the web view injects into every
// page load before the page's own scripts. Any thread; static storage.
std::string_view bridgeScript() noexcept;

} // namespace vx27
