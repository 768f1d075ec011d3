# The replay programs, for a build configured with toolchain-linux-i686.cmake:
# the library's sources compiled with the flags of MIXFIT.dll for 32-bit hosts
# (see MixfitWindowsDll.cmake), and linked statically so that qemu-i386 needs
# no i386 libraries. Debian's compiler makes position-independent code by
# default and the Windows one does not: -fno-pie keeps the code alike.
add_library(mixfit_i686_flags INTERFACE)
target_link_libraries(mixfit_i686_flags INTERFACE mixfit_flags)
target_compile_options(mixfit_i686_flags INTERFACE -mincoming-stack-boundary=2 -fno-pie)

add_library(mixfit_i686_objects OBJECT ${MIXFIT_SOURCES})
target_include_directories(mixfit_i686_objects PUBLIC include)
target_link_libraries(mixfit_i686_objects PUBLIC mixfit_i686_flags PRIVATE mixfit_float_only)

add_executable(mixfit_replay_i686 tests/windows/replay_linux_i686.cpp)
target_link_libraries(mixfit_replay_i686 PRIVATE mixfit_i686_objects)
target_link_options(mixfit_replay_i686 PRIVATE -static)

# The same for MIXFITM.dll's entries: its case file of mixfit_fit calls.
add_executable(mixfit_model_replay_i686 tests/windows/replay_model_linux_i686.cpp)
target_link_libraries(mixfit_model_replay_i686 PRIVATE mixfit_i686_objects)
target_link_options(mixfit_model_replay_i686 PRIVATE -static)
