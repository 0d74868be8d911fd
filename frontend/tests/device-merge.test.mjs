import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import {
  MAX_DEVICE_EVIDENCE, bestMergedHostname, bestMergedProduct, deviceInformationSignature, mergeDevice,
  mergeIncomingDevices, mergedHostnameQuality, preferMergedHostname, shouldPromoteDevice,
} from "../device-merge.js";
import { sanitizeDevice } from "../device-record.js";
import { sortedDevices } from "../device-table.js";
import { createPageState } from "../page-state.js";

const dev = (fields) => sanitizeDevice(fields);

// Feeds snapshots through the merge the way a find does and keeps the page's lists.
function merger() {
  const state = createPageState();
  return {
    state,
    merge(snapshot) {
      const result = mergeIncomingDevices(state, snapshot);
      state.devices = result.devices;
      state.deviceSeenOrder = result.deviceSeenOrder;
      state.nextDeviceSeenOrder = result.nextDeviceSeenOrder;
      return result.changed;
    },
    order: () => sortedDevices(state, state.devices).map((d) => d.name),
  };
}

describe("host name quality and preference", () => {
  // The grading table the backend's tests read too, so both sides grade names alike.
  test("quality table shared with the backend", () => {
    const cases = JSON.parse(readFileSync(new URL("../../tests/data/hostname_quality_cases.json", import.meta.url), "utf8"));
    const wrong = cases.filter((c) => mergedHostnameQuality(c.text) !== c.quality)
      .map((c) => `${JSON.stringify(c.text)}: ${mergedHostnameQuality(c.text)}, want ${c.quality} (${c.why})`);
    assert.deepEqual(wrong, []);
    for (const quality of [0, 1, 2, 3, 4]) assert.ok(cases.some((c) => c.quality === quality), `grade ${quality} covered`);
  });

  test("which of two names wins", () => {
    const cases = [
      // [left (existing), right (incoming), kept]
      ["TESK 4711", "front-lobby.local", "front-lobby.local"],
      ["Lobby Unit", "lobby-unit.local", "Lobby Unit"],
      ["front-lobby.local", "login", "front-lobby.local"],
      ["login", "Lobby", "Lobby"],
      ["lobby-spk", "lobby-spk.local", "lobby-spk.local"],
      ["lobby-spk.local", "lobby-spk", "lobby-spk.local"],
      ["Unknown", "10.0.0.1", "10.0.0.1"],
      [" box ", "", "box"],
      ["", "", ""],
    ];
    for (const [left, right, kept] of cases) assert.equal(preferMergedHostname(left, right), kept, `${left} / ${right}`);
  });

  test("best host name runs over the candidates", () => {
    assert.equal(bestMergedHostname("Unknown", "", ["10.0.0.5", "lobby.local"]), "lobby.local");
    assert.equal(bestMergedHostname("", "", ["", " "]), "");
  });

  test("best product keeps a model against the generic labels", () => {
    assert.equal(bestMergedProduct("4711", "TESK Device"), "4711");
    assert.equal(bestMergedProduct("TESK Device", "4711"), "4711");
    assert.equal(bestMergedProduct("unknown", "TESK device"), "TESK device");
    assert.equal(bestMergedProduct("", "Unknown"), "Unknown");
    assert.equal(bestMergedProduct("4711", "4712"), "4711");
  });
});

