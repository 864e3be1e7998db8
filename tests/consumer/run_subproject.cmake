# Configures tests/consumer/subproject, which takes zeb in with
# add_subdirectory, twice: without ZEB_INSTALL, zeb's part of the install
# script installs nothing; with -DZEB_INSTALL=ON it installs zebapi.h and
# zeb_version.h. Neither configure builds the tests or tools of zeb.
#
#   cmake -DZEB_SOURCE_DIR=... -DZEB_WORK_DIR=... [-DZEB_GENERATOR=...]
#         [-DZEB_CXX_COMPILER=...] -P run_subproject.cmake
foreach(name ZEB_SOURCE_DIR ZEB_WORK_DIR)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "run_subproject.cmake: ${name} not set")
  endif()
endforeach()

function(configure_subproject build)
  set(args -S "${ZEB_SOURCE_DIR}/tests/consumer/subproject" -B "${build}" "-DZEB_SOURCE_DIR=${ZEB_SOURCE_DIR}" ${ARGN})
  if(ZEB_GENERATOR)
    list(APPEND args -G "${ZEB_GENERATOR}")
  endif()
  if(ZEB_CXX_COMPILER)
    list(APPEND args "-DCMAKE_CXX_COMPILER=${ZEB_CXX_COMPILER}")
  endif()
  file(REMOVE_RECURSE "${build}")
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring the subproject failed:\n${out}\n${err}")
  endif()
  if(EXISTS "${build}/zeb/tests" OR EXISTS "${build}/zeb/tools")
    message(FATAL_ERROR "zeb as a subproject configured its tests or tools")
  endif()
endfunction()

# The install rules of zeb's own directories, as CMake wrote them.
function(zeb_install_rules build out)
  file(GLOB_RECURSE scripts "${build}/zeb/cmake_install.cmake" "${build}/zeb/*/cmake_install.cmake")
  set(rules "")
  foreach(script IN LISTS scripts)
    file(READ "${script}" text)
    string(FIND "${text}" "file(INSTALL" at)
    if(at GREATER_EQUAL 0)
      string(APPEND rules "${text}")
    endif()
  endforeach()
  set(${out} "${rules}" PARENT_SCOPE)
endfunction()

configure_subproject("${ZEB_WORK_DIR}/default")
zeb_install_rules("${ZEB_WORK_DIR}/default" rules)
if(NOT rules STREQUAL "")
  message(FATAL_ERROR "zeb as a subproject installs without being asked:\n${rules}")
endif()

configure_subproject("${ZEB_WORK_DIR}/asked" -DZEB_INSTALL=ON)
zeb_install_rules("${ZEB_WORK_DIR}/asked" rules)
foreach(header zebapi.h zeb_version.h)
  string(FIND "${rules}" "${header}" at)
  if(at LESS 0)
    message(FATAL_ERROR "ZEB_INSTALL=ON installs no ${header}:\n${rules}")
  endif()
endforeach()
message(STATUS "zeb as a subproject installs only when asked")
