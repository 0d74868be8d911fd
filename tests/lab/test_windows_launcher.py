#!/usr/bin/env python3
"""The Windows application's window under wine: the page served on loopback and Edge's
app window started on it. A stand-in msedge.exe, registered under App Paths in the
prefix (and as the prefix's browser for http addresses, so no fallback ever reaches the
host's), records its command line and stays up until told to quit, as a window stays
open until the user closes it. Runs in a namespace of its own with nothing but loopback
(scripts/wine-run.sh; needs root).

  APP=build-windows/app/TESKDeviceLocator.exe STAND_IN=build-windows/app/browser_stand_in.exe \\
      python3 test_windows_launcher.py -v
"""
import getpass
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.environ.get("APP", os.path.join(ROOT, "build-windows", "app", "TESKDeviceLocator.exe"))
STAND_IN = os.environ.get("STAND_IN", os.path.join(ROOT, "build-windows", "app", "browser_stand_in.exe"))
NS = "tdlw-launch"
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
PREFIX = os.path.join(os.environ.get("TDL_WINE_ROOT", "/tmp/tdl-wine"), NS)
APP_PATHS = r"HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe"
HTTP_HANDLER = r"HKLM\Software\Classes\http\shell\open\command"
# Where the stand-in goes in the prefix: a folder name with a blank, as Program Files has.
BROWSER = r"C:\Edge Stand In\msedge.exe"
LOG = "/tmp/tdl-launcher-stand-in.json"
WAIT = 30
USER = getpass.getuser()  # wine names the prefix's profile after the Unix user
CACHE = os.path.join(PREFIX, f"drive_c/users/{USER}/AppData/Local")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def in_lab(*args):
    return run("ip", "netns", "exec", NS, WINE_RUN, *args)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wait_until(check, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} within {timeout} s")


