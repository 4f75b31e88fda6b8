# Writes the assembled panel document into a C++ source as a byte array (cmake -P):
#   cmake -DIN=<panel.html> -DOUT=<PanelHtmlData.cpp> -P embed.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<file> -DOUT=<file.cpp> -P embed.cmake")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" nhex)
math(EXPR size "${nhex} / 2")
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
# Twenty bytes a line.
string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
set(text "// Generated from the assembled panel document by ui/panel/embed.cmake. Do not edit.
#include <cstddef>

namespace vx27::detail {
extern const unsigned char kPanelHtml[];
extern const std::size_t kPanelHtmlSize;
const unsigned char kPanelHtml[] = {
${bytes}
};
const std::size_t kPanelHtmlSize = ${size};
} // namespace vx27::detail
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
