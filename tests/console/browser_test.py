"""The console page in a real browser: headless Chromium driven by Selenium.

One browser session serves every case (starting Chromium is the slow part);
the cases run in the order of their names. The last one keeps a screenshot
in $CONSOLE_ARTIFACT_DIR/console.png.
"""
import os
import shutil
import sys
import tempfile
import unittest

import console_support as cs
from console_support import Sim, rudidu, start_rudidu

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def skip_unless_browser():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(p)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("SKIP: no browser to drive: %s missing (scripts/deps.sh installs chromium, chromium-driver and "
              "python3-selenium)" % ", ".join(missing))
        sys.exit(cs.SKIP)


class ConsolePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        cls.sim = Sim()
        assert cls.sim.running, cls.sim.proc.stderr
        # The browser's profile and caches stay in the test's private /var/eka.
        cls.home = tempfile.mkdtemp(prefix="browser-", dir="/var/eka")
        for var in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            os.environ[var] = cls.home
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--no-first-run", "--window-size=1400,1300", "--user-data-dir=" + cls.home + "/profile"):
            options.add_argument(arg)
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.driver.get(cls.sim.url)
        cls.wait_for(lambda d: d.find_element("id", "conn").text == "live")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.sim.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def wait_for(cls, condition, timeout=15):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(cls.driver, timeout, poll_frequency=0.05).until(condition)

    def find(self, css):
        return self.driver.find_element("css selector", css)

    def wait_css(self, css):
        return self.wait_for(lambda d: d.find_elements("css selector", css) and d.find_element("css selector", css))

    def test_1_posted_telemetry_shows_its_values_and_plot(self):
        for v in ("1.5", "2.5", "4"):
            self.assertEqual(rudidu("dataitem", "setval", "-n", "temperature", "-t", "double", "-v", v).returncode, 0)
        row = 'tr[data-item="temperature"]'
        self.wait_for(lambda d: self.find(row + " canvas.plot").get_attribute("data-points") == "3")
        self.assertEqual(self.find(row + " td.value").text, "4")
        self.assertEqual(self.find(row + " td.type").text, "double")
        self.assertEqual(self.find(row + " canvas.plot").get_attribute("data-values"), "[1.5,2.5,4]")
        # The points are drawn: the canvas is not blank.
        painted = self.driver.execute_script(
            "const c = arguments[0], d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n;",
            self.find(row + " canvas.plot"))
        self.assertGreater(painted, 0)
        # The message stream shows the posts, newest first.
        first = self.find("#messages li")
        self.assertEqual(first.get_attribute("data-type"), "APP_REPLY_QUEUE_DELETE_REQUEST")
        posts = self.driver.find_elements("css selector", '#messages li[data-type="APP_TM_POST_DATA_REQUEST"]')
        self.assertEqual(len(posts), 3)
        self.assertIn('"value":4', posts[0].text)

    def test_2_run_starts_a_waiting_action(self):
        bin_dir = os.path.join(self.sim.state_dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        marker = os.path.join(self.sim.state_dir, "ran")
        with open(os.path.join(bin_dir, "reboot-modem"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" > %s\n" % marker)
        os.chmod(os.path.join(bin_dir, "reboot-modem"), 0o755)
        waiting = start_rudidu("action", "subscribe", "-n", "reboot-modem",
                               env={**os.environ, "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        try:
            row = self.wait_css('tr[data-app="reboot-modem"]')
            args = row.find_element("css selector", "input.args")
            args.send_keys("--hard now")
            row.find_element("css selector", "button.run").click()
            waiting.communicate(timeout=20)
            self.assertEqual(waiting.returncode, 0)
        finally:
            waiting.kill()
            waiting.wait()
        with open(marker) as f:
            self.assertEqual(f.read(), "--hard now\n")
        self.wait_for(lambda d: "ok: sent" in self.find("#note").text)

    def test_3_deliver_a_value_to_a_waiting_subscription(self):
        from selenium.webdriver.support.ui import Select
        waiting = start_rudidu("dataitem", "subscribe", "-n", "setpoint", "-o", "-T", "30")
        try:
            row = self.wait_css('tr[data-subscription-item="setpoint"]')
            Select(row.find_element("css selector", "select.type")).select_by_value("double")
            row.find_element("css selector", "input.value").send_keys("7.25")
            row.find_element("css selector", "button.deliver").click()
            out, _ = waiting.communicate(timeout=20)
            self.assertEqual(waiting.returncode, 0)
            self.assertEqual(out, "7.250000")
        finally:
            waiting.kill()
            waiting.wait()
        self.wait_for(lambda d: self.find('tr[data-item="setpoint"] td.value').text == "7.25")

    def test_4_accept_a_pending_upload(self):
        self.find("#hold-uploads").click()
        self.wait_for(lambda d: "uploads: held for review" in self.find("#faults").text)
        work = os.path.join(self.sim.state_dir, "work")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "report.txt"), "w") as f:
            f.write("device report\n")
        waiting = start_rudidu("file", "subscribe", "-n", "report.txt", "--up", "-T", "30", cwd=work)
        try:
            row = self.wait_css('tr[data-file="report.txt"] button.accept')
            self.assertEqual(self.find('tr[data-file="report.txt"] .badge').text, "held")
            self.find('tr[data-file="report.txt"] button.accept').click()
            waiting.communicate(timeout=20)
            self.assertEqual(waiting.returncode, 0)
        finally:
            waiting.kill()
            waiting.wait()
        del row
        with open(os.path.join(self.sim.cloud_dir, "report.txt")) as f:
            self.assertEqual(f.read(), "device report\n")
        self.wait_for(lambda d: "report.txt" in self.find("#cloud-files").text)

    def test_5_screenshot(self):
        # A fuller page for the picture: an alarm, an event, a second item.
        rudidu("alarm", "send", "-n", "overheat", "-d", "temperature too high", "-c", "temperature > 90", "-s", "300")
        rudidu("event", "send", "-n", "door", "-d", "front door opened")
        for v in ("40", "42", "41", "45", "44"):
            rudidu("dataitem", "setval", "-n", "humidity", "-t", "double", "-v", v)
        self.wait_for(lambda d: self.find('tr[data-item="humidity"] canvas.plot').get_attribute("data-points") == "5")
        self.wait_for(lambda d: len(d.find_elements("css selector", "#posts tr[data-kind]")) == 2)
        out_dir = os.environ.get("CONSOLE_ARTIFACT_DIR") or tempfile.gettempdir()
        os.makedirs(out_dir, exist_ok=True)
        path = os.path.join(out_dir, "console.png")
        self.assertTrue(self.driver.save_screenshot(path))
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        print("screenshot:", path)


if __name__ == "__main__":
    cs.skip_unless_console_built()
    skip_unless_browser()
    unittest.main(verbosity=2)
