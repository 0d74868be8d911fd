import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  clearSortIfHidden, compareIP, compareText, developerColumns, deviceCountText, displayableDevices,
  emptyTableState, filteredDevices, ipv4Value, setSortColumn, sortState, sortedDevices, standardColumns,
} from "../device-table.js";
import { deviceKey } from "../device-text.js";
import { sanitizeDevice } from "../device-record.js";
import { createPageState } from "../page-state.js";

function stateWith(devices, extra = {}) {
  const state = createPageState();
  state.devices = devices.map((d) => sanitizeDevice(d));
  state.deviceSeenOrder = new Map(state.devices.map((d, i) => [deviceKey(d), i + 1]));
  return Object.assign(state, extra);
}

const names = (devices) => devices.map((d) => d.primaryHostname || d.name);

describe("comparisons", () => {
  test("compareText: numeric digit runs, case and accents ignored, missing as empty", () => {
    assert.ok(compareText("host2", "host10") < 0);
    assert.equal(compareText("Resume", "résumé"), 0);
    assert.equal(compareText(undefined, ""), 0);
    assert.ok(compareText(undefined, "a") < 0);
  });

  test("ipv4Value accepts dotted quads only", () => {
    assert.equal(ipv4Value(" 10.0.0.1 "), 167772161);
    assert.equal(ipv4Value("255.255.255.255"), 4294967295);
    for (const bad of ["256.0.0.1", "1.2.3", "1.2.3.4.5", "01234.1.1.1", "a.b.c.d", "", undefined, "1.2.3.4/24"]) {
      assert.equal(ipv4Value(bad), null, String(bad));
    }
  });

  test("compareIP: numeric order, IPv4 before anything else, the rest as text", () => {
    assert.ok(compareIP("10.0.0.9", "10.0.0.10") < 0);
    assert.ok(compareIP("9.255.255.255", "10.0.0.0") < 0);
    assert.ok(compareIP("10.0.0.1", "") < 0);
    assert.ok(compareIP("fe80::1", "10.0.0.1") > 0);
    assert.ok(compareIP("host2", "host10") < 0);
    assert.equal(compareIP("10.0.0.1", " 10.0.0.1"), 0);
  });
});

describe("sorting", () => {
  const devices = [
    { primaryHostname: "b-host", ip: "10.0.0.10", mac: "00:00:00:00:00:02", confidence: "low", product: "Zeta" },
    { primaryHostname: "a-host", ip: "10.0.0.9", mac: "00:00:00:00:00:01", confidence: "high", product: "alpha" },
    { primaryHostname: "c-host", ip: "not-an-ip", mac: "00:00:00:00:00:03", confidence: "medium", product: "Beta" },
    { primaryHostname: "d-host", ip: "10.0.0.9", mac: "00:00:00:00:00:04", confidence: "high", product: "alpha" },
  ];

  test("default order: newest seen first, equal seen orders by name", () => {
    const state = stateWith(devices);
    assert.deepEqual(names(sortedDevices(state, state.devices)), ["d-host", "c-host", "a-host", "b-host"]);
    state.deviceSeenOrder = new Map();
    assert.deepEqual(names(sortedDevices(state, state.devices)), ["a-host", "b-host", "c-host", "d-host"]);
  });

  test("by IP, both directions; ties by name ascending in both", () => {
    const state = stateWith(devices, { sortColumn: "ip", sortDirection: "asc" });
    assert.deepEqual(names(sortedDevices(state, state.devices)), ["a-host", "d-host", "b-host", "c-host"]);
    state.sortDirection = "desc";
    assert.deepEqual(names(sortedDevices(state, state.devices)), ["c-host", "b-host", "a-host", "d-host"]);
  });

  test("by confidence and by stored product text", () => {
    const state = stateWith(devices, { sortColumn: "confidence", sortDirection: "desc" });
    assert.deepEqual(names(sortedDevices(state, state.devices)), ["a-host", "d-host", "c-host", "b-host"]);
    Object.assign(state, { sortColumn: "product", sortDirection: "asc" });
    assert.deepEqual(names(sortedDevices(state, state.devices)), ["a-host", "d-host", "c-host", "b-host"]);
  });

  test("three clicks on one header: ascending, descending, default", () => {
    const state = createPageState();
    const seen = [];
    for (let i = 0; i < 3; i++) {
      setSortColumn(state, "mac");
      seen.push([state.sortColumn, state.sortDirection, sortState(state, "mac")]);
    }
    assert.deepEqual(seen, [["mac", "asc", "ascending"], ["mac", "desc", "descending"], ["", "asc", "none"]]);
    setSortColumn(state, "ip");
    setSortColumn(state, "ip");
    setSortColumn(state, "mac");
    assert.deepEqual([state.sortColumn, state.sortDirection], ["mac", "asc"], "another column starts ascending");
  });

  test("a sort column the new mode does not show is cleared", () => {
    const state = createPageState();
    state.developerMode = true;
    setSortColumn(state, "confidence");
    state.developerMode = false;
    clearSortIfHidden(state);
    assert.deepEqual([state.sortColumn, state.sortDirection], ["", "asc"]);
    setSortColumn(state, "ip");
    state.developerMode = true;
    clearSortIfHidden(state);
    assert.equal(state.sortColumn, "ip");
  });
});

