#!/usr/bin/env bash
# BM_NetThumbMiss (decode a 4000x3000 JPEG, fit it within 40x40, encode at quality 75, store,
# cache cleared every iteration) beside the reference `vipsthumbnail -s 40x40` over the very same
# file, measured in turns in one run so that both see the same machine load:
#   ROUNDS rounds (default 5), each one hearth-bench run of REPS repetitions (default 5) and RUNS
#   vipsthumbnail runs (default 10).
# Prints the medians of wall-clock and CPU (user + system) time per preview, and the ratios
# hearth / vips (below 1: hearth is faster). vipsthumbnail is a process per preview, so its times
# include its start-up; its median on a 40x30 JPEG is printed too, to show that share.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${ROUNDS:-5}
REPS=${REPS:-5}
RUNS=${RUNS:-10}

./scripts/setup.sh
./scripts/build.sh build >/dev/null
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail missing (libvips-tools)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/thumb-vs-vips-XXXXXX")
trap 'rm -rf "$work"' EXIT
# hearth-bench makes its source here, and vipsthumbnail reads the same file.
export HEARTH_BENCH_DIR="$work"

python3 - "$work" "$ROUNDS" "$REPS" "$RUNS" <<'PY'
import json, os, resource, statistics, subprocess, sys, time

work, rounds, reps, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
photo = os.path.join(work, "photo_4000x3000.jpg")
out = os.path.join(work, "vips_%s.jpg[Q=75]")

def timed(cmd):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True)
    t1 = time.perf_counter()
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return (t1 - t0) * 1e3, cpu * 1e3

ours_wall, ours_cpu, vips_wall, vips_cpu, start_wall = [], [], [], [], []
for r in range(rounds):
    report = os.path.join(work, "hearth.json")
    subprocess.run(
        ["build/bench/hearth-bench", "--benchmark_filter=^BM_NetThumbMiss(/|$)",
         f"--benchmark_repetitions={reps}", f"--benchmark_out={report}",
         "--benchmark_out_format=json"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        benchmarks = json.load(f)["benchmarks"]
    for b in benchmarks:
        if b.get("run_type") != "iteration":
            continue
        if "error_occurred" in b and b["error_occurred"]:
            sys.exit("hearth-bench: " + b.get("error_message", "error"))
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        ours_wall.append(b["real_time"] * scale)
        ours_cpu.append(b["cpu_time"] * scale)
    for _ in range(runs):
        w, c = timed(["vipsthumbnail", photo, "-s", "40x40", "-o", out])
        vips_wall.append(w)
        vips_cpu.append(c)
    small = os.path.join(work, "vips_photo_4000x3000.jpg")  # vipsthumbnail's own 40x30 output
    for _ in range(max(1, runs // 2)):
        w, _c = timed(["vipsthumbnail", small, "-s", "40x40", "-o",
                       os.path.join(work, "again_%s.jpg[Q=75]")])
        start_wall.append(w)
    print(f"round {r + 1}/{rounds}: hearth {statistics.median(ours_wall[-reps:]):.1f} ms, "
          f"vips {statistics.median(vips_wall[-runs:]):.1f} ms (wall)", flush=True)

med = statistics.median
print()
print(f"source: {photo.rsplit('/', 1)[1]}, {os.path.getsize(photo) / 1e6:.2f} MB, "
      f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
print(f"{'':34}{'wall ms':>10}{'cpu ms':>10}{'samples':>9}")
print(f"{'hearth BM_NetThumbMiss':34}{med(ours_wall):10.1f}{med(ours_cpu):10.1f}{len(ours_wall):9d}")
print(f"{'vipsthumbnail -s 40x40':34}{med(vips_wall):10.1f}{med(vips_cpu):10.1f}{len(vips_wall):9d}")
print(f"{'vipsthumbnail on a 40x30 JPEG':34}{med(start_wall):10.1f}{'':>10}{len(start_wall):9d}")
print(f"ratio hearth / vips: wall {med(ours_wall) / med(vips_wall):.2f}, "
      f"cpu {med(ours_cpu) / med(vips_cpu):.2f} (target: below 1)")
PY
