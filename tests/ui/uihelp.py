"""Starting the agent, hearth-ui and headless Chromium for the browser test and the benchmark."""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ADMIN_PORT = 20001
DATA_PORT = 18001


def env_path(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        raise SystemExit(f"{name} must name the built program (it is {path!r})")
    return os.path.abspath(path)


def png(width, height):
    """A small RGB PNG with a gradient, so the agent has an image to make a preview of."""
    rows = b"".join(
        b"\x00" + bytes(v for x in range(width) for v in ((x * 5) % 256, (y * 5) % 256, 160))
        for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def wait_until(check, limit, what):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Agent:
    """The real agent in its own working directory."""

    def __init__(self, binary, workdir, env):
        self.binary, self.workdir, self.env = binary, workdir, env
        self.proc = None

    def start(self):
        log_path = os.path.join(self.workdir, "agent.log")
        for attempt in range(3):
            # Another agent (another checkout's test, say) may hold the fixed ports for a while,
            # and may take them again between that check and our start.
            wait_until(lambda: not port_open(ADMIN_PORT) and not port_open(DATA_PORT), 30,
                       "the agent's ports 20001 and 18001 to be free")
            start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
            with open(log_path, "ab") as log:
                self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=self.env,
                                             stdout=log, stderr=log)
            wait_until(lambda: self.proc.poll() is not None or port_open(ADMIN_PORT), 15,
                       "the agent's admin port")
            if self.proc.poll() is None:
                return
            with open(log_path, "rb") as f:
                f.seek(start)
                text = f.read().decode(errors="replace")
            if "already in use" not in text:
                break
        raise AssertionError("the agent ended at start: " + text[-500:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc = None


class UiServer:
    """hearth-ui on a free port; url is the address it printed, with this run's key."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary, "--port", "0"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:(\d+)/)\?t=([0-9a-f]{64})", line)
        if not m:
            self.stop()
            raise AssertionError(f"hearth-ui printed no address: {line!r}")
        self.base, self.port, self.key = m.group(1), int(m.group(2)), m.group(3)
        self.url = f"{self.base}?t={self.key}"

    def stop(self):
        """Stops it as Ctrl-C would; it must end cleanly (under ASan: without a report)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("hearth-ui did not end within 10 s of SIGTERM")
        rest = self.proc.stdout.read()
        if self.proc.returncode != 0:
            raise AssertionError(f"hearth-ui ended with {self.proc.returncode}: {rest[-2000:]}")


def chromium(profile_dir, width=1280, height=1000):
    """Headless Chromium that talks to nothing but the loopback."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--no-default-browser-check",
                "--disable-domain-reliability", "--disable-client-side-phishing-detection",
                "--disable-features=Translate,MediaRouter,OptimizationHints",
                f"--user-data-dir={profile_dir}", f"--window-size={width},{height}"):
        options.add_argument(arg)
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def temp_tree():
    """A fresh folder with work/ (the agent's), share/ (the shared folder) and tmp/ (TMPDIR)."""
    top = tempfile.mkdtemp(prefix="hearth-ui-")
    for sub in ("work", "share", "tmp", "profile"):
        os.mkdir(os.path.join(top, sub))
    env = dict(os.environ, TMPDIR=os.path.join(top, "tmp"))
    return top, env
