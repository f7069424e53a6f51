#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one.
#   scripts/fuzz.sh            run every target for 60 s
#   scripts/fuzz.sh --smoke    run every target for a few seconds (CI)
#   scripts/fuzz.sh NAME [S]   run one target for S seconds (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
only=""
case "${1:-}" in
  --smoke) seconds="${FUZZ_SMOKE_SECONDS:-5}" ;;
  "") ;;
  *) only="$1"; seconds="${2:-300}" ;;
esac

scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMESHLARK_BUILD_FUZZ=ON -DMESHLARK_BUILD_TESTS=OFF -DMESHLARK_BUILD_BENCH=OFF >/dev/null
# Only the fuzz targets and the libraries they link: the tools are not fuzzed.
targets=()
for source in fuzz/*.cpp; do targets+=("fuzz_$(basename "$source" .cpp)"); done
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

shopt -s nullglob
for target in build-fuzz/fuzz/fuzz_*; do
  name="$(basename "$target")"
  [ -n "$only" ] && [ "$name" != "fuzz_$only" ] && [ "$name" != "$only" ] && continue
  corpus="fuzz/corpus/${name#fuzz_}"
  work="$(mktemp -d)"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s" >&2
  status=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" >"$work.log" 2>&1 || status=$?
  grep -E 'stat::number_of_executed_units|^==[0-9]+==ERROR|SUMMARY' "$work.log" >&2 || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work.log" >&2
    echo "fuzz: $name failed (exit $status); artifacts in $work" >&2
    exit 1
  fi
  rm -f "$work.log"
  rm -rf "$work"
done
