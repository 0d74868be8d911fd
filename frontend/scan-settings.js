// The scan settings the user edits in the settings drawer: the fields with their
// acceptance rules, the office-safe preset, storing them across restarts, the page's
// modes and the read-only effective profile. No DOM here: the drawer draws from these
// descriptions, and the rules can be tested on their own. What each setting is (default,
// acceptance, storage) is in scan-setting-members.js; the drawer adds labels to it.
import { isRecord } from "./device-record.js";
import {
  SCAN_SETTING_LEAVES, STORED_MEMBERS, cloneScanSettings, defaultSettings, describedMembersOf, setSettingValue,
  settingValue, storedMember,
} from "./scan-setting-members.js";

export {
  MAX_CONFIGURABLE_TARGET_HOST_LIMIT, MAX_NEIGHBOUR_DISCOVERY_RATE, MAX_RANGE_PROBE_PASSES, parsePortField,
  positiveIntegerAtLeast,
} from "./scan-setting-members.js";

export const SETTINGS_KEY = "lanFinder.developerScanSettings";
export const LEGACY_SETTINGS_KEY = "lanFinder.scanCompletion";
export const INDICATOR_MIGRATION_KEY = "lanFinder.scanCompletionDisplayMigratedToProgress.v1";
// Modes last for one run only; older builds stored them, so they are removed at start-up.
export const STORED_MODE_KEYS = Object.freeze(["lanFinder.developerMode", "lanFinder.superUserMode"]);

export function formatPorts(ports) {
  return Array.isArray(ports) ? ports.join(",") : "";
}

// A whole-number field of the drawer for the setting stored under `name`: its minimum,
// maximum and default are the setting's own.
function settingsMember(name, label, tooltip, extra = {}) {
  const setting = storedMember(name);
  const { minimum, maximum, limit } = setting.kind;
  return Object.freeze({
    id: name,
    label,
    minimum,
    maximum,
    step: 1,
    tooltip,
    entryTooltip: tooltip,
    defaultValue: setting.defaultValue,
    read: (settings) => settingValue(settings, setting),
    apply: (settings, value) => setSettingValue(settings, setting, limit(value)),
    ...extra,
  });
}

// The whole-number fields of the developer settings, in drawer order. `apply` takes an
// accepted number (see positiveIntegerAtLeast with `minimum`) and limits it to `maximum`.
export const WHOLE_NUMBER_FIELDS = Object.freeze([
  settingsMember(
    "initialScanDurationSeconds",
    "Initial scan duration (seconds)",
    "Minimum time before the initial scan is marked complete. mDNS and ARP continue listening afterwards.",
    { group: "completion", entryTooltip: "Minimum time before the initial scan is marked complete." },
  ),
  settingsMember(
    "mdnsDiscoveryWaitSeconds",
    "mDNS wait before TCP (seconds)",
    "Wait this long for local mDNS results before the default local TCP sweep begins. IPs already found by mDNS on the same interface are skipped.",
    { group: "completion", entryTooltip: "Wait time for mDNS results before local TCP probing begins." },
  ),
  settingsMember(
    "initialScanQuietSeconds",
    "Quiet duration (seconds)",
    "After the scan reaches 85 percent, wait this long without a new or enriched device row before ending the initial scan period.",
    { group: "completion", entryTooltip: "Quiet time required before ending the initial scan period." },
  ),
  settingsMember(
    "rangeProbePasses",
    "Target range probe passes",
    "Number of times to probe every explicitly entered target IP range before switching to listening mode.",
    { group: "completion", entryTooltip: "Number of TCP probe passes for explicit target ranges." },
  ),
  settingsMember("timeoutMs", "Timeout", "TCP connection timeout in milliseconds.", { group: "tcp", step: 50 }),
  settingsMember("concurrency", "Concurrency", "Maximum number of TCP checks running at the same time.", {
    group: "tcp",
  }),
  settingsMember("requestsPerSecond", "Requests per second", "Maximum number of TCP targets started per second.", {
    group: "tcp",
  }),
  settingsMember(
    "neighbourDiscoveryRate",
    "Neighbour questions per second",
    "When a find starts, every address of each local subnet is asked once at the network level (one ARP request) at most this many times a second. Office Safe Mode asks at most 100 a second.",
    { group: "tcp" },
  ),
  settingsMember(
    "targetHostLimit",
    "Target host limit (Office Safe Mode off)",
    "Maximum total target addresses allowed for one routed or VLAN scan when Office Safe Mode is disabled.",
    { group: "tcp" },
  ),
  // Stored and shown flat, but it lives in the DNS-SD part of the settings.
  settingsMember(
    "serviceDiscoveryTimeoutMs",
    "mDNS / DNS-SD timeout",
    "mDNS and DNS-SD browse timeout in milliseconds per round. Increase this when Windows discovers too few PTR records or many hostname-to-IP lookups time out.",
    { group: "discovery", step: 250 },
  ),
]);

