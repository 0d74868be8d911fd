// The service discovery diagnostic report: built up from the diagnostic events a find
// streams in, it shows at which stage (browse, SRV, hostname to IP, device record)
// discovery stops. Also the texts of the developer log view. No DOM here; the views draw
// the view models made below.
import { compareText } from "./device-table.js";
import { sourceDisplay } from "./device-text.js";
import { isRecord, text, timestampValue } from "./device-record.js";
import { countOf, selectedInterfaceNames } from "./page-state.js";

export const DIAGNOSTIC_SAMPLE_LIMIT = 25;
export const DIAGNOSTIC_RENDER_INTERVAL_MS = 250;

const DEFAULT_SERVICE_TYPES = Object.freeze(["_http._tcp.", "_https._tcp."]);
const SERVICE_TYPE_PATTERN = /^_[a-z0-9-]+\._(tcp|udp)\.$/i;
const WAITING = "Waiting for service discovery events";

function endedWithDot(value) {
  return value.endsWith(".") ? value : value + ".";
}

export function serviceDiscoveryTypesForSettings(settings) {
  const dnsSd = isRecord(settings) && isRecord(settings.advancedDnsSd) ? settings.advancedDnsSd : {};
  const candidates = [
    ...(Array.isArray(dnsSd.serviceTypes) ? dnsSd.serviceTypes : []),
    dnsSd.serviceType,
    dnsSd.customServiceType,
  ];
  const types = [];
  for (const candidate of candidates) {
    const trimmed = text(candidate).trim();
    if (trimmed === "") continue;
    const type = endedWithDot(trimmed);
    if (SERVICE_TYPE_PATTERN.test(type) && !types.includes(type)) types.push(type);
  }
  return types.length > 0 ? types : [...DEFAULT_SERVICE_TYPES];
}

export function normalizedDiagnosticDomain(domain) {
  const trimmed = text(domain).trim();
  return trimmed === "" ? "local." : endedWithDot(trimmed);
}

function interfaceKey(name, ip) {
  return `${name}|${ip}`;
}

function newReport(state) {
  const settings = isRecord(state.settings) ? state.settings : {};
  const dnsSd = isRecord(settings.advancedDnsSd) ? settings.advancedDnsSd : {};
  const interfaces = Array.isArray(state.interfaces) ? state.interfaces.filter(isRecord) : [];
  const selected =
    state.selectedInterfaces && typeof state.selectedInterfaces[Symbol.iterator] === "function"
      ? selectedInterfaceNames({ interfaces, selectedInterfaces: state.selectedInterfaces })
      : [];
  return {
    backend: "",
    source: "",
    selectedInterfaces: selected.map((name) => ({
      name,
      ip: text(interfaces.find((entry) => entry.name === name)?.ip),
    })),
    serviceTypes: serviceDiscoveryTypesForSettings(settings),
    domain: normalizedDiagnosticDomain(dnsSd.domain),
    listenerMode: text(settings.mdnsListenerMode),
    timeoutMs: Number.isFinite(dnsSd.timeoutMs) ? dnsSd.timeoutMs : 0,
    sampleLimit: DIAGNOSTIC_SAMPLE_LIMIT,
    mdnsPacketsReceived: 0,
    ptrRecordsDiscovered: 0,
    srvRecordsResolved: 0,
    txtRecordsResolved: 0,
    aRecordsResolved: 0,
    aaaaRecordsResolved: 0,
    hostnameResolutionSuccess: 0,
    hostnameResolutionFailure: 0,
    finalDeviceRecordsCreated: 0,
    droppedRecordCount: 0,
    // No prototype: a reason such as "__proto__" is just another key.
    droppedByReason: Object.create(null),
    ptrSamples: [],
    hostnameResolutionFailureSamples: [],
    unmatchedSrvSamples: [],
    finalDeviceRecords: [],
    droppedRecords: [],
    notes: [],
    // Wide-area domains the workstation's search domains advertise, browsed beside "local.".
    browseDomains: [],
    lastUpdated: "",
  };
}

