#!/usr/bin/env bash
# The main job on one machine: builds meshlark, starts meshlark-server in the background with the
# default Reticulum setup (the first program becomes the embedded shared instance and the client
# attaches to it), fetches the server's page with meshlark-client, prints it, and stops the
# server. Extra arguments go to meshlark-client after the hash and port (for example: POST /).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
BUILD_DIR="$build_dir" scripts/build.sh >/dev/null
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
