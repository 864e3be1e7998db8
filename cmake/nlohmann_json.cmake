# nlohmann-json (Debian: nlohmann-json3-dev), header-only: the toolbox's JSON
# output and the tests' JSON reading. One lookup for the whole build, as the
# interface target zeb_nlohmann_json.
#
# A cross build cannot take the host's package as it stands: its include
# directory is the host's /usr/include, whose C headers would shadow the
# cross compiler's. It gets a directory that holds nothing but a link to the
# host's nlohmann/ headers instead.
if(TARGET zeb_nlohmann_json)
  return()
endif()
add_library(zeb_nlohmann_json INTERFACE)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.2 QUIET)
endif()
if(nlohmann_json_FOUND)
  target_link_libraries(zeb_nlohmann_json INTERFACE nlohmann_json::nlohmann_json)
else()
  find_path(ZEB_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ZEB_NLOHMANN_JSON_DIR)
    message(FATAL_ERROR "nlohmann/json.hpp not found (Debian: nlohmann-json3-dev)")
  endif()
  set(zeb_json_dir "${PROJECT_BINARY_DIR}/nlohmann-json-include")
  file(MAKE_DIRECTORY "${zeb_json_dir}")
  file(CREATE_LINK "${ZEB_NLOHMANN_JSON_DIR}/nlohmann" "${zeb_json_dir}/nlohmann" SYMBOLIC)
  target_include_directories(zeb_nlohmann_json SYSTEM INTERFACE "${zeb_json_dir}")
endif()
