#!/usr/bin/env bash
# Installs what building and testing mixfit needs on Debian (run as root, or
# with sudo available).
set -euo pipefail
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386
  # The 32-bit DLL's code as a Linux i386 program under qemu-i386; without
  # qemu-user-binfmt (a recommendation), so i386 programs never go to it unasked.
  g++-i686-linux-gnu qemu-user
  # Where the kernel runs no i386 code, 32-bit Wine runs in an emulated x86-64
  # guest (tests/windows/run_in_guest.sh); its kernel and busybox-static are
  # fetched with apt-get download by the test itself, never installed.
  qemu-system-x86 cpio xz-utils
  libcli11-dev nlohmann-json3-dev libfmt-dev libceres-dev
  librsvg2-bin libxml2-utils
  # The Debian package's dependencies (dpkg-shlibdeps) and the check of the
  # manual page (man, groff).
  dpkg-dev man-db groff-base
  # The Python package, built for Debian's own python3, its tests (pytest,
  # Dask on a LocalCluster, plots, DataFrames), a venv install and the
  # benchmark (scipy).
  python3-dev python3-numpy pybind11-dev python3-pybind11 python3-pytest
  python3-dask python3-distributed python3-matplotlib python3-pandas python3-scipy
  python3-venv python3-setuptools
  # An independent double-precision minimiser (Minuit) that the model path's
  # reference test and bench/model_study.py check mixfit_fit against.
  python3-iminuit
  # /usr/bin/time: peak memory in bench/tool_reading.sh.
  time
  # SLEEF: the peer of the double-precision exp, log and tail in bench/dmath_bench.cpp.
  libsleef-dev
)

# The 32-bit Wine runtime comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}"
