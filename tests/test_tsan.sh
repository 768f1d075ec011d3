#!/usr/bin/env bash
# Builds the concurrent-fit test with ThreadSanitizer in build-tsan/ and runs
# it: many fits of mixfit and mixfit_ex on several threads at once, and
# mixfit_batch on up to 60 threads of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
tsan=-fsanitize=thread
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIXFIT_TESTS=ON -DMIXFIT_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$tsan" "-DCMAKE_EXE_LINKER_FLAGS=$tsan"
cmake --build build-tsan -j "$(nproc)" --target mixfit_threads
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/mixfit_threads