const PORTS = storedMember("ports");
const OFFICE_SAFE_MEMBERS = SCAN_SETTING_LEAVES.filter((setting) => setting.officeSafe);
const INDICATOR = storedMember("scanCompletionDisplay");
const IDENTITY_RULES = storedMember("teskIdentityRulesEnabled");
const LISTENER_MODE = storedMember("mdnsListenerMode");

export const PORTS_FIELD = Object.freeze({
  id: "ports",
  group: "tcp",
  label: "Ports",
  tooltip: "Comma-separated TCP ports used for reachability checks.",
  defaultValue: PORTS.defaultValue,
  read: (settings) => formatPorts(settings.ports),
  // `ports` is a list from parsePortField; an empty one puts the default back.
  apply: (settings, ports) => {
    settings.ports = Array.isArray(ports) && ports.length > 0 ? [...ports] : [...PORTS.defaultValue];
  },
});

// From the drawer's choice anything but "progress" is the spinner; a stored or missing
// value that is not "spinner" is the progress bar (see read and loading).
function indicatorChoice(value) {
  return value === "progress" ? "progress" : "spinner";
}

const listenerModeChoice = LISTENER_MODE.kind.normalize;

// The choices and the switch of the developer settings, in drawer order. Each entry:
//   { id, kind: "choice" | "switch", group, label, tooltip, options (choices only:
//     [{ value, label }]), defaultValue, normalize(value) → an allowed value,
//     read(state), apply(state, value) }
// They take the page state, not the settings: the initial scan indicator is kept beside
// the settings (`state.scanCompletionDisplay`), the other two in `state.settings`.
export const CHOICE_FIELDS = Object.freeze([
  Object.freeze({
    id: "scanCompletionDisplay",
    kind: "choice",
    group: "completion",
    label: "Initial scan indicator",
    tooltip: "Choose how the initial scan activity is shown in the main window.",
    options: Object.freeze([
      Object.freeze({ value: "progress", label: "Progress bar" }),
      Object.freeze({ value: "spinner", label: "Spinner" }),
    ]),
    defaultValue: INDICATOR.defaultValue,
    normalize: indicatorChoice,
    read: (state) => INDICATOR.kind.normalize(state.scanCompletionDisplay),
    apply: (state, value) => {
      state.scanCompletionDisplay = indicatorChoice(value);
    },
  }),
  Object.freeze({
    id: "teskIdentityRulesEnabled",
    kind: "switch",
    group: "identity",
    label: "TESK identity rules",
    tooltip: "Filter normal results to devices matching bundled TESK identity rules.",
    defaultValue: IDENTITY_RULES.defaultValue,
    normalize: (value) => value === true,
    read: (state) => state.settings.teskIdentityRulesEnabled === true,
    apply: (state, value) => {
      state.settings.teskIdentityRulesEnabled = value === true;
    },
  }),
  Object.freeze({
    id: "mdnsListenerMode",
    kind: "choice",
    group: "discovery",
    label: "mDNS listener mode",
    tooltip:
      "Choose the Windows/Linux mDNS socket strategy. Legacy binds per interface, while wildcard uses 0.0.0.0 and listens more broadly.",
    options: Object.freeze([
      Object.freeze({ value: "legacy", label: "Legacy per-interface" }),
      Object.freeze({ value: "wildcard", label: "Wildcard 0.0.0.0" }),
    ]),
    defaultValue: LISTENER_MODE.defaultValue,
    normalize: listenerModeChoice,
    read: (state) => listenerModeChoice(state.settings.mdnsListenerMode),
    apply: (state, value) => {
      state.settings.mdnsListenerMode = listenerModeChoice(value);
    },
  }),
]);

