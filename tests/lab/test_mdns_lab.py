#!/usr/bin/env python3
"""The scanner's service discovery against real peers in a namespace lab:
avahi-daemon responders, hostile_responder.py and a dnsmasq lab domain. Every
peer and every scanner run stays inside the lab (see mdns_peers.py).

  lab0 198.18.1.0/24, one namespace per device:
    .10 avahi  maker name (+ an _https._tcp instance); its link MAC is the
               one in its name
    .11 avahi  plain name, TXT keys out of order
    .12 avahi  maker MAC inside other text
    .13 avahi  MAC-like text inside a longer hex run; services on static hosts
               outside the network, on the workstation's own address, a maker
               service outside every network and one on lab1's network
    .14 avahi  host with only an IPv6 address
    .15 hostile_responder.py (split answers, follow-up only, malformed datagrams)
    .16 dnsmasq for lab.test (the workstation's resolver)
    .17 hostile_responder.py --flood (started by the flood test only)
    .18 hostile_responder.py --bloat (started by the bloat test only)
  lab1 198.18.2.0/24:
    .10 avahi  maker name

Needs root; skips when network namespaces cannot be made. The scanner comes
from $SCANNER (set by CMake), else build/scanner/scanner; a scanner.exe runs
under wine in a lab of its own (prefix tdlmw; lab.Helper).
"""

import json
import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_responder as hostile  # noqa: E402
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
from mdns_peers import Service  # noqa: E402

PREFIX = os.environ.get("TDL_LAB_PREFIX", "tdlm")  # another prefix runs a second copy beside CI's
BROWSE_MS = 1500
RUN_TIMEOUT = 30.0
LAB0, LAB1 = "198.18.1.0/24", "198.18.2.0/24"
DNS_IP, HOSTILE_IP, FLOOD_IP, BLOAT_IP = "198.18.1.16", "198.18.1.15", "198.18.1.17", "198.18.1.18"
GARDEN_V6 = "fd54:4c41::e"
MIB = 1024 * 1024
FLOOD, FLOOD_UNRESOLVED = 3000, 1000
BLOAT = 4
FLOOD_HWM_CAP = 64 * MIB
WINE_READ_BUFFER = 4 * MIB  # the multicast receive buffer the Windows helper asks for

TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

LOBBY = "Tesk X200 Lobby Sensor (02-7b-3d-12-01-0a)"
ANNEX = "Tesk X300 Annex Panel (02-7b-3d-12-02-0a)"
OUTSIDE, REMOTE, ECHO = "Outside Printer", "Tesk X9 Remote Unit (02-7b-3d-99-00-01)", "Gateway Echo"
# A maker service announced on lab0 for an address on lab1's network.
RELAY = "Tesk X5 Relay Bridge (02-7b-3d-12-03-0a)"
GARDEN = "Garden V6 Node"

# device ip -> (daemon host name, services, static hosts, extra start_avahi arguments)
AVAHI = {
    "198.18.1.10": (
        "lobby",
        [
            Service(LOBBY, port=80, txt=("path=/", "model=X200")),
            Service(LOBBY, type="_https._tcp", port=443, txt=("path=/secure",)),
        ],
        (),
        {},
    ),
    "198.18.1.11": (
        "office-printer",
        [Service("Office Printer", port=631, txt=("ty=Office Printer", "rp=ipp/print", "adminurl=http://office-printer.local/"))],
        (),
        {},
    ),
    "198.18.1.12": ("camera", [Service("Camera 027b3d112233 admin", port=8080)], (), {}),
    "198.18.1.13": (
        "meter",
        [
            Service("Meter 027b3d4455667 rack", txt=("path=/meter",)),
            Service(OUTSIDE, port=9100, host="outside-printer.local"),
            Service(REMOTE, port=8443, host="remote-unit.local"),
            Service(ECHO, port=8000, host="echo-gw.local"),
            Service(RELAY, host="relay-bridge.local"),
        ],
        (
            ("198.19.99.10", "outside-printer.local"),
            ("198.19.99.11", "remote-unit.local"),
            ("198.18.1.1", "echo-gw.local"),
            ("198.18.2.77", "relay-bridge.local"),
        ),
        {},
    ),
    # Its own host name gets only the IPv6 address: the daemon leaves its
    # addresses out and a static entry names the address of its eth0.
    "198.18.1.14": ("garden", [Service(GARDEN)], ((GARDEN_V6, "garden.local"),), {"ipv6": True, "publish_addresses": False}),
    "198.18.2.10": ("annex", [Service(ANNEX, port=80, txt=("path=/annex",))], (), {}),
}

