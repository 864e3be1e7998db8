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

include("${CMAKE_CURRENT_LIST_DIR}/steps.cmake")
zeb_consumer_require(run.cmake ZEB_BUILD_DIR ZEB_CONSUMER_SOURCE_DIR ZEB_WORK_DIR)
zeb_consumer_install()
set(build "${ZEB_WORK_DIR}/build")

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
  "${ZEB_INCLUDEDIR}/zeb_version.h"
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

run_step("configure consumer" "" "${CMAKE_COMMAND}" ${configure_args})
run_step("build consumer" "" "${CMAKE_COMMAND}" --build "${build}" ${config_args})

set(exe "${build}/zeb_consumer")
if(NOT EXISTS "${exe}" AND ZEB_CONFIG AND EXISTS "${build}/${ZEB_CONFIG}/zeb_consumer")
  set(exe "${build}/${ZEB_CONFIG}/zeb_consumer")
endif()
zeb_consumer_check_soname("${exe}")
zeb_consumer_run("${exe}" consumer)