// What the report remembers beside itself so that a repeated announcement costs one set
// lookup. Kept out of the report, which is exported as JSON.
function newAccumulator(report) {
  return {
    counterKeys: new Set(),
    sampleKeys: {
      ptrSamples: new Set(),
      hostnameResolutionFailureSamples: new Set(),
      unmatchedSrvSamples: new Set(),
      finalDeviceRecords: new Set(),
      droppedRecords: new Set(),
    },
    interfaceKeys: new Set(report.selectedInterfaces.map((entry) => interfaceKey(entry.name, entry.ip))),
    serviceTypes: new Set(report.serviceTypes),
    notes: new Set(),
    pendingSrvTargets: new Map(),
  };
}

// A new report for the find that starts now. `now` is accepted for symmetry with
// accumulate; a new report has not been updated yet, so `lastUpdated` stays "".
export function startServiceDiscoveryDiagnosticSession(state, now = Date.now()) {
  const report = newReport(state);
  state.serviceDiscoveryDiagnostic = report;
  state.serviceDiscoveryAccumulator = newAccumulator(report);
  return report;
}

export function clearServiceDiscoveryDiagnostic(state) {
  state.serviceDiscoveryDiagnostic = undefined;
  state.serviceDiscoveryAccumulator = undefined;
}

// Each part as text, trimmed and lower-cased: announcements differing only in case or
// surrounding blanks are one record.
function keyOf(parts) {
  return parts.map((part) => (part === undefined || part === null ? "" : String(part)).trim().toLowerCase()).join("|");
}

const EVENT_TEXT_FIELDS = [
  "timestamp", "source", "backend", "stage", "interfaceName", "interfaceIP", "serviceType", "domain",
  "serviceName", "hostname", "ip", "ipv6", "product", "mac", "status", "outcome", "reason", "detail",
];

// The event with every member of known type: it comes from the network through the
// helper, so a member of the wrong type counts as missing.
function readEvent(raw) {
  const event = {};
  for (const field of EVENT_TEXT_FIELDS) event[field] = text(raw[field]);
  event.port = Number.isInteger(raw.port) && raw.port > 0 ? raw.port : 0;
  event.timeoutMs = Number.isFinite(raw.timeoutMs) ? raw.timeoutMs : 0;
  return event;
}

function countOnce(report, accumulator, counter, stage, parts) {
  const key = stage + "|" + keyOf(parts);
  if (accumulator.counterKeys.has(key)) return;
  accumulator.counterKeys.add(key);
  report[counter] += 1;
}

// Each sample list holds the first distinct samples up to the limit.
function addSample(report, accumulator, list, key, sample) {
  if (key.replaceAll("|", "") === "") return;
  const seen = accumulator.sampleKeys[list];
  if (seen.has(key)) return;
  seen.add(key);
  if (report[list].length < DIAGNOSTIC_SAMPLE_LIMIT) report[list].push(sample);
}

// Unlike the sample lists, these two count every distinct record, retained or not.
function addCountedRecord(report, accumulator, list, counter, key, sample) {
  const seen = accumulator.sampleKeys[list];
  if (seen.has(key)) return false;
  seen.add(key);
  report[counter] += 1;
  if (report[list].length < DIAGNOSTIC_SAMPLE_LIMIT) report[list].push(sample);
  return true;
}

function pendingSrvKey(e) {
  return keyOf([e.interfaceName, e.serviceType, e.domain, e.serviceName, e.hostname]);
}

function noteOf(e) {
  if (e.reason !== "" && e.detail !== "") return `${e.reason}: ${e.detail}`;
  return e.detail || e.reason || "Backend note";
}

