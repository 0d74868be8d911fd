#!/usr/bin/env python3
"""The page in Chromium (driven by Playwright) against the real backend: the
application runs `--serve` in the lab's workstation namespace and Chromium runs
there too, so the page's loopback is the application's and its interface list is
the lab's. Nothing leaves the lab. Last, the application window itself runs in the
same namespace under Xvfb and is clicked with xdotool.

Needs root (skips when network namespaces cannot be made), Debian's chromium and
the page's npm packages (frontend/node_modules, installed by `make deps`); the
window test needs Xvfb and xdotool.
The application comes from $APP, screenshots go to $ARTIFACTS. The Windows
application (a .exe) runs under wine in a lab of its own (prefix tdlpw;
lab.Helper): test_page_wine.py runs one find against it with this module's lab.

  lab0 198.18.1.0/24: .10 a maker device announcing itself (avahi) with markup in
                      its service name, .11 a maker device whose page title is markup,
                      .12 a maker device that starts announcing itself only while
                      the find runs, .13 a maker device that only answers ARP,
                      .14-.17 other devices, .18 and .19 maker devices whose pages
                      print their base MAC (the wire MAC minus one), .18 with the
                      maker's OUI, .19 with another
  lab1 198.18.2.0/24: .10 another device
"""

import getpass
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
from mdns_peers import Service  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
import test_window as window  # noqa: E402
import xwd  # noqa: E402

PREFIX = os.environ.get("TDL_LAB_PREFIX", "tdlp")  # another prefix runs a second copy beside CI's
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FRONTEND = os.path.join(REPO, "frontend")
APP = os.environ.get("APP") or os.path.join(REPO, "build", "app", "tesk-device-locator")
ARTIFACTS = os.environ.get("ARTIFACTS") or os.path.join(REPO, "build", "test-artifacts")
CHROMIUM = os.environ.get("CHROMIUM") or "/usr/bin/chromium"

LAB = None
SERVER = None
TMP = None
PEERS = []
SERVERS = []

MAKER = {ip: f"02:7b:3d:12:01:{int(ip.rsplit('.', 1)[1]):02x}" for ip in ("198.18.1.10", "198.18.1.11", "198.18.1.12", "198.18.1.13")}
MARKUP = "<img src=x onerror=window.__tdlInjected=true>"
LATE_IP, LATE_HOST = "198.18.1.12", "late-panel"
# ip -> (MAC on the wire, MAC printed on the device's page, the page)
BASE_MAC_PAGES = {
    "198.18.1.18": ("02:7b:3d:12:01:13", "02:7b:3d:12:01:12", {"prodname": "4714 Base Unit", "Hostname": "base-unit"}),
    "198.18.1.19": ("3c:11:22:12:01:14", "3c:11:22:12:01:13", {"Model": "Tesk 4715", "prodname": "4715 Gate Unit", "Hostname": "gate-unit"}),
}
IDENTITY_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "identity_server.py")
OPENED = None  # file the stand-in browser writes the opened address to


