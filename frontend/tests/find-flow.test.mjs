import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { createFindFlow } from "../find-flow.js";
import { NO_INTERFACE_SELECTED, createPageState } from "../page-state.js";
import { createScannerAPI } from "../scanner-api.js";
import { recordDiagnosticEvent } from "../diagnostic-log.js";
import { accumulateServiceDiscoveryDiagnostic, startServiceDiscoveryDiagnosticSession } from "../discovery-report.js";
import { statusView } from "../status-view.js";
import { fakeClock } from "./fake-clock.mjs";
import { deferred } from "./deferred.mjs";

const settle = () => new Promise((resolve) => setImmediate(resolve));


const ETH0 = { name: "eth0", ip: "10.0.0.2", cidr: "10.0.0.0/24" };
const WLAN0 = { name: "wlan0", ip: "192.168.1.2", cidr: "192.168.1.0/24" };
const device = (n, extra = {}) => ({
  name: `dev${n}`, ip: `10.0.0.${n}`, mac: `AA:BB:CC:00:00:${String(n).padStart(2, "0")}`, confidence: "high",
  status: "complete", sources: ["arp_cache"], ...extra,
});

// The page's flow over the real bridge, with a backend and event channel under the
// test's control.
function harness({ interfaces = [ETH0, WLAN0], diagnostics } = {}) {
  const clock = fakeClock();
  const state = createPageState();
  const calls = [];
  const answers = {
    GetInterfaces: () => Promise.resolve({ interfaces, devices: [] }),
    ValidateScanTargets: () => Promise.resolve(null),
    StartUnifiedScan: () => Promise.resolve(7),
    StopStreamingScan: () => Promise.resolve(null),
  };
  const backend = new Proxy({}, {
    get: (_, name) => (...args) => {
      calls.push({ name, args });
      return answers[name] ? answers[name](...args) : Promise.resolve(null);
    },
  });
  const handlers = [];
  const runtime = { on: (name, callback) => name === "scanner:event" && handlers.push(callback) };
  const api = createScannerAPI({ backend: () => backend, runtime: () => runtime });
  const renders = { render: 0, renderStatus: 0, renderResults: 0 };
  const view = Object.fromEntries(Object.keys(renders).map((name) => [name, () => renders[name]++]));
  const flow = createFindFlow({
    state, api, clock, view, log: (type, details) => recordDiagnosticEvent(state, type, details, clock.now()),
    diagnostics: diagnostics?.(state, clock),
  });
  api.onScanEvent((event) => flow.handleScanEvent(event));
  return {
    clock, state, calls, answers, api, flow, renders,
    count: (name) => calls.filter((c) => c.name === name).length,
    emit: (event) => handlers.forEach((h) => h({ scanId: 7, ...event })),
    logged: () => state.diagnosticEvents.map((e) => e.type),
    async started() {
      await flow.loadInterfaces(0);
      await flow.findDevices();
      await settle();
    },
  };
}

describe("interfaces", () => {
  test("start-up ticks every interface; a refresh keeps unticked ones unticked and leaves new ones unticked", async () => {
    const h = harness();
    await h.flow.loadInterfaces(0);
    assert.deepEqual([...h.state.selectedInterfaces], ["eth0", "wlan0"]);
    assert.equal(h.state.message, "2 interfaces found");
    h.state.selectedInterfaces.delete("wlan0");
    h.answers.GetInterfaces = () => Promise.resolve({ interfaces: [ETH0, WLAN0, { name: "eth1", ip: "", cidr: "" }] });
    await h.flow.loadInterfaces(0);
    assert.deepEqual([...h.state.selectedInterfaces], ["eth0"]);
    assert.equal(h.state.interfaces.length, 3);
    assert.deepEqual(h.logged(), ["interfaces_loading", "interfaces_loaded", "interfaces_loading", "interfaces_loaded"]);
  });

  test("the refresh keeps its spinner for the minimum time", async () => {
    const h = harness();
    const done = h.flow.loadInterfaces(3000);
    assert.equal(h.state.loadingInterfaces, true);
    assert.equal(statusView(h.state).statusText, "Loading network interfaces...");
    await settle();
    h.clock.advance(2999);
    await settle();
    assert.equal(h.state.loadingInterfaces, true);
    h.clock.advance(1);
    await done;
    assert.equal(h.state.loadingInterfaces, false);
  });

  test("a failed load keeps the previous list and shows the message", async () => {
    const h = harness({ interfaces: [ETH0] });
    await h.flow.loadInterfaces(0);
    h.answers.GetInterfaces = () => Promise.reject(new Error("helper gone"));
    await h.flow.loadInterfaces(0);
    assert.deepEqual(h.state.interfaces, [ETH0]);
    assert.equal(h.state.error, "helper gone");
    assert.equal(h.state.message, "Interface load failed");
    h.answers.GetInterfaces = () => Promise.resolve({ interfaces: "garbage" });
    await h.flow.loadInterfaces(0);
    assert.deepEqual(h.state.interfaces, [ETH0]);
    assert.equal(h.state.loadingInterfaces, false);
  });
});