# (instance, name, product, mac, ip, host, port, txt) of every service a lab0
# browse must turn into a device
LAB0_DEVICES = [
    (LOBBY, "Lobby Sensor", "X200", "02:7B:3D:12:01:0A", "198.18.1.10", "lobby.local.", 80, {"model": "X200", "path": "/"}),
    (
        "Office Printer",
        "Office Printer",
        "",
        "",
        "198.18.1.11",
        "office-printer.local.",
        631,
        {"adminurl": "http://office-printer.local/", "rp": "ipp/print", "ty": "Office Printer"},
    ),
    ("Camera 027b3d112233 admin", "Camera 027b3d112233 admin", "", "02:7B:3D:11:22:33", "198.18.1.12", "camera.local.", 8080, None),
    ("Meter 027b3d4455667 rack", "Meter 027b3d4455667 rack", "", "", "198.18.1.13", "meter.local.", 80, {"path": "/meter"}),
    (REMOTE, "Remote Unit", "X9", "02:7B:3D:99:00:01", "198.19.99.11", "remote-unit.local.", 8443, None),
    (RELAY, "Relay Bridge", "X5", "02:7B:3D:12:03:0A", "198.18.2.77", "relay-bridge.local.", 80, None),
    (hostile.SPLIT[0], "Split Sensor", "S10", "02:7B:3D:5A:00:01", "198.18.1.201", "split-sensor.local.", 8080, {"model": "S10", "path": "/split"}),
    (hostile.ASKED[0], "Asked Only Panel", "", "", "198.18.1.202", "asked-panel.local.", 8081, {"path": "/asked"}),
    # Its TXT record is bad, so it has no attributes.
    (hostile.RAGGED[0], "Ragged Txt Lamp", "", "", "198.18.1.203", "ragged-lamp.local.", 80, None),
    (hostile.SURVIVOR[0], "Loop Survivor Clock", "", "", "198.18.1.204", "survivor-clock.local.", 80, {"path": "/clock"}),
]
LAB1_DEVICES = [(ANNEX, "Annex Panel", "X300", "02:7B:3D:12:02:0A", "198.18.2.10", "annex.local.", 80, {"path": "/annex"})]
# (instance, ip, port) of services that must be dropped as off every network
DROPPED = [(OUTSIDE, "198.19.99.10", 9100), (ECHO, "198.18.1.1", 8000)]
NEVER = [GARDEN, hostile.WIDE[0], *hostile.POISON]

# lab.test: 20 hosts on lab0, one whose name carries a maker MAC, one off every
# network, one without any address and one with only IPv6; 24 SRV records in
# all, more than a 512-byte UDP answer holds.
DNS_DOMAIN = "lab.test"
DNS_HOSTS = [(f"printer-{i:02d}.{DNS_DOMAIN}", f"198.18.1.{100 + i}") for i in range(1, 21)] + [
    (f"tesk-027b3d0a0b0c.{DNS_DOMAIN}", "198.18.1.121"),
    (f"remote-22.{DNS_DOMAIN}", "198.19.7.22"),
    (f"v6only-24.{DNS_DOMAIN}", "fd54:4c41::18"),
]
DNS_SRV = [(h, 80 + i) for i, (h, _) in enumerate(DNS_HOSTS[:22])] + [(f"noaddr-23.{DNS_DOMAIN}", 8023), (f"v6only-24.{DNS_DOMAIN}", 8024)]
DNS_TXT = ("path=/status", "model=lab")
# wide.test: a standard DNS-SD zone, its instances listed by PTR (more than a UDP
# answer holds) with SRV, TXT and A records of their own; one carries the maker's
# name, one a dot (dnsmasq lists it but cannot answer for its name). lab.test, the
# workstation's search domain, names wide.test as its browse domain.
WIDE_DOMAIN = "wide.test"
WIDE_MAKER = "Tesk W300 Roof Sensor (02-7b-3d-0a-0b-0e)"
WIDE_DOTTED = "Floor 2. Cam"
WIDE = [(f"Lab Sensor {i:02d} on the Wide Area", f"sensor-{i:02d}.{WIDE_DOMAIN}", f"198.19.8.{10 + i}", 9000 + i, ("path=/w", f"unit={i:02d}")) for i in range(22)] + [
    (WIDE_MAKER, f"roof.{WIDE_DOMAIN}", "198.19.8.40", 80, ("model=W300",)),
    (WIDE_DOTTED, f"cam.{WIDE_DOMAIN}", "198.19.8.41", 80, ()),
]

