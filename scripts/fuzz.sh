#!/usr/bin/env bash
# Fuzzes every outside-input parser: [FUZZ_JOBS=N] scripts/fuzz.sh [SECONDS]  (per program; default 60)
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
# FUZZ_JOBS programs run at once (default 1); each still gets SECONDS of its own.
jobs=${FUZZ_JOBS:-1}

run() {
  local name=$1 seeds=$2
  mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name"
  # -close_fd_mask=1: the command processor prints a line per command; the fuzzer reports on stderr.
  if "$dir/fuzz/${name}_fuzz" -max_total_time="$secs" -timeout=30 -rss_limit_mb=3072 \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$dir/artifacts/$name/" \
    "$dir/corpus/$name" "$seeds" >"$dir/artifacts/$name/last.log" 2>&1; then
    rm -f "$dir/artifacts/$name/failed"
  else
    touch "$dir/artifacts/$name/failed"
  fi
}

names=()
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  [ -x "$dir/fuzz/${name}_fuzz" ] || continue
  names+=("$name")
  run "$name" "$seeds" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait

stat() { grep -o "stat::$1: *[0-9]*" "$2" | tail -1 | grep -o '[0-9]*$' || echo '?'; }
failed=()
printf '%-10s %12s %10s %8s %8s %8s\n' program executions exec/s cov ft rss_mb
for name in "${names[@]}"; do
  log="$dir/artifacts/$name/last.log"
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-10s %12s %10s %8s %8s %8s\n' "$name" "$(stat number_of_executed_units "$log")" \
    "$(stat average_exec_per_sec "$log")" "${cov:-?}" "${ft:-?}" "$(stat peak_rss_mb "$log")"
  [ -e "$dir/artifacts/$name/failed" ] && failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "fuzz: $name failed; the input and its log are in $dir/artifacts/$name/" >&2
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$dir/artifacts/$name/last.log" | head -5 >&2
  done
  exit 1
fi
