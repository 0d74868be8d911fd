#!/usr/bin/env python3
"""The application's scans end to end: `tesk-device-locator --serve` runs in the
lab's workstation namespace with its embedded helper, and this test drives its
bound operations over HTTP and reads its events over SSE from a thread that has
joined that namespace. Nothing is sent outside the lab.

  lab0 198.18.1.0/24: .10 .11 avahi (maker name / plain printer), .12 dnsmasq
                      for lab.test, .13 a maker device with an HTTP identity
                      page, .14-.21 devices that only answer ARP, .22 and .23
                      maker devices whose pages print their base MAC (the wire
                      MAC minus one), .22 with the maker's OUI, .23 with another,
                      .24 a device with another maker's MAC behind a login (401
                      with a realm naming the model; an error page naming another);
                      of the ARP-only ones .16/.17 have reverse DNS names, .18/.19
                      answer NetBIOS node status and .20 LLMNR (name_responder.py);
                      .25 a maker device whose page takes 1.5 s to answer, .26 a
                      device whose link a test brings up only during a find
  lab1 198.18.2.0/24: .10 a maker device with an HTTPS page (self-signed)

Needs root; skips when network namespaces cannot be made. The application comes
from $APP (set by CMake), else build/app/tesk-device-locator. With the Windows
application (a .exe) it runs under wine in a lab of its own (prefix tdlaw;
lab.Helper) and unpacks its scanner.exe into that lab's wine prefix.
"""

import concurrent.futures
import ctypes
import datetime
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import http.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
from mdns_peers import Service  # noqa: E402

PREFIX = os.environ.get("TDL_LAB_PREFIX", "tdla")  # another prefix runs a second copy beside CI's
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DNS_IP = "198.18.1.12"
MAKER_MAC = "02:7b:3d:12:01:0a"
STAIR_MAC, ANNEX_MAC = "02:7b:3d:12:01:0d", "02:7b:3d:12:02:0a"
PAGES = {
    # device ip -> (port, tls, page)
    "198.18.1.13": (80, False, {"MAC": STAIR_MAC, "prodname": "4711 Stair Sensor", "Hostname": "stair-sensor"}),
    "198.18.2.10": (443, True, {"MAC": ANNEX_MAC, "prodname": "4712 Annex Panel", "Hostname": "annex-panel"}),
    "198.18.1.22": (80, False, {"MAC": "02:7b:3d:12:01:16", "prodname": "4714 Base Unit", "Hostname": "base-unit"}),
    "198.18.1.23": (80, False, {"MAC": "3c:11:22:12:01:17", "Model": "Tesk 4715", "prodname": "4715 Gate Unit", "Hostname": "gate-unit"}),
}
# A device slow to render its page, as embedded web servers are.
SLOW_IP, SLOW_MAC, SLOW_DELAY_MS = "198.18.1.25", "02:7b:3d:12:01:25", 1500
SLOW_PAGE = {"MAC": SLOW_MAC, "prodname": "4716 Slow Panel", "Hostname": "slow-panel"}
LATE_IP = "198.18.1.26"
# ip -> (MAC on the wire, MAC printed on the page)
BASE_MAC_PAGES = {"198.18.1.22": ("02:7b:3d:12:01:17", "02:7b:3d:12:01:16"), "198.18.1.23": ("3c:11:22:12:01:18", "3c:11:22:12:01:17")}
# A device known only by the realm of its login: its error page names another product.
LOGIN_IP, LOGIN_MAC, LOGIN_REALM = "198.18.1.24", "3c:11:22:12:01:19", "Tesk 4711 Lobby Unit"
LOGIN_BODY = "<html><title>Tesk 4799 Hall Panel</title><p>Tesk 4799 Hall Panel, MAC 02:7b:3d:12:01:99</p></html>"
LOBBY = "Tesk X200 Lobby Sensor"
ARP_ONLY = [f"198.18.1.{i}" for i in range(14, 22)]
DNS_HOSTS = [(f"printer-{i:02d}.lab.test", f"198.18.1.{100 + i}") for i in range(1, 6)]
# A standard DNS-SD zone (instances listed by PTR, more than a UDP answer holds) that
# lab.test, the workstation's search domain, names as its browse domain.
WIDE_DOMAIN = "wide.test"
WIDE = [(f"Lab Sensor {i:02d} on the Wide Area", f"sensor-{i:02d}.{WIDE_DOMAIN}", f"198.18.1.{130 + i}", 9000 + i, ("path=/w",)) for i in range(22)]
CLONE_NEWNET = 0x40000000
# ARP-only devices the network names: ip -> (source, name)
NETWORK_NAMES = {
    "198.18.1.16": ("reverse_dns", "desk-16.lab.test"),
    "198.18.1.17": ("reverse_dns", "desk-17.lab.test"),
    "198.18.1.18": ("netbios", "FILESRV"),
    "198.18.1.19": ("netbios", "NAS-19"),
    "198.18.1.20": ("llmnr", "winbox"),
}

