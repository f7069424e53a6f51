#!/usr/bin/env bash
# Builds main.cpp against an installed meshlark the two ways an outside project would, with
# CMake's find_package (CMakeLists.txt here) and with pkg-config, and runs both programs.
# Usage: tests/consumer/check.sh PREFIX BUILD_DIR
set -euo pipefail
prefix="$(cd "$1" && pwd)"
build_dir="$2"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$build_dir"
mkdir -p "$build_dir"

echo "consumer: find_package"
cmake -S "$here" -B "$build_dir/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$build_dir/cmake"
"$build_dir/cmake/consumer"

echo "consumer: pkg-config"
pc_file="$(find "$prefix" -name meshlark.pc -print -quit)"
export PKG_CONFIG_PATH="$(dirname "$pc_file")"
# shellcheck disable=SC2046 # pkg-config's output is several words on purpose
"${CXX:-c++}" -std=c++20 -o "$build_dir/consumer-pkg-config" "$here/main.cpp" $(pkg-config --cflags --libs meshlark)
# Shared libraries under a prefix the loader does not search: say where they are.
LD_LIBRARY_PATH="$(pkg-config --variable=libdir meshlark)" "$build_dir/consumer-pkg-config"
