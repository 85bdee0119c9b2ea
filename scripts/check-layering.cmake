# The layers of the tree, checked on every include of every source file:
#   common/                 only common/
#   modelling/              modelling/ and common/
#   codecs/<name>/          its own folder, modelling/ and common/
#   filters/ (and text/)    filters/, modelling/ and common/
#   pipeline/               common/, modelling/, filters/, its own folder,
#                           and of each codec only its API header
#                           (codecs/<name>/<name>_codec.h)
# Run as `cmake -DROOT=<repo> -P scripts/check-layering.cmake`; fails with the
# offending lines.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT not set")
endif()

set(bad "")
function(check_folder folder allowed)
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      set(ok FALSE)
      foreach(prefix ${allowed})
        string(FIND "${inc}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH rel ${ROOT} ${f})
        set(bad "${bad}\n  ${rel}: ${inc}" PARENT_SCOPE)
        set(bad "${bad}\n  ${rel}: ${inc}")
      endif()
    endforeach()
  endforeach()
endfunction()

check_folder(common "common/")
check_folder(modelling "modelling/;common/")
foreach(codec cm lz bwt audio)
  check_folder(codecs/${codec} "codecs/${codec}/;modelling/;common/")
endforeach()
check_folder(filters "filters/;modelling/;common/")
check_folder(pipeline
             "pipeline/;filters/;modelling/;common/;codecs/cm/cm_codec.h;codecs/lz/lz_codec.h;codecs/bwt/bwt_codec.h;codecs/audio/audio_codec.h")

if(bad)
  message(FATAL_ERROR "includes across layers:${bad}")
endif()
message(STATUS "layering: every include stays within its layer")