# Short browse and wait times keep a pass to a few seconds.
SETTINGS = {
    "teskIdentityRulesEnabled": False,
    "mdnsDiscoveryWaitSeconds": 1,
    "advancedDnsSd": {"serviceTypes": ["_http._tcp"], "timeoutMs": 800},
}

LAB = None
APP = None
PEERS = []
SERVERS = []
TMP = None


class NetnsExecutor(concurrent.futures.ThreadPoolExecutor):
    """Threads that have joined a network namespace: 127.0.0.1 is the lab's."""

    def __init__(self, ns, workers=1):
        def enter():
            libc = ctypes.CDLL("libc.so.6", use_errno=True)
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)

        super().__init__(max_workers=workers, initializer=enter)


class AppServer:
    """The application (a lab.Helper) under --serve in the workstation, with an SSE reader."""

    def __init__(self, lab, app, cache_dir):
        env = dict(os.environ, XDG_CACHE_HOME=cache_dir)
        env.pop("TESK_SCANNER_PATH", None)
        self.app, self.ns = app, lab.ws
        self.proc = lab.popen(None, app.command("--serve"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("http://127.0.0.1:"):
            raise RuntimeError(f"unexpected first line {line!r}: {self.proc.stderr.read()}")
        # Read on, so that the application never blocks on a full pipe; a failure shows the end.
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        url = urllib.parse.urlsplit(line)
        self.port = url.port
        self.token = url.fragment.split("token=", 1)[1]
        self.calls = NetnsExecutor(lab.ws)
        self.reader = NetnsExecutor(lab.ws)
        self.events = queue.Queue()
        self.log = []  # every event, in order
        self._stop = threading.Event()
        self.reader.submit(self._read_events)

    def _read_events(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("GET", f"/api/events?token={self.token}")
        resp = conn.getresponse()
        name = None
        while not self._stop.is_set():
            raw = resp.fp.readline()
            if not raw:
                return
            text = raw.decode().rstrip("\n")
            if text.startswith("event: "):
                name = text[7:]
            elif text.startswith("data: ") and name == "scanner:event":
                event = json.loads(text[6:])
                self.log.append(event)
                self.events.put(event)

    def call(self, method, *args):
        def do():
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            body = json.dumps(list(args))
            conn.request("POST", f"/api/call/{method}", body, {"X-Locator-Token": self.token, "Content-Type": "application/json"})
            try:
                resp = conn.getresponse()
                return resp.status, json.loads(resp.read() or b"null")
            finally:
                conn.close()

        try:
            status, payload = self.calls.submit(do).result(timeout=90)
        except Exception as exc:
            raise AssertionError(f"{method}: {exc!r}{self.report()}") from exc
        if status != 200 or "error" in payload:
            raise AssertionError(f"{method}: HTTP {status}: {payload}{self.report()}")
        return payload.get("result")

    def report(self):
        """What the application and the workstation's programs are doing: shown with a
        failure, and printed at once, so that it is seen even when the suite's time runs
        out before unittest prints its summary."""
        ended = "running" if self.proc.poll() is None else f"ended ({self.proc.returncode})"
        text = f"\n-- the application {ended}; its last messages:\n{''.join(self.stderr[-20:])}"
        text += f"-- the workstation's processes:\n{labmod.process_report(self.ns)}\n"
        print(text, file=sys.stderr, flush=True)
        return text

    def wait_for(self, pred, timeout=40.0):
        """Events until pred(event) holds; returns (event, events seen)."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                event = self.events.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append(event)
            if pred(event):
                return event, seen
        raise AssertionError(f"no matching event in {timeout}s; saw {[e.get('type') for e in seen][-20:]}{self.report()}")

    def drain(self, seconds):
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                out.append(self.events.get(timeout=max(0.01, deadline - time.monotonic())))
            except queue.Empty:
                pass
        return out

    def helpers(self):
        """Pids of the application's helper runs: its child processes, or under wine
        the scanner.exe processes of the workstation's wine."""
        if self.app.wine:
            return labmod.wine_programs(self.ns, "scanner.exe")
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid:
                out.append(int(pid))
        return out

    def close(self):
        self._stop.set()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.calls.shutdown(wait=False)
        self.reader.shutdown(wait=False)


def setUpModule():
    global LAB, APP, TMP, PREFIX
    labmod.require_lab()
    missing = peers.missing_tools("avahi-daemon", "dnsmasq", "unshare")
    if missing:
        raise unittest.SkipTest(f"skipped: not installed: {', '.join(missing)}")
    app = labmod.helper_from_env("APP", os.path.join(REPO, "build", "app", "tesk-device-locator"), wrapper="")
    PREFIX = app.lab_prefix(PREFIX)
    unittest.addModuleCleanup(teardown)
    LAB = labmod.up(
        PREFIX,
        devices=17,
        devices_b=1,
        singles=4,
        macs={"198.18.1.10": MAKER_MAC, "198.18.1.13": STAIR_MAC, "198.18.2.10": ANNEX_MAC, LOGIN_IP: LOGIN_MAC, SLOW_IP: SLOW_MAC, **{ip: wire for ip, (wire, _) in BASE_MAC_PAGES.items()}},
        nameserver=DNS_IP,
        search="lab.test",
        default_route="lab0",
    )
    daemons = [
        peers.start_avahi(LAB, "198.18.1.10", "lobby", [Service(LOBBY, port=80, txt=("model=X200",))]),
        peers.start_avahi(LAB, "198.18.1.11", "office-printer", [Service("Office Printer", port=631)]),
    ]
    PEERS.extend(daemons)
    srv = [(h, 80) for h, _ in DNS_HOSTS]
    zone = peers.standard_zone(WIDE_DOMAIN, WIDE, browse_under=["lab.test"])
    ptr = [(ip, name) for ip, (source, name) in NETWORK_NAMES.items() if source == "reverse_dns"]
    PEERS.append(peers.start_dnsmasq(LAB, DNS_IP, "lab.test", srv, DNS_HOSTS, ("path=/",), ptr=ptr, extra=zone))
    TMP = tempfile.mkdtemp(prefix="tdl-app-lab-")
    cert, key = os.path.join(TMP, "cert.pem"), os.path.join(TMP, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=annex", "-keyout", key, "-out", cert],
        check=True,
        capture_output=True,
        timeout=60,
    )
    servers = [(ip, port, json.dumps(page), ["--tls", cert, key] if tls else []) for ip, (port, tls, page) in PAGES.items()]
    servers.append((LOGIN_IP, 80, LOGIN_BODY, ["--content-type", "text/html", "--realm", LOGIN_REALM]))
    servers.append((SLOW_IP, 80, json.dumps(SLOW_PAGE), ["--delay-ms", str(SLOW_DELAY_MS)]))
    for ip, port, page, extra in servers:
        argv = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "identity_server.py"), "--ip", ip, "--port", str(port), "--page", page, *extra]
        proc = LAB.popen(ip, argv, stdout=subprocess.PIPE, text=True, env=peers.launcher_env(LAB._ns_of(ip)))
        SERVERS.append(proc)
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError(f"identity page on {ip} did not start")
    responder = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "name_responder.py")]
    for ip, (source, name) in NETWORK_NAMES.items():
        if source != "reverse_dns":
            responder += [f"--{source}", f"{ip}={name}"]
    proc = LAB.popen("198.18.1.18", responder, stdout=subprocess.PIPE, text=True, env=peers.launcher_env(LAB._ns_of("198.18.1.18")))
    SERVERS.append(proc)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("name responder did not start")
    peers.wait_avahi(daemons)
    app.start(LAB, "--help")
    APP = AppServer(LAB, app, TMP)


