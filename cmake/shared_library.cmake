# The shared variant of the library: ZEB_SHARED=ON (or CMake's usual
# BUILD_SHARED_LIBS=ON) builds libzeb.so from the library's sources and
# installs and exports it as zeb::zeb instead of the static libzeb.a.
#
# The shared library is built with hidden visibility, so it exports what
# include/zebapi.h declares (the header marks its declarations) and nothing
# else. Inside this project, the tests, the tools and rankit keep linking the
# static library `zeb` in either variant: the tests and the zeb command reach
# internal functions (lib/*.h) that the shared library does not export, and
# the board's programs then need no libzeb at run time.
#
# Included before lib/, whose CMakeLists.txt calls zeb_add_shared_library()
# once the target zeb is complete.

option(ZEB_SHARED "Build, install and export libzeb as a shared library (static otherwise)" OFF)

if(WIN32)
  if(ZEB_SHARED)
    message(FATAL_ERROR "ZEB_SHARED: a DLL build of zeb is not supported; build the static library")
  endif()
  set(ZEB_SHARED_LIBRARY OFF)
  if(BUILD_SHARED_LIBS)
    message(STATUS "zeb: BUILD_SHARED_LIBS is ignored on Windows; building the static library")
  endif()
elseif(ZEB_SHARED OR BUILD_SHARED_LIBS)
  set(ZEB_SHARED_LIBRARY ON)
else()
  set(ZEB_SHARED_LIBRARY OFF)
endif()

# 0.x: a minor version may change the interface, so the soname carries the
# minor version too (libzeb.so.0.1), as zebConfigVersion.cmake accepts the
# same minor version only.
set(ZEB_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")

# zeb_add_shared_library(): the target zeb_shared (file libzeb.so), from the
# sources, include directories, definitions, options, features and libraries
# of the static target zeb, so that whatever lib/CMakeLists.txt gives the
# library reaches both variants. Installs it into the export set zebTargets.
# Called in lib/, where the target's relative sources and imported libraries
# mean what they mean there.
function(zeb_add_shared_library)
  get_target_property(sources zeb SOURCES)
  add_library(zeb_shared SHARED ${sources})
  foreach(property IN ITEMS
      INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES
      COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS
      COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS
      COMPILE_FEATURES INTERFACE_COMPILE_FEATURES
      LINK_LIBRARIES INTERFACE_LINK_LIBRARIES
      LINK_OPTIONS INTERFACE_LINK_OPTIONS)
    get_target_property(value zeb ${property})
    if(value)
      set_property(TARGET zeb_shared PROPERTY ${property} "${value}")
    endif()
  endforeach()

  set_target_properties(zeb_shared PROPERTIES
    OUTPUT_NAME zeb
    EXPORT_NAME zeb
    VERSION "${PROJECT_VERSION}"
    SOVERSION "${ZEB_SOVERSION}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Instantiations of the standard library's templates are emitted with the
  # standard library's own default visibility; they are no part of zeb's
  # interface (a program instantiates its own), so the linker keeps them
  # local.
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE)
    set(map "${PROJECT_SOURCE_DIR}/cmake/libzeb.map")
    target_link_options(zeb_shared PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET zeb_shared APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()

  if(ZEB_INSTALL)
    install(TARGETS zeb_shared
      EXPORT zebTargets
      LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
      INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
endfunction()
