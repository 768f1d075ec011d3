# What `cmake --install` puts in place: the shared library with its SONAME
# links, the headers, the CMake package (mixfit::mixfit), mixfit.pc, the
# examples and, when they were built, the Windows DLLs with their .def files.
# The command and its manual page are installed by tools/CMakeLists.txt.
# The static library is left out: it exists for the tests, which reach into
# src/.
include(CMakePackageConfigHelpers)

set(MIXFIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mixfit)

install(TARGETS mixfit EXPORT mixfitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/mixfit.h include/mixfit.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(mixfit 3.0 CONFIG) accepts any 3.x at or above the version
# asked for: the major version is the SONAME's, raised when the blocks' layout
# or the entry points change incompatibly.
install(EXPORT mixfitTargets NAMESPACE mixfit:: DESTINATION ${MIXFIT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mixfitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES cmake/mixfitConfig.cmake ${PROJECT_BINARY_DIR}/mixfitConfigVersion.cmake
  DESTINATION ${MIXFIT_CMAKE_DIR})

# mixfit.pc names its prefix relative to its own folder, so that it stays
# right wherever the tree is installed (`cmake --install --prefix`, DESTDIR,
# the Debian package).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "mixfit.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH MIXFIT_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/mixfit.pc.in ${PROJECT_BINARY_DIR}/mixfit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mixfit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The example program, the tool's example inputs and the VBA module of
# MIXFITM.dll, as sources.
install(FILES
  examples/example_fit.c
  examples/make_examples.py
  examples/MixfitModel.bas
  examples/measurements.txt
  examples/same_width.csv
  examples/sloped_background.csv
  examples/three_peaks.txt
  examples/two_peaks.csv
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The DLLs of cmake/MixfitWindows.cmake, each beside the .def that names its
# exports, for copying to Windows hosts.
set(mixfit_def_i686 include/mixfit.def include/mixfitm.def)
set(mixfit_def_x86_64 include/mixfit64.def include/mixfitm64.def)
foreach(arch IN LISTS MIXFIT_WINDOWS_ARCHS)
  install(FILES ${CMAKE_BINARY_DIR}/windows/${arch}/MIXFIT.dll ${CMAKE_BINARY_DIR}/windows/${arch}/MIXFITM.dll
    ${mixfit_def_${arch}}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mixfit/windows/${arch})
endforeach()
