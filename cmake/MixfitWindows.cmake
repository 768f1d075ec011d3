# Cross-builds MIXFIT.dll for 32-bit and for 64-bit Windows, each with its test
# host, into windows/i686/ and windows/x86_64/ of this build tree, wherever
# Debian's MinGW-w64 compilers are installed. The tests that run the hosts
# under Wine are in tests/windows/.
include(ExternalProject)

set(MIXFIT_WINDOWS_ARCHS "")
foreach(arch IN ITEMS i686 x86_64)
  find_program(MIXFIT_MINGW_${arch} ${arch}-w64-mingw32-g++)
  if(NOT MIXFIT_MINGW_${arch})
    message(STATUS "No ${arch}-w64-mingw32-g++: MIXFIT.dll for ${arch} is not built")
    continue()
  endif()
  ExternalProject_Add(mixfit_windows_${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/windows/${arch}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-${arch}.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DMIXFIT_TESTS=OFF
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  list(APPEND MIXFIT_WINDOWS_ARCHS ${arch})
endforeach()

if(MIXFIT_BUILD_TESTS AND (MIXFIT_WINDOWS_ARCHS OR MIXFIT_LINUX_I686))
  add_subdirectory(tests/windows)
endif()
