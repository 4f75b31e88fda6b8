# The panel document: assembled from ui/panel/ with CMake alone, embedded as a byte array
# in the static library vx27panel (vx27::panelHtml()), and checked by a test of its own.
set(VX27_PANEL_SRC ${CMAKE_SOURCE_DIR}/ui/panel)
set(VX27_PANEL_OUT ${CMAKE_BINARY_DIR}/ui/panel)
set(VX27_PANEL_HTML ${VX27_PANEL_OUT}/panel.html)
set(VX27_PANEL_DATA ${VX27_PANEL_OUT}/PanelHtmlData.cpp)

file(GLOB VX27_PANEL_INPUTS CONFIGURE_DEPENDS
  ${VX27_PANEL_SRC}/*.html ${VX27_PANEL_SRC}/*.css ${VX27_PANEL_SRC}/*.js
  ${VX27_PANEL_SRC}/*.ttf ${VX27_PANEL_SRC}/*.png)

add_custom_command(
  OUTPUT ${VX27_PANEL_HTML}
  COMMAND ${CMAKE_COMMAND} -DSRC=${VX27_PANEL_SRC} -DOUT=${VX27_PANEL_HTML}
          -P ${VX27_PANEL_SRC}/assemble.cmake
  DEPENDS ${VX27_PANEL_INPUTS} ${VX27_PANEL_SRC}/assemble.cmake
  COMMENT "Assembling the panel document"
  VERBATIM)

add_custom_command(
  OUTPUT ${VX27_PANEL_DATA}
  COMMAND ${CMAKE_COMMAND} -DIN=${VX27_PANEL_HTML} -DOUT=${VX27_PANEL_DATA}
          -P ${VX27_PANEL_SRC}/embed.cmake
  DEPENDS ${VX27_PANEL_HTML} ${VX27_PANEL_SRC}/embed.cmake
  COMMENT "Embedding the panel document"
  VERBATIM)

# The bridge script is not part of the page: the web view injects it into every page load.
set(VX27_BRIDGE_DATA ${VX27_PANEL_OUT}/BridgeJsData.cpp)
add_custom_command(
  OUTPUT ${VX27_BRIDGE_DATA}
  COMMAND ${CMAKE_COMMAND} -DIN=${VX27_PANEL_SRC}/bridge.js -DOUT=${VX27_BRIDGE_DATA} -DNAME=BridgeJs
          -P ${VX27_PANEL_SRC}/embed.cmake
  DEPENDS ${VX27_PANEL_SRC}/bridge.js ${VX27_PANEL_SRC}/embed.cmake
  COMMENT "Embedding the bridge script"
  VERBATIM)

add_library(vx27panel STATIC ${VX27_PANEL_SRC}/PanelHtml.cpp ${VX27_PANEL_DATA} ${VX27_BRIDGE_DATA})
target_include_directories(vx27panel PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(vx27panel PRIVATE ${VX27_WARNINGS})

# (Not in a ThreadSanitizer tree, which builds the panel for the plug-in only.)
if(TARGET GTest::gtest_main AND NOT VX27_TSAN)
  add_executable(panel_html_test ${CMAKE_SOURCE_DIR}/tests/panel/panel_html_test.cpp)
  target_link_libraries(panel_html_test PRIVATE vx27panel GTest::gtest_main)
  target_compile_definitions(panel_html_test PRIVATE VX27_PANEL_HTML_FILE="${VX27_PANEL_HTML}"
    VX27_BRIDGE_JS_FILE="${VX27_PANEL_SRC}/bridge.js")
  target_compile_options(panel_html_test PRIVATE ${VX27_WARNINGS})
  gtest_discover_tests(panel_html_test DISCOVERY_TIMEOUT 60)
endif()
