# cmake -P script behind the pkgconfig_consumer test: installs the zeb build
# in ZEB_BUILD_DIR into a scratch prefix, then builds the consumer program
# (main.cc) with the C++ compiler and nothing but what
# `pkg-config --cflags --libs zeb` says, finding only that prefix's zeb.pc,
# and runs it.
#
# Inputs (-D): ZEB_BUILD_DIR, ZEB_CONSUMER_SOURCE_DIR, ZEB_WORK_DIR,
# ZEB_PKG_CONFIG, ZEB_CXX_COMPILER, ZEB_LIBDIR (the install's library
# directory, relative to the prefix), ZEB_VERSION; optionally ZEB_CONFIG,
# ZEB_CXX_FLAGS, and for a shared library ZEB_SONAME with ZEB_READELF: the
# program must then load that library.
cmake_minimum_required(VERSION 3.20)

foreach(var ZEB_BUILD_DIR ZEB_CONSUMER_SOURCE_DIR ZEB_WORK_DIR ZEB_PKG_CONFIG ZEB_CXX_COMPILER
            ZEB_LIBDIR ZEB_VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "run_pkgconfig.cmake: ${var} is not set")
  endif()
endforeach()

set(prefix "${ZEB_WORK_DIR}/prefix")
file(REMOVE_RECURSE "${ZEB_WORK_DIR}")
file(MAKE_DIRECTORY "${ZEB_WORK_DIR}")

# run_step WHAT OUT-VAR COMMAND...: runs the command, fails with its output;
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

set(config_args "")
if(ZEB_CONFIG)
  set(config_args --config "${ZEB_CONFIG}")
endif()
run_step("install into ${prefix}" ""
  "${CMAKE_COMMAND}" --install "${ZEB_BUILD_DIR}" --prefix "${prefix}" ${config_args})

# Only the scratch prefix's zeb.pc may be found: PKG_CONFIG_LIBDIR replaces
# the system's directories, and PKG_CONFIG_PATH could add others.
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${ZEB_LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

run_step("pkg-config --modversion zeb" version "${ZEB_PKG_CONFIG}" --modversion zeb)
if(NOT version STREQUAL ZEB_VERSION)
  message(FATAL_ERROR "zeb.pc gives version '${version}', not ${ZEB_VERSION}")
endif()
run_step("pkg-config --variable=prefix zeb" pc_prefix "${ZEB_PKG_CONFIG}" --variable=prefix zeb)
if(NOT pc_prefix STREQUAL prefix)
  message(FATAL_ERROR "zeb.pc gives prefix '${pc_prefix}', not the install's ${prefix}")
endif()
run_step("pkg-config --cflags zeb" cflags "${ZEB_PKG_CONFIG}" --cflags zeb)
run_step("pkg-config --libs zeb" libs "${ZEB_PKG_CONFIG}" --libs zeb)

separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(extra_flags UNIX_COMMAND "${ZEB_CXX_FLAGS}")
set(exe "${ZEB_WORK_DIR}/zeb_pkgconfig_consumer")
run_step("compile and link the consumer" ""
  "${ZEB_CXX_COMPILER}" ${extra_flags} ${cflags} "${ZEB_CONSUMER_SOURCE_DIR}/main.cc" -o "${exe}" ${libs})

if(ZEB_SONAME)
  execute_process(COMMAND "${ZEB_READELF}" -d "${exe}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  string(REPLACE "." "\\." soname_regex "${ZEB_SONAME}")
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\[${soname_regex}\\]")
    message(FATAL_ERROR "the consumer does not load ${ZEB_SONAME}:\n${dynamic}")
  endif()
  message(STATUS "consumer loads ${ZEB_SONAME}: ok")
  # -L gives the linker the directory, not the loader.
  set(ENV{LD_LIBRARY_PATH} "${prefix}/${ZEB_LIBDIR}")
endif()

# A short, lower-case scratch directory: board paths are limited to 80
# characters, and a build tree may lie deep.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp "/tmp")
endif()
string(RANDOM LENGTH 10 ALPHABET "abcdefghijklmnopqrstuvwxyz0123456789" tag)
set(board "${tmp}/zeb-pkgconfig-${tag}")
execute_process(COMMAND "${exe}" "${board}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(REMOVE_RECURSE "${board}")
message(STATUS "consumer output:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer program failed (${rc})")
endif()
