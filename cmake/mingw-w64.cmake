# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::mutex and std::thread need), and runs the results under
# Wine so that ctest can run the test programs:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The C and C++ runtimes are linked statically, so an .exe needs no DLLs
# besides Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZEB_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZEB_MINGW_PREFIX}-gcc-posix ${ZEB_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZEB_MINGW_PREFIX}-g++-posix ${ZEB_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZEB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian installs wine64 outside PATH on some releases; `wine` picks the
# 64-bit loader for a 64-bit program. wine_run.sh starts again a run that
# Wine lost before the program began (it says why).
find_program(ZEB_WINE NAMES wine wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine)
if(ZEB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine_run.sh;${ZEB_WINE}")
endif()
