# Installs the build tree into a scratch folder (DESTDIR) and checks the dynamic symbols of the
# installed module: the three VST3 entry points and nothing else of ours (the linker's own
# section markers aside).
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DINSTALL_DIR=... -P installed_exports.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${WORK_DIR}" ${CMAKE_COMMAND} --install "${BUILD_DIR}"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(module "${WORK_DIR}${INSTALL_DIR}/Vexilo27.vst3/Contents/x86_64-linux/Vexilo27.so")
if(NOT EXISTS "${module}")
  message(FATAL_ERROR "no installed module at ${module}")
endif()

execute_process(COMMAND nm -D --defined-only "${module}"
  RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed: ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_ITEM names __bss_start _edata _end)
list(SORT names)
set(expected GetPluginFactory ModuleEntry ModuleExit)
message(STATUS "exports of ${module}: ${names}")
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "the installed module exports [${names}], expected [${expected}]")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
