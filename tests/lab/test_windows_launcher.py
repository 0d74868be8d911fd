#!/usr/bin/env python3
"""The Windows application's window under wine: the page served on loopback and Edge's
app window started on it. A stand-in msedge.exe, registered under App Paths in the
prefix, records its command line and stays up until told to quit, as a window stays open
until the user closes it. Runs in a namespace of its own with nothing but loopback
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
# Where the stand-in goes in the prefix: a folder name with a blank, as Program Files has.
BROWSER = r"C:\Edge Stand In\msedge.exe"
LOG = "/tmp/tdl-launcher-stand-in.json"
WAIT = 30
USER = getpass.getuser()  # wine names the prefix's profile after the Unix user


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
    # Windows need a display driver; the null one draws nothing and needs no X server.
    in_lab("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f")
    folder = os.path.join(PREFIX, "drive_c", "Edge Stand In")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(STAND_IN, os.path.join(folder, "msedge.exe"))


def tearDownModule():
    subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "--stop"], capture_output=True)
    subprocess.run(["ip", "netns", "del", NS], capture_output=True)


class LauncherTest(unittest.TestCase):
    def setUp(self):
        for f in (LOG, LOG + ".quit", LOG + ".icons"):
            if os.path.exists(f):
                os.remove(f)
        env = dict(os.environ, TDL_STAND_IN_LOG=windows_path(LOG))
        self.app = subprocess.Popen(
            ["ip", "netns", "exec", NS, WINE_RUN, APP],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        wait_until(lambda: os.path.exists(LOG), "the browser started")
        with open(LOG) as f:
            self.started = json.load(f)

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
        def icons():
            return open(LOG + ".icons").read().split("\n")[:-1] if os.path.exists(LOG + ".icons") else []

        wait_until(lambda: len(icons()) >= 2, "the window's icons set")
        self.assertEqual(icons(), ["small set", "big set"])

        # Closing the window ends the application.
        t0 = time.monotonic()
        open(LOG + ".quit", "w").close()
        self.assertEqual(self.app.wait(timeout=WAIT), 0, self.app.stderr.read())
        print(f"\napplication ended {1000 * (time.monotonic() - t0):.0f} ms after its window closed")

    def test_window_closes_when_the_application_is_killed(self):
        wait_until(lambda: stand_in_pids(), "the stand-in's process seen")
        # The wine process that runs the application (not the wrapper in front of it).
        apps = [p for p in map(int, run("pgrep", "-f", "TESKDeviceLocator.exe").split()) if p not in stand_in_pids()]
        wine_apps = [p for p in apps if os.path.basename(os.readlink(f"/proc/{p}/exe")).startswith("wine")]
        self.assertTrue(wine_apps, apps)
        for p in wine_apps:
            os.kill(p, signal.SIGKILL)
        wait_until(lambda: not stand_in_pids(), "the browser ended with the application")


if __name__ == "__main__":
    unittest.main()
