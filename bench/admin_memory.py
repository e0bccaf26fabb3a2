#!/usr/bin/env python3
"""Peak memory of the agent while admin clients send hostile lines.

Starts build/hearth-agent in a temporary working folder, then runs each scenario against a fresh
agent and reports the agent's peak resident set (VmHWM) before and after:
  three clients each sending a 1 GiB line (no newline), and one client sending a 32 MiB line of
  "[", and, for the nesting bound on its own, one client sending a 15 MiB line of "[" with its
  newline (inside the line bound, so the JSON reader meets it).
Usage: bench/admin_memory.py [--quick] [BUILD_DIR]  (--quick skips the 3 GiB scenario)   (the admin port 20001 must be free)
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUILD = next((a for a in sys.argv[1:] if not a.startswith("--")), "build")
AGENT = os.path.abspath(os.path.join(BUILD, "hearth-agent"))
MiB = 1 << 20


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_agent(work):
    log = open(os.path.join(work, "agent.log"), "ab")
    proc = subprocess.Popen([AGENT], cwd=work, stderr=log, stdout=subprocess.DEVNULL)
    for _ in range(500):
        if proc.poll() is not None:
            raise SystemExit("agent ended at start: " + open(os.path.join(work, "agent.log")).read())
        try:
            socket.create_connection(("127.0.0.1", 20001), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.01)
    proc.kill()
    raise SystemExit("agent did not come up")


def send(total, byte, newline):
    chunk = byte * MiB
    try:
        s = socket.create_connection(("127.0.0.1", 20001))
        sent = 0
        while sent < total:
            n = min(len(chunk), total - sent)
            s.sendall(chunk[:n])
            sent += n
        if newline:
            s.sendall(b"\n")
        s.settimeout(10)
        s.recv(1)
    except OSError:
        pass  # the agent closed the connection: what the bound is for


def scenario(name, clients, total, byte, newline):
    with tempfile.TemporaryDirectory() as work:
        proc = start_agent(work)
        before = hwm_kib(proc.pid)
        start = time.time()
        threads = [threading.Thread(target=send, args=(total, byte, newline)) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = hwm_kib(proc.pid)
        if proc.poll() is not None:
            print(open(os.path.join(work, "agent.log")).read())
            raise SystemExit(f"{name}: the agent ended (status {proc.returncode})")
        proc.kill()
        proc.wait()
        print(f"{name}: peak RSS {peak / 1024:.1f} MiB (idle {before / 1024:.1f} MiB), "
              f"{time.time() - start:.1f} s")


if "--quick" not in sys.argv:
    scenario("3 clients x 1 GiB line", 3, 1 << 30, b"x", False)
scenario("1 client, 32 MiB line of '['", 1, 32 * MiB, b"[", True)
scenario("1 client, 15 MiB line of '[' + newline", 1, 15 * MiB, b"[", True)