def setUpModule():
    global LAB, SERVER, TMP, PREFIX
    labmod.require_lab()
    for need, what in ((CHROMIUM, "chromium"), (os.path.join(FRONTEND, "node_modules", "playwright-core"), "playwright-core (make deps)")):
        if not os.path.exists(need):
            raise unittest.SkipTest(f"skipped: no {what} at {need}")
    if not shutil.which("node"):
        raise unittest.SkipTest("skipped: node is not installed")
    app = labmod.helper_from_env("APP", APP, wrapper="")
    PREFIX = app.lab_prefix(PREFIX)
    unittest.addModuleCleanup(teardown)
    missing = peers.missing_tools("avahi-daemon", "unshare")
    if missing:
        raise unittest.SkipTest(f"skipped: not installed: {', '.join(missing)}")
    LAB = labmod.up(PREFIX, devices=10, devices_b=1, singles=3, macs={**MAKER, **{ip: wire for ip, (wire, _, _) in BASE_MAC_PAGES.items()}})
    TMP = tempfile.mkdtemp(prefix="tdl-page-lab-")
    global OPENED
    OPENED = os.path.join(TMP, "opened.txt")
    browser = os.path.join(TMP, "browser.sh")
    with open(browser, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {OPENED}\n')
    os.chmod(browser, 0o755)
    daemons = [
        # The service's instance name carries markup too.
        peers.start_avahi(LAB, "198.18.1.10", "lobby", [Service(MARKUP + " Lobby Sensor", port=80, txt=("model=X200",))]),
    ]
    PEERS.extend(daemons)
    # A page whose title (the device's name, as it has no other) is markup once unescaped.
    escaped = MARKUP.replace("<", "&lt;").replace(">", "&gt;")
    page = (f"<html><head><title>{escaped}</title></head><body>"
            f"<span id=\"MAC\">{MAKER['198.18.1.11']}</span><script>window.__tdlInjected = false;</script></body></html>")
    start_identity_page("198.18.1.11", page, "text/html")
    for ip, (_, printed, fields) in BASE_MAC_PAGES.items():
        start_identity_page(ip, json.dumps({"MAC": printed, **fields}))
    peers.wait_avahi(daemons)
    app.start(LAB, "--help")
    SERVER = start_server()


def start_server():
    """The application under --serve, its address in .url."""
    app = labmod.Helper(APP)
    env = dict(os.environ, XDG_CACHE_HOME=TMP, XDG_DATA_HOME=TMP, BROWSER=os.path.join(TMP, "browser.sh"))
    env.pop("TESK_SCANNER_PATH", None)
    server = LAB.popen(None, app.command("--serve"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = server.stdout.readline().strip()
    if not line.startswith("http://127.0.0.1:"):
        raise RuntimeError(f"unexpected first line {line!r}: {server.stderr.read()}")
    server.url = line
    return server


def stop_server(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def stored_settings_file():
    """Where the application keeps the page's stored settings: the user's data folder
    ($XDG_DATA_HOME, under wine the prefix's roaming application data)."""
    if labmod.Helper(APP).wine:
        roaming = os.path.join(labmod.WINE_ROOT, LAB.ws, "drive_c", "users", getpass.getuser(), "AppData", "Roaming")
        return os.path.join(roaming, "TESKDeviceLocator", "page-settings.json")
    return os.path.join(TMP, "TESKDeviceLocator", "page-settings.json")


def forget_stored_settings():
    """Each page script starts from the defaults, as a new user's page does: the
    application keeps what a script stores for as long as it runs."""
    try:
        os.remove(stored_settings_file())
    except FileNotFoundError:
        pass


def start_identity_page(ip, page, content_type="application/json"):
    proc = LAB.popen(ip, [sys.executable, IDENTITY_SERVER, "--ip", ip, "--port", "80", "--page", page, "--content-type", content_type],
                     stdout=subprocess.PIPE, text=True, env=peers.launcher_env(LAB._ns_of(ip)))
    SERVERS.append(proc)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError(f"identity page on {ip} did not start")


def teardown():
    if SERVER is not None and SERVER.poll() is None:
        stop_server(SERVER)
    for proc in SERVERS:
        proc.kill()
        proc.wait()
    peers.stop_all(PEERS)
    if LAB is not None:
        LAB.down()
        peers.cleanup(PREFIX)
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


def run_page_script(script, *args, timeout=120, fresh=True):
    """Runs a Playwright script from frontend/tests/e2e in the workstation namespace;
    returns its JSON report. fresh: from the default settings."""
    if fresh:
        forget_stored_settings()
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


def run_staged(script, args, stages, timeout=60):
    """Runs a Playwright script from frontend/tests/e2e in the workstation namespace,
    calling stages[name]() at each "stage NAME" line before answering it; returns its
    report and standard error."""
    forget_stored_settings()
    env = dict(os.environ, CHROMIUM=CHROMIUM, HOME=TMP)
    argv = ["ip", "netns", "exec", LAB.ws, "node", os.path.join(FRONTEND, "tests", "e2e", script), *args]
    report = None
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          cwd=FRONTEND, env=env) as proc:
        try:
            for line in proc.stdout:
                line = line.strip()
                if line.startswith("stage "):
                    stages[line[6:]]()
                    proc.stdin.write("go\n")
                    proc.stdin.flush()
                elif line.startswith("{"):
                    report = json.loads(line)
            proc.wait(timeout=timeout)  # the report is out; the browser is closing
        finally:
            if proc.poll() is None:
                proc.kill()
        return report, proc.stderr.read()


def run_find(scenario, screenshot=""):
    """Runs find_devices.e2e.mjs, answering its stages (a device starts announcing
    itself, the stand-in browser opened an address); returns its report and standard
    error."""
    late = []

    def announce():
        late.append(peers.start_avahi(LAB, LATE_IP, LATE_HOST, [Service("Late Panel", port=80)]))
        peers.wait_avahi(late)

    def opened():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not os.path.exists(OPENED):
            time.sleep(0.1)

    try:
        return run_staged("find_devices.e2e.mjs", [SERVER.url, json.dumps(scenario), screenshot],
                          {"announce": announce, "opened": opened})
    finally:
        peers.stop_all(late)


class StoredSettingsTest(unittest.TestCase):
    def test_a_setting_stays_across_a_restart(self):
        # Each start serves the page on another port, where the browser's own storage is
        # empty: the setting comes back from the application.
        global SERVER
        first = run_page_script("stored_settings.e2e.mjs", SERVER.url, "store")
        self.assertEqual(first["failures"], [], first)
        stop_server(SERVER)
        SERVER = start_server()
        second = run_page_script("stored_settings.e2e.mjs", SERVER.url, "check", fresh=False)
        self.assertEqual(second["failures"], [], second)
        with open(stored_settings_file()) as f:
            self.assertFalse(json.loads(json.load(f)["lanFinder.developerScanSettings"])["officeSafeMode"])


class FindDevicesTest(unittest.TestCase):
    def test_find_stream_promote_search_sort_open_and_stop(self):
        scenario = {
            "arpFirst": list(MAKER),
            "lateIP": LATE_IP,
            "lateName": LATE_HOST,
            "markupMarker": "<img src=x onerror",
            "compactMAC": MAKER["198.18.1.13"].replace(":", ""),
            "compactMACIP": "198.18.1.13",
            "openIP": "198.18.1.13",
            # One row each, under the wire MAC, and the printed MAC finds it.
            "baseMac": {ip: {"wire": wire.replace(":", ""), "printed": printed, "description": fields["prodname"].split(" ", 1)[1]}
                        for ip, (wire, printed, fields) in BASE_MAC_PAGES.items()},
        }
        os.makedirs(ARTIFACTS, exist_ok=True)
        report, stderr = run_find(scenario, os.path.join(ARTIFACTS, "main-window.png"))
        self.assertIsNotNone(report, stderr)
        self.assertEqual(report["failures"], [], json.dumps(report, indent=1))
        with open(OPENED) as f:
            self.assertEqual(f.read().split(), [f"http://{scenario['openIP']}"])


# Holds UDP port 5353 on every address of the workstation, without SO_REUSEADDR, so that
# no mDNS listener can share it. A helper of an earlier find may still hold it a moment.
HOLD_5353 = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(100):
    try:
        s.bind(("0.0.0.0", 5353))
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("port 5353 stays taken")
print("ready", flush=True)
sys.stdin.read()
"""


class ScanHealthTest(unittest.TestCase):
    """The health line under the status, for what the lab can break: another program
    holds port 5353, lab1's only device is silent (no neighbour after the sweep), and
    Office Safe Mode probes fewer ports than the settings name; then, mended, none."""

    def test_health_line_names_each_fact_then_none(self):
        quiet = ["ip", "-n", LAB._ns_of("198.18.2.10"), "link", "set", "eth0", "arp"]
        blocker = LAB.popen(None, [sys.executable, "-c", HOLD_5353], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def mend():
            if blocker.poll() is None:
                blocker.kill()
                blocker.wait()
            subprocess.run([*quiet, "on"], check=True, timeout=10)

        try:
            self.assertEqual(blocker.stdout.readline().strip(), "ready")
            subprocess.run([*quiet, "off"], check=True, timeout=10)
            LAB.flush()
            scenario = {
                "interface": "lab1",
                "settings": {"officeSafeMode": True, "ports": [21, 22, 23, 80, 443, 8080], "timeoutMs": 200, "concurrency": 64,
                             "requestsPerSecond": 1000, "initialScanDurationSeconds": 3, "mdnsDiscoveryWaitSeconds": 1,
                             "initialScanQuietSeconds": 1},
                "expected": ["port 5353", "^No device answered on lab1", "^Office Safe Mode probed only 4 of the 6 ports"],
            }
            report, stderr = run_staged("scan_health.e2e.mjs", [SERVER.url, json.dumps(scenario)], {"mend": mend})
        finally:
            mend()
        self.assertIsNotNone(report, stderr)
        self.assertEqual(report["failures"], [], json.dumps(report, indent=1))


class SettingsDiagnosticsTest(unittest.TestCase):
    def test_drawer_modes_diagnostic_views_exports_and_stored_settings(self):
        scenario = {
            # The avahi device's instance name, as the diagnostic view's PTR samples show it.
            "ptrService": "Lobby Sensor",
            # Found before the exports: maker devices and one of the others.
            "waitIPs": ["198.18.1.10", "198.18.1.11", "198.18.1.13", "198.18.1.14"],
            # The maker's MAC prefix as typed: it keeps the maker's devices only.
            "search": "02:7b:3d",
            "searchMAC": "027b3d",
        }
        os.makedirs(ARTIFACTS, exist_ok=True)
        report = run_page_script("settings_diagnostics.e2e.mjs", SERVER.url, json.dumps(scenario), ARTIFACTS,
                                 timeout=240)
        self.assertEqual(report["failures"], [], json.dumps(report, indent=1))
        self.assertEqual(report["status"], 0, report)


class DeviceTableTest(unittest.TestCase):
    """The page as the application serves it (its styles and its own font) with a stand-in
    backend, fed devices made for the checks: no address or "TESK Device" is cut short at
    any window size, a click on a missing address selects its row in developer mode, the
    detail row shows a reported MAC, and without an interface the page says why it cannot
    find devices (device-table.png, developer-detail.png, no-interface.png)."""

    def test_table_widths_developer_row_click_and_no_interface(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        report = run_page_script("device_table.e2e.mjs", SERVER.url, ARTIFACTS)
        self.assertEqual(report["failures"], [], json.dumps(report, indent=1))
        self.assertEqual(report["status"], 0, report)


# Where the page puts what the window test clicks, in screen pixels (the window sits at
# the top left of an empty screen): the Find Devices button and the first row's address.
FIND_BUTTON = (105, 144)
FIRST_ROW_ADDRESS = (80, 245)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class WindowFindTest(unittest.TestCase):
    """The application window itself in the lab, under a virtual display: a find started
    with a click streams the lab's devices into the page through the window's own event
    path, and a click on a row's address asks the backend to open it."""

    def test_find_in_the_window_and_open_a_device(self):
        home = tempfile.mkdtemp(prefix="window-", dir=TMP)
        opened = os.path.join(home, "opened.txt")
        browser = os.path.join(home, "browser.sh")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {opened}\n')
        os.chmod(browser, 0o755)
        xvfb, display = window.start_xvfb()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_RUNTIME_DIR": home,
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "DISPLAY": display,
            "TDL_WINDOW_LOG": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "BROWSER": browser,
        }
        click = lambda x, y: subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"],  # noqa: E731
                                            env={"DISPLAY": display}, check=True, timeout=10)
        app = LAB.popen(None, [APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            log = window.LineReader(app.stderr)
            self.assertTrue(log.wait_for("window: answered GetInterfaces", 60), "\n".join(log.lines))
            time.sleep(1.5)  # let the interface list paint and the find button enable
            click(*FIND_BUTTON)
            self.assertTrue(log.wait_for("window: answered StartUnifiedScan", 30), "\n".join(log.lines))
            # Rows arrive only through the window's events; the first one's address opens.
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                click(*FIRST_ROW_ADDRESS)
                if log.wait_for("window: answered OpenDevicePage", 2):
                    break
            self.assertTrue(log.wait_for("window: answered OpenDevicePage", 0), "\n".join(log.lines))
            deadline = time.monotonic() + 10  # the stand-in browser writes its file
            while time.monotonic() < deadline and not os.path.exists(opened):
                time.sleep(0.1)
            time.sleep(0.5)
            with open(opened) as f:
                urls = f.read().split()
            self.assertEqual(len(urls), 1, urls)
            self.assertIn(urls[0].removeprefix("http://"), {*MAKER, *BASE_MAC_PAGES})

            dump = subprocess.run(["xwd", "-root", "-silent"], env={"DISPLAY": display},
                                  capture_output=True, check=True, timeout=30).stdout
            os.makedirs(ARTIFACTS, exist_ok=True)
            xwd.write_png(os.path.join(ARTIFACTS, "window-find.png"), *xwd.read_xwd(dump))

            app.send_signal(signal.SIGTERM)  # ends the running find too
            self.assertEqual(app.wait(timeout=30), 0)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
            app.stderr.close()
            xvfb.terminate()
            xvfb.wait(timeout=10)


def load_tests(loader, tests, pattern):
    """None of these against the Windows application: its window is another (and
    would start without wine-run.sh here); test_page_wine.py runs its find."""
    return unittest.TestSuite() if labmod.Helper(APP).wine else tests


if __name__ == "__main__":
    unittest.main()
