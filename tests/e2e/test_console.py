"""The console of orvane-devupdate in a real browser: Debian's Chromium, headless, driven
through chromedriver and Selenium. A report the probe posts appears without a reload and its
text shows as text (a report holding <script> runs nothing); the probe's crash shows its
symbolized stack with probe_crash_segv, a file and a line; a kill report shows its reason by
name; an empty server shows an empty list, not an error. The page is saved as a screenshot
under the build tree (console/console.png). Also, without a browser: the number of open event
streams is bounded, and console paths that try to leave the root serve nothing.

Debian's python3-selenium serves Debian's /usr/bin/python3: when another interpreter runs
this file and cannot import selenium, the file runs itself again under /usr/bin/python3."""

import http.client
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

DEBIAN_PYTHON = "/usr/bin/python3"
try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None
    if (__name__ != "__main__" and os.access(DEBIAN_PYTHON, os.X_OK) and
            os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) and
            not os.environ.get("ORVANE_CONSOLE_TEST_RERUN")):
        os.environ["ORVANE_CONSOLE_TEST_RERUN"] = "1"
        sys.stdout.flush()
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, "-m", "unittest"] + sys.argv[1:])

from orvane_env import (BUILD_DIR, PATIENCE, SANITIZER, SERVER, Agent, Server, Tree,
                        report_env, start_connected)
from test_crash import TOOLS, symbol_store
from test_devupdate import envelope

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
BROWSER_PATIENCE = 90  # seconds; the machine may be loaded, this only guards against hangs
SCREENSHOT = os.path.join(BUILD_DIR, "console", "console.png")
HOSTILE = '<script>window.injected=1</script><img src=x onerror="window.injected=2">'


def missing_browser():
    """Why the browser test cannot run, or None."""
    if webdriver is None:
        return "python3-selenium not importable (scripts/install-deps.sh installs it)"
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            return program + " missing (scripts/install-deps.sh installs chromium-driver)"
    return None


def start_browser():
    options = Options()
    options.binary_location = CHROMIUM
    # --no-sandbox: Chromium's sandbox refuses to run as root, as CI does.
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1400,1100", "--no-first-run", "--disable-extensions"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(BROWSER_PATIENCE)
    return driver


def wait_until(what, timeout=BROWSER_PATIENCE):
    """The first true value `what()` returns; None when none came in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = what()
        except WebDriverException:
            value = None
        if value:
            return value
        time.sleep(0.1)
    return None


@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class ConsoleSafetyTest(unittest.TestCase):
    """The console's server side, without a browser."""

    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)

    def test_paths_that_leave_the_root_serve_nothing(self):
        outside = tempfile.mkdtemp(prefix="odu-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        secret = os.path.join(outside, "secret.txt")
        with open(secret, "w") as f:
            f.write("outside the root")
        relative = os.path.relpath(secret, self.server.root)
        for path in ("/_console/../" + relative, "/_console/%2e%2e/" + relative,
                     "/%2e%2e/" + relative, "/_console/" + secret, "/" + secret,
                     "/_console/%2e%2e%2f" + relative.replace("/", "%2f")):
            with self.subTest(path=path):
                status, _, body = self.server.request("GET", path)
                self.assertIn(status, (400, 403, 404))
                self.assertNotIn(b"outside the root", body)

    def open_stream(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=PATIENCE)
        connection.request("GET", "/_console/events")
        response = connection.getresponse()
        return connection, response

    def test_event_streams_are_bounded_and_a_closed_one_frees_its_place(self):
        streams = []
        try:
            for _ in range(4):
                connection, response = self.open_stream()
                streams.append(connection)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.getheader("Content-Type"), "text/event-stream")
                self.assertEqual(response.readline(), b"event: change\n")
            connection, response = self.open_stream()
            self.assertEqual(response.status, 503)
            connection.close()
            # A report still goes through while every stream is held and none is read.
            status, _, _ = self.server.request(
                "POST", "/update", envelope('{"type":"err_log","logdata":"held streams"}'))
            self.assertEqual(status, 200)
            streams.pop().close()

            def reopened():
                connection, response = self.open_stream()
                streams.append(connection)
                return response.status == 200
            deadline = time.monotonic() + PATIENCE
            while not reopened() and time.monotonic() < deadline:
                streams.pop().close()
                time.sleep(0.1)
            self.assertEqual(len(streams), 4)
        finally:
            for connection in streams:
                connection.close()

    def test_a_server_with_an_open_event_stream_stops_on_its_own(self):
        connection, response = self.open_stream()
        try:
            self.assertEqual(response.readline(), b"event: change\n")
            self.server.proc.stdin.close()
            # Killed by the harness only if it hung; an orderly end prints "stopped" last.
            self.assertEqual(self.server.proc.wait(timeout=PATIENCE), 0)
            events = []
            while (event := self.server.events.get(timeout=PATIENCE)) is not None:
                events.append(event)
            self.assertEqual(events[-1], {"event": "stopped"})
        finally:
            connection.close()