describe("filtering", () => {
  const devices = [
    { primaryHostname: "lobby", ip: "10.0.0.1", mac: "00:11:22:33:44:55", oui: "00:11:22", macVendor: "Maker Ltd" },
    { primaryHostname: "office", ip: "10.0.0.2", mac: "AA:BB:CC:DD:EE:FF", oui: "AA:BB:CC", product: "4711S",
      services: [{ type: "_http._tcp" }], sources: ["passive_service"], reportedMac: "AA:BB:CC:DD:EE:FE" },
    { primaryHostname: "no-ip", mac: "AA:BB:CC:00:00:01" },
  ];

  const search = (text, extra = {}) => names(filteredDevices(stateWith(devices, { searchText: text, ...extra })));

  test("the compact needle finds MACs written with any separator", () => {
    for (const needle of ["aabbcc", "AA-BB-CC", "aa:bb:cc:dd", "bbccdd", " 00-11-22 ", "001122"]) {
      assert.equal(search(needle).length, 1, needle);
    }
    assert.deepEqual(search("aabbcc"), ["office"]);
    assert.deepEqual(search("0011.22"), [], "a full stop makes it no MAC needle");
  });

  test("the MAC the device's page printed finds it as the wire MAC does", () => {
    for (const needle of ["AA:BB:CC:DD:EE:FE", "aa-bb-cc-dd-ee-fe", "aabbccddeefe", "ddeefe"]) {
      assert.deepEqual(search(needle), ["office"], needle);
    }
  });

  test("text fields, summaries and host names are searched case-insensitively", () => {
    assert.deepEqual(search("LOBBY"), ["lobby"]);
    assert.deepEqual(search("_http"), ["office"]);
    assert.deepEqual(search("mdns"), ["office"], "the source summary");
    assert.deepEqual(search("4711s"), ["office"]);
    assert.deepEqual(search("maker"), ["lobby"], "the MAC's vendor");
    assert.deepEqual(search("10.0.0."), ["office", "lobby"]);
    assert.deepEqual(search("nothing like it"), []);
  });

  test("a needle of separators alone is no MAC needle", () => {
    assert.deepEqual(search("::"), []);
  });

  test("devices without IP are shown and searched in developer mode only", () => {
    assert.deepEqual(search("no-ip"), []);
    assert.deepEqual(search("no-ip", { developerMode: true }), ["no-ip"]);
    assert.equal(displayableDevices(stateWith(devices)).length, 2);
    assert.equal(displayableDevices(stateWith(devices, { developerMode: true })).length, 3);
  });

  test("count badge and empty-table texts", () => {
    const state = stateWith(devices);
    assert.equal(deviceCountText(state, 2, 2), "2");
    state.searchText = "lobby";
    assert.equal(deviceCountText(state, 1, 2), "1/2");
    assert.equal(emptyTableState(state).message, "No matches");
    state.searchText = "  ";
    assert.equal(deviceCountText(state, 2, 2), "2");
    state.interfaces = [{ name: "eth0", ip: "10.0.0.2", cidr: "10.0.0.0/24" }];
    state.selectedInterfaces = new Set(["eth0"]);
    assert.deepEqual(emptyTableState(state), { picture: "radar",
      message: 'No devices found yet. Click "Find Devices" to search for available devices.' });
    // The find button is disabled without an interface: the table does not ask for a click.
    state.selectedInterfaces = new Set();
    assert.deepEqual(emptyTableState(state), { picture: "radar", message: "No devices found yet." });
    state.loadingInterfaces = true;
    assert.match(emptyTableState(state).message, /Click "Find Devices"/, "the load may still bring one");
    state.loadingInterfaces = false;
    state.scanning = true;
    state.hasStartedScan = true;
    assert.deepEqual(emptyTableState(state), { picture: "search", message: "Looking for devices on the network..." });
    state.scanning = false;
    assert.equal(emptyTableState(state).message,
      "No devices found. Try another search or check your network connection.");
  });
});

test("column sets", () => {
  assert.deepEqual(standardColumns.map((c) => c.key), ["ip", "mac", "productIcon", "product", "description", "hostname"]);
  assert.deepEqual(developerColumns.map((c) => c.key),
    ["ip", "interface", "hostname", "mac", "product", "vendor", "confidence", "status"]);
  assert.equal(standardColumns.filter((c) => !c.sortable || !c.exportable).map((c) => c.key).join(), "productIcon");
});
