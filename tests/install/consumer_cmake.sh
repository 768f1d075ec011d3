#!/usr/bin/env bash
# Configures, builds and runs tests/install/cmake_consumer against the install
# prefix PREFIX in WORK: both programs must use the prefix's package and
# library and print what REFERENCE (the build tree's example_fit) prints.
# Usage: consumer_cmake.sh PREFIX LIBDIR EXAMPLE_SOURCE REFERENCE WORK
set -euo pipefail
prefix=$1 libdir=$2 example_source=$3 reference=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/consumer_checks.sh"

rm -rf "$work"
cmake -S "$here/cmake_consumer" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_SOURCE="$example_source" >"$work.log"
cmake --build "$work" >>"$work.log"

found=$(sed -n 's/^mixfit_DIR:PATH=//p' "$work/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/mixfit" ] || fail "find_package used $found"
expected=$("$reference")
for program in example_fit example_fit_cpp; do
  check_loads_from "$work/$program" "$prefix/$libdir"
  check_prints "$work/$program" "$expected"
done
echo "cmake consumer: both programs built against $prefix and printed the reference"