def teardown():
    if APP:
        APP.close()
    for proc in SERVERS:
        proc.kill()
        proc.wait()
    SERVERS.clear()
    peers.stop_all(PEERS)
    PEERS.clear()
    labmod.down(PREFIX)
    peers.cleanup(PREFIX)
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


def devices_by_ip(event):
    return {d["ip"]: d for d in event.get("devices", [])}


class AppLabTest(unittest.TestCase):
    def tearDown(self):
        APP.call("StopStreamingScan")
        APP.drain(0.3)

    def test_find_identifies_live_neighbours_before_any_walk(self):
        # The walks wait far longer than this test: every MAC and model seen here came from
        # the neighbour discovery and the probe of what answered it. The announced devices
        # get their MAC from it too, and the slow page its model.
        LAB.flush_all()
        settings = dict(SETTINGS, mdnsDiscoveryWaitSeconds=300)
        started = time.monotonic()
        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": [], "targetRange": "", "settings": settings})
        lab0 = {d["ip"]: d["mac"] for d in LAB.devices_on("lab0")}
        models = {"198.18.1.13": "4711", "198.18.1.22": "4714", SLOW_IP: "4716", "198.18.2.10": "4712"}

        gaps = []

        def complete(e):
            if e.get("type") != "devices" or e.get("scanId") != scan_id:
                return False
            found = devices_by_ip(e)
            gaps[:] = [f"{ip} mac" for ip, mac in lab0.items() if found.get(ip, {}).get("mac", "").lower() != mac]
            gaps.extend(f"{ip} model" for ip, model in models.items() if found.get(ip, {}).get("product") != model)
            if "passive_service" not in found.get("198.18.1.10", {}).get("sources", []):
                gaps.append("198.18.1.10 announced")
            return not gaps

        try:
            last, seen = APP.wait_for(complete, timeout=40)
        except AssertionError as exc:
            raise AssertionError(f"still missing: {gaps}") from exc
        took = time.monotonic() - started
        mine = [e for e in seen if e.get("scanId") == scan_id]
        phases = [e["progress"].get("phase") for e in mine if e["type"] == "progress"]
        self.assertIn("neighbours", phases)
        self.assertFalse(any(e["type"] == "progress" and e["progress"].get("tcpProbeComplete") for e in mine), "the walk ran")
        # Far below the wait: nothing here waited for it (a generous bound for a busy machine).
        self.assertLess(took, 30, f"took {took:.1f} s")

    def test_a_device_whose_link_comes_up_later_is_found_by_a_later_pass(self):
        # Asked while its link was down, it did not answer; the later passes ask again
        # what did not (at a hundredth of the neighbour rate) and read the ARP cache.
        late = LAB.device(LATE_IP)
        link = ["ip", "-n", late["namespace"], "link", "set", late["ifname"]]

        def bring_up(check):
            subprocess.run([*link, "up"], check=check, timeout=10)
            # The link going down took the device's own routing table with it.
            route = ["route", "replace", "198.18.1.0/24", "dev", late["ifname"], "src", LATE_IP, "table", str(late["table"])]
            subprocess.run(["ip", "-n", late["namespace"], *route], check=check, timeout=10)

        subprocess.run([*link, "down"], check=True, timeout=10)
        try:
            LAB.flush_all()
            settings = dict(SETTINGS, neighbourDiscoveryRate=1000)
            scan_id = APP.call("StartUnifiedScan", {"interfaceNames": [], "targetRange": "", "settings": settings})

            def neighbours_asked(e):
                p = e.get("progress", {})
                return e.get("scanId") == scan_id and p.get("phase") == "neighbours" and p["completed"] == p["total"]

            APP.wait_for(neighbours_asked, timeout=40)
            bring_up(True)

            def listed(e):
                found = devices_by_ip(e).get(LATE_IP, {}) if e.get("scanId") == scan_id else {}
                return e.get("type") == "devices" and found.get("mac", "").lower() == late["mac"]

            last, _ = APP.wait_for(listed, timeout=60)
            self.assertIn("arp_cache", devices_by_ip(last)[LATE_IP]["sources"])
        finally:
            bring_up(False)

    def test_a_find_waits_for_a_link_that_goes_down_and_finds_its_devices_again(self):
        # The workstation's only selected link drops for a while during the find: the find
        # says so and waits instead of failing, and hears the link's devices again once
        # it is back.
        link = ["ip", "-n", LAB.ws, "link", "set", "lab0"]

        def bring_up(check):
            subprocess.run([*link, "up"], check=check, timeout=10)
            # The link going down took the default route with it; the subnet's route comes back with the link.
            subprocess.run(["ip", "-n", LAB.ws, "route", "replace", "default", "dev", "lab0"], check=check, timeout=10)

        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "", "settings": SETTINGS})
        passes = []

        def mine(e):
            return e.get("scanId") == scan_id

        def second_pass(e):
            if mine(e) and e["type"] == "interfaces":
                passes.append(e)
            return len(passes) == 2

        _, seen = APP.wait_for(second_pass, timeout=120)

        def unavailable(names):
            return lambda e: mine(e) and e["type"] == "progress" and e["progress"].get("unavailableInterfaces") == names

        try:
            subprocess.run([*link, "down"], check=True, timeout=10)
            seen += APP.wait_for(unavailable(["lab0"]), timeout=60)[1]
            waiting = [e for e in APP.drain(8) if mine(e)]
            seen += waiting
            self.assertIn("interfaces", {e["type"] for e in waiting}, "no pass ran while the link was down")
            bring_up(True)
            back = datetime.datetime.now(datetime.timezone.utc)
            seen += APP.wait_for(unavailable([]), timeout=60)[1]

            def heard_again(e):
                lobby = devices_by_ip(e).get("198.18.1.10", {}) if mine(e) and e["type"] == "devices" else {}
                stamp = lobby.get("lastSeen", "")
                return stamp != "" and datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")) > back

            seen += APP.wait_for(heard_again, timeout=90)[1]
            self.assertEqual([e.get("error") for e in seen if mine(e) and e["type"] == "error"], [])
        finally:
            bring_up(False)

    def test_get_interfaces_lists_the_lab(self):
        result = APP.call("GetInterfaces")
        names = {i["name"]: i for i in result["interfaces"]}
        self.assertEqual(set(names), {"lab0", "lab1"})
        self.assertEqual(names["lab0"]["cidr"], "198.18.1.0/24")

    def test_unified_scan_finds_the_lab_and_stops_cleanly(self):
        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": [], "targetRange": "", "settings": SETTINGS})
        self.assertIsInstance(scan_id, int)
        wanted = {"198.18.1.10", "198.18.1.11", *ARP_ONLY, "198.18.2.10"}

        def complete(e):
            if e.get("type") != "devices" or e.get("scanId") != scan_id:
                return False
            found = devices_by_ip(e)
            lobby = found.get("198.18.1.10", {})
            return wanted <= set(found) and {"arp_cache", "passive_service"} <= set(lobby.get("sources", []))

        last, seen = APP.wait_for(complete, timeout=60)
        mine = [e for e in seen if e.get("scanId") == scan_id]
        self.assertEqual(mine[0]["type"], "interfaces")
        self.assertEqual({i["name"] for i in mine[0]["interfaces"]}, {"lab0", "lab1"})
        self.assertIn("serviceDiscoveryDiagnostic", {e["type"] for e in mine})
        for i, e in enumerate(mine):  # every list comes right after its summary
            if e["type"] == "diagnostic":
                self.assertEqual(mine[i + 1]["type"], "devices")
        lobby = devices_by_ip(last)["198.18.1.10"]
        self.assertEqual(lobby["mac"].lower(), MAKER_MAC)
        self.assertTrue(any(s["name"] == LOBBY for s in lobby.get("services", [])))
        self.assertEqual(devices_by_ip(last)["198.18.1.15"]["source"], "arp_cache")

        # The listing sees the find's helper runs, so that the check after the stop means something.
        t0 = time.monotonic()
        while not APP.helpers() and time.monotonic() - t0 < 5:
            time.sleep(0.05)
        self.assertNotEqual(APP.helpers(), [], "no helper seen while the find runs")
        APP.call("StopStreamingScan")
        t0 = time.monotonic()
        while APP.helpers() and time.monotonic() - t0 < 0.5:
            time.sleep(0.01)
        self.assertEqual(APP.helpers(), [], "helpers left 500 ms after the stop")
        after = [e for e in APP.drain(1.5) if e.get("scanId") == scan_id]
        self.assertNotIn("error", {e["type"] for e in after})
        self.assertNotIn("interfaces", {e["type"] for e in after})

    def test_unified_scan_names_devices_the_network_names(self):
        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "", "settings": SETTINGS})

        def named(e):
            if e.get("type") != "devices" or e.get("scanId") != scan_id:
                return False
            found = devices_by_ip(e)
            return all(found.get(ip, {}).get("name") == name for ip, (_, name) in NETWORK_NAMES.items())

        last, seen = APP.wait_for(named, timeout=60)
        found = devices_by_ip(last)
        for ip, (source, name) in NETWORK_NAMES.items():
            self.assertEqual(found[ip]["sources"], ["arp_cache", source], ip)
            self.assertEqual(found[ip]["hostnames"], [name], ip)
        for ip in ("198.18.1.14", "198.18.1.15", "198.18.1.21"):  # nobody names these
            self.assertEqual(found[ip]["sources"], ["arp_cache"], ip)
        # Each source reports its round once the round is over.
        reported = set()

        def every_source_reported(e):
            if e.get("scanId") == scan_id and e.get("type") == "serviceDiscoveryDiagnostic" and e["diagnostic"].get("stage") == "name_lookup":
                reported.add(e["diagnostic"]["source"])
            return reported == {"reverse_dns", "netbios", "llmnr"}

        if not any([every_source_reported(e) for e in seen]):
            APP.wait_for(every_source_reported, timeout=20)

    def test_a_new_scan_replaces_the_running_one(self):
        first = APP.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "", "settings": SETTINGS})
        APP.wait_for(lambda e: e.get("scanId") == first and e.get("type") == "serviceDiscoveryDiagnostic")
        second = APP.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "", "settings": SETTINGS})
        self.assertEqual(second, first + 1)
        _, seen = APP.wait_for(lambda e: e.get("scanId") == second)
        seen += APP.drain(2.0)
        after = seen[next(i for i, e in enumerate(seen) if e.get("scanId") == second):]
        self.assertEqual([e for e in after if e.get("scanId") == first], [])
        self.assertNotIn("error", {e["type"] for e in seen})

    def test_unknown_interface_ends_with_an_error_event(self):
        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": ["wlan9"], "targetRange": "", "settings": SETTINGS})
        event, _ = APP.wait_for(lambda e: e.get("scanId") == scan_id and e.get("type") == "error", timeout=10)
        self.assertEqual(event["error"], "Select at least one active interface before finding devices.")

    def test_advanced_dns_sd_browses_the_lab_domain(self):
        result = APP.call(
            "RunAdvancedDnsSd",
            {"interfaceNames": ["lab0"], "domain": "lab.test", "serviceType": "_http._tcp", "timeoutMs": 1500, "settings": SETTINGS},
        )
        self.assertEqual({i["name"] for i in result["interfaces"]}, {"lab0", "lab1"})
        ips = {d["ip"] for d in result["devices"]}
        self.assertEqual(ips, {ip for _, ip in DNS_HOSTS})
        self.assertTrue(all(d["source"] == "dns_sd" for d in result["devices"]))

    def test_advanced_dns_sd_browses_a_standard_zone(self):
        if APP.app.wine:
            self.skipTest(labmod.WINE_NO_PTR)
        result = APP.call(
            "RunAdvancedDnsSd",
            {"interfaceNames": ["lab0"], "domain": WIDE_DOMAIN, "serviceType": "_http._tcp", "timeoutMs": 1500, "settings": SETTINGS},
        )
        names = {d["ip"]: [s["name"] for s in d.get("services", [])] for d in result["devices"]}
        self.assertEqual(names, {ip: [inst] for inst, _, ip, _, _ in WIDE})
        self.assertTrue(all(d["source"] == "dns_sd" for d in result["devices"]))

    def test_find_covers_the_advertised_browse_domain(self):
        if APP.app.wine:
            self.skipTest(labmod.WINE_NO_PTR)
        # The find's domain stays "local": the browse domain comes from the search domain.
        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "", "settings": SETTINGS})
        wanted = {ip for _, _, ip, _, _ in WIDE}

        def complete(e):
            return e.get("type") == "devices" and e.get("scanId") == scan_id and wanted <= set(devices_by_ip(e))

        last, seen = APP.wait_for(complete, timeout=60)
        found = devices_by_ip(last)
        for inst, _, ip, _, _ in WIDE:
            self.assertIn("dns_sd", found[ip]["sources"], ip)
            self.assertIn(inst, [s["name"] for s in found[ip].get("services", [])])
        diags = [e["diagnostic"] for e in seen if e.get("scanId") == scan_id and e["type"] == "serviceDiscoveryDiagnostic"]
        self.assertEqual({d["domain"] for d in diags if d.get("stage") == "browse_domain_discovered"}, {WIDE_DOMAIN + "."})

    def test_streaming_scan_sends_devices_then_done(self):
        LAB.connect_all(ARP_ONLY[:3], timeout=0.5)  # fills the ARP cache the "cache" mode reads
        scan_id = APP.call("StartStreamingScan", ["lab0"], {"mode": "cache"})
        done, seen = APP.wait_for(lambda e: e.get("scanId") == scan_id and e.get("type") in ("done", "error"), timeout=20)
        self.assertEqual(done["type"], "done")
        devices = {e["device"]["ip"] for e in seen if e.get("scanId") == scan_id and e["type"] == "device"}
        self.assertTrue(set(ARP_ONLY[:3]) <= devices, devices)


