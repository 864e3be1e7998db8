# CPack pre-build script of the Debian package: compresses the manual pages
# in the staging directory with gzip -9n, as Debian keeps them (-n: no name
# or time stamp inside, so that the package is the same for the same input).
find_program(ZEB_GZIP gzip REQUIRED)
# Under the staging directory, or under a directory of each package's
# components in it when one run makes several packages.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${ZEB_GZIP}" -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed (${rc})")
  endif()
endforeach()
if(NOT pages)
  message(FATAL_ERROR "no manual pages under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
