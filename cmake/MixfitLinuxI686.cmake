# Cross-builds the 32-bit DLL's code as a Linux i386 program into linux-i686/
# of this build tree, wherever Debian's i686 Linux cross compiler and
# qemu-i386 are installed. Its test, in tests/windows/, replays the Windows
# hosts' case file under qemu-i386: a check of the 32-bit code generation in
# a minute or two, beside the slower run of the DLL itself under 32-bit Wine.
include(ExternalProject)

find_program(MIXFIT_LINUX_I686_CXX i686-linux-gnu-g++)
find_program(MIXFIT_QEMU_I386 qemu-i386)
if(NOT MIXFIT_LINUX_I686_CXX OR NOT MIXFIT_QEMU_I386)
  message(STATUS "No i686-linux-gnu-g++ or qemu-i386: the i386 replay of the 32-bit DLL's code is not built")
  return()
endif()
ExternalProject_Add(mixfit_linux_i686
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/linux-i686
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-linux-i686.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DMIXFIT_I686_REPLAY=ON
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
set(MIXFIT_LINUX_I686 ON)
