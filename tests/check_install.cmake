# Installs the build tree BUILD into an empty PREFIX and checks that exactly
# the program arrived: bin/pxunpack.
#   cmake -DBUILD=... -DPREFIX=... -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${printed}${errors}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
file(REMOVE_RECURSE "${PREFIX}")
if(NOT installed STREQUAL "bin/pxunpack")
  message(FATAL_ERROR "installed: '${installed}', expected exactly bin/pxunpack")
endif()
