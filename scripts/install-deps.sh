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
  libcli11-dev nlohmann-json3-dev libfmt-dev libceres-dev
  librsvg2-bin libxml2-utils
  # /usr/bin/time: peak memory in bench/tool_reading.sh.
  time
)

# The 32-bit Wine runtime comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}"
