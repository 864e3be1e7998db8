# What an install holds for the sysop besides the programs, the library and
# the manual pages (the documents, the bash completion), and the packages
# that CPack makes of an install:
#
#   cpack -G DEB  in a POSIX build configured with -DCMAKE_INSTALL_PREFIX=/usr
#       zeb_VERSION_ARCH.deb: everything `cmake --install` installs but the
#       Python module, under /usr, the manual pages compressed; its
#       dependencies are computed by dpkg-shlibdeps from the programs.
#       python3-zeb_VERSION_ARCH.deb, with the module built (ZEB_PYTHON):
#       the module in Debian's lib/python3/dist-packages and docs/python.md.
#   cpack -G ZIP  in the Windows (mingw-w64) build
#       zeb-VERSION-win64.zip: bin\rankit.exe, bin\zeb.exe, the manuals as
#       text in doc\ and README.txt for Windows sysops; the library and its
#       header stay out of it.
#
# Only for zeb as the top-level project: a project that builds zeb inside its
# own makes its own packages.
if(NOT ZEB_IS_TOP_LEVEL)
  return()
endif()

# --- Documents --------------------------------------------------------------

if(WIN32)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt.in"
    "${PROJECT_BINARY_DIR}/packaging/README.txt" @ONLY NEWLINE_STYLE WIN32)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/README.txt" DESTINATION . COMPONENT manuals)
else()
  # The README links to docs/NAME.md, so the documents keep that layout.
  file(GLOB zeb_documents CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT manuals)
  install(FILES ${zeb_documents} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs" COMPONENT manuals)
endif()

# bash-completion finds it there, for the installed zeb (/usr and /usr/local
# are on its search path).
if(ZEB_BUILD_TOOLS AND NOT WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/zeb.bash"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    RENAME zeb
    COMPONENT completion)
endif()

# zeb serve's systemd template unit (zeb-serve@USER.service runs it for the
# board of USER), where systemd looks for the units of packages: under the
# prefix's lib/systemd/system (/usr/lib/systemd/system for the package).
if(ZEB_BUILD_TOOLS AND NOT WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/zeb-serve@.service"
    DESTINATION "lib/systemd/system"
    COMPONENT programs)
endif()

# --- Packages ---------------------------------------------------------------

set(ZEB_PACKAGE_CONTACT "zeb developers <zeb@invalid>" CACHE STRING
  "The Maintainer of the Debian package (name <mail address>)")

set(CPACK_PACKAGE_NAME zeb)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "zeb developers")
set(CPACK_PACKAGE_CONTACT "${ZEB_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
if(ZEB_SHARED_LIBRARY)
  set(zeb_library_kind "shared")
else()
  set(zeb_library_kind "static")
endif()
set(CPACK_PACKAGE_DESCRIPTION "\
A C++ library and tools for programs that run beside a multi-node bulletin
board (doors, sysop utilities): typed, lock-safe access to the board's shared
binary data files, which its DOS nodes use at the same time.
This package holds rankit, which sets the security level of the user on a
node's door; zeb, the sysop's command for the board's files, with its bash
completion, and zeb serve, the board in a browser with a JSON API, with a
systemd unit (zeb-serve@USER.service); and the ${zeb_library_kind} library with
its header, CMake package and pkg-config file.")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "zeb-${PROJECT_VERSION}-win64")
  # One archive of what a sysop runs and reads: the components of the
  # programs and the manuals, in one package.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL programs manuals)
else()
  set(CPACK_GENERATOR DEB)
  # zeb.pc is written with the prefix that the install goes to, so the
  # package's install must go to /usr itself, with DESTDIR for the staging
  # directory. (The library directory is the configured one: configure with
  # -DCMAKE_INSTALL_PREFIX=/usr for Debian's lib/<triplet>.)
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
  # Debian keeps manual pages compressed.
  set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/cpack_compress_manpages.cmake")

  # One run makes a package per group of components: zeb, of everything
  # but the Python module, and python3-zeb, of the module (component
  # python, when it is built: ZEB_PYTHON).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  get_cmake_property(zeb_install_components COMPONENTS)
  foreach(component IN LISTS zeb_install_components)
    if(component STREQUAL "python")
      set(CPACK_COMPONENT_PYTHON_GROUP python)
    else()
      string(TOUPPER "${component}" upper)
      set(CPACK_COMPONENT_${upper}_GROUP main)
    endif()
  endforeach()
  set(CPACK_DEBIAN_MAIN_PACKAGE_NAME zeb)
  set(CPACK_DEBIAN_MAIN_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  if("python" IN_LIST zeb_install_components)
    # The module loads into the Python it was built for, of that minor
    # version only, as Debian's own extension packages declare it.
    set(zeb_python_next "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
    math(EXPR zeb_python_next_minor "${Python3_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zeb)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${zeb_python_next_minor})")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS zeb)
    # (CPack puts the project's summary line before it.)
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "This package holds the Python module zeb: import zeb gives a script a\n\
board's users, door record, chat and zeb's documents (who, locks, check,\n\
messages, waiting), with the same byte-range locks, sharing modes and\n\
retries as the board's DOS nodes and the zeb library's programs. The\n\
library is built into the module.")
  endif()
endif()

include(CPack)
