#!/usr/bin/env bash
# Installs the library into a temporary prefix, then builds and runs the
# consumer against it twice: through find_package and through pkg-config.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake -S "$root" -B "$work/lib" -DCMAKE_BUILD_TYPE=Release -DZOL_BUILD_TESTS=OFF \
  -DZOL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/lib" -j 8 >/dev/null
cmake --install "$work/lib" --prefix "$prefix" >/dev/null

cmake -S "$root/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$work/consumer/zol_consumer"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ "$root/tests/consumer/main.cpp" -o "$work/zol_consumer_pc" $(pkg-config --cflags --libs ZOLObjectModel) -pthread
LD_LIBRARY_PATH="$prefix/lib" "$work/zol_consumer_pc"
echo "consumer: find_package and pkg-config builds passed"