def stand_in_pids():
    """The stand-in's processes (wine shows a program's Windows command line)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"msedge.exe" in f.read():
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root for its network namespace")
    for path in (APP, STAND_IN):
        if not os.path.isfile(path):
            raise AssertionError(f"no {path} (make windows builds it)")
    subprocess.run(["ip", "netns", "del", NS], capture_output=True)
    run("ip", "netns", "add", NS)
    run("ip", "-n", NS, "link", "set", "lo", "up")
    in_lab("reg", "add", APP_PATHS, "/ve", "/d", BROWSER, "/f")  # also makes the prefix
    # The default browser, which the application falls back to, is the stand-in too.
    in_lab("reg", "add", HTTP_HANDLER, "/ve", "/d", f'"{BROWSER}" "%1"', "/f")
    query = in_lab("reg", "query", HTTP_HANDLER, "/ve")
    if "Edge Stand In" not in query:
        raise AssertionError(f"the prefix's http handler is not the stand-in: {query}")
    # Windows need a display driver; the null one draws nothing and needs no X server.
    in_lab("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f")
    folder = os.path.join(PREFIX, "drive_c", "Edge Stand In")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(STAND_IN, os.path.join(folder, "msedge.exe"))


def tearDownModule():
    subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "--stop"], capture_output=True)
    subprocess.run(["ip", "netns", "del", NS], capture_output=True)


def log_lines(suffix):
    if not os.path.exists(LOG + suffix):
        return []
    with open(LOG + suffix) as f:
        return f.read().split("\n")[:-1]


class AppCase(unittest.TestCase):
    """The application started on the stand-in; ended (its window closed) after each test."""

    # How the stand-in shows its window, by test, where not as usual.
    STAND_IN_WINDOW = {}

    def setUp(self):
        for f in (LOG, LOG + ".quit", LOG + ".icons", LOG + ".starts", LOG + ".events", LOG + ".notice"):
            if os.path.exists(f):
                os.remove(f)
        self.env = dict(
            os.environ,
            TDL_STAND_IN_LOG=windows_path(LOG),
            TDL_STAND_IN_WINDOW=self.STAND_IN_WINDOW.get(self._testMethodName, "shown"),
        )
        self.prepare()
        self.app = subprocess.Popen(
            ["ip", "netns", "exec", NS, WINE_RUN, APP],
            env=self.env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        wait_until(lambda: os.path.exists(LOG), "the browser started")
        with open(LOG) as f:
            self.started = json.load(f)

    def prepare(self):
        pass

    def start_again(self):
        """A second start of the application: it must hand over and end by itself."""
        t0 = time.monotonic()
        second = subprocess.run(
            ["ip", "netns", "exec", NS, WINE_RUN, APP], env=self.env, capture_output=True, text=True, timeout=WAIT
        )
        print(f"\nsecond start ended after {1000 * (time.monotonic() - t0):.0f} ms")
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(0.5)
        self.assertIsNone(self.app.poll(), "the first copy ended")

    def tearDown(self):
        open(LOG + ".quit", "w").close()
        try:
            self.app.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.app.pid, signal.SIGKILL)
            self.app.wait()
        self.app.stderr.close()

    def page(self):
        url = next(a for a in self.started["argv"] if a.startswith("--app="))[len("--app="):]
        # The page learns from its address that exports go through the save dialog.
        m = re.fullmatch(r"(http://127\.0\.0\.1:\d+)/#token=([0-9a-f]{32})&save=dialog", url)
        self.assertIsNotNone(m, url)
        return m.group(1), m.group(2)

    def in_namespace(self, code):
        return run("ip", "netns", "exec", NS, "python3", "-c", code)


class LauncherTest(AppCase):
    STAND_IN_WINDOW = {
        "test_a_second_start_brings_the_window_to_the_front": "minimized",
        "test_a_second_start_opens_the_page_again_without_a_window": "none",
    }

    def test_starts_an_app_window_on_its_page_and_ends_with_it(self):
        argv = self.started["argv"]
        base, token = self.page()
        self.assertEqual(
            argv,
            [
                BROWSER,
                f"--app={base}/#token={token}&save=dialog",
                rf"--user-data-dir=C:\users\{USER}\AppData\Local\TESKDeviceLocator\Browser",
                "--window-size=1440,900",
                "--no-first-run",
                "--no-default-browser-check",
            ],
        )
        # The program's path is quoted (it has a blank); nothing else needs quotes.
        self.assertTrue(self.started["commandLine"].startswith(f'"{BROWSER}" --app='), self.started["commandLine"])
        self.assertTrue(os.path.isdir(os.path.join(PREFIX, f"drive_c/users/{USER}/AppData/Local/TESKDeviceLocator/Browser")))
        # The page and its operations, from inside the namespace, with the token only.
        fetch = (
            "import json, sys, urllib.request as u\n"
            f"print(u.urlopen('{base}/', timeout=10).status)\n"
            f"r = u.Request('{base}/api/call/GetAppInfo', data=b'[]', headers={{'X-Locator-Token': '{token}'}})\n"
            "print(json.load(u.urlopen(r, timeout=10))['result']['platform'])\n"
        )
        self.assertEqual(self.in_namespace(fetch).split(), ["200", "windows"])

        # The browser's window gets the application's icon, small and big.
        wait_until(lambda: len(log_lines(".icons")) >= 2, "the window's icons set")
        self.assertEqual(log_lines(".icons"), ["small set", "big set"])

        # Closing the window ends the application.
        t0 = time.monotonic()
        open(LOG + ".quit", "w").close()
        self.assertEqual(self.app.wait(timeout=WAIT), 0, self.app.stderr.read())
        print(f"\napplication ended {1000 * (time.monotonic() - t0):.0f} ms after its window closed")

    def test_a_second_start_brings_the_window_to_the_front(self):
        wait_until(lambda: stand_in_pids(), "the stand-in's process seen")
        open(LOG + ".events", "w").close()  # what its own start did is not of interest
        self.start_again()
        wait_until(lambda: "restored" in log_lines(".events"), "the minimized window restored")
        self.assertEqual(len(log_lines(".starts")), 1, "the browser was started again")

    def test_a_second_start_opens_the_page_again_without_a_window(self):
        self.start_again()
        wait_until(lambda: len(log_lines(".starts")) == 2, "the browser started again")
        again = json.loads(log_lines(".starts")[1])
        # The first copy's page: the second copy's would be on an address of its own.
        self.assertEqual(again["argv"], self.started["argv"])

    def test_window_closes_when_the_application_is_killed(self):
        wait_until(lambda: stand_in_pids(), "the stand-in's process seen")
        # The wine process that runs the application (not the wrapper in front of it).
        apps = [p for p in map(int, run("pgrep", "-f", "TESKDeviceLocator.exe").split()) if p not in stand_in_pids()]
        wine_apps = [p for p in apps if os.path.basename(os.readlink(f"/proc/{p}/exe")).startswith("wine")]
        self.assertTrue(wine_apps, apps)
        for p in wine_apps:
            os.kill(p, signal.SIGKILL)
        wait_until(lambda: not stand_in_pids(), "the browser ended with the application")


class ProfileFolderTest(AppCase):
    """A file where the application's cache folder goes: the window's profile cannot be
    made, and the page opens in the default browser with a notice that says so."""

    def prepare(self):
        ours = os.path.join(CACHE, "TESKDeviceLocator")
        aside = ours + ".aside"
        if os.path.exists(ours):
            os.rename(ours, aside)
        open(ours, "w").close()

        def restore():
            os.remove(ours)
            if os.path.exists(aside):
                os.rename(aside, ours)

        self.addCleanup(restore)  # after tearDown has ended the application

    def test_the_notice_says_why_and_a_second_start_opens_the_page_again(self):
        # Started as the default browser: with the page's address alone.
        self.assertEqual(len(self.started["argv"]), 2, self.started["argv"])
        url = self.started["argv"][1]
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/#token=[0-9a-f]{32}&save=dialog$")
        wait_until(lambda: log_lines(".notice"), "the notice shown")
        notice = "\n".join(log_lines(".notice"))
        folder = rf"C:\users\{USER}\AppData\Local\TESKDeviceLocator"
        self.assertIn(rf"Cannot make the window's profile folder {folder}\Browser, as {folder} cannot be used:", notice)
        self.assertIn("TESK Device Locator opened in your default browser instead.", notice)
        self.assertNotIn("Microsoft Edge", notice)
        self.assertIn(url, notice)

        self.start_again()
        wait_until(lambda: len(log_lines(".starts")) == 2, "the page opened again")
        self.assertEqual(json.loads(log_lines(".starts")[1])["argv"][1:], [url])

        # OK on the notice ends the application.
        open(LOG + ".quit", "w").close()
        self.assertEqual(self.app.wait(timeout=WAIT), 0, self.app.stderr.read())


if __name__ == "__main__":
    unittest.main()
