#include "ui/panel/PanelHtml.h"

#include <cstddef>

namespace vx27::detail {
extern const unsigned char kPanelHtml[];
extern const std::size_t kPanelHtmlSize;
extern const unsigned char kBridgeJs[];
extern const std::size_t kBridgeJsSize;
} // namespace vx27::detail

namespace vx27 {

std::string_view panelHtml() noexcept {
  return {reinterpret_cast<const char*>(detail::kPanelHtml), detail::kPanelHtmlSize};
}

std::string_view bridgeScript() noexcept {
  return {reinterpret_cast<const char*>(detail::kBridgeJs), detail::kBridgeJsSize};
}

} // namespace vx27