describe("merging two devices", () => {
  test("field rules", () => {
    const existing = dev({
      name: "Unknown", product: "TESK Device", ip: "10.0.0.5", mac: "", vendor: "", interfaceName: "eth0",
      subnet: "10.0.0.0/24", hostnames: ["lobby", " Lobby "], primaryHostname: "lobby", source: "arp_cache",
      sources: ["arp_cache"], confidence: "medium", status: "complete", lastSeen: "2024-05-01T10:00:00Z",
      services: [{ name: "a", type: "_http._tcp", domain: "local", hostname: "h", ip: "10.0.0.5", port: 80 }],
      openPorts: [443, 80],
    });
    const incoming = dev({
      name: "lobby.local", product: "4711S", productDescription: "Speaker", ip: "10.0.0.99",
      mac: "AA:BB:CC:DD:EE:FF", oui: "AA:BB:CC", macVendor: "Maker Ltd", vendor: "TESK", interfaceName: "wlan0 & eth0",
      subnet: "10.0.0.0/24", hostnames: ["lobby.local"], primaryHostname: "lobby.local",
      source: "passive_service+ tcp_probe", sources: ["passive_service"], confidence: "low", status: "partial",
      lastSeen: "not a time",
      services: [
        { name: "a", type: "_http._tcp", domain: "local", hostname: "h", ip: "10.0.0.5", port: 80, txt: { x: "1" } },
        { name: "b", type: "_https._tcp", domain: "local", hostname: "h", ip: "10.0.0.5", port: 443 },
      ],
      openPorts: [8080, 0, 80],
    });
    const merged = mergeDevice(existing, incoming);
    assert.deepEqual(merged.hostnames, ["lobby", "Lobby", "lobby.local"]);
    assert.equal(merged.primaryHostname, "lobby", "a typed name keeps its place against a network name");
    assert.equal(merged.name, "lobby.local", "a name of quality 0 gives way");
    assert.equal(merged.product, "4711S");
    assert.equal(merged.productDescription, "Speaker");
    assert.equal(merged.ip, "10.0.0.5", "the existing address stays");
    assert.equal(merged.mac, "AA:BB:CC:DD:EE:FF");
    assert.equal(merged.vendor, "TESK");
    assert.equal(merged.macVendor, "Maker Ltd");
    assert.equal(merged.interfaceName, "eth0 & wlan0");
    assert.equal(merged.subnet, "10.0.0.0/24");
    assert.equal(merged.source, "arp_cache + passive_service + tcp_probe");
    assert.deepEqual(merged.sources, ["arp_cache", "passive_service"]);
    assert.equal(merged.confidence, "medium");
    assert.equal(merged.status, "complete");
    assert.equal(merged.lastSeen, "2024-05-01T10:00:00Z", "an unparsable time is not later");
    assert.deepEqual(merged.services.map((s) => s.name), ["a", "b"]);
    assert.equal(merged.services[0].txt, undefined, "the first of two equal services stays");
    assert.deepEqual(merged.openPorts, [80, 443, 8080]);
    assert.equal(existing.hostnames.length, 2, "the inputs are not changed");
  });

  test("confidence, status and last seen edge cases", () => {
    const m = (a, b) => mergeDevice(dev(a), dev(b));
    assert.equal(m({ confidence: "" }, { confidence: "" }).confidence, "low");
    assert.equal(m({ confidence: "odd" }, { confidence: "medium" }).confidence, "medium");
    assert.equal(m({ confidence: "high" }, { confidence: "medium" }).confidence, "high");
    assert.equal(m({ status: "" }, { status: "" }).status, "partial");
    assert.equal(m({ status: "partial" }, { status: "complete" }).status, "complete");
    assert.equal(m({ lastSeen: "2024-05-01T10:00:00Z" }, { lastSeen: "2024-05-01T10:00:01Z" }).lastSeen,
      "2024-05-01T10:00:01Z");
    assert.equal(m({ lastSeen: "" }, { lastSeen: "garbage" }).lastSeen, "garbage");
    assert.equal(m({ name: "", hostnames: [] }, { name: "" }).name, "Unknown");
  });

  test("a reported MAC: the first one known stays, whichever side brought it", () => {
    const reported = (a, b) => mergeDevice(dev(a), dev(b)).reportedMac;
    assert.equal(reported({}, { reportedMac: "00:11:22:33:44:55" }), "00:11:22:33:44:55");
    assert.equal(reported({ reportedMac: "00:11:22:33:44:55" }, { reportedMac: "66:77:88:99:AA:BB" }), "00:11:22:33:44:55");
    assert.equal(reported({ reportedMac: "00:11:22:33:44:55" }, { reportedMac: " " }), "00:11:22:33:44:55");
    assert.equal(reported({ reportedMac: 7 }, {}), "", "a member of the wrong type counts as missing");
  });

  test("evidence: newest first, equal times later-listed first, at most ten", () => {
    const ev = (id, timestamp) => ({ source: id, timestamp });
    const existing = dev({ evidence: [ev("e1", "2024-01-01T00:00:05Z"), ev("e2", "bad"), ev("e3", "2024-01-01T00:00:07Z")] });
    const incoming = dev({ evidence: [ev("i1", "2024-01-01T00:00:05Z"), ev("i2", "2024-01-01T00:00:09Z")] });
    assert.deepEqual(mergeDevice(existing, incoming).evidence.map((e) => e.source), ["i2", "e3", "i1", "e1", "e2"]);
    const many = dev({ evidence: Array.from({ length: 15 }, (_, i) => ev(`n${i}`, `2024-01-01T00:00:${10 + i}Z`)) });
    const kept = mergeDevice(many, dev({})).evidence;
    assert.equal(kept.length, MAX_DEVICE_EVIDENCE);
    assert.equal(kept[0].source, "n14");
  });

  test("odd records merge without throwing", () => {
    const merged = mergeDevice({ hostnames: "x", services: [null, 5], openPorts: ["80", 443.5, 22] }, null);
    assert.deepEqual(merged.openPorts, [22]);
    assert.deepEqual(merged.services, []);
    assert.equal(merged.name, "Unknown");
  });
});

