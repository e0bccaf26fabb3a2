#!/usr/bin/env python3
"""hearth-ui in a real browser: the real agent, hearth-ui and headless Chromium.

Needs the environment variables HEARTH_AGENT, HEARTH_UI, HEARTHCTL and UI_SEED_LOG (the built
programs) and UI_ARTIFACTS (where screenshots go); CTest sets them.
"""
import os
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uihelp  # noqa: E402

WAIT = 15  # seconds for anything the page should show; the page polls every 5


def http(ui, path, headers=None, data=None):
    """Status and body of one request made outside the browser."""
    req = urllib.request.Request(ui.base.rstrip("/") + path, headers=headers or {}, data=data)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class HearthUiInBrowser(unittest.TestCase):
    LOG_ENTRIES = 120

    @classmethod
    def setUpClass(cls):
        cls.top, cls.env = uihelp.temp_tree()
        cls.share = os.path.join(cls.top, "share")
        cls.artifacts = os.environ.get("UI_ARTIFACTS") or os.path.join(cls.top, "artifacts")
        os.makedirs(cls.artifacts, exist_ok=True)
        with open(os.path.join(cls.share, "a.txt"), "w") as f:
            f.write("hello\n")
        with open(os.path.join(cls.share, "photo.png"), "wb") as f:
            f.write(uihelp.png(120, 90))
        with open(os.path.join(cls.share, "<b>bold.txt"), "w") as f:
            f.write("a name that is markup\n")
        os.mkdir(os.path.join(cls.share, "Sub"))

        subprocess.run([uihelp.env_path("UI_SEED_LOG"), os.path.join(cls.top, "work", "data.dat"),
                        "alice", str(cls.LOG_ENTRIES)], check=True, timeout=60)
        cls.agent = uihelp.Agent(uihelp.env_path("HEARTH_AGENT"), os.path.join(cls.top, "work"),
                                 cls.env)
        cls.agent.start()
        cls.ui = uihelp.UiServer(uihelp.env_path("HEARTH_UI"), cls.env)
        cls.browser = uihelp.chromium(os.path.join(cls.top, "profile"))
        cls.browser.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        failures = []
        for stop in (lambda: cls.browser.quit(), cls.ui.stop, cls.agent.stop):
            try:
                stop()
            except Exception as e:  # keep tearing down, then report
                failures.append(e)
        shutil.rmtree(cls.top, ignore_errors=True)
        if failures:
            raise failures[0]

    # ---- helpers

    def wait(self, check, what):
        return WebDriverWait(self.browser, WAIT, poll_frequency=0.05).until(
            lambda d: check(), message=what)

    def shot(self, name):
        self.browser.save_screenshot(os.path.join(self.artifacts, name + ".png"))

    # Read in one script: the page redraws a table whole when it changes, which would leave a
    # reference to an old row stale halfway through a loop.
    def row_texts(self, table):
        return self.browser.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]), r => r.textContent)",
            f"#{table} tbody tr")

    def file_names(self):
        return self.browser.execute_script(
            "return Array.from(document.querySelectorAll('#files tbody tr'), r => r.dataset.name)")

    def open_page(self):
        self.browser.get(self.ui.url)
        self.wait(lambda: self.browser.execute_script("return document.body.dataset.ready === '1'"),
                  "the page's first load")

    # ---- tests, in order: each builds on the state the one before left

    def test_1_refuses_requests_without_the_key(self):
        cookie = {"Cookie": "hearth_ui=" + self.ui.key}
        self.assertEqual(http(self.ui, "/api/state")[0], 403)
        self.assertEqual(http(self.ui, "/")[0], 403)
        self.assertEqual(http(self.ui, "/?t=" + "0" * 64)[0], 403)
        self.assertEqual(http(self.ui, "/api/state", {"Cookie": "hearth_ui=" + "0" * 64})[0], 403)
        self.assertEqual(http(self.ui, "/api/state", cookie)[0], 200)
        # A rebound DNS name, and a page of another site sending our cookie along.
        self.assertEqual(http(self.ui, "/api/state", dict(cookie, Host=f"evil.test:{self.ui.port}"))[0], 403)
        json_post = dict(cookie, **{"Content-Type": "application/json"})
        self.assertEqual(http(self.ui, "/api/account", dict(json_post, Origin="http://evil.test"),
                              b'{"value":"mallory"}')[0], 403)
        self.assertEqual(http(self.ui, "/api/account", json_post, b'{"value":"mallory"}')[0], 403)
        # The browser without the key sees only how to get in.
        self.browser.get(self.ui.base)
        self.assertIn("Open the address", self.browser.find_element(By.TAG_NAME, "body").text)

    def test_2_picks_the_shared_folder_and_shows_listing_and_preview(self):
        self.open_page()
        self.assertEqual(self.browser.current_url, self.ui.base)  # the key left the address bar
        self.wait(lambda: self.browser.find_element(By.ID, "agent-state").text == "agent running",
                  "the agent shown as running")
        self.browser.find_element(By.ID, "choose").click()
        path = self.browser.find_element(By.ID, "picker-path")
        self.wait(lambda: path.get_attribute("value") != "", "the folder browser")
        path.clear()
        path.send_keys(self.top)
        self.browser.find_element(By.CSS_SELECTOR, "#picker-go button:not([type])").click()
        share = self.wait(lambda: next((b for b in self.browser.find_elements(
            By.CSS_SELECTOR, "#picker-list button") if b.text == "share"), None),
            "the share folder in the folder browser")
        self.shot("folder-browser")
        share.click()
        self.wait(lambda: path.get_attribute("value") == self.share, "the share folder opened")
        self.browser.find_element(By.ID, "picker-use").click()
        self.wait(lambda: self.browser.find_element(By.ID, "root").text == self.share,
                  "the shared folder shown")
        self.wait(lambda: {"a.txt", "photo.png", "Sub", "<b>bold.txt"} <= set(self.file_names()),
                  "the listing of the shared folder")
        # A name that is markup stays text.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#files tbody b"), [])
        img = self.browser.find_element(By.CSS_SELECTOR, "#files tr[data-name='photo.png'] img")
        self.wait(lambda: self.browser.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth > 0", img), "the preview")
        self.shot("files")

    def changes(self):
        """How many change notices the page has had from hearth-ui (pushes, agent up or down)."""
        return int(self.browser.execute_script("return document.body.dataset.changes || '0'"))

    def make_file(self, name):
        with open(os.path.join(self.share, name), "w") as f:
            f.write(name)

    def test_3_shows_new_files_without_a_reload(self):
        self.open_page()
        self.wait(lambda: "a.txt" in self.file_names(), "the listing")
        marker = self.browser.find_element(By.ID, "files")
        self.browser.execute_script("arguments[0].dataset.marker = 'same page'", marker)
        seen = self.changes()
        self.make_file("new-1.txt")
        self.wait(lambda: self.changes() > seen, "the agent's push to reach the page")
        self.wait(lambda: "new-1.txt" in self.file_names(), "a new file in the listing")

        # A hearthctl run takes the agent's pushes away. A file made now shows all the same (the
        # page polls), and within seconds hearth-ui holds the pushes again: keep making files
        # until the push of one reaches the page.
        subprocess.run([uihelp.env_path("HEARTHCTL"), "status"], check=True, timeout=10,
                       env=self.env, stdout=subprocess.DEVNULL)
        self.make_file("new-2.txt")
        self.wait(lambda: "new-2.txt" in self.file_names(), "a file made after hearthctl ran")
        seen, made = self.changes(), []

        def pushed():
            made.append(f"after-{len(made)}.txt")
            self.make_file(made[-1])
            return self.changes() > seen
        WebDriverWait(self.browser, WAIT, poll_frequency=0.5).until(
            lambda d: pushed(), message="the pushes back at the page after hearthctl")
        self.wait(lambda: made[-1] in self.file_names(), "the last file made in the listing")
        self.assertEqual(marker.get_attribute("data-marker"), "same page")

    def test_4_shows_the_activity_log_newest_first_in_pages(self):
        self.open_page()
        pages = self.browser.find_element(By.ID, "log-pages")
        self.wait(lambda: pages.text.startswith("page 1 of 3"), "the first page of the log")
        rows = self.row_texts("log")
        self.assertEqual(len(rows), 50)
        self.assertIn("file-119", rows[0])
        self.assertIn("file-70", rows[-1])
        self.browser.find_element(By.ID, "log-card").location_once_scrolled_into_view
        self.shot("activity")
        self.browser.find_element(By.ID, "log-older").click()
        self.wait(lambda: pages.text.startswith("page 2 of 3"), "the second page of the log")
        self.assertIn("file-69", self.row_texts("log")[0])

    def test_5_says_plainly_when_the_agent_is_not_running(self):
        self.open_page()
        down = self.browser.find_element(By.ID, "down")
        self.assertFalse(down.is_displayed())
        self.agent.stop()
        self.wait(down.is_displayed, "the agent-down notice")
        self.assertEqual(self.browser.find_element(By.ID, "agent-state").text, "agent not running")
        self.shot("agent-down")
        self.agent.start()
        self.wait(lambda: not down.is_displayed(), "the notice gone once the agent is back")

    def test_6_stores_the_token_without_showing_it_and_drives_the_relay(self):
        self.open_page()
        secret = "tok-" + "7" * 20
        token = self.browser.find_element(By.ID, "token")
        token.send_keys(secret)
        self.browser.find_element(By.CSS_SELECTOR, "#token-form button").click()
        self.wait(lambda: "stored" in token.get_attribute("placeholder") and
                  "no token" not in token.get_attribute("placeholder"), "the token shown as stored")
        self.assertEqual(token.get_attribute("value"), "")
        self.assertNotIn(secret, self.browser.page_source)
        self.assertNotIn(secret, http(self.ui, "/api/state", {"Cookie": "hearth_ui=" + self.ui.key})[1])

        relay = self.browser.find_element(By.ID, "relay")
        self.browser.find_element(By.ID, "start").click()
        self.wait(lambda: relay.text != "not started from this window", "the outcome of Start")
        self.browser.find_element(By.ID, "signout").click()
        self.wait(lambda: relay.text.startswith("signed out"), "the outcome of Sign out")
        self.wait(lambda: token.get_attribute("placeholder") == "no token stored", "no token shown")
        self.browser.find_element(By.ID, "start").click()
        self.wait(lambda: relay.text == "not started: no token is stored", "Start refused")
        self.shot("connection")


if __name__ == "__main__":
    unittest.main(verbosity=2)