export const DEVELOPER_GROUPS = Object.freeze([
  Object.freeze({
    id: "completion",
    title: "Scan Completion",
    note: "Developer scan settings are saved on this computer and apply to the next Find Devices run, including after the app restarts.",
  }),
  Object.freeze({ id: "identity", title: "Device Identity", note: "" }),
  Object.freeze({
    id: "tcp",
    title: "TCP Probe Settings",
    note: "Turning Office Safe Mode on reapplies the safe TCP preset. Developer mode can still tune these values without removing Office Safe host limits.",
  }),
  Object.freeze({
    id: "discovery",
    title: "Service Discovery Settings",
    note: "These values control the local mDNS and DNS-SD browse window used by the passive service listener.",
  }),
]);

// The safe TCP values are their defaults; the host limit is left alone, the backend caps
// it in office-safe mode.
export function applyOfficeSafePreset(settings) {
  for (const setting of OFFICE_SAFE_MEMBERS) setSettingValue(settings, setting, setting.kind.copy(setting.defaultValue));
  return settings;
}

// Only a switch from off to on applies the preset: pressing "Enabled" again must not
// undo values the developer tuned since.
export function setOfficeSafeModeSetting(settings, enabled) {
  const on = enabled === true;
  if (on && settings.officeSafeMode !== true) applyOfficeSafePreset(settings);
  settings.officeSafeMode = on;
  return settings;
}

// The stored record: every stored member under its stored name, in the described order.
export function storedSettingsObject(settings, scanCompletionDisplay) {
  return Object.fromEntries(
    STORED_MEMBERS.map((setting) => {
      const value = setting.beside ? scanCompletionDisplay : settingValue(settings, setting);
      return [setting.storedAs, setting.kind.toStored(value)];
    }),
  );
}

// Storage may be missing, full or forbidden (a web view with storage switched off throws
// on every access); the settings then simply last for this run.
export function saveDeveloperScanSettings(storage, settings, scanCompletionDisplay) {
  try {
    storage.setItem(SETTINGS_KEY, JSON.stringify(storedSettingsObject(settings, scanCompletionDisplay)));
    return true;
  } catch {
    return false;
  }
}

function storedText(storage, key) {
  const value = storage.getItem(key);
  return typeof value === "string" && value !== "" ? value : null;
}

