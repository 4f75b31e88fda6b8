# Writes the assembled panel document into a C++ source as a byte array (cmake -P):
#   cmake -DIN=<panel.html> -DOUT=<PanelHtmlData.cpp> [-DNAME=PanelHtml] -P embed.cmake
# The array is vx27::detail::k<NAME> and its size k<NAME>Size.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<file> -DOUT=<file.cpp> -P embed.cmake")
endif()
if(NOT DEFINED NAME)
  set(NAME PanelHtml)
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" nhex)
math(EXPR size "${nhex} / 2")
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
# Twenty bytes a line.
string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
set(text "// Generated from ${IN} by ui/panel/embed.cmake. Do not edit.
#include <cstddef>

namespace vx27::detail {
extern const unsigned char k${NAME}[];
extern const std::size_t k${NAME}Size;
const unsigned char k${NAME}[] = {
${bytes}
};
const std::size_t k${NAME}Size = ${size};
} // namespace vx27::detail
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
