#!/usr/bin/env bash
# Builds the benchmarks and runs them: the figures of whole HTTP exchanges between processes
# (bench_http_exchange, with the reference's figures beside them when RNS_REFERENCE_PATH is set),
# the stack's links (bench_rns_links), then the microbenchmarks. Names given as arguments run only
# those programs, e.g. `scripts/bench.sh http_exchange rns_links`.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
BUILD_DIR="$build_dir" CMAKE_ARGS="${CMAKE_ARGS:-} -DMESHLARK_BUILD_BENCH=ON" "$PWD/scripts/build.sh"
if [ "$#" -gt 0 ]; then
  names=("$@")
else
  names=(http_exchange rns_links)
  for program in "$build_dir"/bench/bench_*; do
    name="${program##*/bench_}"
    [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
  done
fi
for name in "${names[@]}"; do
  printf '\n==== bench_%s ====\n' "$name"
  "$build_dir/bench/bench_$name"
done