describe("promotion and the information signature", () => {
  test("what moves a row up", () => {
    const base = { ip: "10.0.0.5", mac: "AA:BB:CC:DD:EE:FF", status: "partial", product: "", primaryHostname: "10.0.0.5",
      sources: ["arp_cache"], source: "arp_cache" };
    const cases = [
      ["ip gained", { ...base, ip: "" }, base, true],
      ["mac gained", { ...base, mac: "" }, base, true],
      ["complete", base, { ...base, status: "complete" }, true],
      ["product quality", base, { ...base, product: "TESK Device" }, true],
      ["name quality", base, { ...base, primaryHostname: "lobby.local" }, true],
      ["mdns source", base, { ...base, sources: ["arp_cache", "mdns"] }, true],
      ["tcp in source text", base, { ...base, source: "arp_cache+tcp_probe" }, true],
      ["http identity only", base, { ...base, sources: ["arp_cache", "http_identity"] }, false],
      ["local_arp is arp", base, { ...base, sources: ["local_arp"] }, false],
      ["nothing", base, { ...base, lastSeen: "2024-01-01T00:00:00Z" }, false],
      ["no before", null, base, false],
    ];
    for (const [what, before, after, promoted] of cases) {
      assert.equal(shouldPromoteDevice(before && dev(before), dev(after)), promoted, what);
    }
  });

  test("the signature ignores last seen, evidence and the source text, and list order", () => {
    const a = dev({ name: "x", hostnames: ["b", "a"], openPorts: [443, 80], sources: ["tcp_probe", "arp_cache"],
      source: "arp_cache", lastSeen: "2024-01-01T00:00:00Z", evidence: [{ source: "arp_cache" }] });
    const b = dev({ name: "x", hostnames: ["a", "b"], openPorts: [80, 443], sources: ["arp_cache", "tcp_probe"],
      source: "arp_cache + tcp_probe", lastSeen: "2025-01-01T00:00:00Z" });
    assert.equal(deviceInformationSignature(a), deviceInformationSignature(b));
    for (const change of [{ name: "y" }, { productDescription: "d" }, { confidence: "high" }, { subnet: "s" },
      { services: [{ name: "s" }] }, { macVendor: "v" }]) {
      assert.notEqual(deviceInformationSignature(dev({ ...b, ...change })), deviceInformationSignature(b),
        JSON.stringify(change));
    }
  });
});