function addToStage(report, accumulator, e, timestamp) {
  const where = { timestamp, interfaceName: e.interfaceName, interfaceIP: e.interfaceIP };
  switch (e.stage) {
    case "backend_note": {
      const note = noteOf(e).trim();
      if (note !== "" && !accumulator.notes.has(note)) {
        accumulator.notes.add(note);
        report.notes.push(note);
      }
      break;
    }
    case "packet_received":
      report.mdnsPacketsReceived += 1;
      break;
    case "browse_domain_discovered": {
      const domain = normalizedDiagnosticDomain(e.domain);
      if (!report.browseDomains.some((d) => keyOf([d]) === keyOf([domain]))) report.browseDomains.push(domain);
      break;
    }
    case "ptr_discovered": {
      const parts = [e.interfaceName, e.serviceType, e.domain, e.serviceName];
      countOnce(report, accumulator, "ptrRecordsDiscovered", e.stage, parts);
      if (e.serviceName !== "") {
        addSample(report, accumulator, "ptrSamples", keyOf(parts), { ...where, serviceName: e.serviceName });
      }
      break;
    }
    case "srv_resolved": {
      countOnce(report, accumulator, "srvRecordsResolved", e.stage, [e.interfaceName, e.serviceName, e.hostname, e.port]);
      if (e.serviceName !== "" && e.hostname !== "") {
        const key = pendingSrvKey(e);
        if (!accumulator.pendingSrvTargets.has(key)) {
          accumulator.pendingSrvTargets.set(key, {
            ...where, serviceName: e.serviceName, hostname: e.hostname, port: e.port, reason: "",
          });
        }
      }
      break;
    }
    case "txt_resolved":
      countOnce(report, accumulator, "txtRecordsResolved", e.stage, [e.interfaceName, e.serviceName]);
      break;
    case "a_resolved":
      countOnce(report, accumulator, "aRecordsResolved", e.stage, [e.interfaceName, e.hostname, e.ip]);
      break;
    case "aaaa_resolved":
      countOnce(report, accumulator, "aaaaRecordsResolved", e.stage, [e.interfaceName, e.hostname, e.ipv6]);
      break;
    case "hostname_resolution":
      addHostnameResolution(report, accumulator, e, where);
      break;
    case "device_record_created":
      addCountedRecord(
        report, accumulator, "finalDeviceRecords", "finalDeviceRecordsCreated",
        e.stage + "|" + keyOf([e.interfaceName, e.serviceName, e.hostname, e.ip, e.mac, e.status]),
        {
          ...where, serviceName: e.serviceName, hostname: e.hostname, ip: e.ip, product: e.product, mac: e.mac,
          status: e.status,
        },
      );
      break;
    case "record_dropped": {
      const reason = e.reason || "unknown";
      const added = addCountedRecord(
        report, accumulator, "droppedRecords", "droppedRecordCount",
        e.stage + "|" + keyOf([e.interfaceName, e.serviceName, e.hostname, e.ip, reason]),
        { ...where, serviceName: e.serviceName, hostname: e.hostname, ip: e.ip, reason },
      );
      if (added) report.droppedByReason[reason] = (report.droppedByReason[reason] ?? 0) + 1;
      break;
    }
    default:
      break;
  }
}

function addHostnameResolution(report, accumulator, e, where) {
  const pendingKey = pendingSrvKey(e);
  if (e.outcome === "success") {
    countOnce(report, accumulator, "hostnameResolutionSuccess", e.stage,
      [e.interfaceName, e.serviceName, e.hostname, e.ip, e.ipv6, e.outcome]);
    accumulator.pendingSrvTargets.delete(pendingKey);
    return;
  }
  countOnce(report, accumulator, "hostnameResolutionFailure", e.stage,
    [e.interfaceName, e.serviceName, e.hostname, e.reason, e.outcome]);
  if (e.outcome === "failure") {
    if (e.serviceName !== "" || e.hostname !== "") {
      addSample(report, accumulator, "hostnameResolutionFailureSamples",
        keyOf([e.interfaceName, e.serviceType, e.domain, e.serviceName, e.hostname, e.reason]),
        { ...where, serviceName: e.serviceName, hostname: e.hostname, reason: e.reason || "hostname_resolution_failed" });
    }
    const pending = accumulator.pendingSrvTargets.get(pendingKey);
    if (pending) {
      addSample(report, accumulator, "unmatchedSrvSamples", pendingKey, {
        ...pending,
        timestamp: e.timestamp || pending.timestamp,
        reason: e.reason || "no_ip_record_resolved_before_timeout",
      });
    }
  }
  accumulator.pendingSrvTargets.delete(pendingKey);
}

