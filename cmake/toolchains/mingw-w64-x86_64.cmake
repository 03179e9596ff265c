# Windows x64 from Linux with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# posix thread model, which std::thread and std::mutex need).
#
#   cmake --preset windows-cross      (scripts/windows-cross builds the dependencies first)
#
# FIRESMOKE_WINDOWS_DEPS: install prefixes of the cross-built dependencies
# (OpenCV, protobuf, libjpeg-turbo); find_package looks there and in the MinGW
# sysroot only, never in the Linux system folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(FIRESMOKE_WINDOWS_DEPS "" CACHE STRING "Install prefixes of the cross-built dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${FIRESMOKE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under wine when wine64 is installed (ctest, gtest_discover_tests).
find_program(FIRESMOKE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(FIRESMOKE_WINE64 NAMES wine64)
if(FIRESMOKE_WINE64 AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${FIRESMOKE_WINE64}")
endif()