LAB = None
SCANNER = None
PEERS = []
IFINDEX = {}


def setUpModule():
    global LAB, SCANNER, PREFIX
    SCANNER = labmod.helper_from_env()
    labmod.require_lab()
    missing = peers.missing_tools("avahi-daemon", "dnsmasq", "unshare")
    if missing:
        raise unittest.SkipTest(f"skipped: not installed: {', '.join(missing)}")
    PREFIX = SCANNER.lab_prefix(PREFIX)
    unittest.addModuleCleanup(teardown)
    LAB = labmod.up(
        PREFIX,
        devices=9,
        devices_b=1,
        singles=9,
        macs={"198.18.1.10": "02:7b:3d:12:01:0a", "198.18.2.10": "02:7b:3d:12:02:0a"},
        nameserver=DNS_IP,
        search=DNS_DOMAIN,
        default_route="lab0",
    )
    peers.add_address(LAB, "198.18.1.14", f"{GARDEN_V6}/64")
    daemons = []
    for ip, (host, services, hosts, extra) in AVAHI.items():
        daemons.append(peers.start_avahi(LAB, ip, host, services, hosts, **extra))
    PEERS.extend(daemons)
    PEERS.append(peers.start_hostile(LAB, HOSTILE_IP))
    zone = peers.standard_zone(WIDE_DOMAIN, WIDE, browse_under=[DNS_DOMAIN])
    PEERS.append(peers.start_dnsmasq(LAB, DNS_IP, DNS_DOMAIN, DNS_SRV, DNS_HOSTS, DNS_TXT, extra=zone))
    peers.wait_avahi(daemons)
    links = json.loads(labmod._run(["ip", "-n", LAB.ws, "-j", "link", "show"], timeout=10).stdout)
    IFINDEX.update({link["ifname"]: link["ifindex"] for link in links})
    SCANNER.start(LAB)


def teardown():
    peers.stop_all(PEERS)
    PEERS.clear()
    labmod.down(PREFIX)
    peers.cleanup(PREFIX)


def tearDownModule():
    teardown()


def stream(*args, **kw):
    return peers.stream_scanner(LAB, SCANNER, list(args), timeout=kw.pop("timeout", RUN_TIMEOUT), **kw)


def by_service(run):
    """{instance name: [final devices holding it]} of a run."""
    out = {}
    for d in run.final_devices():
        for s in d.get("services", []):
            out.setdefault(s["name"], []).append(d)
    return out


