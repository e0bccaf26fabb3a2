#!/usr/bin/env bash
# Many idle admin connections against the real agent:
#   bench/load_admin.sh [CONNECTIONS] [BUILD_DIR]      (default 2000, build)
#
# Starts build/hearth-agent in a scratch folder and opens CONNECTIONS admin connections, each of
# which asks one question and then stays idle. Reports the agent's memory (VmRSS) and thread count
# before and with them open, the round trip of requests on one more connection while they idle
# (median of 1,000), whether every idle connection still answers afterwards, and the threads left
# a second after they all closed. Failures are connections refused, dropped or unanswered.
#
# The admin port is fixed (20001): nothing else may listen there. On a shared machine, run it in a
# network namespace of its own: unshare -rn sh -c 'ip link set lo up; bench/load_admin.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
conns=${1:-2000}
build=${2:-build}
cmake --build "$build" --target hearth-agent >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/hearth-load.XXXXXX")
trap 'rm -rf "$work"' EXIT
ulimit -n "$(ulimit -Hn)"

python3 - "$conns" "$PWD/$build/hearth-agent" "$work" <<'EOF'
import json, os, socket, statistics, subprocess, sys, time

conns, agent, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["Threads"])


def connect(deadline):
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", 20001), timeout=10)
            return s, s.makefile("rb")
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def ask(conn, i):
    s, lines = conn
    s.sendall(json.dumps({"ID": i, "Cmd": "getGlobal", "Data": "x"}).encode() + b"\n")
    reply = lines.readline()
    return bool(reply) and json.loads(reply).get("Status") == 200


proc = subprocess.Popen([agent], cwd=work, stdout=subprocess.DEVNULL,
                        stderr=open(os.path.join(work, "agent.log"), "wb"))
probe = connect(time.monotonic() + 20)
ask(probe, 0)
time.sleep(0.5)
rss0, threads0 = status(proc.pid)

failures = 0
idle = []
began = time.monotonic()
for i in range(conns):
    try:
        c = connect(time.monotonic() + 5)
        if ask(c, i):
            idle.append(c)
        else:
            failures += 1
    except (OSError, ValueError):
        failures += 1
opened = time.monotonic() - began
time.sleep(1)
rss1, threads1 = status(proc.pid)

trips = []
for i in range(1000):
    t = time.perf_counter()
    if not ask(probe, i):
        failures += 1
    trips.append(time.perf_counter() - t)

still = 0
for i, c in enumerate(idle):
    try:
        still += ask(c, i)
    except (OSError, ValueError):
        pass
failures += len(idle) - still
for s, lines in idle:
    lines.close()  # the socket stays open while its file object does
    s.close()
time.sleep(1)
rss2, threads2 = status(proc.pid)
alive = proc.poll() is None
proc.kill()
proc.wait()

print(f"idle admin connections: {conns} (opened in {opened:.1f} s), failures: {failures}")
print(f"agent before: {rss0:.1f} MiB, {threads0} threads")
print(f"with them open: {rss1:.1f} MiB, {threads1} threads "
      f"({(rss1 - rss0) * 1024 / max(conns, 1):.1f} KiB a connection)")
print(f"round trip on another connection meanwhile: median "
      f"{statistics.median(trips) * 1e6:.0f} us")
print(f"a second after they closed: {rss2:.1f} MiB, {threads2} threads; agent still running: {alive}")
sys.exit(1 if failures or not alive else 0)
EOF
