import { test } from "node:test";
import assert from "node:assert/strict";

import { statusView } from "../status-view.js";
import { NO_INTERFACE_SELECTED, createPageState } from "../page-state.js";
import { createScanProgress } from "../scan-progress.js";
import { createScanHealth, scanHealthLines } from "../scan-health.js";
import { sanitizeDevice } from "../device-record.js";

function stateWith(fields) {
  const state = createPageState();
  state.interfaces = [{ name: "eth0", ip: "10.0.0.2", cidr: "10.0.0.0/24" }];
  state.selectedInterfaces = new Set(["eth0"]);
  return Object.assign(state, fields);
}

const progress = (fields = {}) => ({ ...createScanProgress({ now: 1, settings: {}, targetRange: "" }), ...fields });

test("status line, activity and find button through the find states", () => {
  const cases = [
    // [what, state fields, expected subset of the view]
    ["idle", {}, { statusText: "No search in progress", statusTextVisible: true, activityVisible: false, errorText: "",
      findButtonLabel: "Find Devices", findButtonDisabled: false, settingsDisabled: false }],
    ["loading interfaces", { loadingInterfaces: true, message: "Search Stopped" },
      { statusText: "Loading network interfaces...", findButtonDisabled: true, settingsDisabled: true,
        targetControlsDisabled: true }],
    ["stopped", { message: "Search Stopped" }, { statusText: "Search Stopped" }],
    ["failed", { message: "Find Devices failed" }, { statusText: "No search in progress" }],
    // Without an interface to find on, the error line says why the find button is disabled.
    ["nothing selected", { selectedInterfaces: new Set(["gone0"]) },
      { findButtonDisabled: true, errorText: NO_INTERFACE_SELECTED }],
    ["no interface at all", { interfaces: [], selectedInterfaces: new Set() },
      { findButtonDisabled: true, errorText: NO_INTERFACE_SELECTED }],
    ["an error of its own comes first", { selectedInterfaces: new Set(), error: "Interface load failed." },
      { errorText: "Interface load failed." }],
    ["none selected while loading", { selectedInterfaces: new Set(), loadingInterfaces: true }, { errorText: "" }],
    ["validating", { scanStarting: true, selectedInterfaces: new Set() },
      { findButtonLabel: "Stop", findButtonStop: true, findButtonDisabled: false, statusTextVisible: true,
        targetControlsDisabled: false, errorText: "" }],
    ["initial period", { scanning: true, scanProgress: progress({ displayPercent: 40 }) },
      { statusTextVisible: false, activityText: "Finding devices...", activityListening: false,
        progressVisible: true, progressPercent: 40, spinnerVisible: false, targetControlsDisabled: true }],
    ["listening", { scanning: true, scanProgress: progress({ finished: true, displayPercent: 100 }) },
      { activityText: "Still listening for new devices on local network", activityListening: true,
        progressVisible: false, spinnerVisible: false }],
    ["spinner indicator", { scanning: true, scanCompletionDisplay: "spinner", scanProgress: progress() },
      { spinnerVisible: true, progressVisible: false }],
  ];
  for (const [what, fields, expected] of cases) {
    const view = statusView(stateWith(fields));
    for (const [key, value] of Object.entries(expected)) assert.equal(view[key], value, `${what}: ${key}`);
  }
});

test("an interface the find waits for heads the health lines while the find runs, in either period", () => {
  const gone = "The network interface eth0 is not available; the find goes on when it is back.";
  const health = { ...createScanHealth(), shown: true, noNeighbours: ["eth1"] };
  const cases = [
    // [what, state fields, expected health lines]
    ["initial period", { scanning: true, scanProgress: progress({ unavailableInterfaces: ["eth0"] }) }, [gone]],
    ["listening, with a fact", { scanning: true, scanHealth: health,
      scanProgress: progress({ finished: true, unavailableInterfaces: ["eth0"] }) }, [gone, ...scanHealthLines(health)]],
    ["back again", { scanning: true, scanProgress: progress({ unavailableInterfaces: [] }) }, []],
    ["not finding", { scanning: false, scanProgress: progress({ unavailableInterfaces: ["eth0"] }) }, []],
  ];
  for (const [what, fields, lines] of cases) assert.deepEqual(statusView(stateWith(fields)).healthLines, lines, what);
});

test("count badge and search field follow the displayable devices", () => {
  const devices = [sanitizeDevice({ ip: "10.0.0.5", name: "a" }), sanitizeDevice({ name: "no address" })];
  assert.deepEqual(
    ["countText", "searchDisabled"].map((k) => statusView(stateWith({ devices }))[k]), ["1", false]);
  assert.equal(statusView(stateWith({ devices, developerMode: true })).countText, "2");
  assert.equal(statusView(stateWith({ devices, searchText: "zzz" })).countText, "0/1");
  assert.equal(statusView(stateWith({ devices: devices.slice(1) })).searchDisabled, true);
  assert.equal(statusView(stateWith({ devices }), { shown: 7, displayable: 9 }).countText, "7");
});
