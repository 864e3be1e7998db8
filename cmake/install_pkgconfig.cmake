# Install-time step of cmake/pkgconfig.cmake: writes zeb.pc with the prefix
# of this install and installs it into LIBDIR/pkgconfig (DESTDIR is applied
# by file(INSTALL), which also lists the file in install_manifest.txt).
#
# Inputs, set by the install script before it: ZEB_PC_TEMPLATE (zeb.pc with
# @ZEB_INSTALL_PREFIX@ left in it), ZEB_PC_WORK_DIR, ZEB_PC_LIBDIR.
file(READ "${ZEB_PC_TEMPLATE}" zeb_pc)
string(REPLACE "@ZEB_INSTALL_PREFIX@" "${CMAKE_INSTALL_PREFIX}" zeb_pc "${zeb_pc}")
# One file per destination: installs of one build into several prefixes may
# run at the same time (the tests do).
string(MD5 zeb_pc_tag "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(zeb_pc_file "${ZEB_PC_WORK_DIR}/zeb-${zeb_pc_tag}.pc")
file(WRITE "${zeb_pc_file}" "${zeb_pc}")

if(IS_ABSOLUTE "${ZEB_PC_LIBDIR}")
  set(zeb_pc_dir "${ZEB_PC_LIBDIR}/pkgconfig")
else()
  set(zeb_pc_dir "${CMAKE_INSTALL_PREFIX}/${ZEB_PC_LIBDIR}/pkgconfig")
endif()
file(INSTALL DESTINATION "${zeb_pc_dir}" TYPE FILE FILES "${zeb_pc_file}" RENAME zeb.pc)