describe("finding devices", () => {
  test("no interface selected: the error line says so and nothing is asked", async () => {
    const h = harness({ interfaces: [] });
    await h.flow.loadInterfaces(0);
    await h.flow.findDevices();
    assert.equal(h.state.error, NO_INTERFACE_SELECTED);
    assert.equal(h.count("ValidateScanTargets"), 0);
    assert.equal(statusView(h.state).findButtonDisabled, true);
  });

  test("a find validates, starts with the same targets and settings, and streams devices in", async () => {
    const h = harness();
    h.state.targetRange = "  10.0.0.0/28 ";
    await h.started();
    const validate = h.calls.find((c) => c.name === "ValidateScanTargets").args[0];
    const start = h.calls.find((c) => c.name === "StartUnifiedScan").args[0];
    assert.deepEqual(validate.interfaceNames, ["eth0", "wlan0"]);
    assert.equal(validate.targetRange, "10.0.0.0/28");
    assert.deepEqual(start, validate);
    assert.notEqual(start.settings, h.state.settings, "a copy of the settings is sent");
    assert.equal(h.state.scanning, true);
    assert.equal(h.state.message, "Finding devices");
    assert.ok(h.state.scanProgress);
    assert.deepEqual(statusView(h.state).findButtonLabel, "Stop");

    h.emit({ type: "devices", devices: [device(1)] });
    assert.equal(h.state.message, "1 device found");
    assert.equal(h.renders.renderResults, 1);
    h.emit({ type: "devices", devices: [device(1, { lastSeen: "2030-01-01T00:00:00Z" }), device(2)] });
    assert.equal(h.state.message, "2 devices found");
    assert.equal(h.renders.renderResults, 2);
    h.emit({ type: "devices", devices: [device(2), device(1)] });
    h.emit({ type: "device", device: device(2) });
    assert.equal(h.renders.renderResults, 2, "snapshots that change nothing do not redraw the table");
    assert.deepEqual(h.logged().slice(-1), ["scan_started"]);
  });

  test("a previous find's devices and selection are cleared when a find starts", async () => {
    const h = harness();
    await h.started();
    h.emit({ type: "devices", devices: [device(1), device(2)] });
    h.state.selectedDeviceKey = "mac:AABBCC000001";
    h.flow.stopScanning();
    assert.equal(h.state.devices.length, 2, "a stop keeps what was found");
    await h.flow.findDevices();
    assert.deepEqual([h.state.devices.length, h.state.nextDeviceSeenOrder, h.state.selectedDeviceKey], [0, 0, ""]);
  });

  test("stop: idle at once, devices kept, the backend told, the late cancellation ignored", async () => {
    const h = harness();
    await h.started();
    h.emit({ type: "devices", devices: [device(1)] });
    const token = h.state.scanToken;
    h.flow.stopScanning();
    assert.equal(h.state.scanning, false);
    assert.equal(h.state.scanToken, token + 1);
    assert.equal(h.state.message, "Search Stopped");
    assert.equal(h.state.scanProgress, undefined);
    assert.equal(h.clock.pending(), 0, "the progress timer is gone");
    assert.equal(h.count("StopStreamingScan"), 1);
    await settle();
    assert.equal(h.state.error, "");
    assert.equal(h.state.devices.length, 1);
    assert.equal(statusView(h.state).statusText, "Search Stopped");
    h.emit({ type: "devices", devices: [device(2)] });
    assert.equal(h.state.devices.length, 1, "events after the stop are ignored");
    assert.deepEqual(h.logged().slice(-1), ["scan_stop_requested"]);
  });

  test("stop while the targets are validated: no find starts", async () => {
    const h = harness();
    await h.flow.loadInterfaces(0);
    const validation = deferred();
    h.answers.ValidateScanTargets = () => validation.promise;
    const finding = h.flow.findDevices();
    assert.equal(h.state.scanStarting, true);
    assert.equal(statusView(h.state).findButtonLabel, "Stop");
    h.flow.stopScanning();
    validation.resolve(null);
    await finding;
    await settle();
    assert.equal(h.count("StartUnifiedScan"), 0);
    assert.equal(h.state.scanning, false);
    assert.equal(h.state.message, "Search Stopped");
    assert.equal(statusView(h.state).statusText, "Search Stopped");
  });

  test("a rejected target range stops before the find starts", async () => {
    const h = harness();
    await h.flow.loadInterfaces(0);
    h.answers.ValidateScanTargets = () => Promise.reject(new Error("Target range is too large."));
    await h.flow.findDevices();
    assert.deepEqual([h.state.error, h.state.message, h.state.scanStarting, h.state.scanning],
      ["Target range is too large.", "Ready", false, false]);
    assert.equal(h.count("StartUnifiedScan"), 0);
    assert.deepEqual(h.logged().slice(-1), ["scan_validation_failed"]);
  });

  test("a start that fails ends the find with its message", async () => {
    const h = harness();
    h.answers.StartUnifiedScan = () => Promise.reject(new Error("Select at least one active interface before finding devices."));
    await h.started();
    assert.deepEqual([h.state.scanning, h.state.message, h.state.error],
      [false, "Find Devices failed", "Select at least one active interface before finding devices."]);
    assert.equal(h.state.scanProgress, undefined);
  });

  test("an error event ends the find; an empty one says Find Devices failed.", async () => {
    for (const [error, shown] of [["helper crashed", "helper crashed"], ["", "Find Devices failed."]]) {
      const h = harness();
      await h.started();
      h.emit({ type: "devices", devices: [device(1)] });
      h.emit({ type: "error", error });
      await settle();
      assert.deepEqual([h.state.scanning, h.state.error, h.state.message], [false, shown, "Find Devices failed"]);
      assert.equal(h.state.devices.length, 1, "the devices found so far stay");
      assert.deepEqual(h.logged().slice(-2), ["scan_event_error", "scan_failed"]);
    }
  });

  test("a cancellation from the backend, in any case, is a normal end", async () => {
    const h = harness();
    const start = deferred();
    h.answers.StartUnifiedScan = () => start.promise;
    await h.flow.loadInterfaces(0);
    await h.flow.findDevices();
    start.reject(new Error("SCAN CANCELLED by the backend"));
    await settle();
    assert.deepEqual([h.state.scanning, h.state.error, h.state.message], [false, "", "Search Stopped"]);
  });

  test("events are ignored unless a find runs; odd events are harmless", async () => {
    const h = harness();
    await h.flow.loadInterfaces(0);
    h.flow.handleScanEvent({ type: "devices", devices: [device(1)] });
    assert.equal(h.state.devices.length, 0);
    await h.flow.findDevices();
    await settle();
    for (const odd of [null, 5, "devices", { type: "devices" }, { type: "devices", devices: "x" }, { type: "device" },
      { type: "device", device: 5 }, { type: "progress" }, { type: "progress", progress: "x" }, { type: "mystery" }]) {
      assert.doesNotThrow(() => h.flow.handleScanEvent(odd), JSON.stringify(odd));
    }
    assert.equal(h.state.scanning, true);
    assert.equal(h.state.devices.length, 0);
  });

  test("interfaces and diagnostic events", async () => {
    const h = harness();
    await h.started();
    h.state.selectedInterfaces.delete("wlan0");
    const before = h.renders.render;
    h.emit({ type: "interfaces", interfaces: [WLAN0, ETH0, null] });
    assert.deepEqual(h.state.interfaces.map((i) => i.name), ["wlan0", "eth0"]);
    assert.deepEqual([...h.state.selectedInterfaces], ["eth0"]);
    assert.equal(h.renders.render, before + 1);
    h.emit({ type: "diagnostic", summary: { kept: 3 } });
    assert.deepEqual(h.state.latestScanDiagnostic, { kept: 3 });
    assert.equal(h.renders.render, before + 1, "no redraw for a diagnostic");
    assert.deepEqual(h.state.diagnosticEvents.at(-1).details, { kept: 3 });
  });
});

