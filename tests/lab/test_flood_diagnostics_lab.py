#!/usr/bin/env python3
"""Flooding mDNS responders, in a lab of their own:

  lab0 198.18.1.0/24: .10 hostile_responder.py --flood (3000 instances spread
                      over other addresses, 1000 announced only by PTR)
                      .11 hostile_responder.py --crowd 64 (64 instances on its
                      own address, each with its own host name, one with a BEL)

The helper still finds the flood's instances, but tells the repeats of one
kind of diagnostic as counts in a few summary lines instead of one line each;
the application lists each device within its bounds (services, host names,
bytes) and drops host names with control characters.

Needs root; skips when network namespaces cannot be made. The scanner comes
from $SCANNER and the application from $APP (set by CMake), else build/; with
a scanner.exe (wine, prefix tdlrw) the application tests skip.
"""

import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
import test_app_lab as applab  # noqa: E402

PREFIX = os.environ.get("TDL_LAB_PREFIX", "tdlr")  # another prefix runs a second copy beside CI's
FLOOD_IP, CROWD_IP = "198.18.1.10", "198.18.1.11"
FLOOD, FLOOD_UNRESOLVED = 3000, 1000
PER_SECOND = 1024  # kDiagnosticsPerInterval: diagnostic lines of all kinds a second
MAX_SERVICES, MAX_HOSTNAMES, MAX_DEVICE_BYTES = 16, 4, 16 * 1024
SUMMARY = re.compile(r"^(\d+) more like this \(([^)]*)\)")

LAB = None
SCANNER = None
PEERS = []
TMP = None


def setUpModule():
    global LAB, SCANNER, PREFIX
    SCANNER = labmod.helper_from_env()
    labmod.require_lab()
    PREFIX = SCANNER.lab_prefix(PREFIX)
    unittest.addModuleCleanup(teardown)
    LAB = labmod.up(PREFIX, devices=2, devices_b=0, singles=2)
    SCANNER.start(LAB)


def teardown():
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)
    peers.stop_all(PEERS)
    PEERS.clear()
    labmod.down(PREFIX)
    peers.cleanup(PREFIX)


def tearDownModule():
    teardown()


class FloodDiagnosticsTest(unittest.TestCase):
    def test_repeats_become_counts(self):
        flood = peers.start_hostile(LAB, FLOOD_IP, "--flood", str(FLOOD), "--flood-unresolved", str(FLOOD_UNRESOLVED))
        PEERS.append(flood)
        try:
            run = peers.stream_scanner(LAB, SCANNER, ["--interface", "lab0", "--no-arp"], timeout=60)
        finally:
            flood.stop()
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertEqual(run.records[-1]["type"], "done")
        diags = run.diagnostics()
        summaries = [d for d in diags if d.get("reason") == "repeated_diagnostics"]
        self.assertTrue(summaries, "a flood without a summary")
        told = len(diags) - len(summaries)
        for d in summaries:
            m = SUMMARY.match(d["detail"])
            self.assertIsNotNone(m, d)
            told += int(m.group(1))
        print(f"\nflood: {len(diags)} diagnostic lines for {told} diagnostics, {len(summaries)} summaries", file=sys.stderr)
        # Every instance is told at least once, in a line or in a count; the lines are
        # bounded per second whatever the flood.
        self.assertGreaterEqual(told, FLOOD)
        seconds = int(max(run.times)) + 1
        self.assertLessEqual(len(diags), (PER_SECOND + 64) * seconds)
        self.assertLess(len(diags) * 5, told)
        flooded = {s["name"] for d in run.devices() for s in d.get("services", []) if s["name"].startswith("Tesk F1 Flood ")}
        self.assertGreater(len(flooded), FLOOD // 2, "the flood's instances are still found")


def devices_after(responder_args, listed, timeout=40):
    """The last device list of a find of lab0 while hostile_responder.py runs with
    responder_args, once listed(devices) holds (or the time is up)."""
    global TMP
    app = labmod.helper_from_env("APP", os.path.join(labmod.REPO, "build", "app", "tesk-device-locator"), wrapper="")
    if app.wine or SCANNER.wine:
        raise unittest.SkipTest("the application's floods run natively")
    TMP = TMP or tempfile.mkdtemp(prefix="tdl-flood-lab-")
    app.start(LAB, "--help")
    server = applab.AppServer(LAB, app, TMP)
    responder = peers.start_hostile(LAB, *responder_args)
    PEERS.append(responder)
    try:
        scan_id = server.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "", "settings": applab.SETTINGS})
        last = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for e in server.drain(0.5):
                if e.get("type") == "devices" and e.get("scanId") == scan_id:
                    last = e["devices"]
            if last is not None and listed(last):
                break
        server.call("StopStreamingScan")
    finally:
        responder.stop()
        server.close()
    return last or []


class FloodDevicesTest(unittest.TestCase):
    def assertBounded(self, devices):
        for d in devices:
            self.assertTrue(d["ip"], d)
            self.assertLessEqual(len(d.get("services", [])), MAX_SERVICES, d["ip"])
            self.assertLessEqual(len(d.get("hostnames", [])), MAX_HOSTNAMES, d["ip"])
            text = json.dumps(d, separators=(",", ":"), ensure_ascii=False)
            self.assertLessEqual(len(text.encode()), MAX_DEVICE_BYTES, d["ip"])
            names = [d.get("primaryHostname", ""), *d.get("hostnames", []), *(s["hostname"] for s in d.get("services", []))]
            for name in names:
                self.assertFalse(any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in name), repr(name))

    def test_a_crowded_address_is_one_bounded_device(self):
        # 64 instances on one address, each with its own host name (one with a BEL in
        # it): one device, its excess counted in its diagnostics, the BEL name dropped.
        def crowded(devices):
            d = next((d for d in devices if d["ip"] == CROWD_IP), {})
            return any(n.startswith("hostnames: ") for n in d.get("diagnostics", []))

        devices = devices_after((CROWD_IP, "--crowd", "64"), crowded)
        self.assertTrue(crowded(devices), [d for d in devices if d["ip"] == CROWD_IP])
        self.assertBounded(devices)

    def test_a_flood_of_instances_keeps_every_device_bounded(self):
        devices = devices_after((FLOOD_IP, "--flood", str(FLOOD), "--flood-unresolved", str(FLOOD_UNRESOLVED)), lambda ds: len(ds) > FLOOD // 2)
        self.assertGreater(len(devices), FLOOD // 2)
        self.assertBounded(devices)


def _on_sigterm(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        unittest.main()
    finally:
        teardown()
