#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for the
# given number of seconds (60 by default), starting from its seed corpus:
# fuzz_mixfit (mixfit, mixfit_ex, mixfit_ex_from) from fuzz/corpus,
# fuzz_mixfit_fit (mixfit_fit under arbitrary models) from fuzz/corpus-fit,
# fuzz_fit_histogram (the problem descriptor: sizes, bounds, variances) from
# fuzz/corpus-histogram,
# fuzz_tool (the command's arguments and input) from fuzz/corpus-tool. Inputs
# they find go to build-fuzz/corpus, build-fuzz/corpus-fit,
# build-fuzz/corpus-histogram and build-fuzz/corpus-tool, crashes to build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIXFIT_FUZZ=ON -DMIXFIT_TESTS=OFF -DMIXFIT_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)" --target fuzz_mixfit fuzz_mixfit_fit fuzz_fit_histogram fuzz_tool
mkdir -p build-fuzz/corpus build-fuzz/corpus-fit build-fuzz/corpus-histogram build-fuzz/corpus-tool
build-fuzz/fuzz/fuzz_mixfit -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus
build-fuzz/fuzz/fuzz_mixfit_fit -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/fit- build-fuzz/corpus-fit fuzz/corpus-fit
build-fuzz/fuzz/fuzz_fit_histogram -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/histogram- build-fuzz/corpus-histogram fuzz/corpus-histogram
# Inputs up to 8 KiB, so that lines beyond the 4096-character limit occur;
# the dictionary holds byte-order marks, near numbers and huge magnitudes.
build-fuzz/fuzz/fuzz_tool -max_total_time="$seconds" -max_len=8192 -timeout=20 -dict=fuzz/tool.dict \
  -print_final_stats=1 -artifact_prefix=build-fuzz/tool- build-fuzz/corpus-tool fuzz/corpus-tool
