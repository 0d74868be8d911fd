// Device records as the page holds them, and the small text helpers every other page
// module shares. Devices arrive from the network through the backend, so anything can be
// in them: `sanitizeDevice` turns whatever came in into a record of known shape, and from
// then on the rest of the page never has to ask whether a member is a string.

const SERVICE_TEXT_FIELDS = ["name", "type", "domain", "hostname", "ip", "source", "timestamp"];

export function text(value) {
  return typeof value === "string" ? value : "";
}

export function isBlank(value) {
  return typeof value !== "string" || value.trim() === "";
}

// Upper-cased with everything but hexadecimal digits removed: "aa-bb:cc" → "AABBCC".
const compactCache = new Map();

export function compactHex(value) {
  const raw = text(value);
  let compact = compactCache.get(raw);
  if (compact === undefined) {
    compact = raw.toUpperCase().replace(/[^0-9A-F]/g, "");
    if (compactCache.size >= 8192) compactCache.clear();
    compactCache.set(raw, compact);
  }
  return compact;
}

export function normalizedHostname(value) {
  const lowered = text(value).trim().toLowerCase();
  return lowered.endsWith(".") ? lowered.slice(0, -1) : lowered;
}

// Trimmed, blanks and exact repeats dropped, first-seen order kept.
export function uniqueStrings(values) {
  const seen = new Set();
  const out = [];
  for (const value of values) {
    if (typeof value !== "string") continue;
    const trimmed = value.trim();
    if (trimmed === "" || seen.has(trimmed)) continue;
    seen.add(trimmed);
    out.push(trimmed);
  }
  return out;
}

export function splitJoined(value, separator) {
  const trimmed = text(value).trim();
  if (trimmed === "") return [];
  return uniqueStrings(trimmed.split(separator));
}

// Interface names, subnets and source texts repeat across devices and snapshots, so
// joined results are remembered (the cache is bounded).
const joinCache = new Map();
const canonicalJoins = new Map(); // separator → Set of texts that joinUnique gave out

export function joinUnique(a, b, separator) {
  const left = text(a);
  const right = text(b);
  let canonical = canonicalJoins.get(separator);
  if (!canonical) canonicalJoins.set(separator, (canonical = new Set()));
  // A joined text merged with itself, or with nothing, stays as it is.
  if ((right === left || right === "") && canonical.has(left)) return left;
  if (left === "" && canonical.has(right)) return right;
  const cacheKey = separator + "\u0000" + left + "\u0000" + right;
  let joined = joinCache.get(cacheKey);
  if (joined === undefined) {
    joined = uniqueStrings([...splitJoined(left, separator), ...splitJoined(right, separator)]).join(` ${separator} `);
    if (joinCache.size >= 4096) joinCache.clear();
    joinCache.set(cacheKey, joined);
    if (canonical.size >= 4096) canonical.clear();
    canonical.add(joined);
  }
  return joined;
}

// Positive integers only, without repeats, ascending.
export function uniquePorts(values) {
  const ports = new Set();
  for (const value of values) {
    if (Number.isInteger(value) && value > 0) ports.add(value);
  }
  return [...ports].sort((a, b) => a - b);
}

const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([Zz]|[+-]\d{2}:\d{2})$/;
const timestampCache = new Map();

// Milliseconds since the epoch; 0 for a text that is no valid time. Evidence timestamps
// repeat a lot across snapshots, so parsed values are remembered (the cache is bounded).
export function timestampValue(value) {
  if (typeof value !== "string" || value === "") return 0;
  const cached = timestampCache.get(value);
  if (cached !== undefined) return cached;
  const trimmed = value.trim();
  let ms = RFC3339.test(trimmed) ? Date.parse(trimmed.replace(" ", "T")) : NaN;
  if (!Number.isFinite(ms)) ms = 0;
  if (timestampCache.size >= 4096) timestampCache.clear();
  timestampCache.set(value, ms);
  return ms;
}

// A plain object: not null, not an array.
export function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Lists are shared with the incoming record when they are already well-formed: snapshots
// repeat the same devices over and over, and copying every nested list of every device
// of every snapshot only feeds the garbage collector.
function textList(value) {
  if (!Array.isArray(value)) return [];
  return value.every((entry) => typeof entry === "string") ? value : value.filter((entry) => typeof entry === "string");
}

function isPort(value) {
  return Number.isInteger(value) && value > 0;
}

function portList(value) {
  if (!Array.isArray(value)) return [];
  return value.every(isPort) ? value : value.filter(isPort);
}

function sanitizeTxt(value) {
  if (!isRecord(value)) return undefined;
  const txt = {};
  for (const [key, entry] of Object.entries(value)) {
    if (typeof entry === "string") txt[key] = entry;
  }
  return txt;
}

function wellFormedService(raw) {
  for (const field of SERVICE_TEXT_FIELDS) if (typeof raw[field] !== "string") return false;
  if (!Number.isInteger(raw.port)) return false;
  if (raw.txt === undefined) return true;
  return isRecord(raw.txt) && Object.values(raw.txt).every((entry) => typeof entry === "string");
}

function sanitizeService(raw) {
  if (!isRecord(raw)) return null;
  if (wellFormedService(raw)) return raw;
  const service = {};
  for (const field of SERVICE_TEXT_FIELDS) service[field] = text(raw[field]);
  service.port = Number.isInteger(raw.port) ? raw.port : 0;
  const txt = sanitizeTxt(raw.txt);
  if (txt && Object.keys(txt).length > 0) service.txt = txt;
  return service;
}

function serviceList(value) {
  if (!Array.isArray(value)) return [];
  const services = value.map(sanitizeService);
  return services.every((service, i) => service === value[i]) ? value : services.filter(Boolean);
}

// Evidence is only read for display (through `text`) and ordered by its timestamp, which
// tolerates any value, so a record is kept as it came as long as it is a record.
function evidenceList(value) {
  if (!Array.isArray(value)) return [];
  return value.every(isRecord) ? value : value.filter(isRecord);
}

// A well-formed view of one incoming device, or null when it is not a record at all.
// Members of the wrong type count as missing. Stored devices are never changed, so the
// lists may be shared with the incoming record.
export function sanitizeDevice(raw) {
  if (!isRecord(raw)) return null;
  // One literal, in the same member order as a merged device: every stored device then
  // has the same shape, which keeps the merge's property reads fast.
  return {
    name: text(raw.name),
    product: text(raw.product),
    productDescription: text(raw.productDescription),
    vendor: text(raw.vendor),
    interfaceName: text(raw.interfaceName),
    subnet: text(raw.subnet),
    ip: text(raw.ip),
    mac: text(raw.mac),
    reportedMac: text(raw.reportedMac),
    oui: text(raw.oui),
    macVendor: text(raw.macVendor),
    primaryHostname: text(raw.primaryHostname),
    source: text(raw.source),
    confidence: text(raw.confidence),
    status: text(raw.status),
    lastSeen: text(raw.lastSeen),
    hostnames: textList(raw.hostnames),
    services: serviceList(raw.services),
    openPorts: portList(raw.openPorts),
    sources: textList(raw.sources),
    evidence: evidenceList(raw.evidence),
  };
}

// A device of the page's list, whatever a caller handed in: stored devices are already
// sanitised, this only guards the display helpers against foreign callers.
export function asDevice(value) {
  return isRecord(value) ? value : {};
}
