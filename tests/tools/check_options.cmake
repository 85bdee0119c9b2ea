# The archive tool takes its first argument as the path it writes, so an
# option there must never become a file: `--help` and `-h` print the usage
# and fail, any other path that starts with '-' is refused, and nothing is
# written in either case. The source tree's root holds no file named like an
# option (one such file was once committed by running the tool with --help).
#
#   cmake -DTOOL=... [-DEMULATOR=...] -DROOT=... -DWORK=dir -P check_options.cmake
set(problems "")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(args "--help" "-h" "--help;raw=00" "-x.pxa;raw=00")
  execute_process(COMMAND ${EMULATOR} "${TOOL}" ${args}
                  WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
  if(status EQUAL 0)
    string(APPEND problems "make_archive ${args}: exit status 0\n")
  endif()
  if(NOT errors MATCHES "usage: make_archive OUT ITEM")
    string(APPEND problems "make_archive ${args}: no usage on standard error:\n${errors}\n")
  endif()
  file(GLOB written LIST_DIRECTORIES true "${WORK}/*" "${WORK}/.*")
  if(written)
    string(APPEND problems "make_archive ${args} wrote ${written}\n")
    file(REMOVE_RECURSE ${written})
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(GLOB option_named LIST_DIRECTORIES true "${ROOT}/-*")
if(option_named)
  string(APPEND problems "named like an option at the root of the sources: ${option_named}\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