class Checks:
    def assertFraming(self, run):
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertGreaterEqual(len(run.records), 2)
        self.assertEqual(run.records[0]["type"], "interfaces")
        self.assertEqual({r["type"] for r in run.records[1:-1]} - {"device", "serviceDiscoveryDiagnostic"}, set())
        n = len(run.final_devices())
        self.assertEqual(run.records[-1], {"type": "done", "count": n} if n else {"type": "done"})

    def assertServiceDevices(self, run, table, interface, subnet, source="mdns", domain="local.", stype="_http._tcp."):
        """Each row of table is exactly one device on interface/subnet, holding
        exactly that one service, with every field as the row says."""
        found = by_service(run)
        for inst, name, product, mac, ip, host, port, txt in table:
            with self.subTest(instance=inst):
                self.assertTrue(inst in found, f"service not reported ({len(found)} services were)")
                self.assertEqual(len(found[inst]), 1, f"service on several devices: {found[inst]}")
                d = found[inst][0]
                complete = bool(ip and mac)
                want = {
                    "name": name,
                    "product": product,
                    "vendor": "Unknown",
                    "interfaceName": interface,
                    "subnet": subnet,
                    "ip": ip,
                    "mac": mac,
                    "oui": mac[:8],
                    "hostnames": [host],
                    "primaryHostname": host,
                    "source": source,
                    "sources": [source],
                    "confidence": "high" if complete else "low",
                    "status": "complete" if complete else "partial",
                }
                self.assertEqual({k: d.get(k) for k in want}, want)
                self.assertEqual(len(d["services"]), 1, d["services"])
                svc = dict(d["services"][0])
                self.assertRegex(svc.pop("timestamp"), TIMESTAMP)
                want_svc = {"name": inst, "type": stype, "domain": domain, "hostname": host, "ip": ip, "port": port, "source": source}
                if txt is not None:
                    want_svc["txt"] = txt
                self.assertEqual(svc, want_svc)
                if txt:
                    self.assertEqual(list(svc["txt"]), sorted(svc["txt"]), "TXT keys not in byte order")

    def assertCommonDiagnosticFields(self, run, source="mdns", backend="packet_mdns"):
        for d in run.diagnostics():
            self.assertRegex(d["timestamp"], TIMESTAMP)
            self.assertEqual((d["source"], d["backend"]), (source, backend), d)


# ----------------------------------------------------------------------------
# Multicast browsing of lab0, in both listener modes


class MulticastBrowseTest(Checks, unittest.TestCase):
    RUNS = {}

    @classmethod
    def setUpClass(cls):
        for mode in ("legacy", "wildcard"):
            cls.RUNS[mode] = stream("--interface", "lab0", "--no-arp", "--mdns-listener-mode", mode)

    def test_framing(self):
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                self.assertFraming(run)

    def test_every_service_becomes_its_device(self):
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                self.assertServiceDevices(run, LAB0_DEVICES, "lab0", LAB0)
                self.assertEqual(len(run.final_devices()), len(LAB0_DEVICES), run.final_devices())

    def test_session_diagnostics(self):
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                self.assertCommonDiagnosticFields(run)
                diags = run.diagnostics()
                notes = [d for d in diags if d["stage"] == "backend_note"]
                self.assertEqual([(n["reason"], n["detail"]) for n in notes], [("multicast_listener_mode", mode)])
                started = run.diagnostics("session_started")
                self.assertEqual(len(started), 1, started)
                s = dict(started[0])
                self.assertRegex(s.pop("timestamp"), TIMESTAMP)
                want = {"source": "mdns", "backend": "packet_mdns", "stage": "session_started"}
                if mode == "legacy":
                    want.update(interfaceName="lab0", interfaceIP="198.18.1.1", interfaceIndex=IFINDEX["lab0"])
                want.update(serviceType="_http._tcp.", domain="local.", timeoutMs=BROWSE_MS)
                self.assertEqual(s, want)
                stages = [d["stage"] for d in diags]
                self.assertLess(stages.index("backend_note"), stages.index("session_started"))
                self.assertLess(stages.index("session_started"), stages.index("packet_received"))
                fields = ("interfaceName", "interfaceIP", "interfaceIndex")
                session = {k: s.get(k) for k in fields}
                for d in diags:
                    if d["stage"] in ("packet_received", "ptr_discovered", "srv_resolved", "txt_resolved", "a_resolved", "hostname_resolution"):
                        self.assertEqual({k: d.get(k) for k in fields}, session, d)
                        self.assertEqual((d["serviceType"], d["domain"]), ("_http._tcp.", "local."), d)

    def test_record_diagnostics(self):
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                ptr = {d["serviceName"] for d in run.diagnostics("ptr_discovered")}
                srv = {(d["serviceName"], d["hostname"], d["port"]) for d in run.diagnostics("srv_resolved")}
                a = {(d["hostname"], d["ip"]) for d in run.diagnostics("a_resolved")}
                for inst, _, _, _, ip, host, port, _ in LAB0_DEVICES:
                    self.assertIn(inst, ptr)
                    self.assertIn((inst, host, port), srv)
                    self.assertIn((host, ip), a)
                self.assertIn(GARDEN, ptr)
                self.assertIn(("garden.local.", GARDEN_V6), {(d["hostname"], d["ipv6"]) for d in run.diagnostics("aaaa_resolved")})
                txt = {d["serviceName"] for d in run.diagnostics("txt_resolved")}
                self.assertIn(hostile.SPLIT[0], txt)
                self.assertNotIn(hostile.RAGGED[0], txt)
                self.assertEqual(sorted(ptr & set(hostile.POISON)), [], "names from unreadable datagrams")

    def test_hostname_resolution(self):
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                res = {}
                for d in run.diagnostics("hostname_resolution"):
                    res.setdefault(d["serviceName"], []).append(d)
                for inst, _, _, _, ip, host, _, _ in LAB0_DEVICES:
                    self.assertEqual([(d["outcome"], d["hostname"], d.get("ip")) for d in res.get(inst, [])], [("success", host, ip)], inst)
                # IPv6-only host: one success with only the IPv6 address, no failure.
                garden = res.get(GARDEN, [])
                self.assertEqual([(d["outcome"], d["hostname"], d.get("ip"), d.get("ipv6")) for d in garden], [("success", "garden.local.", None, GARDEN_V6)])
                wide = res.get(hostile.WIDE[0], [])
                self.assertEqual(
                    [(d["outcome"], d.get("reason"), d["hostname"], d.get("ip")) for d in wide],
                    [("failure", "no_ip_record_resolved_before_timeout", hostile.WIDE[1], None)],
                )
                # Failures are told when the session ends, after every success.
                outcomes = [d["outcome"] for d in run.diagnostics("hostname_resolution")]
                self.assertEqual(outcomes, sorted(outcomes, key=lambda o: o == "failure"), outcomes)

    def test_separate_address_datagram_is_combined(self):
        split_inst, split_host, split_ip = hostile.SPLIT[0], hostile.SPLIT[1], hostile.SPLIT[2]
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                diags = run.diagnostics()
                ok_at = next(i for i, d in enumerate(diags) if d["stage"] == "hostname_resolution" and d.get("serviceName") == split_inst)
                self.assertEqual((diags[ok_at]["outcome"], diags[ok_at].get("ip")), ("success", split_ip))
                # The datagram that resolved the host held its A record and no
                # SRV for the instance; the SRV came in an earlier one.
                pkt_at = max(i for i in range(ok_at) if diags[i]["stage"] == "packet_received")
                in_pkt = [(d["stage"], d.get("serviceName"), d.get("hostname")) for d in diags[pkt_at:ok_at]]
                self.assertIn(("a_resolved", None, split_host), in_pkt)
                self.assertNotIn("srv_resolved", [st for st, _, _ in in_pkt])
                self.assertTrue(any(d["stage"] == "srv_resolved" and d.get("serviceName") == split_inst for d in diags[:pkt_at]))

    def test_device_created_before_device_line(self):
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                created = {}
                for i, r in enumerate(run.records):
                    if r["type"] == "serviceDiscoveryDiagnostic" and r["diagnostic"]["stage"] == "device_record_created":
                        created.setdefault(r["diagnostic"]["serviceName"], (i, r["diagnostic"]))
                first_line = {}
                for i, r in enumerate(run.records):
                    if r["type"] == "device":
                        for s in r["device"].get("services", []):
                            first_line.setdefault(s["name"], i)
                for inst, _, product, mac, ip, host, _, _ in LAB0_DEVICES:
                    self.assertIn(inst, created)
                    at, d = created[inst]
                    self.assertLess(at, first_line[inst])
                    want = {"interfaceName": "lab0", "hostname": host, "ip": ip, "product": product or None, "mac": mac or None}
                    want["status"] = "complete" if ip and mac else "partial"
                    self.assertEqual({k: d.get(k) for k in want}, want)

    def test_services_off_every_network_are_dropped(self):
        for mode, run in self.RUNS.items():
            with self.subTest(mode=mode):
                dropped = {d["serviceName"]: d for d in run.diagnostics("record_dropped")}
                self.assertEqual(sorted(dropped), sorted(inst for inst, _, _ in DROPPED))
                for inst, ip, port in DROPPED:
                    d = dropped[inst]
                    self.assertEqual((d["reason"], d["ip"], d["port"]), ("no_matching_interface", ip, port))
                    if mode == "legacy":
                        self.assertEqual((d["interfaceName"], d["interfaceIndex"]), ("lab0", IFINDEX["lab0"]))
                    else:
                        self.assertNotIn("interfaceName", d)
                found = by_service(run)
                self.assertEqual([n for n in (*NEVER, OUTSIDE, ECHO, hostile.LONG_NAME[0]) if n in found], [])


