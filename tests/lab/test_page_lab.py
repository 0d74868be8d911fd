#!/usr/bin/env python3
"""The page in Chromium (driven by Playwright) against the real backend: the
application runs `--serve` in the lab's workstation namespace and Chromium runs
there too, so the page's loopback is the application's and its interface list is
the lab's. Nothing leaves the lab.

Needs root (skips when network namespaces cannot be made), Debian's chromium and
the page's npm packages (frontend/node_modules, installed by `make deps`).
The application comes from $APP, screenshots go to $ARTIFACTS.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402

PREFIX = "tdlp"
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FRONTEND = os.path.join(REPO, "frontend")
APP = os.environ.get("APP") or os.path.join(REPO, "build", "app", "tesk-device-locator")
ARTIFACTS = os.environ.get("ARTIFACTS") or os.path.join(REPO, "build", "test-artifacts")
CHROMIUM = os.environ.get("CHROMIUM") or "/usr/bin/chromium"

LAB = None
SERVER = None
TMP = None


def setUpModule():
    global LAB, SERVER, TMP
    labmod.require_lab()
    for need, what in ((CHROMIUM, "chromium"), (os.path.join(FRONTEND, "node_modules", "playwright-core"), "playwright-core (make deps)"), (APP, "the application (set APP)")):
        if not os.path.exists(need):
            raise unittest.SkipTest(f"skipped: no {what} at {need}")
    if not shutil.which("node"):
        raise unittest.SkipTest("skipped: node is not installed")
    unittest.addModuleCleanup(teardown)
    LAB = labmod.up(PREFIX, devices=2, devices_b=1, singles=0)
    TMP = tempfile.mkdtemp(prefix="tdl-page-lab-")
    env = dict(os.environ, XDG_CACHE_HOME=TMP, BROWSER="/bin/true")
    env.pop("TESK_SCANNER_PATH", None)
    SERVER = LAB.popen(None, [APP, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = SERVER.stdout.readline().strip()
    if not line.startswith("http://127.0.0.1:"):
        raise RuntimeError(f"unexpected first line {line!r}: {SERVER.stderr.read()}")
    SERVER.url = line


def teardown():
    if SERVER is not None and SERVER.poll() is None:
        SERVER.terminate()
        try:
            SERVER.wait(timeout=10)
        except subprocess.TimeoutExpired:
            SERVER.kill()
            SERVER.wait()
    if LAB is not None:
        LAB.down()
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


def run_page_script(script, *args, timeout=120):
    """Runs a Playwright script from frontend/tests/e2e in the workstation namespace;
    returns its JSON report."""
    env = dict(os.environ, CHROMIUM=CHROMIUM, HOME=TMP)
    result = LAB.exec(None, ["node", os.path.join(FRONTEND, "tests", "e2e", script), *args],
                      timeout=timeout, env=env, cwd=FRONTEND)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise AssertionError(f"{script} printed no report (status {result.returncode}):\n{result.stdout}\n{result.stderr}")
    report = json.loads(lines[-1])
    report["status"] = result.returncode
    return report


class FirstPageTest(unittest.TestCase):
    def test_page_loads_and_talks_to_the_backend(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        names = [i["name"] for i in LAB.interfaces]
        report = run_page_script("first_page.e2e.mjs", SERVER.url, json.dumps(names),
                                 os.path.join(ARTIFACTS, "first-page.png"))
        self.assertEqual(report["failures"], [], report)
        self.assertEqual(report["status"], 0, report)
        self.assertEqual(report["seen"]["unknown"], "Missing backend method: NoSuchOperation")


if __name__ == "__main__":
    unittest.main()