// Adds one "serviceDiscoveryDiagnostic" event to the report; an event that is no record
// is ignored. Redrawing is the view's business.
export function accumulateServiceDiscoveryDiagnostic(state, event, now = Date.now()) {
  if (!isRecord(event)) return;
  if (!isRecord(state.serviceDiscoveryDiagnostic) || !isRecord(state.serviceDiscoveryAccumulator)) {
    startServiceDiscoveryDiagnosticSession(state, now);
  }
  const report = state.serviceDiscoveryDiagnostic;
  const accumulator = state.serviceDiscoveryAccumulator;
  const e = readEvent(event);
  const timestamp = e.timestamp !== "" ? e.timestamp : new Date(now).toISOString();

  report.lastUpdated = timestamp;
  if (e.backend.trim() !== "") report.backend = e.backend;
  if (e.source.trim() !== "") report.source = e.source;
  // A discovered browse domain is no domain the find was asked for.
  if (e.domain.trim() !== "" && e.stage !== "browse_domain_discovered") report.domain = normalizedDiagnosticDomain(e.domain);
  if (e.timeoutMs !== 0) report.timeoutMs = e.timeoutMs;

  const name = e.interfaceName.trim();
  const ip = e.interfaceIP.trim();
  if ((name !== "" || ip !== "") && !accumulator.interfaceKeys.has(interfaceKey(name, ip))) {
    accumulator.interfaceKeys.add(interfaceKey(name, ip));
    report.selectedInterfaces.push({ name: name || "Unknown", ip });
  }

  const serviceType = e.serviceType.trim();
  if (serviceType !== "") {
    const type = endedWithDot(serviceType);
    if (!accumulator.serviceTypes.has(type)) {
      accumulator.serviceTypes.add(type);
      report.serviceTypes.push(type);
    }
  }

  addToStage(report, accumulator, e, timestamp);
}

// ---- texts of the log view ----

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

export function formatLogTime(timestamp) {
  const ms = timestampValue(timestamp);
  if (ms === 0) return typeof timestamp === "string" ? timestamp : String(timestamp ?? "");
  return timeFormat.format(new Date(ms));
}

export function diagnosticTypeLabel(type) {
  return String(type ?? "")
    .split("_")
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(" ");
}

export function diagnosticTypeTint(type) {
  const value = String(type ?? "");
  if (value.includes("failed") || value.includes("error")) return "error";
  if (value.startsWith("scan_")) return "scan";
  return "";
}

export function diagnosticDetailsText(details) {
  try {
    const json = JSON.stringify(details, null, 2);
    if (typeof json === "string") return json;
  } catch {
    // Cyclic or otherwise unwritable: the fallback below.
  }
  return "Unable to render diagnostic details.";
}

export function diagnosticTabTooltip(report) {
  const created = isRecord(report) && Number.isInteger(report.finalDeviceRecordsCreated) ? report.finalDeviceRecordsCreated : 0;
  return created >= 1 ? `${countOf(created, "device record")} created` : "Service discovery diagnostics";
}

export function logTabTooltip(count) {
  return `${countOf(count, "diagnostic event")} retained`;
}

// ---- the diagnostic view ----

export const NO_DIAGNOSTIC_REPORT = "Run Find Devices in Developer mode to inspect the service discovery stages.";

function orUnknown(value) {
  return text(value).trim() === "" ? "Unknown" : text(value);
}

function orUnavailable(value) {
  return text(value).trim() === "" ? "Unavailable" : text(value);
}

function valueList(label, values) {
  return { label, values: values.length > 0 ? values : ["None"] };
}

function samples(report, list) {
  return Array.isArray(report[list]) ? report[list].filter(isRecord) : [];
}

function newestFirst(a, b) {
  return timestampValue(b.timestamp) - timestampValue(a.timestamp);
}

function table(columns, rows, emptyMessage) {
  return { columns, rows, emptyMessage };
}

function section(title, note, { lists = [], metrics = [], table: tableModel = null } = {}) {
  return { title, note, lists, metrics, table: tableModel };
}

function count(report, member) {
  return Number.isFinite(report[member]) ? report[member] : 0;
}

