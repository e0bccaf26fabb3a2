#!/usr/bin/env python3
"""Load for a running hearth-relay (started by relay_bench.sh): plays many agents and devices.

Phases, each bounded in count and time, loopback only:
  carry   a 256 MiB stream through a paired download connection, against the same stream over one
          direct loopback connection (the same writer and reader), alternating, medians;
  idle    N logged-in connections that then sit still: the relay's memory and its CPU at rest;
  logins  device logins at a fixed rate for some seconds, then as fast as a few workers go.
"""
import argparse
import json
import os
import socket
import statistics
import sys
import threading
import time

CHUNK = 1 << 20


def line(obj):
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode()


class Conn:
    def __init__(self, port, timeout=30):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, obj):
        self.s.sendall(line(obj))

    def read(self):
        while b"\n" not in self.buf:
            b = self.s.recv(65536)
            if not b:
                raise EOFError("connection ended")
            self.buf += b
        l, _, self.buf = self.buf.partition(b"\n")
        return json.loads(l)

    def close(self):
        self.s.close()


def expect(reply, cmd, status=200):
    if reply.get("Status") != status or reply.get("Cmd") != cmd:
        raise RuntimeError("unexpected %r" % (reply,))
    return reply


def daemon(port, account, token):
    c = Conn(port)
    c.send({"Account": account, "Name": "pc-" + account, "Token": token, "Kind": "dmp",
            "CID": "c", "Cmd": "Signin", "Key": "lt-" + account, "IP": "192.168.1.2"})
    expect(c.read(), "Auth")
    return c


def agent(port, token, kind, rid):
    c = Conn(port)
    c.send({"Token": token, "Kind": kind, "CID": "c", "RemoteID": rid, "Cmd": "Signin"})
    expect(c.read(), "Auth")
    return c


def device(port, account, token, kind, rid=""):
    c = Conn(port)
    c.send({"Account": account, "Token": token, "Kind": kind, "Name": "phone", "RemoteID": rid})
    return c


