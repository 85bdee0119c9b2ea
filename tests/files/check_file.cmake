# Runs the program on one archive in an empty directory and checks what it
# must do: the exact standard output, nothing on standard error, and either
# exit status 0 with "out" holding exactly the expected bytes, or exit
# status 1 with no "out" at all.
#
#   cmake -DPROGRAM=... [-DEMULATOR=...] -DARCHIVE=x.pxa -DSTDOUT=x.stdout
#         [-DOUT=x.out | -DOUT_SHA256=x.sha256] -DWORK=dir -P check_file.cmake
# With OUT the archive must decode to that file's bytes. With OUT_SHA256 the
# file holds the sha256 (hex; alone or as sha256sum writes it) of what "out"
# must hold, or the word "error" for an archive that must fail. Without either, it must fail.
if(DEFINED OUT_SHA256)
  # The hash alone, or as sha256sum prints it ("<hash>  out").
  file(READ "${OUT_SHA256}" want_sha256)
  string(STRIP "${want_sha256}" want_sha256)
  string(REGEX REPLACE "[ \t\n].*$" "" want_sha256 "${want_sha256}")
  if(want_sha256 STREQUAL "error")
    unset(want_sha256)
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" "${ARCHIVE}"
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
file(READ "${STDOUT}" expected)
set(problems "")
if(NOT printed STREQUAL expected)
  string(APPEND problems "standard output was:\n${printed}\nexpected:\n${expected}\n")
endif()
if(NOT errors STREQUAL "")
  string(APPEND problems "standard error was:\n${errors}\n")
endif()
if(DEFINED OUT OR DEFINED want_sha256)
  if(NOT status EQUAL 0)
    string(APPEND problems "exit status ${status}, expected 0\n")
  elseif(NOT EXISTS "${WORK}/out")
    string(APPEND problems "no out written\n")
  else()
    file(SHA256 "${WORK}/out" got)
    if(DEFINED OUT)
      file(SHA256 "${OUT}" want)
    else()
      set(want "${want_sha256}")
    endif()
    if(NOT got STREQUAL want)
      string(APPEND problems "out differs: sha256 ${got}, expected ${want}\n")
    endif()
  endif()
else()
  if(NOT status EQUAL 1)
    string(APPEND problems "exit status ${status}, expected 1\n")
  endif()
  if(EXISTS "${WORK}/out")
    string(APPEND problems "out was written by a failing run\n")
  endif()
endif()
file(GLOB left LIST_DIRECTORIES true "${WORK}/*" "${WORK}/.*")
list(REMOVE_ITEM left "${WORK}/out")
if(left)
  string(APPEND problems "left behind: ${left}\n")
endif()
file(REMOVE_RECURSE "${WORK}")
if(problems)
  message(FATAL_ERROR "${ARCHIVE}:\n${problems}")
endif()
