#!/usr/bin/env bash
# Kills the agent N times while it writes settings, and checks that nothing acknowledged is lost:
#   bench/crash_loop.sh N [BUILD_DIR]        (default N 100, BUILD_DIR build)
#
# Each round starts build/hearth-agent in a scratch folder, checks through the admin port that
# every setting acknowledged in the round before is there with its value, lets four admin
# connections write settings (each "setGlobal" a key of its own), SIGKILLs the agent at a random
# moment (sometimes before it has even opened its store), and runs `hearth-dbdump --check` on the
# database file. After the last round every setting ever acknowledged is read once more.
# Prints: rounds, acknowledged writes checked, lost, files that failed the check, and the restart
# time (start to first answer on the admin port) as median / 95th percentile / largest.
# Exit status 1 when a write was lost or a check failed.
#
# The admin port is fixed (20001): nothing else may listen there. On a shared machine, run it in a
# network namespace of its own: unshare -rn sh -c 'ip link set lo up; bench/crash_loop.sh 1000'
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-100}
build=${2:-build}
cmake --build "$build" --target hearth-agent hearth-dbdump >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/hearth-crash-loop.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$rounds" "$PWD/$build/hearth-agent" "$PWD/$build/hearth-dbdump" "$work" <<'EOF'
import json, os, random, signal, socket, statistics, subprocess, sys, threading, time

rounds, agent, dbdump, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
WRITERS = 4
random.seed(13)
log = open(os.path.join(work, "agent.log"), "ab")


class Admin:
    def __init__(self, deadline):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", 20001), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.002)
        self.lines = self.sock.makefile("rb")
        self.id = 0

    def ask(self, cmd, data):
        self.id += 1
        line = json.dumps({"ID": self.id, "Cmd": cmd, "Data": data}, separators=(",", ":"))
        self.sock.sendall(line.encode() + b"\n")
        reply = self.lines.readline()
        if not reply:
            raise ConnectionError("closed")
        return json.loads(reply)

    def close(self):
        self.lines.close()  # the socket stays open while its file object does
        self.sock.close()


def start():
    began = time.monotonic()
    proc = subprocess.Popen([agent], cwd=work, stdout=subprocess.DEVNULL, stderr=log)
    while True:  # ready when the admin port answers
        try:
            a = Admin(began + 20)
            a.ask("getGlobal", "probe")
            return proc, a, time.monotonic() - began
        except (OSError, ConnectionError):
            if proc.poll() is not None:
                sys.exit("the agent ended by itself; see " + os.path.join(work, "agent.log"))
            if time.monotonic() - began > 20:
                raise
            time.sleep(0.002)


acked = {}        # every acknowledged key -> value
fresh = []        # keys acknowledged in the round before
counters = [0] * WRITERS
checked = lost = badfiles = 0
restarts = []


def verify(a, keys):
    global checked, lost
    for k in keys:
        r = a.ask("getGlobal", k)
        checked += 1
        if r.get("Status") != 200 or r.get("Data") != acked[k]:
            lost += 1
            print(f"lost: {k} = {acked[k]!r}, read {r!r}", file=sys.stderr)


def writer(w, stop, mine):
    try:
        a = Admin(time.monotonic() + 5)
        while not stop.is_set():
            counters[w] += 1
            key, val = f"k{w}-{counters[w]}", f"v{counters[w]}"
            r = a.ask("setGlobal", json.dumps({"Key": key, "Val": val}))
            if r.get("Status") == 200:
                mine.append((key, val))
    except (OSError, ConnectionError, ValueError):
        pass  # the agent was killed


for n in range(rounds):
    proc, a, took = start()
    restarts.append(took)
    verify(a, fresh)
    a.close()
    stop = threading.Event()
    got = [[] for _ in range(WRITERS)]
    tasks = [threading.Thread(target=writer, args=(w, stop, got[w])) for w in range(WRITERS)]
    for t in tasks:
        t.start()
    time.sleep(random.uniform(0.0, 0.3))
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    stop.set()
    for t in tasks:
        t.join()
    fresh = []
    for mine in got:
        for k, v in mine:
            acked[k] = v
            fresh.append(k)
    c = subprocess.run([dbdump, "--check", os.path.join(work, "data.dat")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if c.returncode != 0:
        badfiles += 1
        print(f"round {n}: check failed: {c.stdout.strip()}", file=sys.stderr)
    # Now and then a kill while the agent is still starting: it may be opening the store.
    if random.random() < 0.1:
        p = subprocess.Popen([agent], cwd=work, stdout=subprocess.DEVNULL, stderr=log)
        time.sleep(random.uniform(0.0, 0.02))
        p.send_signal(signal.SIGKILL)
        p.wait()

proc, a, took = start()
restarts.append(took)
verify(a, list(acked))
a.close()
proc.send_signal(signal.SIGKILL)
proc.wait()

q = statistics.quantiles(restarts, n=20)
print(f"rounds: {rounds}")
print(f"acknowledged writes: {len(acked)}; checks of them: {checked}; lost: {lost}")
print(f"files failing hearth-dbdump --check: {badfiles}")
print(f"restart to first admin answer: median {statistics.median(restarts)*1000:.1f} ms, "
      f"p95 {q[18]*1000:.1f} ms, max {max(restarts)*1000:.1f} ms")
sys.exit(1 if lost or badfiles else 0)
EOF