def proc_figures(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            if l.startswith("VmRSS:"):
                rss = int(l.split()[1]) * 1024
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return rss, ticks / os.sysconf("SC_CLK_TCK")


def pump(writer, reader, total):
    """Writes total bytes on writer, then its end; reads reader to its end. Seconds taken."""
    block = os.urandom(CHUNK)
    got = [0]

    def read_all():
        buf = bytearray(CHUNK)
        while True:
            n = reader.recv_into(buf)
            if n == 0:
                return
            got[0] += n

    t = threading.Thread(target=read_all)
    start = time.perf_counter()
    t.start()
    left = total
    while left > 0:
        n = min(left, CHUNK)
        writer.sendall(block[:n] if n < CHUNK else block)
        left -= n
    writer.shutdown(socket.SHUT_WR)
    t.join(120)
    took = time.perf_counter() - start
    if got[0] != total:
        raise RuntimeError("carried %d of %d bytes" % (got[0], total))
    return took


def carry(port, pid, account, token, total, rounds):
    relayed, direct = [], []
    _, cpu0 = proc_figures(pid)
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    for i in range(rounds):
        rid = "bench%d" % i
        a = agent(port, token, "dpg", rid)
        d = device(port, account, token, "dg", rid)
        expect(d.read(), "Auth")
        expect(a.read(), "Pipe")
        expect(d.read(), "Pipe")
        relayed.append(pump(a.s, d.s, total))
        a.close()
        d.close()
        w = socket.create_connection(("127.0.0.1", lst.getsockname()[1]))
        r, _ = lst.accept()
        direct.append(pump(w, r, total))
        w.close()
        r.close()
    lst.close()
    _, cpu1 = proc_figures(pid)
    mib = total / (1 << 20)
    rr, dr = mib / statistics.median(relayed), mib / statistics.median(direct)
    print("carry: %d MiB, %d rounds: through the relay %.0f MiB/s, direct %.0f MiB/s, ratio %.2f; "
          "relay CPU %.2f s per GiB carried"
          % (mib, rounds, rr, dr, rr / dr, (cpu1 - cpu0) / (rounds * total / 2**30)))


def idle(port, pid, accounts, per_account_pairs, rest_seconds):
    rss0, _ = proc_figures(pid)
    held = []
    start = time.perf_counter()
    for name, token in accounts:
        d = daemon(port, name, token)
        held.append(d)
        for p in range(per_account_pairs):
            dev = device(port, name, token, "dc")
            expect(dev.read(), "Auth")
            connect = expect(d.read(), "Connect")
            cp = agent(port, token, "cp", connect["Data"])
            expect(cp.read(), "Pipe")
            expect(dev.read(), "Pipe")
            held += [dev, cp]
        w = device(port, name, token, "dt", "waiting")  # a device waiting for its other end
        expect(w.read(), "Auth")
        held.append(w)
    took = time.perf_counter() - start
    time.sleep(1)
    rss1, cpu1 = proc_figures(pid)
    time.sleep(rest_seconds)
    rss2, cpu2 = proc_figures(pid)
    n = len(held)
    print("idle: %d logged-in connections (%d accounts) opened in %.1f s; relay RSS %.1f MiB "
          "(%.1f MiB before, %.0f bytes per connection); CPU at rest %.2f%% over %d s"
          % (n, len(accounts), took, rss2 / 2**20, rss0 / 2**20, (rss2 - rss0) / n,
             100 * (cpu2 - cpu1) / rest_seconds, rest_seconds))
    return held


def one_login(port, account, token):
    c = device(port, account, token, "dl")
    r = c.read()
    c.close()
    return r.get("Status") == 200 and r.get("Cmd") == "Lan"


def logins(port, accounts, rate, seconds, workers):
    """Paced: login i starts at i/rate; errors and lateness counted. Then unpaced."""
    total = int(rate * seconds)
    errors = [0]
    late = [0]
    lock = threading.Lock()
    next_i = [0]
    start = time.perf_counter() + 0.2

    def work():
        while True:
            with lock:
                i = next_i[0]
                next_i[0] += 1
            if i >= total:
                return
            due = start + i / rate
            now = time.perf_counter()
            if due > now:
                time.sleep(due - now)
            elif now - due > 0.1:
                with lock:
                    late[0] += 1
            name, token = accounts[i % len(accounts)]
            try:
                ok = one_login(port, name, token)
            except Exception:
                ok = False
            if not ok:
                with lock:
                    errors[0] += 1

    ts = [threading.Thread(target=work) for _ in range(workers)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(seconds + 60)
    took = time.perf_counter() - start
    print("logins paced: %d logins at %d/s in %.2f s (%.0f/s achieved), %d errors, %d started "
          "over 100 ms late" % (total, rate, took, total / took, errors[0], late[0]))

    done = [0]
    errors[0] = 0
    stop = time.perf_counter() + min(seconds, 3)

    def flat_out(k):
        i = k
        while time.perf_counter() < stop:
            name, token = accounts[i % len(accounts)]
            i += workers
            try:
                ok = one_login(port, name, token)
            except Exception:
                ok = False
            with lock:
                done[0] += 1
                errors[0] += 0 if ok else 1

    t0 = time.perf_counter()
    ts = [threading.Thread(target=flat_out, args=(k,)) for k in range(workers)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    took = time.perf_counter() - t0
    print("logins flat out: %d logins in %.2f s with %d workers: %.0f/s, %d errors"
          % (done[0], took, workers, done[0] / took, errors[0]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--accounts", required=True, help="file of 'account NAME TOKEN' lines")
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--carry-mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rest", type=int, default=10)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()
    accounts = []
    with open(args.accounts) as f:
        for l in f:
            w = l.split()
            if len(w) == 3 and w[0] == "account":
                accounts.append((w[1], w[2]))
    name, token = accounts[0]
    daemon0 = daemon(args.port, name, token)
    carry(args.port, args.pid, name, token, args.carry_mib << 20, args.rounds)
    daemon0.close()
    time.sleep(0.5)
    # Four connections per account: the agent's daemon, a command session (device and agent).
    per = max(1, args.connections // 4)
    held = idle(args.port, args.pid, accounts[:per], 1, args.rest)
    logins(args.port, accounts[:per], args.rate, args.seconds, 16)
    for c in held:
        c.close()


if __name__ == "__main__":
    sys.exit(main())
