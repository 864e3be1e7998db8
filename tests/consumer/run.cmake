# cmake -P script behind the install_consumer test: installs the zeb build in
# ZEB_BUILD_DIR into a scratch prefix, checks what landed there, then
# configures, builds and runs the consumer project against that prefix only.
#
# Inputs (-D): ZEB_BUILD_DIR, ZEB_CONSUMER_SOURCE_DIR, ZEB_WORK_DIR, and
# optionally ZEB_CONFIG, ZEB_GENERATOR, ZEB_CXX_COMPILER, ZEB_CXX_FLAGS,
# ZEB_VERSION, the install layout ZEB_BINDIR, ZEB_INCLUDEDIR, ZEB_LIBDIR,
# ZEB_MANDIR (bin, include, lib, share/man by default), ZEB_LIBRARY_FILES
# (the library's files in ZEB_LIBDIR; libzeb.a by default), ZEB_EXTRA_FILES
# (more files the install must hold, relative to it), and for a shared
# library ZEB_SONAME with ZEB_READELF: the consumer must then load that
# library.
cmake_minimum_required(VERSION 3.20)

foreach(var ZEB_BUILD_DIR ZEB_CONSUMER_SOURCE_DIR ZEB_WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "run.cmake: ${var} is not set")
  endif()
endforeach()

set(prefix "${ZEB_WORK_DIR}/prefix")
set(build "${ZEB_WORK_DIR}/build")
file(REMOVE_RECURSE "${ZEB_WORK_DIR}")
file(MAKE_DIRECTORY "${ZEB_WORK_DIR}")

function(run_step what)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

set(config_args "")
if(ZEB_CONFIG)
  set(config_args --config "${ZEB_CONFIG}")
endif()

run_step("install into ${prefix}"
  "${CMAKE_COMMAND}" --install "${ZEB_BUILD_DIR}" --prefix "${prefix}" ${config_args})

# The package must be complete on its own; an outside program has nothing else.
foreach(pair "BINDIR;bin" "INCLUDEDIR;include" "LIBDIR;lib" "MANDIR;share/man")
  list(GET pair 0 var)
  list(GET pair 1 default)
  if(NOT ZEB_${var})
    set(ZEB_${var} "${default}")
  endif()
endforeach()
if(NOT ZEB_LIBRARY_FILES)
  set(ZEB_LIBRARY_FILES libzeb.a)
endif()
list(TRANSFORM ZEB_LIBRARY_FILES PREPEND "${ZEB_LIBDIR}/" OUTPUT_VARIABLE library_files)
set(expected
  "${ZEB_BINDIR}/rankit"
  "${ZEB_INCLUDEDIR}/zebapi.h"
  ${library_files}
  "${ZEB_LIBDIR}/pkgconfig/zeb.pc"
  "${ZEB_LIBDIR}/cmake/zeb/zebConfig.cmake"
  "${ZEB_LIBDIR}/cmake/zeb/zebConfigVersion.cmake"
  "${ZEB_LIBDIR}/cmake/zeb/zebTargets.cmake"
  "${ZEB_MANDIR}/man1/rankit.1"
  ${ZEB_EXTRA_FILES})
foreach(file IN LISTS expected)
  if(NOT EXISTS "${prefix}/${file}")
    file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
    message(FATAL_ERROR "not installed: ${file}\ninstalled: ${installed}")
  endif()
endforeach()

set(configure_args
  -S "${ZEB_CONSUMER_SOURCE_DIR}"
  -B "${build}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DZEB_EXPECTED_PREFIX=${prefix}"
  # Only the scratch prefix may satisfy find_package(zeb).
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
if(ZEB_GENERATOR)
  list(APPEND configure_args -G "${ZEB_GENERATOR}")
endif()
if(ZEB_CXX_COMPILER)
  list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${ZEB_CXX_COMPILER}")
endif()
if(ZEB_CONFIG)
  list(APPEND configure_args "-DCMAKE_BUILD_TYPE=${ZEB_CONFIG}")
endif()
if(ZEB_CXX_FLAGS)
  list(APPEND configure_args
    "-DCMAKE_CXX_FLAGS=${ZEB_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${ZEB_CXX_FLAGS}")
endif()
if(ZEB_VERSION)
  list(APPEND configure_args "-DZEB_EXPECTED_VERSION=${ZEB_VERSION}")
endif()

run_step("configure consumer" "${CMAKE_COMMAND}" ${configure_args})
run_step("build consumer" "${CMAKE_COMMAND}" --build "${build}" ${config_args})

set(exe "${build}/zeb_consumer")
if(NOT EXISTS "${exe}" AND ZEB_CONFIG AND EXISTS "${build}/${ZEB_CONFIG}/zeb_consumer")
  set(exe "${build}/${ZEB_CONFIG}/zeb_consumer")
endif()
if(ZEB_SONAME)
  execute_process(COMMAND "${ZEB_READELF}" -d "${exe}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  string(REPLACE "." "\\." soname_regex "${ZEB_SONAME}")
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\[${soname_regex}\\]")
    message(FATAL_ERROR "the consumer does not load ${ZEB_SONAME}:\n${dynamic}")
  endif()
  message(STATUS "consumer loads ${ZEB_SONAME}: ok")
endif()
# A short, lower-case scratch directory: board paths are limited to 80
# characters, and a build tree may lie deep.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp "/tmp")
endif()
string(RANDOM LENGTH 10 ALPHABET "abcdefghijklmnopqrstuvwxyz0123456789" tag)
set(board "${tmp}/zeb-consumer-${tag}")
execute_process(COMMAND "${exe}" "${board}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(REMOVE_RECURSE "${board}")
message(STATUS "consumer output:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer program failed (${rc})")
endif()
