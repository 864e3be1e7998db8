# cmake -P script behind the shared_library_exports test: libzeb.so must
# export exactly the library's interface. Every function and object that the
# static libzeb.a of the same sources defines for other files to use, less
# the internal namespaces zeb:: (zeb::detail, zeb::platform), is the
# interface; so are the functions that zebapi.h itself declares in
# zeb::detail for its templates (DATAFILE's non-template work). The shared
# library must export all of it and nothing more (no internal function, no
# instantiation of the standard library's templates).
#
# Inputs (-D): ZEB_SHARED_LIBRARY, ZEB_STATIC_LIBRARY, ZEB_NM, ZEB_HEADER.
cmake_minimum_required(VERSION 3.20)

foreach(var ZEB_SHARED_LIBRARY ZEB_STATIC_LIBRARY ZEB_NM ZEB_HEADER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports.cmake: ${var} is not set")
  endif()
endforeach()

# symbols(OUT-VAR TYPES NM-ARGS...): the demangled names of the symbols whose
# nm type letter is one of TYPES (a regex class), sorted.
function(symbols out_var types)
  execute_process(COMMAND "${ZEB_NM}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ZEB_NM} ${ARGN} failed (${rc}): ${err}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ ${types} (.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

symbols(exported "[A-Za-z]" -D --defined-only -C "${ZEB_SHARED_LIBRARY}")
# Strong definitions only: weak ones are inline functions and template
# instantiations, which every program that uses them emits itself.
symbols(defined "[TDBR]" --defined-only --extern-only -C "${ZEB_STATIC_LIBRARY}")
set(interface "${defined}")
list(FILTER interface EXCLUDE REGEX "^zeb::")

# The functions the header declares inside its own zeb::detail blocks.
file(READ "${ZEB_HEADER}" header)
set(header_detail "")
set(open_text "namespace zeb::detail {")
set(close_text "}  // namespace zeb::detail")
while(TRUE)
  string(FIND "${header}" "${open_text}" start)
  if(start EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${header}" ${start} -1 header)
  string(FIND "${header}" "${close_text}" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "check_exports.cmake: an unclosed zeb::detail block in ${ZEB_HEADER}")
  endif()
  string(SUBSTRING "${header}" 0 ${end} block)
  string(SUBSTRING "${header}" ${end} -1 header)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(" calls "${block}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "\\($" "" name "${call}")
    list(APPEND header_detail "${name}")
  endforeach()
endwhile()
if(NOT header_detail)
  message(FATAL_ERROR "check_exports.cmake: no zeb::detail declarations found in ${ZEB_HEADER}")
endif()
foreach(symbol IN LISTS defined)
  if(symbol MATCHES "^zeb::detail::([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(FIND header_detail "${CMAKE_MATCH_1}" at)
    if(NOT at EQUAL -1)
      list(APPEND interface "${symbol}")
    endif()
  endif()
endforeach()

set(missing "${interface}")
list(REMOVE_ITEM missing ${exported})
set(extra "${exported}")
list(REMOVE_ITEM extra ${interface})

list(LENGTH exported count)
list(LENGTH interface interface_count)
message(STATUS "libzeb.so exports ${count} symbols; the interface has ${interface_count}")
if(missing)
  list(JOIN missing "\n  " text)
  message(SEND_ERROR "not exported (declared outside zebapi.h's marked region, or an internal "
                     "function outside the namespaces zeb:: or an anonymous one):\n  ${text}")
endif()
if(extra)
  list(JOIN extra "\n  " text)
  message(SEND_ERROR "exported, but no part of the interface:\n  ${text}")
endif()
if(count EQUAL 0)
  message(SEND_ERROR "libzeb.so exports nothing")
endif()
