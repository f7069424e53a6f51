#!/usr/bin/env bash
# The main job on one machine: builds meshlark (showing its progress), starts meshlark-server in the background with the
# default Reticulum setup (the first program becomes the embedded shared instance and the client
# attaches to it), fetches the server's page with meshlark-client, prints it, and stops the
# server. Extra arguments go to meshlark-client after the hash and port (for example: POST /).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"

# The build's progress on one line on a terminal, else at every tenth; its whole output only when
# it fails.
show_progress() {
  local line percent shown=-1
  while IFS= read -r line; do
    [[ "$line" =~ ^\[\ *([0-9]+)%\] ]] || continue
    percent="${BASH_REMATCH[1]}"
    if [ -t 1 ]; then
      printf '\rbuilding: %3d%%' "$percent"
    elif [ $((percent / 10)) -gt $((shown / 10)) ] || [ "$shown" -lt 0 ]; then
      echo "building: $percent%"
    fi
    shown="$percent"
  done
  if [ -t 1 ] && [ "$shown" -ge 0 ]; then echo; fi
}
echo "== building into $build_dir (the first build takes several minutes)"
build_log="$(mktemp)"
if ! BUILD_DIR="$build_dir" scripts/build.sh 2>&1 | tee "$build_log" | show_progress; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "demo: the build failed (its output is above)" >&2
  exit 1
fi
rm -f "$build_log"
bin="$build_dir/tools"
port="${DEMO_PORT:-80}"

log="$(mktemp)"
"$bin/meshlark-server" "$port" >"$log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$log"' EXIT

hash=""
for _ in $(seq 1 300); do
  hash="$(sed -n 's/^Destination hash: //p' "$log")"
  [ -n "$hash" ] && break
  if ! kill -0 "$server" 2>/dev/null; then
    cat "$log" >&2
    echo "demo: meshlark-server stopped" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$hash" ]; then
  cat "$log" >&2
  echo "demo: meshlark-server did not start in time" >&2
  exit 1
fi

echo "== meshlark-server $port (in the background)"
cat "$log"
echo "== meshlark-client $hash $port ${*:-GET /}"
status=0
"$bin/meshlark-client" "$hash" "$port" "$@" || status=$?
echo
sleep 0.2
echo "== what the server logged"
sed -n '/^Destination hash: /,$p' "$log" | tail -n +2
exit $status
