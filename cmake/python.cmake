# Whether to build the Python module `zeb` (python/): option ZEB_PYTHON, on
# by default when its dependencies are there: the system's Python 3 with its
# headers (Debian: python3-dev) and pybind11 (Debian: pybind11-dev).
#
# The module is built for the system's own interpreter, /usr/bin/python3 when
# there is one, not for whatever python3 comes first on PATH (a pyenv or a
# virtual environment): the Debian package python3-zeb serves that one, and
# an extension module only loads into the Python it was built for. Give
# -DPython3_EXECUTABLE=... to build for another.
#
# Off by default, and refused, under the sanitizers (a sanitized module
# loads only into a sanitized interpreter), for the fuzzers, for Windows and
# other cross builds, and without the tools (the module's documents are the
# zeb command's).
set(zeb_python_default OFF)
set(zeb_python_possible ON)
if(WIN32 OR CMAKE_CROSSCOMPILING OR ZEB_SANITIZE OR ZEB_BUILD_FUZZERS OR NOT ZEB_BUILD_TOOLS)
  set(zeb_python_possible OFF)
endif()
if(zeb_python_possible)
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python 3 interpreter that the module zeb is built for")
  endif()
  find_package(Python3 3.9 COMPONENTS Interpreter Development.Module OPTIONAL_COMPONENTS Development.Embed QUIET)
  if(Python3_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
  endif()
  if(Python3_FOUND AND pybind11_FOUND)
    set(zeb_python_default ON)
  endif()
endif()

option(ZEB_PYTHON "Build the Python module zeb (python/) and the package python3-zeb" ${zeb_python_default})

if(ZEB_PYTHON AND NOT zeb_python_possible)
  message(FATAL_ERROR "ZEB_PYTHON needs a native build with the tools (ZEB_BUILD_TOOLS), "
    "without ZEB_SANITIZE or ZEB_BUILD_FUZZERS: configure with -DZEB_PYTHON=OFF")
endif()
if(ZEB_PYTHON)
  # Development.Embed (libpython) only for bench/python_bench.
  find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter Development.Module OPTIONAL_COMPONENTS Development.Embed)
  find_package(pybind11 2.6 CONFIG REQUIRED)
  message(STATUS "zeb: the Python module for ${Python3_EXECUTABLE} (Python ${Python3_VERSION})")
elseif(zeb_python_possible)
  message(STATUS "zeb: no Python module (needs python3-dev and pybind11-dev, or ZEB_PYTHON is off)")
endif()
