# cmake -P script behind cmake/manpages.cmake.
#
#   -DMODE=page -DINPUT=docs/x.1 -DOUTPUT=... -DVERSION=0.1.0
#       the page with the fourth argument of its .TH line (the source) set to
#       "zeb VERSION"
#   -DMODE=text -DINPUT=x.1 -DOUTPUT=x.txt -DGROFF=/usr/bin/groff
#       the page formatted as plain text (no bold or underline), with CR LF
#       line ends for Windows editors
cmake_minimum_required(VERSION 3.20)

foreach(var MODE INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "render_manpage.cmake: ${var} is not set")
  endif()
endforeach()

if(MODE STREQUAL "page")
  file(READ "${INPUT}" page)
  # .TH NAME SECTION "date" "source" "manual"
  set(th_regex "(^|\n)(\\.TH +[^ \n]+ +[^ \n]+ +\"[^\"\n]*\" +)\"[^\"\n]*\"")
  if(NOT page MATCHES "${th_regex}")
    message(FATAL_ERROR "${INPUT}: no .TH line with a date and a source to put the version in")
  endif()
  string(REGEX REPLACE "${th_regex}" "\\1\\2\"zeb ${VERSION}\"" page "${page}")
  file(WRITE "${OUTPUT}" "${page}")
elseif(MODE STREQUAL "text")
  # -t: the pages use tbl. grotty: -c overstrikes instead of escape
  # sequences, then -b, -u and -o drop the overstrikes, leaving plain text.
  execute_process(
    COMMAND "${GROFF}" -t -man -Tascii -P-c -P-b -P-u -P-o "${INPUT}"
    OUTPUT_VARIABLE text
    ERROR_VARIABLE errors
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "groff failed on ${INPUT} (${rc}):\n${errors}")
  endif()
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${OUTPUT}" "${text}")
else()
  message(FATAL_ERROR "render_manpage.cmake: unknown MODE '${MODE}'")
endif()
