#!/usr/bin/env bash
# Fuzzes every outside-input parser: scripts/fuzz.sh [SECONDS]  (per program; default 60)
#
# Builds the libFuzzer programs of fuzz/ with clang (build-fuzz/, ASan + UBSan), then runs each one
# over its committed seeds (fuzz/corpus/<name>, which also keeps every input that once crashed) and
# fuzzes it for SECONDS. What a run finds is kept in build-fuzz/corpus/<name>, a crash in
# build-fuzz/artifacts/<name>/. Prints executions and coverage per program; fails if any crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
./scripts/setup.sh

dir=build-fuzz
if [ ! -f "$dir/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DHEARTH_FUZZ=ON \
    -DHEARTH_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target fuzz -- -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
printf '%-10s %12s %10s %8s %8s %8s\n' target executions exec/s cov ft rss_mb
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  bin="$dir/fuzz/${name}_fuzz"
  [ -x "$bin" ] || continue
  mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name"
  log="$dir/artifacts/$name/last.log"
  # -close_fd_mask=1: the command processor prints a line per command; the fuzzer reports on stderr.
  if ! "$bin" -max_total_time="$secs" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
    -close_fd_mask=1 -artifact_prefix="$dir/artifacts/$name/" \
    "$dir/corpus/$name" "$seeds" >"$log" 2>&1; then
    failed+=("$name")
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o "[0-9]*$" || echo ?)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | grep -o "[0-9]*$" || echo ?)
  rss=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | tail -1 | grep -o "[0-9]*$" || echo ?)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-10s %12s %10s %8s %8s %8s\n' "$name" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "${rss:-?}"
done
if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "fuzz: $name failed; the input and its log are in $dir/artifacts/$name/" >&2
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$dir/artifacts/$name/last.log" | head -5 >&2
  done
  exit 1
fi
