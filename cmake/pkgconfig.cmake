# zeb.pc, so that a program built without CMake finds the library with
# `pkg-config --cflags --libs zeb`.
#
# The file is completed at install time: its prefix is the one the install
# goes to (`cmake --install --prefix`, a package's /usr), which need not be
# the CMAKE_INSTALL_PREFIX that was configured. Everything else is filled in
# here.

# What a link against the library needs besides it. A static libzeb.a
# carries none of its dependencies, so they belong to Libs; a shared one
# records them itself, so there they are only for a static link.
find_package(Threads REQUIRED)
set(zeb_pc_dependencies "")
if(CMAKE_THREAD_LIBS_INIT)
  string(APPEND zeb_pc_dependencies " ${CMAKE_THREAD_LIBS_INIT}")
endif()
if(ZEB_SHARED_LIBRARY)
  set(ZEB_PC_LIBS "")
  set(ZEB_PC_LIBS_PRIVATE "${zeb_pc_dependencies}")
else()
  set(ZEB_PC_LIBS "${zeb_pc_dependencies}")
  set(ZEB_PC_LIBS_PRIVATE "")
endif()

# The directories relative to the prefix, unless configured as absolute.
set(ZEB_PC_PREFIX "@ZEB_INSTALL_PREFIX@")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEB_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZEB_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZEB_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZEB_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

set(ZEB_PC_TEMPLATE "${PROJECT_BINARY_DIR}/pkgconfig/zeb.pc.in")
configure_file("${PROJECT_SOURCE_DIR}/cmake/zeb.pc.in" "${ZEB_PC_TEMPLATE}" @ONLY)

install(CODE "
set(ZEB_PC_TEMPLATE \"${ZEB_PC_TEMPLATE}\")
set(ZEB_PC_WORK_DIR \"${PROJECT_BINARY_DIR}/pkgconfig\")
set(ZEB_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/install_pkgconfig.cmake")
