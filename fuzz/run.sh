#!/usr/bin/env bash
# Builds the libFuzzer target with clang in build-fuzz/ and runs it for the
# given number of seconds (60 by default), starting from the seed corpus in
# fuzz/corpus; inputs it finds go to build-fuzz/corpus, crashes to
# build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIXFIT_FUZZ=ON -DMIXFIT_TESTS=OFF -DMIXFIT_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)" --target fuzz_mixfit
mkdir -p build-fuzz/corpus
build-fuzz/fuzz/fuzz_mixfit -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus
