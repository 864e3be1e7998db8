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

include("${CMAKE_CURRENT_LIST_DIR}/steps.cmake")
zeb_consumer_require(run_pkgconfig.cmake ZEB_BUILD_DIR ZEB_CONSUMER_SOURCE_DIR ZEB_WORK_DIR ZEB_PKG_CONFIG
  ZEB_CXX_COMPILER ZEB_LIBDIR ZEB_VERSION)
zeb_consumer_install()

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

zeb_consumer_check_soname("${exe}")
if(ZEB_SONAME)
  # -L gives the linker the directory, not the loader.
  set(ENV{LD_LIBRARY_PATH} "${prefix}/${ZEB_LIBDIR}")
endif()
zeb_consumer_run("${exe}" pkgconfig)
