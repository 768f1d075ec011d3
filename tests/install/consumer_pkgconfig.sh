#!/usr/bin/env bash
# Builds the installed C example with tests/install/pkgconfig_consumer's
# Makefile and the flags pkg-config gives from the install prefix PREFIX, in
# WORK; the program must use the prefix's library and print what REFERENCE
# (the build tree's example_fit) prints.
# Usage: consumer_pkgconfig.sh PREFIX LIBDIR EXAMPLE_SOURCE REFERENCE WORK
set -euo pipefail
prefix=$1 libdir=$2 example_source=$3 reference=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/consumer_checks.sh"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists --print-errors mixfit
# Compared by the real path: mixfit.pc names its prefix relative to itself.
pc_prefix=$(realpath "$(pkg-config --variable=prefix mixfit)")
[ "$pc_prefix" = "$(realpath "$prefix")" ] || fail "mixfit.pc's prefix is $pc_prefix"
version=$(pkg-config --modversion mixfit)
pkg-config --atleast-version=1.0 mixfit || fail "mixfit.pc's version is $version"

rm -rf "$work"
mkdir -p "$work"
make -C "$work" -f "$here/pkgconfig_consumer/Makefile" EXAMPLE_SOURCE="$example_source" >"$work.log"
check_loads_from "$work/example_fit" "$prefix/$libdir"
check_prints "$work/example_fit" "$("$reference")"
echo "pkg-config consumer: mixfit $version from $prefix built and printed the reference"