// Reads the stored object, or null when there is nothing usable: storage unreadable,
// text no JSON, or JSON that is no object.
function readStoredObject(storage) {
  let raw;
  try {
    raw = storedText(storage, SETTINGS_KEY) ?? storedText(storage, LEGACY_SETTINGS_KEY) ?? "{}";
  } catch {
    return null;
  }
  try {
    const parsed = JSON.parse(raw);
    return isRecord(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

function migrationDone(storage) {
  try {
    return storage.getItem(INDICATOR_MIGRATION_KEY) === "true";
  } catch {
    return false;
  }
}

// The settings to start with. Every member is judged on its own: one unacceptable value
// gets its default while the others load. Never applies the office-safe preset.
export function loadStoredDeveloperScanSettings(storage) {
  const settings = defaultSettings();
  let scanCompletionDisplay = INDICATOR.defaultValue;
  const stored = readStoredObject(storage);
  if (stored === null) return { settings, scanCompletionDisplay };

  for (const setting of STORED_MEMBERS) {
    const value = setting.kind.accept(stored[setting.storedAs]);
    if (value === null) continue; // the default stays
    if (setting.beside) scanCompletionDisplay = value;
    else setSettingValue(settings, setting, value);
  }

  // Spinner was once the default; a spinner stored back then is turned into the progress
  // bar once. A spinner chosen after that is the user's own choice and stays.
  if (scanCompletionDisplay === "spinner" && !migrationDone(storage)) {
    scanCompletionDisplay = "progress";
    try {
      storage.setItem(INDICATOR_MIGRATION_KEY, "true");
    } catch {
      // Not writable: the migration runs again next time, with the same outcome.
    }
    saveDeveloperScanSettings(storage, settings, scanCompletionDisplay);
  }
  return { settings, scanCompletionDisplay };
}

export function forgetStoredModes(storage) {
  for (const key of STORED_MODE_KEYS) {
    try {
      storage.removeItem(key);
    } catch {
      // A flag that cannot be removed cannot be read back by this page either.
    }
  }
}

export function currentMode(state) {
  if (state.developerMode) return "developer";
  if (state.superUserMode) return "it_admin";
  return "normal";
}

export function adminToolsEnabled(state) {
  return currentMode(state) !== "normal";
}

// The settings as they appear in the diagnostic log: a copy with a fixed member order.
export function diagnosticSettings(settings) {
  return describedMembersOf(cloneScanSettings(settings));
}

function profileValue(profile, read) {
  if (!isRecord(profile)) return "Loading";
  const value = read(profile);
  return value === undefined || value === null ? "" : String(value);
}

// The read-only Office Safe Mode profile box: "Loading" until a profile has arrived.
export const PROFILE_ITEMS = Object.freeze(
  [
    ["Scope", "Subnet scope used for automatic local scanning.", (p) => p.scope],
    [
      "Ports",
      "TCP ports checked while Office Safe Mode is enabled.",
      (p) => (Array.isArray(p.ports) && p.ports.length > 0 ? p.ports.join(",") : "None"),
    ],
    ["Timeout", "TCP connection timeout per port.", (p) => `${p.timeoutMs} ms`],
    ["Concurrency", "Maximum concurrent TCP checks.", (p) => p.concurrency],
    ["Rate", "Maximum TCP targets started per second.", (p) => `${p.requestsPerSecond}/s`],
    [
      "Neighbour rate",
      "Maximum addresses asked per second at the network level when a find starts.",
      (p) => (p.neighbourDiscoveryRate === undefined ? undefined : `${p.neighbourDiscoveryRate}/s`),
    ],
    [
      "Host limit",
      "Maximum total target addresses allowed in one scan while Office Safe Mode is enabled.",
      (p) => p.hostLimit,
    ],
  ].map(([label, tooltip, read]) => Object.freeze({ label, tooltip, value: (profile) => profileValue(profile, read) })),
);

// Only the members the profile depends on: a change of anything else asks nothing.
const PROFILE_MEMBERS = SCAN_SETTING_LEAVES.filter((setting) => setting.profile);

export function effectiveProfileKey(settings) {
  const s = isRecord(settings) ? settings : {};
  return JSON.stringify(
    PROFILE_MEMBERS.map((setting) => {
      const value = settingValue(s, setting);
      if (setting.kind.list) return Array.isArray(value) ? value : null;
      return value ?? null;
    }),
  );
}

function errorMessage(err) {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return "The effective scan profile could not be read.";
}

// Asks the backend for the effective profile after each edit. There is no timer: every
// edit asks at once, and the request numbers make sure only the latest answer is shown.
// `schedule` and `refresh` return a promise settled once the answer has been handled
// (tests wait on it; the page need not).
export function createEffectiveProfileRequester({ state, getEffectiveScanProfile, log, redraw }) {
  let lastKey = null;
  let latestRequest = 0;

  function schedule() {
    if (!state.developerMode) return Promise.resolve();
    const key = effectiveProfileKey(state.settings);
    if (key === lastKey) return Promise.resolve();
    lastKey = key;
    state.effectiveScanProfile = undefined;
    const request = ++latestRequest;
    const current = () => request === latestRequest && lastKey === key;
    let answer;
    try {
      answer = Promise.resolve(getEffectiveScanProfile(cloneScanSettings(state.settings)));
    } catch (err) {
      answer = Promise.reject(err);
    }
    return answer
      .then((profile) => {
        if (!isRecord(profile)) throw new Error("The backend's effective scan profile is not a record.");
        return profile;
      })
      .then(
        (profile) => {
          if (!current()) return;
          state.effectiveScanProfile = profile;
          redraw();
        },
        (err) => {
          if (!current()) return;
          // Forgetting the key makes the next drawer redraw ask again.
          lastKey = null;
          log("effective_scan_profile_failed", { error: errorMessage(err) });
          redraw();
        },
      );
  }

  function refresh() {
    state.effectiveScanProfile = undefined;
    lastKey = null;
    const pending = schedule();
    redraw();
    return pending;
  }

  return { refresh, schedule };
}