# ----------------------------------------------------------------------------


class AllInterfacesTest(Checks, unittest.TestCase):
    def test_legacy_sessions_keep_devices_on_their_own_interface(self):
        run = stream("--all", "--no-arp")
        self.assertFraming(run)
        sessions = sorted((d["interfaceName"], d["interfaceIP"], d["interfaceIndex"]) for d in run.diagnostics("session_started"))
        self.assertEqual(sessions, [("lab0", "198.18.1.1", IFINDEX["lab0"]), ("lab1", "198.18.2.1", IFINDEX["lab1"])])
        self.assertServiceDevices(run, LAB0_DEVICES, "lab0", LAB0)
        self.assertServiceDevices(run, LAB1_DEVICES, "lab1", LAB1)
        self.assertEqual(len(run.final_devices()), len(LAB0_DEVICES) + len(LAB1_DEVICES), run.final_devices())

    def test_wildcard_attributes_devices_by_address(self):
        run = stream("--all", "--no-arp", "--mdns-listener-mode", "wildcard")
        self.assertFraming(run)
        # Wildcard services carry no interface: each device goes to the entry
        # whose network holds its address, a maker service too; only a maker
        # service off every network takes the first entry (REMOTE, on lab0).
        # RELAY is heard on lab0 but its address lies on lab1's network.
        on_lab1 = [row for row in LAB0_DEVICES if row[0] == RELAY]
        self.assertServiceDevices(run, [row for row in LAB0_DEVICES if row[0] != RELAY], "lab0", LAB0)
        self.assertServiceDevices(run, on_lab1, "lab1", LAB1)
        # The wildcard query socket follows the routing table, lab0 here, so
        # the lab1 maker device itself may go unheard; when heard, it is on lab1.
        if ANNEX in by_service(run):
            self.assertServiceDevices(run, LAB1_DEVICES, "lab1", LAB1)


class ServiceTypeTest(Checks, unittest.TestCase):
    def test_other_service_type(self):
        run = stream("--interface", "lab0", "--no-arp", "--service-type", "_https._tcp")
        self.assertFraming(run)
        row = (LOBBY, "Lobby Sensor", "X200", "02:7B:3D:12:01:0A", "198.18.1.10", "lobby.local.", 443, {"path": "/secure"})
        self.assertServiceDevices(run, [row], "lab0", LAB0, stype="_https._tcp.")
        self.assertEqual(len(run.final_devices()), 1, run.final_devices())
        self.assertEqual({d["serviceType"] for d in run.diagnostics() if "serviceType" in d}, {"_https._tcp."})


