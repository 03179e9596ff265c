# Project-wide build options as an interface target: every target of ours links
# FireSmoke::options and gets the same warnings and sanitizer flags.
option(FIRESMOKE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(FIRESMOKE_SANITIZER "" CACHE STRING "Sanitizer build: '', 'address' (address+undefined) or 'thread'")
set_property(CACHE FIRESMOKE_SANITIZER PROPERTY STRINGS "" address thread)
# Parts a build may leave out (the Windows cross build does): the speed benchmarks
# (Google Benchmark) and the tests that run the build machine's Python 3.
option(FIRESMOKE_BENCHMARKS "Build the speed benchmarks (bench/, needs Google Benchmark)" ON)
option(FIRESMOKE_PYTHON_TESTS "Add the tests that run the build machine's Python 3" ON)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_library(firesmoke_options INTERFACE)
add_library(FireSmoke::options ALIAS firesmoke_options)
target_compile_features(firesmoke_options INTERFACE cxx_std_17)

# GCC-style flags for GCC and Clang, but not for clang-cl, which takes MSVC's.
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
  set(_gnu_like "0")
  set(_msvc_like "1")
else()
  set(_gnu_like "$<OR:$<CXX_COMPILER_ID:GNU>,$<CXX_COMPILER_ID:Clang>,$<CXX_COMPILER_ID:AppleClang>>")
  set(_msvc_like "$<CXX_COMPILER_ID:MSVC>")
endif()
target_compile_options(firesmoke_options INTERFACE
  "$<${_gnu_like}:-Wall;-Wextra;-Wpedantic;-Wconversion;-Woverloaded-virtual;-Wshadow;-Wsuggest-override>"
  # C4251: exported classes hold standard-library members; host and plug-in share one runtime.
  "$<${_msvc_like}:/W4;/permissive-;/wd4251;/utf-8;/bigobj>")
# MSVC: getenv, fopen and the like are ISO C++ here, not "unsafe".
target_compile_definitions(firesmoke_options INTERFACE
  "$<${_msvc_like}:_CRT_SECURE_NO_WARNINGS;_CRT_NONSTDC_NO_WARNINGS>")
if(FIRESMOKE_WARNINGS_AS_ERRORS)
  target_compile_options(firesmoke_options INTERFACE
    "$<${_gnu_like}:-Werror>" "$<${_msvc_like}:/WX>")
endif()

# Sanitizer builds keep line tables only (-g1, after the build type's -g): a report's
# stack needs file and line, not variables, and full debug information made the
# instrumented builds about a fifth slower to compile.
if(FIRESMOKE_SANITIZER STREQUAL "address")
  set(_san "-fsanitize=address,undefined;-fno-sanitize-recover=undefined;-fno-omit-frame-pointer;-g1")
elseif(FIRESMOKE_SANITIZER STREQUAL "thread")
  set(_san "-fsanitize=thread;-fno-omit-frame-pointer;-g1")
elseif(NOT FIRESMOKE_SANITIZER STREQUAL "")
  message(FATAL_ERROR "FIRESMOKE_SANITIZER must be '', 'address' or 'thread', not '${FIRESMOKE_SANITIZER}'")
endif()
if(DEFINED _san)
  target_compile_options(firesmoke_options INTERFACE "$<${_gnu_like}:${_san}>")
  target_link_options(firesmoke_options INTERFACE "$<${_gnu_like}:${_san}>")
endif()
