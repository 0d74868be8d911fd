import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  DIAGNOSTIC_RENDER_INTERVAL_MS,
  DIAGNOSTIC_SAMPLE_LIMIT,
  accumulateServiceDiscoveryDiagnostic,
  clearServiceDiscoveryDiagnostic,
  createDiagnosticRedrawScheduler,
  diagnosticDetailsText,
  diagnosticTabTooltip,
  diagnosticTypeLabel,
  diagnosticTypeTint,
  diagnosticViewModel,
  formatLogTime,
  logTabTooltip,
  normalizedDiagnosticDomain,
  serviceDiscoveryTypesForSettings,
  startServiceDiscoveryDiagnosticSession,
} from "../discovery-report.js";
import { createPageState } from "../page-state.js";
import { fakeClock } from "./fake-clock.mjs";

const NOW = Date.parse("2024-05-01T12:00:00Z");
const at = (seconds) => new Date(NOW + seconds * 1000).toISOString();

function freshState() {
  const state = createPageState();
  state.interfaces = [
    { name: "eth0", ip: "10.0.0.2", cidr: "10.0.0.0/24" },
    { name: "wlan0", ip: "", cidr: "" },
  ];
  state.selectedInterfaces = new Set(["eth0", "wlan0", "gone0"]);
  return state;
}

// A state with a report built from the given events.
function reportOf(events, state = freshState()) {
  startServiceDiscoveryDiagnosticSession(state, NOW);
  for (const event of events) accumulateServiceDiscoveryDiagnostic(state, event, NOW);
  return state.serviceDiscoveryDiagnostic;
}

const ptr = (serviceName, extra = {}) => ({
  stage: "ptr_discovered", interfaceName: "eth0", interfaceIP: "10.0.0.2", serviceType: "_http._tcp.",
  domain: "local.", serviceName, timestamp: at(0), ...extra,
});
const srv = (serviceName, hostname, extra = {}) => ({
  stage: "srv_resolved", interfaceName: "eth0", serviceType: "_http._tcp.", domain: "local.", serviceName, hostname,
  port: 80, timestamp: at(1), ...extra,
});
const resolution = (outcome, serviceName, hostname, extra = {}) => ({
  stage: "hostname_resolution", interfaceName: "eth0", serviceType: "_http._tcp.", domain: "local.", serviceName,
  hostname, outcome, timestamp: at(2), ...extra,
});

describe("settings seen by the report", () => {
  test("service types: trimmed, dotted, well-formed, unique, with the web pair as fallback", () => {
    const cases = [
      [{ serviceTypes: ["_http._tcp", " _ipp._tcp. "], serviceType: "_http._tcp.", customServiceType: "_Printer._UDP" },
        ["_http._tcp.", "_ipp._tcp.", "_Printer._UDP."]],
      [{ serviceTypes: ["http", "_x._sctp", "_a b._tcp", 7], serviceType: "", customServiceType: "" },
        ["_http._tcp.", "_https._tcp."]],
      [{}, ["_http._tcp.", "_https._tcp."]],
    ];
    for (const [advancedDnsSd, expected] of cases) {
      assert.deepEqual(serviceDiscoveryTypesForSettings({ advancedDnsSd }), expected, JSON.stringify(advancedDnsSd));
    }
    assert.deepEqual(serviceDiscoveryTypesForSettings(null), ["_http._tcp.", "_https._tcp."]);
  });

  test("domains end with a dot; nothing is local.", () => {
    const cases = [["local", "local."], [" corp.example. ", "corp.example."], ["", "local."], [undefined, "local."]];
    for (const [input, expected] of cases) assert.equal(normalizedDiagnosticDomain(input), expected);
  });

  test("a new report starts from the current selection and settings", () => {
    const state = freshState();
    state.settings.mdnsListenerMode = "wildcard";
    state.settings.advancedDnsSd.timeoutMs = 2000;
    const report = startServiceDiscoveryDiagnosticSession(state, NOW);
    assert.equal(state.serviceDiscoveryDiagnostic, report);
    assert.deepEqual(report.selectedInterfaces, [{ name: "eth0", ip: "10.0.0.2" }, { name: "wlan0", ip: "" }]);
    assert.deepEqual(report.serviceTypes, ["_http._tcp.", "_https._tcp."]);
    assert.deepEqual([report.domain, report.listenerMode, report.timeoutMs, report.sampleLimit], ["local.", "wildcard", 2000, 25]);
    assert.equal(report.lastUpdated, "");
    clearServiceDiscoveryDiagnostic(state);
    assert.equal(state.serviceDiscoveryDiagnostic, undefined);
    assert.equal(state.serviceDiscoveryAccumulator, undefined);
  });
});