@unittest.skipIf(SANITIZER, "the sanitizer runtime owns fatal signals in this build")
@unittest.skipUnless(os.access(SERVER, os.X_OK), "orvane-devupdate not built")
class ConsoleBrowserTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        reason = missing_browser()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(os.path.join(TOOLS, "minidump_stackwalk"), os.X_OK):
            raise unittest.SkipTest("minidump tools not found (scripts/install-deps.sh)")
        cls.tree = Tree()
        cls.store = symbol_store([cls.tree.exe,
                                  os.path.join(cls.tree.root, "plugin", "probe", "probe.so")])
        cls.server = Server("--symbols", cls.store, "--stackwalk",
                            os.path.join(TOOLS, "minidump_stackwalk"))
        cls.url = "http://127.0.0.1:%d/" % cls.server.port
        cls.driver = start_browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.close()
        cls.tree.close()
        shutil.rmtree(cls.store, ignore_errors=True)

    def load(self, url=None):
        self.driver.get(url or self.url)
        self.assertTrue(wait_until(lambda: self.driver.execute_script(
            "return document.body.dataset.loaded === 'true'")), "the page did not load its data")

    def report(self, kind, first_line=None):
        """The id of the newest report of `kind` (with that summary line), once it is shown.
        The page redraws its list on every change, so elements are looked up afresh by id."""
        def find():
            for element in self.driver.find_elements(By.CSS_SELECTOR,
                                                     ".report[data-kind='%s']" % kind):
                line = element.find_element(By.CSS_SELECTOR, ".first-line").text
                if first_line is None or line == first_line:
                    return element.get_attribute("data-id")
            return None
        report_id = wait_until(find)
        self.assertIsNotNone(report_id, "no %s report on the page" % kind)
        return report_id

    def in_report(self, report_id, selector):
        """The elements matching `selector` inside the shown report `report_id`."""
        return self.driver.find_elements(By.CSS_SELECTOR,
                                         ".report[data-id='%s'] %s" % (report_id, selector))

    def open_report(self, report_id):
        """Opens the report (it stays open when the list is redrawn)."""
        self.assertTrue(wait_until(lambda: self.driver.execute_script(
            "const e = document.querySelector(\".report[data-id='\" + arguments[0] + \"']\");"
            "if (e && !e.open) e.querySelector('summary').click();"
            "return e !== null && e.open;", report_id)))

    def text_in_report(self, report_id, selector, want=lambda text: True):
        """The first text of `selector` inside report `report_id` that `want` accepts."""
        def find():
            for element in self.in_report(report_id, selector):
                if want(element.text):
                    return element.text
            return None
        return wait_until(find)

    def test_an_empty_server_shows_an_empty_list(self):
        empty = Server()
        try:
            self.load("http://127.0.0.1:%d/" % empty.port)
            self.assertTrue(self.driver.find_element(By.ID, "empty").is_displayed())
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".report"), [])
            self.assertNotIn("cannot", self.driver.find_element(By.ID, "status").text)
        finally:
            empty.close()

    def test_kill_report_shows_its_reason_by_name(self):
        self.load()
        inner = {"client_name": "e2e_kill", "client_ip": "10.0.0.1", "client_version": "10_10",
                 "plugin_version": "3.1", "kill_reason": 2,
                 "kill_info": "memory 812 MiB over the limit of 512 MiB",
                 "type": "killself", "trace_back": "", "extra_info": "", "uuid": "u-kill"}
        status, _, _ = self.server.request("POST", "/update", envelope(json.dumps(inner)))
        self.assertEqual(status, 200)
        report_id = self.report("killself", inner["kill_info"])
        self.open_report(report_id)
        self.assertEqual(self.text_in_report(report_id, ".kill-reason"),
                         "memory over its limit (2)")
        self.assertEqual(self.text_in_report(report_id, ".kill-info"), inner["kill_info"])

    def test_probe_report_appears_without_reload_and_crash_shows_symbolized_stack(self):
        self.load()
        self.driver.execute_script("window.sameDocument = true;")
        agent = Agent(self.tree)
        try:
            start_connected(self.tree, agent, "e2e_console", env=report_env(self.server.port))
            reply = agent.request("e2e_console", "report_error", logdata=HOSTILE + "\nmore")
            self.assertIsNotNone(reply)
            report_id = self.report("err_log", HOSTILE)
            self.assertTrue(self.driver.execute_script("return window.sameDocument === true"),
                            "the page was reloaded")
            # The report's text is on the page as text: nothing it holds ran or was parsed.
            self.assertIsNone(self.driver.execute_script("return window.injected"))
            self.assertEqual(self.driver.execute_script("return document.scripts.length"), 1)
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#reports img"), [])
            self.open_report(report_id)
            self.assertIsNotNone(self.text_in_report(
                report_id, ".content", lambda text: json.dumps(HOSTILE + "\nmore") in text))

            agent.send("e2e_console", {"type": "probe", "data": {
                "op": "crash", "how": "segv", "thread": "own", "id": 99}})
            crash = self.report("clientcrash")
            self.open_report(crash)
            self.assertIsNotNone(self.text_in_report(
                crash, ".backtrace", lambda text: "[probe_crash_segv]" in text))

            def symbolized_frame():
                for row in self.in_report(crash, ".stack table.frames tr.frame"):
                    cells = [cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
                    if cells[1] == "probe_crash_segv":
                        return cells
                return None
            cells = wait_until(symbolized_frame)
            self.assertIsNotNone(cells, self.server.request("GET", "/_console/api/reports")[2])
            self.assertRegex(cells[2], r"probe_crash_ops\.cpp:\d+$")
            self.assertEqual(cells[3].split(" ")[0], "probe.so")
            os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
            self.assertTrue(self.driver.save_screenshot(SCREENSHOT))
            print("console screenshot: " + SCREENSHOT, file=sys.stderr)
        finally:
            agent.close()


if __name__ == "__main__":
    unittest.main()