describe("progress during a find", () => {
  test("timer drives the bar; TCP done, a quiet spell and the fill end the initial period", async () => {
    const h = harness();
    await h.started();
    h.clock.advance(15000);
    assert.equal(h.state.scanProgress.displayPercent, 42);
    assert.equal(statusView(h.state).progressLabel, "42% of initial scanning...");
    h.clock.advance(20000);
    assert.equal(h.state.scanProgress.displayPercent, 85);
    h.emit({ type: "progress", progress: { completed: 254, total: 254, tcpProbeComplete: true } });
    h.clock.advance(19999);
    assert.equal(h.state.scanProgress.finished, false);
    h.clock.advance(100);
    assert.equal(h.state.scanProgress.finished, true);
    assert.equal(h.state.message, "Initial scan finished. App listening for devices");
    assert.equal(h.clock.pending(), 0, "the timer stops itself");
    const view = statusView(h.state);
    assert.deepEqual([view.progressVisible, view.activityText, view.activityListening],
      [false, "Still listening for new devices on local network", true]);
    h.emit({ type: "devices", devices: [device(9)] });
    assert.equal(h.state.message, "Initial scan finished. App listening for devices", "kept once finished");
  });

  test("the health line shows once the initial period ends, takes later facts, and a new find clears it", async () => {
    const h = harness();
    await h.started();
    h.emit({ type: "scanHealth", summary: { fact: "no_neighbours", interfaceName: "eth0" } });
    assert.deepEqual(statusView(h.state).healthLines, [], "not during the initial period");
    assert.ok(h.logged().includes("scan_health"), "the log download carries the fact");
    h.emit({ type: "progress", progress: { tcpProbeComplete: true } });
    h.clock.advance(60000);
    assert.equal(h.state.scanProgress.finished, true);
    assert.match(statusView(h.state).healthLines.join(), /^No device answered on eth0/);
    const before = h.renders.renderStatus;
    h.emit({ type: "serviceDiscoveryDiagnostic", diagnostic: { reason: "multicast_listener_unavailable" } });
    assert.equal(statusView(h.state).healthLines.length, 2);
    assert.equal(h.renders.renderStatus, before + 1, "a later fact is drawn at once");
    h.flow.stopScanning();
    assert.equal(statusView(h.state).healthLines.length, 2, "kept after a stop");
    await h.flow.findDevices();
    await settle();
    assert.deepEqual(statusView(h.state).healthLines, []);
  });

  test("new devices restart the quiet wait; enrichment of known ones does not", async () => {
    const h = harness();
    await h.started();
    h.emit({ type: "devices", devices: [device(1)] });
    h.emit({ type: "progress", progress: { tcpProbeComplete: true } });
    h.clock.advance(30000); // quiet wait starts at 30 s
    const quietStart = h.state.scanProgress.quietPeriodStartedAt;
    assert.ok(quietStart > 0);
    h.clock.advance(5000);
    h.emit({ type: "devices", devices: [device(1, { product: "4711" })] });
    assert.equal(h.state.scanProgress.quietPeriodStartedAt, quietStart);
    h.emit({ type: "devices", devices: [device(2)] });
    assert.equal(h.state.scanProgress.quietPeriodStartedAt, h.clock.now());
  });

  test("a typed range or a range probe closes with the range message", async () => {
    const typed = harness();
    typed.state.targetRange = "10.0.0.1-10.0.0.9";
    await typed.started();
    typed.flow.completeInitialScanProgress();
    assert.equal(typed.state.message, "Initial range probes complete. App listening for devices");

    const probed = harness();
    await probed.started();
    probed.emit({ type: "progress", progress: { rangeProbe: true, plannedDurationMs: 60000, completed: 1, total: 9 } });
    probed.clock.advance(30000);
    assert.equal(probed.state.scanProgress.displayPercent, 42, "the longer plan slows the bar");
    probed.flow.completeInitialScanProgress();
    assert.equal(probed.state.message, "Initial range probes complete. App listening for devices");
  });

  test("the spinner indicator replaces the bar", async () => {
    const h = harness();
    h.state.scanCompletionDisplay = "spinner";
    await h.started();
    const view = statusView(h.state);
    assert.deepEqual([view.spinnerVisible, view.progressVisible, view.activityText, view.statusTextVisible],
      [true, false, "Finding devices...", false]);
  });
});

