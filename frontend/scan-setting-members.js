// Every member of the page's scan settings, described once: its default, its kind (how a
// stored value is read tolerantly and what is written back), whether it is stored and
// under which name, and its part in the office-safe preset and the effective profile.
// The defaults, the copies, the stored record and the drawer's rules are all made from
// this list, so a new setting is one more line here. No DOM, no storage.

export const MAX_CONFIGURABLE_TARGET_HOST_LIMIT = 65536;
export const MAX_RANGE_PROBE_PASSES = 20;
export const MAX_NEIGHBOUR_DISCOVERY_RATE = 1000;

// Arrays count: the copies spread whatever object they are given.
const isObject = (value) => value !== null && typeof value === "object";

// The text read as a number and accepted when it is an integer not below the minimum;
// null otherwise. Only texts and numbers count: `String([750])` would read as 750.
export function positiveIntegerAtLeast(text, minimum) {
  if (typeof text !== "string" && typeof text !== "number") return null;
  const trimmed = String(text).trim();
  if (trimmed === "") return null;
  const value = Number(trimmed);
  return Number.isInteger(value) && value >= minimum ? value : null;
}

// Ports as typed: any mix of commas and white space between them; what is no port is
// left out rather than refusing the whole text.
export function parsePortField(text) {
  const ports = new Set();
  for (const part of String(text ?? "").split(/[\s,]+/)) {
    if (part === "") continue;
    const value = Number(part);
    if (Number.isInteger(value) && value >= 1 && value <= 65535) ports.add(value);
  }
  return [...ports].sort((a, b) => a - b);
}

// The kinds. Each has a `type` name; `accept(stored)` → the value a stored one gives, or
// null for the default; `toStored(value)` → what is written; `copy(value)` → a value no
// later edit of the original reaches; `list` when the value is an array.
const same = (value) => value;
const copyList = (value) => [...value];

const TEXT = Object.freeze({ type: "text", accept: () => null, toStored: same, copy: same });
const TEXT_LIST = Object.freeze({ type: "textList", list: true, accept: () => null, toStored: same, copy: copyList });
const FLAG = Object.freeze({
  type: "flag",
  accept: (value) => (typeof value === "boolean" ? value : null),
  toStored: (value) => value === true,
  copy: same,
});

// The first option is the default; anything not among the options reads as it.
function choiceKind(options) {
  Object.freeze(options);
  const normalize = (value) => (options.includes(value) ? value : options[0]);
  return Object.freeze({ type: "choice", options, normalize, accept: normalize, toStored: normalize, copy: same });
}

function portsKind(fallback) {
  return Object.freeze({
    type: "ports",
    list: true,
    accept: (value) => {
      if (!Array.isArray(value)) return null;
      const ports = parsePortField(value.join(","));
      return ports.length > 0 ? ports : null;
    },
    toStored: (value) => (Array.isArray(value) ? [...value] : [...fallback]),
    copy: copyList,
  });
}

// Accepted at or above the minimum, then limited to the maximum (null: none).
function wholeNumberKind(minimum, maximum) {
  const limit = (value) => (maximum === null ? value : Math.min(value, maximum));
  return Object.freeze({
    type: "wholeNumber",
    minimum,
    maximum,
    limit,
    accept: (value) => {
      const accepted = positiveIntegerAtLeast(value, minimum);
      return accepted === null ? null : limit(accepted);
    },
    toStored: same,
    copy: same,
  });
}

// `stored`: true to store under the member's own name, or the name to store it under.
// `officeSafe`: the office-safe preset puts the default back. `profile`: the effective
// profile depends on it. `beside`: kept in the page state next to the settings, not in
// them, but stored with them, at this place in the stored record.
function member(key, kind, defaultValue, { stored = false, officeSafe = false, profile = false, beside = false } = {}) {
  return Object.freeze({
    key,
    kind,
    defaultValue: kind.list ? Object.freeze([...defaultValue]) : defaultValue,
    storedAs: stored === true ? key : stored || null,
    officeSafe,
    profile,
    beside,
  });
}

function record(key, members) {
  return Object.freeze({ key, members: Object.freeze(members) });
}

const choice = (key, options, flags) => member(key, choiceKind(options), options[0], flags);
const ports = (key, defaultValue, flags) => member(key, portsKind(defaultValue), defaultValue, flags);
const wholeNumber = (key, defaultValue, flags = {}) =>
  member(key, wholeNumberKind(flags.minimum ?? 1, flags.maximum ?? null), defaultValue, flags);

