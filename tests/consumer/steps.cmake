# What the cmake -P scripts behind the consumer tests share (run.cmake,
# run_pkgconfig.cmake): the check of their inputs, the install into a
# scratch prefix, a step that fails with its command's output, the check
# that the program loads the shared library, and the program's run on a
# scratch board.

# zeb_consumer_require(SCRIPT VAR...): fails, naming the script, at the first
# VAR that is not set or empty.
function(zeb_consumer_require script)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      message(FATAL_ERROR "${script}: ${var} is not set")
    endif()
  endforeach()
endfunction()

# run_step(WHAT OUT-VAR COMMAND...): runs the command, fails with its output;
# the output goes to OUT-VAR unless that is "".
function(run_step what out_var)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  if(out_var)
    message(STATUS "${what}: ${out}")
    set(${out_var} "${out}" PARENT_SCOPE)
  else()
    message(STATUS "${what}: ok")
  endif()
endfunction()

# zeb_consumer_install(): empties ZEB_WORK_DIR and installs the zeb build in
# ZEB_BUILD_DIR into its prefix/ (ZEB_CONFIG's configuration, when set).
# Sets `prefix`, and `config_args` (the --config of ZEB_CONFIG, for a build).
function(zeb_consumer_install)
  set(prefix "${ZEB_WORK_DIR}/prefix")
  file(REMOVE_RECURSE "${ZEB_WORK_DIR}")
  file(MAKE_DIRECTORY "${ZEB_WORK_DIR}")
  set(config_args "")
  if(ZEB_CONFIG)
    set(config_args --config "${ZEB_CONFIG}")
  endif()
  run_step("install into ${prefix}" ""
    "${CMAKE_COMMAND}" --install "${ZEB_BUILD_DIR}" --prefix "${prefix}" ${config_args})
  set(prefix "${prefix}" PARENT_SCOPE)
  set(config_args "${config_args}" PARENT_SCOPE)
endfunction()

# zeb_consumer_check_soname(EXE): with ZEB_SONAME (and ZEB_READELF), fails
# unless EXE loads that library.
function(zeb_consumer_check_soname exe)
  if(NOT ZEB_SONAME)
    return()
  endif()
  execute_process(COMMAND "${ZEB_READELF}" -d "${exe}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  string(REPLACE "." "\\." soname_regex "${ZEB_SONAME}")
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\[${soname_regex}\\]")
    message(FATAL_ERROR "the consumer does not load ${ZEB_SONAME}:\n${dynamic}")
  endif()
  message(STATUS "consumer loads ${ZEB_SONAME}: ok")
endfunction()

# zeb_consumer_run(EXE NAME): runs the consumer program EXE on a new board
# directory, $TMPDIR/zeb-NAME-<random> (or under /tmp), removes the board
# and fails when the program does. A short, lower-case scratch directory:
# board paths are limited to 80 characters, and a build tree may lie deep.
function(zeb_consumer_run exe name)
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(tmp "$ENV{TMPDIR}")
  else()
    set(tmp "/tmp")
  endif()
  string(RANDOM LENGTH 10 ALPHABET "abcdefghijklmnopqrstuvwxyz0123456789" tag)
  set(board "${tmp}/zeb-${name}-${tag}")
  execute_process(COMMAND "${exe}" "${board}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${board}")
  message(STATUS "consumer output:\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "consumer program failed (${rc})")
  endif()
endfunction()