describe("merging snapshots", () => {
  const arpLobby = { name: "lobby", ip: "10.0.0.5", mac: "AA:BB:CC:00:00:05", sources: ["arp_cache"], status: "complete",
    confidence: "high" };
  const arpDesk = { name: "desk", ip: "10.0.0.6", mac: "AA:BB:CC:00:00:06", sources: ["arp_cache"], status: "complete",
    confidence: "high" };

  test("a repeated snapshot with only newer times and evidence changes nothing", () => {
    const m = merger();
    assert.equal(m.merge([arpLobby, arpDesk]), true);
    const before = m.order();
    const later = [arpLobby, arpDesk].map((d) => ({ ...d, lastSeen: "2030-01-01T00:00:00Z",
      evidence: [{ source: "arp_cache", timestamp: "2030-01-01T00:00:00Z" }] }));
    assert.equal(m.merge(later), false);
    assert.deepEqual(m.order(), before);
    assert.equal(m.state.devices[0].lastSeen, "2030-01-01T00:00:00Z", "the newer details are still kept");
  });

  test("a reported MAC arriving later is kept and redraws the row", () => {
    const m = merger();
    m.merge([arpLobby]);
    assert.equal(m.merge([{ ...arpLobby, reportedMac: "AA:BB:CC:00:00:50" }]), true);
    assert.equal(m.state.devices[0].reportedMac, "AA:BB:CC:00:00:50");
    assert.equal(m.merge([arpLobby]), false, "a snapshot without it takes nothing away");
    assert.equal(m.state.devices[0].reportedMac, "AA:BB:CC:00:00:50");
  });

  test("a vendor arriving later redraws the row", () => {
    const m = merger();
    m.merge([arpLobby]);
    assert.equal(m.merge([{ ...arpLobby, macVendor: "Maker Ltd" }]), true);
    assert.equal(m.state.devices[0].macVendor, "Maker Ltd");
  });

  test("an mDNS announcement promotes a row; an HTTP identity alone does not", () => {
    const m = merger();
    m.merge([arpLobby]);
    m.merge([arpDesk]);
    assert.deepEqual(m.order(), ["desk", "lobby"]);
    assert.equal(m.merge([{ ...arpLobby, sources: ["mdns"] }]), true);
    assert.deepEqual(m.order(), ["lobby", "desk"]);
    assert.equal(m.merge([{ ...arpDesk, sources: ["http_identity"] }]), true);
    assert.deepEqual(m.order(), ["lobby", "desk"]);
  });

  test("same IP with different MACs stays two rows; same MAC with a new IP keeps the old IP", () => {
    const m = merger();
    m.merge([arpLobby, { ...arpLobby, name: "twin", mac: "11:22:33:44:55:66" }]);
    assert.equal(m.state.devices.length, 2);
    m.merge([{ ...arpLobby, ip: "10.0.0.77" }]);
    assert.equal(m.state.devices.length, 2);
    assert.equal(m.state.devices.find((d) => d.name === "lobby").ip, "10.0.0.5");
  });

  test("a device with a MAC takes over the row that had only the same IP, under the MAC key", () => {
    const m = merger();
    m.merge([{ name: "probe", ip: "10.0.0.8", sources: ["tcp_probe"] }]);
    assert.deepEqual([...m.state.deviceSeenOrder.keys()], ["ip:10.0.0.8"]);
    m.merge([{ name: "probe", ip: "10.0.0.8", mac: "aa-bb-cc-00-00-08" }]);
    assert.deepEqual([...m.state.deviceSeenOrder.keys()], ["mac:AABBCC000008"]);
    assert.equal(m.state.devices.length, 1);
    assert.equal(m.state.devices[0].mac, "aa-bb-cc-00-00-08");
  });

  test("host names match across rows without addresses; conflicting identities do not", () => {
    const m = merger();
    m.merge([{ primaryHostname: "Lobby.local.", name: "a" }]);
    m.merge([{ hostnames: ["lobby.local"], ip: "10.0.0.9" }]);
    assert.equal(m.state.devices.length, 1, "shared normalised host name");
    assert.equal(m.state.devices[0].ip, "10.0.0.9");
    m.merge([{ hostnames: ["lobby.local"], ip: "10.0.0.10" }]);
    assert.equal(m.state.devices.length, 2, "a different address is another device");
    m.merge([{ hostnames: ["lobby.local"], mac: "00:00:00:00:00:01" }]);
    // The MAC-less entries do not conflict with a MAC, so the first in list order matches.
    assert.equal(m.state.devices.length, 2);
  });

  test("matching takes the first entry in list order, and the merged row takes its own key's place", () => {
    const m = merger();
    m.merge([{ name: "first", hostnames: ["shared"], confidence: "low" },
      { name: "second", ip: "10.0.0.1", hostnames: ["other"], confidence: "low" }]);
    m.merge([{ hostnames: ["shared", "other"], ip: "10.0.0.1", name: "x" }]);
    // The host-name match of the first entry wins over the address match of the second;
    // the merged row's key is then the second's, whose place it takes.
    assert.deepEqual(m.state.devices.map((d) => [d.name, d.ip]), [["first", "10.0.0.1"]]);
    assert.deepEqual([...m.state.deviceSeenOrder.keys()], ["ip:10.0.0.1"]);
  });

  test("devices within one snapshot merge with each other, and seen orders stay consistent", () => {
    const m = merger();
    assert.equal(m.merge([arpLobby, { ...arpLobby, product: "4711" }, arpDesk]), true);
    assert.equal(m.state.devices.length, 2);
    assert.equal(m.state.nextDeviceSeenOrder, 3, "the product upgrade promoted lobby within the snapshot");
    assert.deepEqual([...m.state.deviceSeenOrder.values()], [2, 3]);
    assert.deepEqual(m.order(), ["desk", "lobby"]);
  });

  test("bad input is skipped and never loses rows", () => {
    const m = merger();
    m.merge([arpLobby]);
    for (const bad of [null, undefined, 5, "x", [[]], [null, 3, "device", [], { hostnames: 7, openPorts: "80" }]]) {
      assert.doesNotThrow(() => m.merge(bad));
    }
    assert.ok(m.state.devices.some((d) => d.name === "lobby"));
    assert.ok(m.state.devices.every((d) => Array.isArray(d.hostnames) && typeof d.ip === "string"));
  });
});