describe("adding events", () => {
  test("an event with no report starts one; an event that is no record changes nothing", () => {
    const state = freshState();
    for (const junk of [null, "ptr", 42, [ptr("A")]]) {
      assert.doesNotThrow(() => accumulateServiceDiscoveryDiagnostic(state, junk, NOW));
    }
    assert.equal(state.serviceDiscoveryDiagnostic, undefined);
    accumulateServiceDiscoveryDiagnostic(state, { stage: "packet_received" }, NOW);
    assert.equal(state.serviceDiscoveryDiagnostic.mdnsPacketsReceived, 1);
    assert.equal(state.serviceDiscoveryDiagnostic.lastUpdated, new Date(NOW).toISOString(), "no timestamp: now");
  });

  test("run fields, interfaces and service types follow the events", () => {
    const report = reportOf([
      { stage: "session", backend: "packet_mdns", source: "mdns", domain: "example", timeoutMs: 3000, timestamp: at(5) },
      { stage: "session", backend: "", source: "  ", domain: "", timeoutMs: 0, timestamp: at(6) },
      { stage: "session", interfaceName: " eth0 ", interfaceIP: "10.0.0.2" }, // known pair
      { stage: "session", interfaceName: "", interfaceIP: "10.9.9.9" },
      { stage: "session", interfaceName: "", interfaceIP: "10.9.9.9" },
      { stage: "session", serviceType: " _ipp._tcp", timestamp: at(7) },
      { stage: "session", serviceType: "_http._tcp." },
    ]);
    assert.deepEqual([report.backend, report.source, report.domain, report.timeoutMs], ["packet_mdns", "mdns", "example.", 3000]);
    assert.deepEqual(report.selectedInterfaces.slice(2), [{ name: "Unknown", ip: "10.9.9.9" }]);
    assert.deepEqual(report.serviceTypes, ["_http._tcp.", "_https._tcp.", "_ipp._tcp."]);
    assert.equal(report.lastUpdated, new Date(NOW).toISOString());
  });

  test("members of the wrong type count as missing", () => {
    const report = reportOf([{ stage: "ptr_discovered", serviceName: 7, interfaceName: {}, port: "80", timestamp: 5 }]);
    assert.equal(report.ptrRecordsDiscovered, 1);
    assert.deepEqual(report.ptrSamples, []);
  });

  test("backend notes: reason and detail combined, blanks and repeats dropped", () => {
    const report = reportOf([
      { stage: "backend_note", reason: "multicast_listener_mode", detail: "legacy" },
      { stage: "backend_note", reason: "multicast_listener_mode", detail: "legacy" },
      { stage: "backend_note", detail: "only detail" },
      { stage: "backend_note", reason: "only_reason" },
      { stage: "backend_note" },
      { stage: "backend_note", detail: "   " },
    ]);
    assert.deepEqual(report.notes, ["multicast_listener_mode: legacy", "only detail", "only_reason", "Backend note"]);
  });

  test("counters count each key once, whatever its case and blanks", () => {
    const report = reportOf([
      { stage: "packet_received" }, { stage: "packet_received" },
      ptr("Printer"), ptr("printer "), ptr("Printer", { interfaceName: "wlan0" }),
      srv("Printer", "p.local."), srv("Printer", "p.local.", { port: 443 }),
      { stage: "txt_resolved", serviceName: "Printer" }, { stage: "txt_resolved", serviceName: "Printer" },
      { stage: "a_resolved", hostname: "p.local.", ip: "10.0.0.9" }, { stage: "a_resolved", hostname: "P.LOCAL.", ip: "10.0.0.9" },
      { stage: "aaaa_resolved", hostname: "p.local.", ipv6: "fe80::1" },
      resolution("success", "Printer", "p.local.", { ip: "10.0.0.9" }),
      resolution("success", "Printer", "p.local.", { ip: "10.0.0.9" }),
      resolution("failure", "Other", "o.local.", { reason: "timeout" }),
      resolution("", "Other", "o.local.", { reason: "timeout" }),
    ]);
    assert.deepEqual(
      [
        report.mdnsPacketsReceived, report.ptrRecordsDiscovered, report.srvRecordsResolved, report.txtRecordsResolved,
        report.aRecordsResolved, report.aaaaRecordsResolved, report.hostnameResolutionSuccess,
        report.hostnameResolutionFailure,
      ],
      [2, 2, 2, 1, 1, 1, 1, 2],
    );
  });

  test("the same PTR on every browse pass counts once; the 26th distinct one counts but adds no sample", () => {
    const events = [];
    for (let pass = 0; pass < 3; pass++) {
      for (let n = 1; n <= DIAGNOSTIC_SAMPLE_LIMIT + 1; n++) events.push(ptr(`Device ${n}`));
    }
    const report = reportOf(events);
    assert.equal(report.ptrRecordsDiscovered, 26);
    assert.equal(report.ptrSamples.length, 25);
    assert.equal(report.ptrSamples.at(-1).serviceName, "Device 25");
    assert.deepEqual(report.ptrSamples[0], { timestamp: at(0), interfaceName: "eth0", interfaceIP: "10.0.0.2", serviceName: "Device 1" });
  });

  test("a failure after an SRV gives both samples; a later success does not remove them", () => {
    const report = reportOf([
      srv("Camera", "cam.local.", { port: 8443, timestamp: at(1) }),
      srv("Camera", "cam.local.", { port: 9999, timestamp: at(3) }), // the first pending target stays
      resolution("failure", "Camera", "cam.local.", { timestamp: at(10) }),
      resolution("success", "Camera", "cam.local.", { ip: "10.0.0.7", timestamp: at(11) }),
    ]);
    assert.deepEqual(report.hostnameResolutionFailureSamples, [
      { timestamp: at(10), interfaceName: "eth0", interfaceIP: "", serviceName: "Camera", hostname: "cam.local.",
        reason: "hostname_resolution_failed" },
    ]);
    assert.deepEqual(report.unmatchedSrvSamples, [
      { timestamp: at(10), interfaceName: "eth0", interfaceIP: "", serviceName: "Camera", hostname: "cam.local.",
        port: 8443, reason: "no_ip_record_resolved_before_timeout" },
    ]);
  });

  test("a success forgets the pending target, so a later failure gives no unmatched sample", () => {
    const report = reportOf([
      srv("Camera", "cam.local."),
      resolution("success", "Camera", "cam.local.", { ip: "10.0.0.7" }),
      resolution("failure", "Camera", "cam.local.", { reason: "timeout", timestamp: "" }),
    ]);
    assert.equal(report.unmatchedSrvSamples.length, 0);
    assert.deepEqual(report.hostnameResolutionFailureSamples.map((s) => [s.reason, s.timestamp]), [
      ["timeout", new Date(NOW).toISOString()],
    ]);
  });

  test("an outcome other than failure counts but samples nothing and drops the pending target", () => {
    const report = reportOf([
      srv("Camera", "cam.local."),
      resolution("partial", "Camera", "cam.local."),
      resolution("failure", "Camera", "cam.local."),
    ]);
    assert.equal(report.hostnameResolutionFailure, 2);
    assert.equal(report.hostnameResolutionFailureSamples.length, 1);
    assert.equal(report.unmatchedSrvSamples.length, 0);
  });

  test("final and dropped records count every distinct record beyond the sample limit", () => {
    const events = [];
    for (let n = 1; n <= 30; n++) {
      const created = { stage: "device_record_created", interfaceName: "eth0", serviceName: `S${n}`, ip: `10.0.0.${n}`,
        mac: "aa:bb", status: "complete", product: "4711", hostname: `h${n}.local.` };
      events.push(created, { ...created, serviceName: `s${n}` });
    }
    events.push(
      { stage: "record_dropped", serviceName: "A", reason: "no_ip" },
      { stage: "record_dropped", serviceName: "A", reason: "no_ip" },
      { stage: "record_dropped", serviceName: "B", reason: "no_ip" },
      { stage: "record_dropped", serviceName: "C" },
      { stage: "record_dropped", serviceName: "D", reason: "__proto__" },
    );
    const report = reportOf(events);
    assert.equal(report.finalDeviceRecordsCreated, 30);
    assert.equal(report.finalDeviceRecords.length, 25);
    assert.equal(report.finalDeviceRecords[0].product, "4711");
    assert.equal(report.droppedRecordCount, 4);
    assert.deepEqual(Object.entries(report.droppedByReason), [["no_ip", 2], ["unknown", 1], ["__proto__", 1]]);
    assert.equal(JSON.parse(JSON.stringify(report)).droppedByReason.no_ip, 2, "the map is written out as JSON");
    assert.deepEqual(report.droppedRecords.map((r) => r.reason), ["no_ip", "no_ip", "unknown", "__proto__"]);
  });

  test("a new session replaces the report and its remembered keys", () => {
    const state = freshState();
    reportOf([ptr("A")], state);
    reportOf([ptr("A")], state);
    assert.equal(state.serviceDiscoveryDiagnostic.ptrRecordsDiscovered, 1);
    assert.equal(state.serviceDiscoveryDiagnostic.ptrSamples.length, 1);
  });
});