class IdentityLabTest(unittest.TestCase):
    """The maker's devices identified from their own pages, the rest filtered out."""

    def tearDown(self):
        APP.call("StopStreamingScan")
        APP.drain(0.3)

    def test_unified_scan_identifies_the_maker_devices(self):
        settings = dict(SETTINGS, teskIdentityRulesEnabled=True, ports=[80, 443], timeoutMs=250, concurrency=128, requestsPerSecond=2000)
        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": [], "targetRange": "", "settings": settings})

        def identified(e):
            if e.get("type") != "devices" or e.get("scanId") != scan_id:
                return False
            found = devices_by_ip(e)
            return all(found.get(ip, {}).get("productDescription") for ip in PAGES) and found.get(LOGIN_IP, {}).get("product") == "4711"

        last, _ = APP.wait_for(identified, timeout=90)
        found = devices_by_ip(last)
        stair, annex = found["198.18.1.13"], found["198.18.2.10"]
        self.assertEqual((stair["product"], stair["productDescription"], stair["mac"]), ("4711", "Stair Sensor", STAIR_MAC.upper()))
        self.assertIn("stair-sensor", stair.get("hostnames", []))
        self.assertEqual((annex["product"], annex["productDescription"], annex["mac"]), ("4712", "Annex Panel", ANNEX_MAC.upper()))
        self.assertIn("http_identity", annex["sources"])
        # A page printing the base MAC: one row, the wire MAC, the printed one beside it.
        for ip, (wire, printed) in BASE_MAC_PAGES.items():
            rows = [d for d in last["devices"] if d["ip"] == ip]
            self.assertEqual(len(rows), 1, rows)
            self.assertEqual((rows[0]["mac"], rows[0].get("reportedMac")), (wire.upper(), printed.upper()), ip)
            self.assertTrue({"arp_cache", "http_identity"} <= set(rows[0]["sources"]), rows[0]["sources"])
        # Behind a login: the model from the realm at "medium", no description from it (the
        # row may borrow the one its model has elsewhere), nothing from the error page.
        login = found[LOGIN_IP]
        self.assertEqual((login["product"], login["mac"]), ("4711", LOGIN_MAC.upper()))
        page_evidence = [e for e in login.get("evidence", []) if e.get("source") == "http_identity"]
        self.assertTrue(page_evidence, login)
        self.assertEqual({(e.get("confidence"), e.get("productDescription")) for e in page_evidence}, {("medium", None)})
        self.assertNotIn("4799", json.dumps(login))
        self.assertNotIn("Hall Panel", json.dumps(login))
        # The maker's rules keep only its devices: the printer and the ARP-only hosts are out.
        self.assertIn("198.18.1.10", found)
        self.assertNotIn("198.18.1.11", found)
        self.assertFalse(set(ARP_ONLY) & set(found))

    def test_range_probe_reports_progress_to_the_end(self):
        settings = dict(SETTINGS, ports=[80], timeoutMs=250, concurrency=16, requestsPerSecond=16, rangeProbePasses=1)
        scan_id = APP.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "198.18.1.13-198.18.1.16", "settings": settings})
        done, seen = APP.wait_for(
            lambda e: e.get("scanId") == scan_id and e.get("type") == "progress" and e["progress"].get("tcpProbeComplete"), timeout=60
        )
        progress = [e["progress"] for e in seen if e.get("scanId") == scan_id and e.get("type") == "progress" and e["progress"].get("rangeProbe")]
        self.assertEqual(progress[0].get("completed", 0), 0)
        self.assertEqual(progress[0]["total"], 4)
        self.assertGreater(progress[0]["plannedDurationMs"], 0)
        self.assertEqual(done["progress"]["completed"], 4)


if __name__ == "__main__":
    unittest.main()