describe("leaving developer mode", () => {
  test("during a find: the find ends at once and leaves nothing behind; its late cancellation is ignored", async () => {
    const h = harness();
    await h.started();
    h.emit({ type: "devices", devices: [device(1), device(2)] });
    h.state.error = "an older message";
    const token = h.state.scanToken;
    h.flow.abandonFind();
    assert.deepEqual(
      [h.state.scanning, h.state.stopRequested, h.state.scanToken, h.state.devices.length, h.state.hasStartedScan],
      [false, false, token + 1, 0, false],
    );
    assert.equal(h.state.deviceSeenOrder.size, 0);
    assert.equal(h.state.scanProgress, undefined);
    assert.equal(h.clock.pending(), 0, "the progress timer is gone");
    assert.equal(h.count("StopStreamingScan"), 1);
    await settle();
    // The bridge fails the find with "Scan cancelled"; that answer belongs to the old token.
    assert.deepEqual([h.state.message, h.state.error], ["No search in progress", ""]);
    assert.equal(statusView(h.state).statusText, "No search in progress");
    assert.equal(statusView(h.state).findButtonLabel, "Find Devices");
    h.emit({ type: "devices", devices: [device(3)] });
    assert.equal(h.state.devices.length, 0, "events of the abandoned find are ignored");
    assert.ok(!h.logged().includes("scan_stop_requested") && !h.logged().includes("scan_cancelled"));
  });

  test("while the targets are validated: no find starts", async () => {
    const h = harness();
    await h.flow.loadInterfaces(0);
    const validation = deferred();
    h.answers.ValidateScanTargets = () => validation.promise;
    const finding = h.flow.findDevices();
    h.flow.abandonFind();
    validation.resolve(null);
    await finding;
    await settle();
    assert.equal(h.count("StartUnifiedScan"), 0);
    assert.deepEqual([h.state.scanStarting, h.state.scanning, h.state.message], [false, false, "No search in progress"]);
  });

  test("with no find running: the kept results go, the backend is not asked", async () => {
    const h = harness();
    await h.started();
    h.emit({ type: "devices", devices: [device(1)] });
    h.flow.stopScanning();
    h.flow.abandonFind();
    assert.equal(h.count("StopStreamingScan"), 1, "only the earlier stop reached the backend");
    assert.deepEqual([h.state.devices.length, h.state.hasStartedScan, h.state.message], [0, false, "No search in progress"]);
  });
});

