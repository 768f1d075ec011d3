#!/usr/bin/env bash
# Installs what the tests need (scripts/install-deps.sh --tests), builds
# everything and runs all tests.
# With --sanitize: the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
flags=()
if [ "${1:-}" = --sanitize ]; then
  build=build-sanitize
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIXFIT_SANITIZE=ON)
fi

[ "${MIXFIT_SKIP_DEPS:-0}" = 1 ] || scripts/install-deps.sh --tests
cmake -S . -B "$build" -DMIXFIT_TESTS=ON "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
