#!/bin/sh
# hearth-device against the real agent on its LAN data port, side by side in one run:
#   1. `hearth-device get` of a 256 MiB file (process start, login and file write included) against
#      BM_CfbSocketCeiling (the CFB stream through one loopback connection, memory to memory);
#   2. `get -r` of 1,000 files of 4 KiB with several transfers at once (-j 8) against one at a time
#      (-j 1).
# Medians of five runs each, taken in turns (each round runs all four). The agent's ports are fixed, so the script runs in a
# network namespace of its own when it can (root or a user namespace), beside other agents.
#   bench/device_bench.sh [BUILD_DIR]
set -eu
B=$(cd "${1:-build}" && pwd)
if [ -z "${HEARTH_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec env HEARTH_BENCH_NETNS=1 unshare -n sh -c 'ip link set lo up && exec sh "$0" "$1"' "$0" "$B"
fi

D=$(mktemp -d /tmp/hearth-device-bench-XXXXXX)
AGENT=
cleanup() {
  [ -n "$AGENT" ] && kill "$AGENT" 2>/dev/null && wait "$AGENT" 2>/dev/null
  rm -rf "$D"
}
trap cleanup EXIT INT TERM

mkdir -p "$D/work" "$D/share/small" "$D/out" "$D/home"
head -c 268435456 /dev/urandom > "$D/share/big.bin"
i=0
while [ $i -lt 1000 ]; do
  d="$D/share/small/d$((i % 10))"
  mkdir -p "$d"
  head -c 4096 /dev/urandom > "$d/f$i"
  i=$((i + 1))
done

cd "$D/work"
"$B/hearth-agent" 2>agent.log >agent.out &
AGENT=$!
cd "$D"
n=0
until "$B/hearthctl" status >/dev/null 2>&1; do
  n=$((n + 1)); [ $n -gt 100 ] && { echo "the agent did not start" >&2; exit 1; }
  sleep 0.1
done
"$B/hearthctl" set-account bench >/dev/null
"$B/hearthctl" set-root "$D/share" >/dev/null
# shellcheck disable=SC2046
set -- $("$B/hearthctl" lan 2>/dev/null)
shift  # the program's name
export HOME="$D/home"
cat "$D/share/big.bin" > /dev/null  # the agent reads from the page cache, as it would when warm

now() { date +%s.%N; }
# One untimed round first: the agent's first connections and store writes are not the steady state.
"$B/hearth-device" "$@" get -r /small "$D/out/warm" >/dev/null
rm -rf "$D/out/warm"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$D/get.txt"; : > "$D/ceiling.txt"; : > "$D/j1.txt"; : > "$D/j8.txt"
for run in 1 2 3 4 5; do
  t0=$(now); "$B/hearth-device" "$@" get /big.bin "$D/out/big.bin"; t1=$(now)
  echo "$t0 $t1" | awk '{ print 256 / ($2 - $1) }' >> "$D/get.txt"
  cmp -s "$D/out/big.bin" "$D/share/big.bin" || { echo "download differs" >&2; exit 1; }
  rm -f "$D/out/big.bin"
  # The ceiling in the same round, so both see the machine's load of that moment.
  "$B/bench/hearth-bench" --benchmark_filter=BM_CfbSocketCeiling/268435456 --benchmark_format=csv \
    2>/dev/null | awk -F, '/CfbSocketCeiling/ { print $6 / 1048576 }' >> "$D/ceiling.txt"
  # Taken in turns, the order swapped every run, so a drift in the machine's load hits both alike.
  order="1 8"; [ $((run % 2)) -eq 0 ] && order="8 1"
  for j in $order; do
    rm -rf "$D/out/small"
    t0=$(now); "$B/hearth-device" "$@" -j $j get -r /small "$D/out/small" >/dev/null; t1=$(now)
    echo "$t0 $t1" | awk '{ print $2 - $1 }' >> "$D/j$j.txt"
  done
done

ceiling=$(median < "$D/ceiling.txt")

get=$(median < "$D/get.txt")
j1=$(median < "$D/j1.txt")
j8=$(median < "$D/j8.txt")
echo "hearth-device get 256 MiB over LAN:  $get MiB/s (median of 5, process start included)"
echo "BM_CfbSocketCeiling:                 $ceiling MiB/s (median of 5)"
echo "ratio get / ceiling:                 $(echo "$get $ceiling" | awk '{ printf "%.2f", $1 / $2 }')"
echo "get -r 1000 x 4 KiB, -j 1:           $j1 s (median of 5)"
echo "get -r 1000 x 4 KiB, -j 8:           $j8 s (median of 5)"
echo "speed-up -j 8 over -j 1:             $(echo "$j1 $j8" | awk '{ printf "%.2f", $1 / $2 }')x"
