import { test } from "node:test";
import assert from "node:assert/strict";

import { createScanHealth, noteScanHealthEvent, scanHealthLines } from "../scan-health.js";

const MDNS = { type: "serviceDiscoveryDiagnostic", diagnostic: { stage: "backend_note", reason: "multicast_listener_unavailable" } };
const NO_NEIGHBOURS = (name) => ({ type: "scanHealth", summary: { fact: "no_neighbours", interfaceName: name } });
const OFFICE_SAFE = { type: "scanHealth", summary: { fact: "office_safe_ports", requestedPorts: 6, probedPorts: 4 } };

function linesAfter(events, shown = true) {
  const health = createScanHealth();
  for (const event of events) noteScanHealthEvent(health, event);
  health.shown = shown;
  return scanHealthLines(health);
}

test("each fact gives its sentence with its remedy, in a fixed order; repeats count once", () => {
  const cases = [
    { events: [], lines: [] },
    { events: [MDNS, MDNS], lines: [/UDP port 5353.*close that program or allow the port/] },
    { events: [NO_NEIGHBOURS("eth1"), NO_NEIGHBOURS("eth1")], lines: [/^No device answered on eth1: check that it is the interface/] },
    { events: [OFFICE_SAFE], lines: [/^Office Safe Mode probed only 4 of the 6 ports.*turn it off/] },
    {
      events: [OFFICE_SAFE, NO_NEIGHBOURS("eth1"), NO_NEIGHBOURS("wlan0"), MDNS],
      lines: [/5353/, /answered on eth1/, /answered on wlan0/, /Office Safe Mode/],
    },
  ];
  for (const { events, lines } of cases) {
    const got = linesAfter(events);
    assert.equal(got.length, lines.length, JSON.stringify(got));
    lines.forEach((pattern, i) => assert.match(got[i], pattern));
  }
});

test("nothing shows before the initial period ends, and other or malformed events are no facts", () => {
  assert.deepEqual(linesAfter([MDNS, OFFICE_SAFE], false), []);
  const noise = [
    null, "scanHealth", { type: "scanHealth" }, { type: "scanHealth", summary: { fact: "no_neighbours" } },
    { type: "scanHealth", summary: { fact: "office_safe_ports", requestedPorts: "6", probedPorts: 4 } },
    { type: "scanHealth", summary: { fact: "something_new" } },
    { type: "serviceDiscoveryDiagnostic", diagnostic: { stage: "packet_received" } },
    { type: "serviceDiscoveryDiagnostic" }, { type: "diagnostic", summary: { fact: "no_neighbours", interfaceName: "eth0" } },
  ];
  const health = createScanHealth();
  for (const event of noise) assert.equal(noteScanHealthEvent(health, event), false, JSON.stringify(event));
  health.shown = true;
  assert.deepEqual(scanHealthLines(health), []);
  assert.equal(noteScanHealthEvent(undefined, MDNS), false);
});