describe("the service discovery report", () => {
  const reportHooks = (state, clock) => ({
    startSession: () => startServiceDiscoveryDiagnosticSession(state, clock.now()),
    accumulate: (event) => accumulateServiceDiscoveryDiagnostic(state, event, clock.now()),
  });
  const ptr = (serviceName) => ({
    type: "serviceDiscoveryDiagnostic",
    diagnostic: { stage: "ptr_discovered", interfaceName: "eth0", serviceType: "_http._tcp", serviceName },
  });

  test("every find starts a new report, which the find's events fill", async () => {
    const h = harness({ diagnostics: reportHooks });
    await h.flow.loadInterfaces(0);
    h.state.selectedInterfaces.delete("wlan0");
    await h.flow.findDevices();
    await settle();
    const first = h.state.serviceDiscoveryDiagnostic;
    assert.deepEqual(first.selectedInterfaces, [{ name: "eth0", ip: "10.0.0.2" }]);
    h.emit(ptr("Lobby Sensor"));
    h.emit(ptr("Lobby Sensor"));
    h.emit({ type: "serviceDiscoveryDiagnostic", diagnostic: "not a record" });
    assert.equal(first.ptrRecordsDiscovered, 1);
    assert.deepEqual(first.ptrSamples.map((s) => s.serviceName), ["Lobby Sensor"]);

    h.flow.stopScanning();
    h.emit(ptr("After Stop"));
    assert.equal(first.ptrRecordsDiscovered, 1, "events after a stop are not the find's");
    await h.flow.findDevices();
    await settle();
    assert.notEqual(h.state.serviceDiscoveryDiagnostic, first);
    assert.equal(h.state.serviceDiscoveryDiagnostic.ptrRecordsDiscovered, 0);
  });

  test("a refused target range starts no report", async () => {
    const h = harness({ diagnostics: reportHooks });
    await h.flow.loadInterfaces(0);
    h.answers.ValidateScanTargets = () => Promise.reject(new Error("Target range is too large."));
    await h.flow.findDevices();
    assert.equal(h.state.serviceDiscoveryDiagnostic, undefined);
  });

  test("the find's log entries carry the settings in the log's member order", async () => {
    const h = harness();
    await h.flow.loadInterfaces(0);
    h.answers.ValidateScanTargets = () => Promise.reject(new Error("nope"));
    await h.flow.findDevices();
    h.answers.ValidateScanTargets = () => Promise.resolve(null);
    await h.flow.findDevices();
    const order = ["scope", "customScope", "officeSafeMode", "teskIdentityRulesEnabled", "mdnsListenerMode", "ports",
      "timeoutMs", "concurrency", "requestsPerSecond", "targetHostLimit", "initialScanDurationSeconds",
      "mdnsDiscoveryWaitSeconds", "initialScanQuietSeconds", "rangeProbePasses", "neighbourDiscoveryRate", "filters",
      "advancedDnsSd"];
    for (const type of ["scan_validation_failed", "scan_started"]) {
      const entry = h.state.diagnosticEvents.find((e) => e.type === type);
      assert.deepEqual(Object.keys(entry.details.settings), order, type);
      assert.deepEqual(entry.details.interfaceNames, ["eth0", "wlan0"], type);
    }
  });
});
