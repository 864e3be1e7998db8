# The manual pages in docs/. Their title line carries the version of the
# build: it is put in at build time (cmake/render_manpage.cmake), so the
# sources name no version that could go stale. POSIX builds install the
# pages; Windows builds install them as plain text (groff, CR LF line ends)
# for the Windows zip, with the rest of the sysop's documents.

find_program(ZEB_GROFF groff)
if(WIN32 AND NOT ZEB_GROFF)
  message(WARNING "groff not found: the Windows build installs no text manuals (Debian: groff-base)")
endif()

# zeb_add_manpage(NAME [SECTION]): docs/NAME.SECTION (section 1 by default).
function(zeb_add_manpage name)
  set(section 1)
  if(ARGC GREATER 1)
    set(section "${ARGV1}")
  endif()
  set(source "${PROJECT_SOURCE_DIR}/docs/${name}.${section}")
  set(page "${PROJECT_BINARY_DIR}/man/${name}.${section}")
  set(script "${PROJECT_SOURCE_DIR}/cmake/render_manpage.cmake")
  add_custom_command(OUTPUT "${page}"
    COMMAND "${CMAKE_COMMAND}" -DMODE=page "-DINPUT=${source}" "-DOUTPUT=${page}"
            "-DVERSION=${PROJECT_VERSION}" -P "${script}"
    DEPENDS "${source}" "${script}"
    COMMENT "Manual page ${name}(${section}), zeb ${PROJECT_VERSION}"
    VERBATIM)
  set(outputs "${page}")

  if(WIN32)
    if(ZEB_GROFF)
      set(text "${PROJECT_BINARY_DIR}/man/${name}.txt")
      add_custom_command(OUTPUT "${text}"
        COMMAND "${CMAKE_COMMAND}" -DMODE=text "-DINPUT=${page}" "-DOUTPUT=${text}"
                "-DGROFF=${ZEB_GROFF}" -P "${script}"
        DEPENDS "${page}" "${script}"
        COMMENT "Manual page ${name}(${section}) as text"
        VERBATIM)
      list(APPEND outputs "${text}")
      if(ZEB_INSTALL)
        install(FILES "${text}" DESTINATION doc COMPONENT manuals)
      endif()
    endif()
  elseif(ZEB_INSTALL)
    install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT manuals)
  endif()
  add_custom_target(zeb_manpage_${name} ALL DEPENDS ${outputs})
endfunction()