describe("diagnostic view model", () => {
  const clockTime = (timestamp) => `t(${timestamp})`;
  const sectionOf = (model, title) => model.find((s) => s.title === title);

  test("no report: no model", () => {
    assert.equal(diagnosticViewModel(undefined), null);
  });

  test("an empty report: eight sections with their placeholders", () => {
    const state = freshState();
    state.interfaces[1].ip = "";
    state.selectedInterfaces = new Set();
    const model = diagnosticViewModel(reportOf([], state), clockTime);
    assert.deepEqual(model.map((s) => s.title), [
      "Service discovery inputs", "Discovery stages", "Notes", "PTR samples", "Hostname/IP failures",
      "Unmatched SRV targets", "Final DeviceRecords", "Dropped records",
    ]);
    const inputs = Object.fromEntries(model[0].lists.map((l) => [l.label, l.values]));
    assert.deepEqual(inputs, {
      Interfaces: ["None"],
      "Service types": ["_http._tcp.", "_https._tcp."],
      "DNS domain": ["local."],
      "Listener mode": ["legacy"],
      Timeout: ["1500 ms"],
      Backend: ["Waiting for service discovery events"],
      Source: ["mDNS"],
      "Last updated": ["Waiting for service discovery events"],
    });
    assert.deepEqual(model[1].metrics.map((m) => m.value), Array(10).fill("0"));
    assert.equal(model[1].metrics[6].label, "Hostname -> IP success");
    assert.deepEqual(model[2].lists, [{ label: "", values: ["No backend notes captured yet."] }]);
    for (const s of model.slice(3)) {
      assert.deepEqual(s.table.rows, [], s.title);
      assert.match(s.table.emptyMessage, /^No /);
    }
    assert.equal(sectionOf(model, "PTR samples").note.startsWith("First 25 unique PTR instance names"), true);
    assert.equal(sectionOf(model, "Final DeviceRecords").table.emptyMessage, "No final DeviceRecords created yet.");
  });

  test("inputs: interfaces without IPv4, the source's display name, run values from events", () => {
    const model = diagnosticViewModel(reportOf([{ stage: "x", source: "dns_sd", backend: "resolver", timestamp: at(9) }]), clockTime);
    const inputs = Object.fromEntries(model[0].lists.map((l) => [l.label, l.values]));
    assert.deepEqual(inputs.Interfaces, ["eth0 (10.0.0.2)", "wlan0 (no IPv4)"]);
    assert.deepEqual([inputs.Source, inputs.Backend, inputs["Last updated"]], [["DNS-SD"], ["resolver"], [at(9)]]);
  });

  test("inputs: the browse domains found, each once, beside the domain the find was asked for", () => {
    const found = (domain) => ({ stage: "browse_domain_discovered", source: "dns_sd", domain });
    const report = reportOf([found("wide.test."), found("Wide.Test"), found(" corp.test "), { stage: "x", domain: "" }]);
    assert.deepEqual(report.browseDomains, ["wide.test.", "corp.test."]);
    const inputs = Object.fromEntries(diagnosticViewModel(report, clockTime)[0].lists.map((l) => [l.label, l.values]));
    assert.deepEqual(inputs["DNS domain"], ["local."]);
    assert.deepEqual(inputs["Browse domains found"], ["wide.test.", "corp.test."]);
  });

  test("drop reasons: largest count first, equal counts by reason", () => {
    const drop = (serviceName, reason) => ({ stage: "record_dropped", serviceName, reason });
    const model = diagnosticViewModel(reportOf([
      drop("1", "zeta"), drop("2", "alpha"), drop("3", "beta"), drop("4", "beta"), drop("5", "item10"), drop("6", "item9"),
    ]), clockTime);
    assert.deepEqual(model[2].lists[1], {
      label: "Drop reasons", values: ["2 x beta", "1 x alpha", "1 x item9", "1 x item10", "1 x zeta"],
    });
    const report = reportOf([drop("1", "x")]);
    report.droppedByReason = {};
    assert.deepEqual(diagnosticViewModel(report, clockTime)[2].lists[1].values, ["No drop reasons retained."]);
  });

  test("tables: newest first, then each table's own tie-breakers, with Unknown and Unavailable", () => {
    const report = reportOf([
      ptr("Beta", { timestamp: at(1) }), ptr("alpha", { timestamp: at(1) }), ptr("Zulu", { timestamp: at(5) }),
      ptr("Old", { timestamp: "not a time" }),
      resolution("failure", "S1", "b.local.", { reason: "timeout", timestamp: at(1) }),
      resolution("failure", "S2", "a.local.", { reason: "timeout", timestamp: at(1) }),
      resolution("failure", "S3", "", { reason: "", timestamp: at(1) }),
      srv("U1", "h.local.", { port: 0 }), srv("U2", "h.local.", { port: 80 }), srv("U3", "a.local.", { port: 9 }),
      resolution("failure", "U1", "h.local.", { timestamp: at(3) }),
      resolution("failure", "U2", "h.local.", { timestamp: at(3) }),
      resolution("failure", "U3", "a.local.", { timestamp: at(3) }),
      { stage: "device_record_created", serviceName: "D1", ip: "10.0.0.9", timestamp: at(1) },
      { stage: "device_record_created", serviceName: "D2", ip: "10.0.0.10", timestamp: at(1) },
      { stage: "device_record_created", serviceName: "D3", timestamp: at(2) },
      { stage: "record_dropped", serviceName: "X1", reason: "b", timestamp: at(1) },
      { stage: "record_dropped", serviceName: "X2", reason: "a", timestamp: at(1) },
    ]);
    const model = diagnosticViewModel(report, clockTime);
    const column = (title, index) => sectionOf(model, title).table.rows.map((row) => row[index]);

    assert.deepEqual(column("PTR samples", 2), ["Zulu", "alpha", "Beta", "Old"]);
    assert.deepEqual(sectionOf(model, "PTR samples").table.rows[3], ["t(not a time)", "eth0", "Old"]);

    // The failure sample without host name keeps the default reason.
    assert.deepEqual(column("Hostname/IP failures", 4).slice(-3), ["hostname_resolution_failed", "timeout", "timeout"]);
    assert.deepEqual(column("Hostname/IP failures", 3).slice(-3), ["Unknown", "a.local.", "b.local."]);

    const unmatched = sectionOf(model, "Unmatched SRV targets").table;
    assert.deepEqual(unmatched.rows.map((row) => [row[3], row[4]]), [["a.local.", "9"], ["h.local.", "Unknown"], ["h.local.", "80"]]);

    const records = sectionOf(model, "Final DeviceRecords").table.rows;
    assert.deepEqual(records.map((row) => row[4]), ["Unavailable", "10.0.0.10", "10.0.0.9"]);
    assert.deepEqual(records[0], ["t(" + at(2) + ")", "Unknown", "D3", "Unknown", "Unavailable", "Unknown", "Unavailable", "Unknown"]);

    assert.deepEqual(column("Dropped records", 5), ["a", "b"]);
    assert.deepEqual(column("Dropped records", 4), ["Unavailable", "Unavailable"]);
  });

  test("the section notes carry the report's sample limit", () => {
    const report = reportOf([]);
    report.sampleLimit = 7;
    const notes = diagnosticViewModel(report, clockTime).slice(3).map((s) => s.note);
    assert.ok(notes.every((note) => note.startsWith("First 7 unique")), notes.join("\n"));
  });
});

