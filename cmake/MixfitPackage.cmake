# The Debian package of what `cmake --install` installs, made from the build
# folder with `cpack -G DEB`: build/mixfit_<version>_<arch>.deb, installed
# under /usr. Its dependencies come from dpkg-shlibdeps
# (cmake/MixfitDebDepends.cmake); it asks for ldconfig through a trigger and
# has no maintainer scripts, so that `dpkg -r` leaves nothing behind.
set(CPACK_PACKAGE_NAME mixfit)
set(CPACK_PACKAGE_VENDOR "the mixfit developers")
set(CPACK_PACKAGE_CONTACT "mixfit developers <mixfit@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fit a mixture of normal curves to a histogram")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
A C library, libmixfit.so with mixfit.h and the header-only C++ layer
mixfit.hpp, that fits a mixture of up to 10 normal curves to a histogram of
up to 100 equally spaced bins, in single precision with the same bits on
every build; and the command mixfit(1), which fits histogram files.
The package also holds the CMake package (find_package(mixfit)), mixfit.pc
for pkg-config, the examples and, when they were built, MIXFIT.dll and
MIXFITM.dll for 32-bit and 64-bit Windows hosts under
/usr/share/mixfit/windows.]])
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/MixfitDebDepends.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_GENERATOR DEB)
include(CPack)