class ArpMergeTest(Checks, unittest.TestCase):
    def test_service_devices_merge_with_arp(self):
        LAB.flush()
        res = LAB.connect_all(["198.18.1.10", "198.18.1.11"])
        self.assertEqual(set(res.values()), {"refused"}, res)
        run = stream("--interface", "lab0")
        self.assertFraming(run)
        found = by_service(run)
        for inst, mac in ((LOBBY, "02:7B:3D:12:01:0A"), ("Office Printer", "02:54:44:12:01:0B")):
            with self.subTest(instance=inst):
                (d,) = found[inst]
                self.assertEqual((d["source"], d["sources"]), ("mdns+local_arp", ["mdns", "local_arp"]))
                self.assertEqual((d["mac"], d["status"], d["confidence"]), (mac, "complete", "high"))
                self.assertEqual([s["name"] for s in d["services"]], [inst])
        names = [d["name"] for d in run.final_devices() if d["ip"] in ("198.18.1.10", "198.18.1.11")]
        self.assertEqual(sorted(names), ["Lobby Sensor", "Office Printer"], "an ARP record stayed apart")


# ----------------------------------------------------------------------------
# Unicast DNS-SD through the workstation's resolver


class UnicastBrowseTest(Checks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = stream("--interface", "lab0", "--no-arp", "--service-domain", DNS_DOMAIN)

    def test_every_srv_record_becomes_a_device(self):
        run = self.run_
        self.assertFraming(run)
        addr = dict(DNS_HOSTS)
        table = []
        for target, port in DNS_SRV:
            ip = addr.get(target, "")
            ip = ip if "." in ip else ""
            mac = "02:7B:3D:0A:0B:0C" if target.startswith("tesk-") else ""
            table.append((target, target, "", mac, ip, target + ".", port, {"model": "lab", "path": "/status"}))
        self.assertServiceDevices(run, table, "lab0", LAB0, source="dns_sd", domain=DNS_DOMAIN + ".")
        self.assertEqual(len(run.final_devices()), len(DNS_SRV))

    def test_only_record_diagnostics(self):
        run = self.run_
        diags = run.diagnostics()
        self.assertEqual({d["stage"] for d in diags}, {"device_record_created"})
        backends = {d["backend"] for d in diags}
        self.assertEqual(len(backends), 1, backends)
        backend = backends.pop()
        self.assertRegex(backend, r"^[a-z0-9_]+$")
        self.assertNotEqual(backend, "packet_mdns")
        self.assertCommonDiagnosticFields(run, "dns_sd", backend)
        self.assertEqual(sorted(d["serviceName"] for d in diags), sorted(t for t, _ in DNS_SRV))
        for d in diags:
            self.assertEqual((d["serviceType"], d["domain"], d["interfaceName"]), ("_http._tcp.", DNS_DOMAIN + ".", "lab0"))

    def test_standard_zone_every_instance_becomes_a_device(self):
        if SCANNER.wine:
            self.skipTest(labmod.WINE_NO_PTR)
        run = stream("--interface", "lab0", "--no-arp", "--service-domain", WIDE_DOMAIN)
        self.assertFraming(run)
        self.assertWideDevices(run)
        # The dotted instance was read as one name; only its own lookup fails.
        dropped = [(d["reason"], d.get("serviceName")) for d in run.diagnostics("record_dropped")]
        self.assertEqual(dropped, [("no_srv_record", WIDE_DOTTED)])
        self.assertEqual(len(run.final_devices()), len(WIDE) - 1)

    def test_browse_domains_of_the_search_domain(self):
        if SCANNER.wine:
            self.skipTest(labmod.WINE_NO_PTR)
        # Without a domain the helper asks the search domain (lab.test) for browse
        # domains, says which it found and browses them beside the multicast browse.
        run = stream("--interface", "lab0", "--no-arp", "--browse-domains")
        self.assertFraming(run)
        found = [(d["domain"], d["source"], d["detail"]) for d in run.diagnostics("browse_domain_discovered")]
        self.assertEqual(found, [(WIDE_DOMAIN + ".", "dns_sd", f"b._dns-sd._udp.{DNS_DOMAIN}")])
        self.assertWideDevices(run)
        self.assertEqual(by_service(run)[LAB0_DEVICES[0][0]][0]["source"], "mdns")

    def assertWideDevices(self, run):
        table = []
        for inst, host, ip, port, txt in WIDE[:-1]:
            maker = inst == WIDE_MAKER
            name, product, mac = ("Roof Sensor", "W300", "02:7B:3D:0A:0B:0E") if maker else (inst, "", "")
            attrs = dict(t.split("=", 1) for t in txt)
            table.append((inst, name, product, mac, ip, host + ".", port, attrs))
        self.assertServiceDevices(run, table, "lab0", LAB0, source="dns_sd", domain=WIDE_DOMAIN + ".")

    def test_unknown_domain_finds_nothing(self):
        run = stream("--interface", "lab0", "--no-arp", "--service-domain", "nosuch.test")
        self.assertFraming(run)
        self.assertEqual(run.devices(), [])


# ----------------------------------------------------------------------------


def rmem_max():
    with open("/proc/sys/net/core/rmem_max") as f:
        return int(f.read())


class FloodTest(Checks, unittest.TestCase):
    def test_flood_of_instances(self):
        flood = peers.start_hostile(LAB, FLOOD_IP, "--flood", str(FLOOD), "--flood-unresolved", str(FLOOD_UNRESOLVED))
        PEERS.append(flood)
        try:
            run = stream("--interface", "lab0", "--no-arp", sample_memory=True, timeout=60)
        finally:
            flood.stop()
        self.assertFraming(run)
        self.assertIsNotNone(run.hwm, "no memory sample")
        self.assertLess(run.hwm, FLOOD_HWM_CAP, f"peak memory {run.hwm / MIB:.1f} MiB")
        self.assertServiceDevices(run, LAB0_DEVICES, "lab0", LAB0)
        flooded = {n for n in by_service(run) if n.startswith("Tesk F1 Flood ")}
        if SCANNER.wine and rmem_max() < WINE_READ_BUFFER:
            # Under wine the helper's receive buffer is a Linux socket's, capped by
            # net.core.rmem_max: below the size the Windows helper asks for, how much of
            # the flood gets through measures this kernel's setting, so it is only printed.
            print(f"\nflood under wine with rmem_max {rmem_max()}: {len(flooded)} of {FLOOD} instances", file=sys.stderr)
            return
        # The flood is paced for the browser's receive buffers; nearly all of
        # it must come through.
        self.assertGreaterEqual(len(flooded), int(FLOOD * 0.95), f"{len(flooded)} of {FLOOD} flood instances")


class BloatTest(Checks, unittest.TestCase):
    def test_bloated_answers_keep_every_line_under_the_limit(self):
        # Instances on one address with 60 KB TXT records of control bytes: each
        # record alone writes as 360 KB, their device line as 1.3 MB.
        bloat = peers.start_hostile(LAB, BLOAT_IP, "--bloat", str(BLOAT))
        PEERS.append(bloat)
        try:
            run = stream("--interface", "lab0", "--no-arp")
        finally:
            bloat.stop()
        self.assertFraming(run)
        self.assertLess(run.longest_line, MIB)
        self.assertServiceDevices(run, LAB0_DEVICES, "lab0", LAB0)
        (device,) = [d for d in run.final_devices() if d["ip"] == BLOAT_IP]
        names = hostile.bloat_instances(BLOAT)
        self.assertEqual(sorted(s["name"] for s in device["services"]), names)
        for s in device["services"]:
            self.assertTrue(s["txt"], s["name"])  # the attributes that fit stay
            self.assertLess(len(s["txt"]), hostile.BLOAT_TXT_STRINGS)
        notes = [d for d in run.diagnostics("backend_note") if d.get("reason") == "txt_attributes_dropped"]
        self.assertEqual(sorted({d["serviceName"] for d in notes}), names)


def load_tests(loader, tests, pattern):
    # The flood goes last: nothing after it should share the lab with its echo.
    order = [MulticastBrowseTest, AllInterfacesTest, ServiceTypeTest, ArpMergeTest, UnicastBrowseTest, BloatTest, FloodTest]
    return unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in order)


def _on_sigterm(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        unittest.main()
    finally:
        teardown()