describe("log view texts", () => {
  test("type labels and tints", () => {
    const cases = [
      ["scan_started", "Scan Started", "scan"],
      ["scan_failed", "Scan Failed", "error"],
      ["scan_event_error", "Scan Event Error", "error"],
      ["interfaces_failed", "Interfaces Failed", "error"],
      ["developer_mode_changed", "Developer Mode Changed", ""],
      ["app_started", "App Started", ""],
    ];
    for (const [type, label, tint] of cases) {
      assert.equal(diagnosticTypeLabel(type), label);
      assert.equal(diagnosticTypeTint(type), tint, type);
    }
  });

  test("details as indented JSON, or the fallback text", () => {
    assert.equal(diagnosticDetailsText({ a: [1] }), '{\n  "a": [\n    1\n  ]\n}');
    const cyclic = {};
    cyclic.self = cyclic;
    assert.equal(diagnosticDetailsText(cyclic), "Unable to render diagnostic details.");
    assert.equal(diagnosticDetailsText(undefined), "Unable to render diagnostic details.");
    assert.equal(diagnosticDetailsText({ big: 1n }), "Unable to render diagnostic details.");
  });

  test("times of day; a text that is no time is shown unchanged", () => {
    assert.match(formatLogTime("2024-05-01T12:34:56.789Z"), /\d{2}\D\d{2}\D\d{2}/);
    for (const raw of ["yesterday", "", "2024-13-45T99:00:00Z"]) assert.equal(formatLogTime(raw), raw);
  });

  test("tab tooltips", () => {
    const cases = [
      [diagnosticTabTooltip(undefined), "Service discovery diagnostics"],
      [diagnosticTabTooltip({ finalDeviceRecordsCreated: 0 }), "Service discovery diagnostics"],
      [diagnosticTabTooltip({ finalDeviceRecordsCreated: 1 }), "1 device record created"],
      [diagnosticTabTooltip({ finalDeviceRecordsCreated: 3 }), "3 device records created"],
      [logTabTooltip(1), "1 diagnostic event retained"],
      [logTabTooltip(0), "0 diagnostic events retained"],
      [logTabTooltip(300), "300 diagnostic events retained"],
    ];
    for (const [actual, expected] of cases) assert.equal(actual, expected);
  });
});

test("redraws of the diagnostic view: at most one per interval, only while the tab is shown", () => {
  const clock = fakeClock();
  let shown = true;
  let redraws = 0;
  const scheduler = createDiagnosticRedrawScheduler({
    shown: () => shown,
    redraw: () => void redraws++,
    setTimer: clock.setTimeout,
    clearTimer: clock.clearTimeout,
  });
  for (let i = 0; i < 10; i++) scheduler.request();
  clock.advance(DIAGNOSTIC_RENDER_INTERVAL_MS - 1);
  assert.equal(redraws, 0);
  clock.advance(1);
  assert.equal(redraws, 1);

  scheduler.request();
  shown = false;
  clock.advance(DIAGNOSTIC_RENDER_INTERVAL_MS);
  assert.equal(redraws, 1, "the tab was left before the redraw fired");
  scheduler.request();
  assert.equal(clock.pending(), 0, "nothing is scheduled while the tab is hidden");

  shown = true;
  scheduler.request();
  scheduler.cancel();
  clock.advance(DIAGNOSTIC_RENDER_INTERVAL_MS);
  assert.equal(redraws, 1);
});
