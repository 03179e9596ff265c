# Windows: every executable and the plug-in DLL in one folder, <build>/bin (with
# multi-config generators <build>/bin/<config>), with the
# DLLs they load beside them, so that test programs and firesmoke start from the
# build tree (Windows finds a program's DLLs in the program's own folder). The
# same DLLs are installed to bin/ and so go into the ZIP package.
#
# Included from the top-level CMakeLists.txt before any target is made (the output
# folder) and once more after all of them (the copies and install rules).
if(NOT FIRESMOKE_WINDOWS_RUNTIME_TARGETS)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
  set(FIRESMOKE_WINDOWS_RUNTIME_TARGETS ON)
  return()
endif()

# The plug-in is VEKCustomFireNSmokeDetection.dll with every compiler (MinGW would
# prefix it with "lib" as on Unix).
if(MINGW)
  set_target_properties(VEKCustomFireNSmokeDetection PROPERTIES PREFIX "" IMPORT_PREFIX "")
endif()

# OpenCV's module DLLs (imported targets: TARGET_FILE is the DLL, not the import library).
set(_dlls "")
foreach(_module IN ITEMS core imgproc imgcodecs videoio dnn)
  if(TARGET opencv_${_module})
    list(APPEND _dlls "$<TARGET_FILE:opencv_${_module}>")
  endif()
endforeach()

# MinGW: the compiler's run-time DLLs (C++ library, unwinder, threads) and zlib,
# which OpenCV's core links.
set(_mingw_dlls "")
if(MINGW)
  foreach(_name IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${_name}
      OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}")
      # Not beside the compiler's libraries: the sysroot's (zlib1.dll, libwinpthread-1.dll).
      find_file(_path_${_name} NAMES ${_name} PATH_SUFFIXES lib bin NO_CACHE)
      set(_path "${_path_${_name}}")
    endif()
    if(_path AND EXISTS "${_path}")
      list(APPEND _mingw_dlls "${_path}")
    else()
      message(WARNING "${_name} not found: programs of this build need it beside them to start")
    endif()
  endforeach()
endif()

# The folder of the configuration being built (bin/<config> with multi-config generators).
set(_runtime_dir "$<TARGET_FILE_DIR:VEKCustomFireNSmokeDetection>")
add_custom_target(firesmoke_runtime_dlls ALL
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_runtime_dir}"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${_dlls} ${_mingw_dlls} "${_runtime_dir}"
  COMMENT "Copying the OpenCV and run-time DLLs beside the programs"
  VERBATIM COMMAND_EXPAND_LISTS)

include(GNUInstallDirs)
install(FILES ${_dlls} ${_mingw_dlls} DESTINATION "${CMAKE_INSTALL_BINDIR}")

# Programs run at build time too (make_test_video makes the test video): each
# executable waits for the copies.
function(_firesmoke_runtime_dlls_before_executables dir)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      add_dependencies(${_target} firesmoke_runtime_dlls)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    _firesmoke_runtime_dlls_before_executables("${_subdir}")
  endforeach()
endfunction()
_firesmoke_runtime_dlls_before_executables("${PROJECT_SOURCE_DIR}")