const STAGE_METRICS = [
  ["mdnsPacketsReceived", "mDNS packets received"],
  ["ptrRecordsDiscovered", "PTR records discovered"],
  ["srvRecordsResolved", "SRV records resolved"],
  ["txtRecordsResolved", "TXT records resolved"],
  ["aRecordsResolved", "A records resolved"],
  ["aaaaRecordsResolved", "AAAA records resolved"],
  ["hostnameResolutionSuccess", "Hostname -> IP success"],
  ["hostnameResolutionFailure", "Hostname -> IP failure"],
  ["finalDeviceRecordsCreated", "Final DeviceRecords created"],
  ["droppedRecordCount", "Records dropped"],
];

function dropReasons(report) {
  const byReason = isRecord(report.droppedByReason) ? report.droppedByReason : {};
  return Object.entries(byReason)
    .filter(([, n]) => Number.isFinite(n))
    .sort(([reasonA, a], [reasonB, b]) => b - a || compareText(reasonA, reasonB))
    .map(([reason, n]) => `${n} x ${reason}`);
}

// Everything the diagnostic view shows, as text: null when there is no report yet (the
// view then shows NO_DIAGNOSTIC_REPORT). Sections in display order, each
// { title, note, lists: [{ label, values }], metrics: [{ label, value }],
//   table: null | { columns, rows, emptyMessage } }. A list without a label ("") is
// shown without a heading of its own.
export function diagnosticViewModel(report, formatTime = formatLogTime) {
  if (!isRecord(report)) return null;
  const limit = Number.isInteger(report.sampleLimit) ? report.sampleLimit : DIAGNOSTIC_SAMPLE_LIMIT;
  const time = (sample) => formatTime(text(sample.timestamp));
  const interfaces = Array.isArray(report.selectedInterfaces) ? report.selectedInterfaces.filter(isRecord) : [];
  const serviceTypes = Array.isArray(report.serviceTypes) ? report.serviceTypes.filter((t) => typeof t === "string") : [];
  const notes = Array.isArray(report.notes) ? report.notes.filter((n) => typeof n === "string") : [];
  const timeout = Number.isFinite(report.timeoutMs) ? report.timeoutMs : 0;
  const browseDomains = Array.isArray(report.browseDomains) ? report.browseDomains.filter((d) => typeof d === "string") : [];

  const inputs = section(
    "Service discovery inputs",
    "These are the exact parameters used for the current diagnostic session.",
    {
      lists: [
        valueList("Interfaces", interfaces.map((entry) => `${text(entry.name)} (${text(entry.ip) || "no IPv4"})`)),
        valueList("Service types", serviceTypes),
        valueList("DNS domain", [text(report.domain) || "local."]),
        ...(browseDomains.length > 0 ? [valueList("Browse domains found", browseDomains)] : []),
        valueList("Listener mode", [text(report.listenerMode) || "legacy"]),
        valueList("Timeout", [`${timeout} ms`]),
        valueList("Backend", [text(report.backend) || WAITING]),
        valueList("Source", [sourceDisplay(text(report.source) || "passive_service")]),
        valueList("Last updated", [text(report.lastUpdated) || WAITING]),
      ],
    },
  );

  const stages = section("Discovery stages", "Use these counts to see exactly where Windows starts falling behind macOS.", {
    metrics: STAGE_METRICS.map(([member, label]) => ({ label, value: String(count(report, member)) })),
  });

  const notesLists = [{ label: "", values: notes.length > 0 ? notes : ["No backend notes captured yet."] }];
  if (count(report, "droppedRecordCount") > 0) {
    const reasons = dropReasons(report);
    notesLists.push({ label: "Drop reasons", values: reasons.length > 0 ? reasons : ["No drop reasons retained."] });
  }
  const notesSection = section(
    "Notes",
    "Backend-specific caveats or useful hints from the service discovery layer.",
    { lists: notesLists },
  );

  const ptr = samples(report, "ptrSamples").sort(
    (a, b) => newestFirst(a, b) || compareText(a.serviceName, b.serviceName),
  );
  const ptrSection = section(
    "PTR samples",
    `First ${limit} unique PTR instance names seen during browse. If Wireshark shows many more TESK PTR answers than this table, Windows is missing browse results before SRV and A resolution even start.`,
    {
      table: table(
        ["Time", "Interface", "Service"],
        ptr.map((s) => [time(s), orUnknown(s.interfaceName), orUnknown(s.serviceName)]),
        "No PTR instance samples retained yet.",
      ),
    },
  );

  const failures = samples(report, "hostnameResolutionFailureSamples").sort(
    (a, b) => newestFirst(a, b) || compareText(a.reason, b.reason) || compareText(a.hostname, b.hostname),
  );
  const failureSection = section(
    "Hostname/IP failures",
    `First ${limit} unique services whose hostname never resolved to A or AAAA before timeout.`,
    {
      table: table(
        ["Time", "Interface", "Service", "Hostname", "Reason"],
        failures.map((s) => [
          time(s), orUnknown(s.interfaceName), orUnknown(s.serviceName), orUnknown(s.hostname), orUnknown(s.reason),
        ]),
        "No hostname resolution failures retained yet.",
      ),
    },
  );

  const portOf = (s) => (Number.isInteger(s.port) ? s.port : 0);
  const unmatched = samples(report, "unmatchedSrvSamples").sort(
    (a, b) => newestFirst(a, b) || compareText(a.hostname, b.hostname) || portOf(a) - portOf(b),
  );
  const unmatchedSection = section(
    "Unmatched SRV targets",
    `First ${limit} unique SRV targets that never reached hostname to IP success before timeout.`,
    {
      table: table(
        ["Time", "Interface", "Service", "Hostname", "Port", "Reason"],
        unmatched.map((s) => [
          time(s), orUnknown(s.interfaceName), orUnknown(s.serviceName), orUnknown(s.hostname),
          portOf(s) === 0 ? "Unknown" : String(portOf(s)), orUnknown(s.reason),
        ]),
        "No unmatched SRV targets retained yet.",
      ),
    },
  );

  const records = samples(report, "finalDeviceRecords").sort((a, b) => newestFirst(a, b) || compareText(b.ip, a.ip));
  const recordsSection = section(
    "Final DeviceRecords",
    `First ${limit} unique device records created before the main app filters anything.`,
    {
      table: table(
        ["Time", "Interface", "Service", "Hostname", "IP", "Product", "MAC", "Status"],
        records.map((s) => [
          time(s), orUnknown(s.interfaceName), orUnknown(s.serviceName), orUnknown(s.hostname), orUnavailable(s.ip),
          orUnknown(s.product), orUnavailable(s.mac), orUnknown(s.status),
        ]),
        "No final DeviceRecords created yet.",
      ),
    },
  );

  const dropped = samples(report, "droppedRecords").sort((a, b) => newestFirst(a, b) || compareText(a.reason, b.reason));
  const droppedSection = section(
    "Dropped records",
    `First ${limit} unique dropped records. This is usually the first clue about where discovery diverged.`,
    {
      table: table(
        ["Time", "Interface", "Service", "Hostname", "IP", "Reason"],
        dropped.map((s) => [
          time(s), orUnknown(s.interfaceName), orUnknown(s.serviceName), orUnknown(s.hostname), orUnavailable(s.ip),
          orUnknown(s.reason),
        ]),
        "No dropped service discovery records yet.",
      ),
    },
  );

  return [
    inputs, stages, notesSection, ptrSection, failureSection, unmatchedSection, recordsSection, droppedSection,
  ];
}

// At most one diagnostic view redraw per interval while events stream in: events that
// arrive before it fires are drawn by that one redraw. `shown()` tells whether the
// "Diagnostic" tab is on screen (developer mode and that tab), now and when it fires.
export function createDiagnosticRedrawScheduler({ shown, redraw, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let pending = null;
  return {
    request() {
      if (pending !== null || !shown()) return;
      pending = setTimer(() => {
        pending = null;
        if (shown()) redraw();
      }, DIAGNOSTIC_RENDER_INTERVAL_MS);
    },
    cancel() {
      if (pending === null) return;
      clearTimer(pending);
      pending = null;
    },
  };
}
