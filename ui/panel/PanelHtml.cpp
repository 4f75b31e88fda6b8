#include "ui/panel/PanelHtml.h"

#include <cstddef>

namespace vx27::detail {
extern const unsigned char kPanelHtml[];
extern const std::size_t kPanelHtmlSize;
} // namespace vx27::detail

namespace vx27 {

std::string_view panelHtml() noexcept {
  return {reinterpret_cast<const char*>(detail::kPanelHtml), detail::kPanelHtmlSize};
}

} // namespace vx27
