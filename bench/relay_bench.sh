#!/usr/bin/env bash
# Relay benchmarks: carry rate against a direct loopback connection, memory and CPU with 10,000
# idle logged-in connections, and logins per second. Starts build/hearth-relay on loopback ports
# the system picks, drives it with bench/relay_load.py, and stops it.
#   bench/relay_bench.sh [BUILD_DIR] [extra relay_load.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
relay="$build/hearth-relay"
[ -x "$relay" ] || { echo "build $relay first (cmake --build $build --target hearth-relay)" >&2; exit 1; }
# 10,000 connections here and 10,000 in the relay.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
umask 077
python3 - "$dir/relay.conf" <<'PY'
import secrets, sys
with open(sys.argv[1], "w") as f:
    f.write("relay-listen 127.0.0.1:0\npair-timeout 3600\nidle-timeout 3600\n")
    for i in range(2600):
        f.write("account bench%d %s\n" % (i, secrets.token_hex(16)))
PY
"$relay" --config "$dir/relay.conf" 2>"$dir/relay.log" &
pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*relay listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$dir/relay.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$dir/relay.log" >&2; exit 1; }
timeout 600 python3 bench/relay_load.py --port "$port" --pid "$pid" --accounts "$dir/relay.conf" "$@"
echo "relay log: $(grep -c . "$dir/relay.log") lines, $(grep -c 'refused' "$dir/relay.log" || true) refusals"
