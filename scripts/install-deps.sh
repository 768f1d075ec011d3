#!/usr/bin/env bash
# Installs the Debian packages mixfit needs (run as root, or with sudo
# available).
#   scripts/install-deps.sh          what building the library and the tool needs
#   scripts/install-deps.sh --tests  that, and everything the tests and the
#                                    benchmarks need (scripts/test.sh runs this)
# Every apt-get waits up to 10 minutes for another one to finish (on a
# freshly booted machine, automatic updates often hold the lock).
set -euo pipefail
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

case "${1:-}" in
  "") tests=0 ;;
  --tests) tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

# The library needs a C++17 compiler and Boost's headers (the chi-square
# distribution of its goodness of fit); the tool reads its options with
# CLI11, its JSON with nlohmann-json and formats with fmt.
build_packages=(
  build-essential cmake
  libboost-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
)

test_packages=(
  pkg-config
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
  libceres-dev
  librsvg2-bin libxml2-utils
  # The Debian package's dependencies (dpkg-shlibdeps) and the check of the
  # manual page (man, groff).
  dpkg-dev man-db groff-base
  # The Python package, built for Debian's own python3, its tests (pytest,
  # Dask on a LocalCluster, plots, DataFrames), a venv install (pip builds a
  # wheel) and the benchmark (scipy).
  python3-dev python3-numpy pybind11-dev python3-pybind11 python3-pytest
  python3-dask python3-distributed python3-matplotlib python3-pandas python3-scipy
  python3-venv python3-setuptools python3-wheel
  # An independent double-precision minimiser (Minuit) that the model path's
  # reference test and bench/model_study.py check mixfit_fit against.
  python3-iminuit
  # /usr/bin/time: peak memory in bench/tool_reading.sh.
  time
  # SLEEF: the peer of the double-precision exp, log and tail in bench/dmath_bench.cpp.
  libsleef-dev
)

# DPkg::Lock::Timeout makes apt-get wait for dpkg's lock, but not for the
# locks of the package lists and of the downloaded archives, which automatic
# updates hold while they download: on those, apt-get is tried again.
apt_get() {
  local errors deadline=$((SECONDS + 600))
  errors=$(mktemp)
  until as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 "$@" 2>"$errors"; do
    cat "$errors" >&2
    if ! grep -q "Could not get lock" "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      rm -f "$errors"
      return 1
    fi
    echo "$0: another package manager holds a lock; trying again in 5 s" >&2
    sleep 5
  done
  cat "$errors" >&2
  rm -f "$errors"
}

packages=("${build_packages[@]}")
if [ "$tests" = 1 ]; then
  packages+=("${test_packages[@]}")
  # The 32-bit Wine runtime comes from the i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
fi
apt_get update
apt_get install -y --no-install-recommends "${packages[@]}"
