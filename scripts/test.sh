#!/usr/bin/env bash
# Sets up, builds and runs every test:
#   1. the normal build (GCC), every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer (GCC), every test;
#   3. clang with the lock annotations checked (-Wthread-safety -Werror) on every library and
#      program, and the concurrency tests under ThreadSanitizer in that same build;
#   4. every fuzz program over its seeds and then for a short while (FUZZ_SECONDS, default 20).
# Each leg builds only what it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
SECONDS=0
leg() { echo "test.sh: $1 (${SECONDS}s so far)" >&2; }

leg "normal build"
./scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)"

leg "AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
./scripts/build.sh build-asan -DHEARTH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

leg "clang: lock annotations, ThreadSanitizer"
dir=build-tsan
if [ ! -f "$dir/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DHEARTH_THREAD_SAFETY=ON \
    -DHEARTH_TSAN=ON -DHEARTH_BENCH=OFF >/dev/null
fi
# Every library and program is compiled, so the lock check covers all of them; of the tests only
# those with concurrency are built.
libs=$(cmake --build "$dir" --target help | sed -n 's/^\(hearth_[a-z_]*\): .*/\1/p')
tools=$(for t in tools/*/CMakeLists.txt; do basename "$(dirname "$t")"; done)
tsan_tests=(base_test kv_test e2e_test)
cmake --build "$dir" --target help | grep -q '^peer_test:' && tsan_tests+=(peer_test)
cmake --build "$dir" --target $libs hearth-agent $tools "${tsan_tests[@]}" -- -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -R '^thread_safety_refuses_unguarded_access$'
# Reports go to files, so that one from the agent the e2e test starts is not lost with its output.
rm -f "$dir"/tsan-report.*
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$PWD/$dir/tsan-report"
"$dir/tests/base_test" --gtest_filter='Chan*:Guarded*:CondVar*:MutexLock*'
"$dir/tests/kv_test" --gtest_filter='KvConcurrency.*'
if [ -x "$dir/tests/peer_test" ]; then
  "$dir/tests/peer_test"  # connections, their writer task, the daemon: all concurrent
fi
(cd "$dir" && ./tests/e2e_test)
if ls "$dir"/tsan-report.* >/dev/null 2>&1; then
  cat "$dir"/tsan-report.* >&2
  echo "test.sh: ThreadSanitizer reported the above" >&2
  exit 1
fi
unset TSAN_OPTIONS

leg "fuzz programs"
./scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
leg "done"
