#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer harness in its own build directory and runs it for the
# given number of seconds (default 60), starting from fuzz/corpus. Any crash,
# leak, sanitizer report or model mismatch fails the script; the input that
# caused it is kept in the build directory's artifacts/.
#   fuzz/run.sh [seconds] [extra libFuzzer flags...]
# ZOL_FUZZ_BUILD_DIR overrides the build directory (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${ZOL_FUZZ_BUILD_DIR:-build/fuzz}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOL_SANITIZE=address -DZOL_WERROR=ON -DZOL_BUILD_FUZZERS=ON \
  -DZOL_BUILD_TESTS=OFF -DZOL_BUILD_EXAMPLES=OFF -DZOL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target zol_fuzz_operations -j "$(nproc)"

# New inputs go to a work corpus in the build directory; fuzz/corpus is only read.
work="$build/fuzz-corpus"
artifacts="$build/artifacts/"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz/zol_fuzz_operations" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  -max_len=512 -print_final_stats=1 -artifact_prefix="$artifacts" "$@" "$work" fuzz/corpus
echo "fuzz: no crash, leak or mismatch in ${seconds}s"
