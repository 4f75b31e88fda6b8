// The embedded panel document is byte for byte the document that the build assembled.
#include "ui/panel/PanelHtml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PanelHtml, EmbeddedBytesEqualTheAssembledFile) {
  const std::string file = readFile(VX27_PANEL_HTML_FILE);
  ASSERT_FALSE(file.empty()) << "cannot read " << VX27_PANEL_HTML_FILE;
  const std::string_view embedded = vx27::panelHtml();
  ASSERT_EQ(embedded.size(), file.size());
  EXPECT_TRUE(embedded == std::string_view(file));
}

TEST(PanelHtml, IsOneSelfContainedDocument) {
  const std::string_view html = vx27::panelHtml();
  EXPECT_EQ(html.substr(0, 15), "<!DOCTYPE html>");
  EXPECT_EQ(html.find("@@"), std::string_view::npos) << "a source marker was left unexpanded";
  EXPECT_NE(html.find("url(data:font/ttf;base64,"), std::string_view::npos);
  EXPECT_EQ(html.find("src=\"http"), std::string_view::npos);
  EXPECT_EQ(html.find("href=\"http"), std::string_view::npos);
  EXPECT_EQ(html.find('\0'), std::string_view::npos);
}

// The web view injects the bridge into every page; a second copy in the page would report
// every page error twice.
TEST(PanelHtml, BridgeIsEmbeddedApartAndNotInThePage) {
  const std::string file = readFile(VX27_BRIDGE_JS_FILE);
  ASSERT_FALSE(file.empty()) << "cannot read " << VX27_BRIDGE_JS_FILE;
  EXPECT_TRUE(vx27::bridgeScript() == std::string_view(file));
  EXPECT_NE(file.find("window.__JUCE__.backend.emitEvent"), std::string::npos);
  const std::string_view html = vx27::panelHtml();
  EXPECT_EQ(html.find("Vexilo bridge:"), std::string_view::npos);
  EXPECT_EQ(html.find("window.onParamChange = function"), std::string_view::npos);
}

} // namespace