// In the order of the settings record; the stored members are written in this order too.
export const SCAN_SETTING_MEMBERS = Object.freeze([
  member("scope", TEXT, "24", { profile: true }),
  member("customScope", TEXT, "", { profile: true }),
  member("officeSafeMode", FLAG, true, { stored: true, profile: true }),
  member("teskIdentityRulesEnabled", FLAG, true, { stored: true }),
  choice("mdnsListenerMode", ["legacy", "wildcard"], { stored: true }),
  ports("ports", [80, 443], { stored: true, officeSafe: true, profile: true }),
  wholeNumber("timeoutMs", 750, { minimum: 100, stored: true, officeSafe: true, profile: true }),
  wholeNumber("concurrency", 16, { stored: true, officeSafe: true, profile: true }),
  wholeNumber("requestsPerSecond", 16, { stored: true, officeSafe: true, profile: true }),
  wholeNumber("targetHostLimit", 8192, { maximum: MAX_CONFIGURABLE_TARGET_HOST_LIMIT, stored: true }),
  wholeNumber("initialScanDurationSeconds", 30, { stored: true }),
  wholeNumber("mdnsDiscoveryWaitSeconds", 10, { stored: true }),
  wholeNumber("initialScanQuietSeconds", 10, { stored: true }),
  wholeNumber("rangeProbePasses", 2, { maximum: MAX_RANGE_PROBE_PASSES, stored: true }),
  wholeNumber("neighbourDiscoveryRate", 200, { maximum: MAX_NEIGHBOUR_DISCOVERY_RATE, stored: true, profile: true }),
  choice("scanCompletionDisplay", ["progress", "spinner"], { stored: true, beside: true }),
  record("filters", [member("enabled", FLAG, false), member("oui", TEXT, ""), member("mac", TEXT, "")]),
  record("advancedDnsSd", [
    member("enabled", FLAG, true),
    member("domain", TEXT, "local"),
    member("serviceTypes", TEXT_LIST, ["_http._tcp", "_https._tcp"]),
    member("serviceType", TEXT, "_http._tcp"),
    member("customServiceType", TEXT, ""),
    wholeNumber("timeoutMs", 1500, { minimum: 250, stored: "serviceDiscoveryTimeoutMs" }),
  ]),
]);

// The settings' own members, nested records included, without those kept beside them.
const inSettings = (members) => members.filter((entry) => !entry.beside);

// Every member that holds a value, with its path from the settings record, in order.
function leaves(members, path = []) {
  return members.flatMap((entry) =>
    entry.members ? leaves(entry.members, [...path, entry.key]) : [{ ...entry, path: [...path, entry.key] }],
  );
}

export const SCAN_SETTING_LEAVES = Object.freeze(leaves(SCAN_SETTING_MEMBERS).map(Object.freeze));
export const STORED_MEMBERS = Object.freeze(SCAN_SETTING_LEAVES.filter((entry) => entry.storedAs !== null));

// The member stored under `name` (a member's own key when stored under it).
export function storedMember(name) {
  const found = STORED_MEMBERS.find((entry) => entry.storedAs === name);
  if (!found) throw new Error(`no stored scan setting ${name}`);
  return found;
}

function defaultsOf(members) {
  return Object.fromEntries(
    inSettings(members).map((entry) => [
      entry.key,
      entry.members ? defaultsOf(entry.members) : entry.kind.copy(entry.defaultValue),
    ]),
  );
}

export function defaultSettings() {
  return defaultsOf(SCAN_SETTING_MEMBERS);
}

function copyRecord(source, members) {
  const copy = { ...source };
  for (const entry of inSettings(members)) {
    const value = source[entry.key];
    if (entry.members) copy[entry.key] = copyRecord(isObject(value) ? value : {}, entry.members);
    else if (entry.kind.list) copy[entry.key] = Array.isArray(value) ? [...value] : [];
  }
  return copy;
}

// A snapshot of the settings that later edits cannot reach. Members it does not know
// are copied as they are.
export function cloneScanSettings(settings) {
  return copyRecord(isObject(settings) ? settings : defaultSettings(), SCAN_SETTING_MEMBERS);
}

// The settings' members in their described order, and only those.
export function describedMembersOf(settings) {
  return Object.fromEntries(inSettings(SCAN_SETTING_MEMBERS).map((entry) => [entry.key, settings[entry.key]]));
}

// The value at a leaf's path. The settings record itself must be there; a nested record
// may be missing.
export function settingValue(settings, { path: [first, ...rest] }) {
  return rest.reduce((value, key) => value?.[key], settings[first]);
}

// Sets a leaf's value; a nested record that is missing or no object is put back with
// its defaults first.
export function setSettingValue(settings, { path }, value) {
  let holder = settings;
  for (let depth = 0; depth < path.length - 1; depth++) {
    const key = path[depth];
    if (!isObject(holder[key])) holder[key] = path.slice(0, depth + 1).reduce((part, k) => part[k], defaultSettings());
    holder = holder[key];
  }
  holder[path[path.length - 1]] = value;
}
