# Turns the page's files into C++ arrays (a PageFile table, serve/page.h),
# so that zeb serve carries its page inside the program:
#
#   cmake -DOUTPUT=page_files.cc -DPAGE_DIR=tools/zeb/serve/page -P embed_page.cmake
#
# Every file of PAGE_DIR is served at /NAME, with the Content-Type of its
# extension.
file(GLOB files RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  if(name MATCHES "[.]html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "[.]js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "[.]css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "[.]svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "embed_page: no Content-Type for ${name}")
  endif()
  file(READ "${PAGE_DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n    ${bytes}};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", kFile${index}, sizeof kFile${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_page.cmake from tools/zeb/serve/page/: do not edit.
#include <cstddef>

#include \"serve/page.h\"

namespace zebserve {

namespace {

${arrays}
}  // namespace

extern const PageFile kPageFiles[] = {
${table}};
extern const std::size_t kPageFileCount = sizeof kPageFiles / sizeof kPageFiles[0];

}  // namespace zebserve
")
# Rewritten only when it changed, so that an unchanged page builds nothing.
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
