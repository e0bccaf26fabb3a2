#!/usr/bin/env python3
"""How long the hearth-ui page takes to load with a large activity log and a large folder.

Starts the real agent on a store seeded with 10,000 activity log entries, shares a folder of 1,000
entries (50 of them images), and loads the page in headless Chromium again and again. A load is
counted from the start of navigation to the moment the page has drawn its state, the first log
page and the whole folder listing (the page marks that moment "hearth-ready"); previews come in
later, as they scroll into view. Prints the median and the spread, and the time of the two large
API answers on their own.

Run from the source tree after a build (the agent's ports must be free):
  HEARTH_AGENT=build/hearth-agent HEARTH_UI=build/hearth-ui UI_SEED_LOG=build/tests/ui-seed-log \
    /usr/bin/python3 tests/ui/bench_page_load.py [LOADS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uihelp  # noqa: E402

LOG_ENTRIES = 10_000
FOLDER_ENTRIES = 1_000
IMAGES = 50


def main():
    loads = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    top, env = uihelp.temp_tree()
    share = os.path.join(top, "share")
    image = uihelp.png(64, 48)
    for i in range(FOLDER_ENTRIES):
        if i < IMAGES:
            with open(os.path.join(share, f"photo-{i:04}.png"), "wb") as f:
                f.write(image)
        else:
            with open(os.path.join(share, f"note-{i:04}.txt"), "w") as f:
                f.write("x" * i)
    subprocess.run([uihelp.env_path("UI_SEED_LOG"), os.path.join(top, "work", "data.dat"), "alice",
                    str(LOG_ENTRIES)], check=True)
    agent = uihelp.Agent(uihelp.env_path("HEARTH_AGENT"), os.path.join(top, "work"), env)
    agent.start()
    ui = browser = None
    try:
        ui = uihelp.UiServer(uihelp.env_path("HEARTH_UI"), env)
        cookie = {"Cookie": "hearth_ui=" + ui.key}
        req = urllib.request.Request(ui.base + "api/root", data=f'{{"path":"{share}"}}'.encode(),
                                     headers=dict(cookie, **{"Content-Type": "application/json",
                                                             "Origin": ui.base.rstrip("/")}))
        urllib.request.urlopen(req, timeout=10).read()

        def api_ms(path):
            times = []
            for _ in range(loads):
                t = time.perf_counter()
                body = urllib.request.urlopen(urllib.request.Request(ui.base + path, headers=cookie),
                                              timeout=30).read()
                times.append((time.perf_counter() - t) * 1000)
            return statistics.median(times), len(body)

        browser = uihelp.chromium(os.path.join(top, "profile"))
        browser.get(ui.url)  # the key becomes the cookie; later loads go straight to the page
        ready, loaded = [], []
        for i in range(loads + 1):
            browser.get(ui.base)
            uihelp.wait_until(lambda: browser.execute_script(
                "return document.body.dataset.ready === '1'"), 30, "the page's first load")
            rows = browser.execute_script("return document.querySelectorAll('#files tbody tr').length")
            logs = browser.execute_script("return document.querySelectorAll('#log tbody tr').length")
            if rows != FOLDER_ENTRIES or logs != 50:
                note = browser.execute_script("return document.getElementById('message').textContent + ' / ' + document.getElementById('root').textContent")
                raise SystemExit(f"the page shows {rows} files and {logs} log rows ({note})")
            r = browser.execute_script(
                "return performance.getEntriesByName('hearth-ready')[0].startTime")
            l = browser.execute_script(
                "const n = performance.getEntriesByType('navigation')[0]; return n.loadEventEnd")
            if i == 0:  # the first load warms caches (the agent's and the browser's)
                first = r
            else:
                ready.append(r)
                loaded.append(l)
        log_ms, log_bytes = api_ms("api/log?page=0&size=50")
        list_ms, list_bytes = api_ms("api/list?path=")
        q = statistics.quantiles(ready, n=10)
        print(f"page ready, {LOG_ENTRIES} log entries, {FOLDER_ENTRIES}-entry folder, {loads} loads: "
              f"median {statistics.median(ready):.0f} ms (p10 {q[0]:.0f}, p90 {q[-1]:.0f}); "
              f"load event median {statistics.median(loaded):.0f} ms; first load {first:.0f} ms")
        print(f"  /api/log first page alone: median {log_ms:.1f} ms ({log_bytes} bytes)")
        print(f"  /api/list of the folder alone: median {list_ms:.1f} ms ({list_bytes} bytes)")
    finally:
        if browser:
            browser.quit()
        if ui:
            ui.stop()
        agent.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
