// Merging the device snapshots that stream in during a find into the page's list.
// Snapshots are cumulative but may arrive out of order, so each one is merged into what
// the page has: a stale snapshot never removes or degrades a device. Rows keep their place
// in the default order unless a merge gives them something worth moving them up for.
import {
  compactHex, isBlank, joinUnique, normalizedHostname, sanitizeDevice, text, timestampValue, uniquePorts,
  uniqueStrings,
} from "./device-record.js";
import { deviceKey, deviceName, hasTeskWord } from "./device-text.js";

export const MAX_DEVICE_EVIDENCE = 10;
export const ORDER_PROMOTION_SOURCES = Object.freeze(["passive_service", "dns_sd", "tcp_probe"]);

// ---- qualities ----

export function productQuality(value) {
  const trimmed = text(value).trim().toLowerCase();
  if (trimmed === "" || trimmed === "unknown") return 0;
  if (trimmed === "tesk device") return 1;
  return 2;
}

export function bestMergedProduct(existing, incoming) {
  const left = text(existing).trim();
  const right = text(incoming).trim();
  if (productQuality(right) > productQuality(left)) return right;
  return left !== "" ? left : right;
}

// Case-insensitive matching folds case the Unicode way ("u"), as the backend's does: the
// long s is an s and the Kelvin sign a k.
const GENERIC_PAGE_TITLE = /^(?:pwd|login|log[ -]?in|sign[ -]?in|admin|home|index|status|dashboard)$/iu;

function isAddressText(trimmed) {
  return /^\d{1,3}(?:\.\d{1,3}){3}$/.test(trimmed) || (/^[0-9a-f:]+$/i.test(trimmed) && trimmed.includes(":"));
}

// How telling a host name is: 0 nothing, 1 an address or a login page's word, 2 a bare
// brand-and-model label, 3 a name a person typed, 4 a network host name. The grades are
// the backend's: tests/data/hostname_quality_cases.json holds them for both sides.
const qualityCache = new Map();

export function mergedHostnameQuality(value) {
  const raw = text(value);
  let quality = qualityCache.get(raw);
  if (quality === undefined) {
    quality = hostnameQuality(raw.trim());
    if (qualityCache.size >= 4096) qualityCache.clear();
    qualityCache.set(raw, quality);
  }
  return quality;
}

// A name ending in ".local" has a full stop, so that ending needs no test of its own.
function hostnameQuality(trimmed) {
  const normalised = normalizedHostname(trimmed);
  if (normalised === "" || normalised === "unknown" || normalised === "unavailable") return 0;
  if (isAddressText(trimmed) || GENERIC_PAGE_TITLE.test(trimmed)) return 1;
  if (hasTeskWord(trimmed) && /\d/.test(trimmed) && !/[-_.]/.test(trimmed)) return 2;
  if (/\s/.test(trimmed)) return 3;
  if (/[._-]/.test(trimmed) || /\d/.test(trimmed)) return 4;
  return 3;
}

export function preferMergedHostname(left, right) {
  const l = text(left).trim();
  const r = text(right).trim();
  const ql = mergedHostnameQuality(l);
  const qr = mergedHostnameQuality(r);
  if (ql === 0) return r;
  if (qr === 0) return l;
  if (qr > ql && ql <= 2) return r;
  if (qr === ql) {
    const nl = normalizedHostname(l);
    const nr = normalizedHostname(r);
    if (nr.length > nl.length && nr.startsWith(nl)) return r;
  }
  return l;
}

export function bestMergedHostname(a, b, candidates) {
  let best = preferMergedHostname(a, b);
  for (const candidate of candidates) best = preferMergedHostname(best, candidate);
  if (best !== "") return best;
  for (const candidate of candidates) if (!isBlank(candidate)) return candidate.trim();
  return "";
}

function confidenceValue(value) {
  return value === "high" ? 3 : value === "medium" ? 2 : 1;
}

// ---- merging two devices ----

function firstFilled(existing, incoming) {
  if (!isBlank(existing)) return existing;
  if (!isBlank(incoming)) return incoming;
  return "";
}

function serviceIdentity(service) {
  return [service.name, service.type, service.domain, service.hostname, service.ip, String(service.port)].join("|");
}

// Lists that came out of a merge: already trimmed, without repeats.
const mergedLists = new WeakSet();
const serviceIdentities = new WeakMap(); // merged service list → Set of identities

// The merged list, or the existing list itself when merging added nothing to it: an
// unchanged device then keeps its lists, and the snapshot merge can tell at a glance
// that nothing a user could see has changed. Repeated snapshots mostly add nothing, so
// that case is recognised before anything is built.
function keepIfSame(merged, existing) {
  let result = existing;
  if (merged.length !== existing.length) result = merged;
  else for (let i = 0; i < merged.length; i++) if (merged[i] !== existing[i]) result = merged;
  mergedLists.add(result);
  return result;
}

function mergeTextLists(existing, incoming) {
  if (mergedLists.has(existing) && incoming.every((value) => existing.includes(value))) return existing;
  return keepIfSame(uniqueStrings([...existing, ...incoming]), existing);
}

function mergePortLists(existing, incoming) {
  if (mergedLists.has(existing) && incoming.every((port) => existing.includes(port))) return existing;
  return keepIfSame(uniquePorts([...existing, ...incoming]), existing);
}

function mergeServiceLists(existing, incoming) {
  const known = serviceIdentities.get(existing);
  if (known && incoming.every((service) => known.has(serviceIdentity(service)))) return existing;
  const seen = new Set();
  const out = [];
  for (const service of [...existing, ...incoming]) {
    const key = serviceIdentity(service);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(service);
  }
  const merged = keepIfSame(out, existing);
  serviceIdentities.set(merged, seen);
  return merged;
}

function laterSeen(existing, incoming) {
  if (timestampValue(incoming) > timestampValue(existing)) return incoming;
  return isBlank(existing) ? incoming : existing;
}

function newestEvidence(existing, incoming) {
  const combined = existing.length === 0 ? incoming : incoming.length === 0 ? existing : [...existing, ...incoming];
  const times = combined.map((record) => timestampValue(record.timestamp));
  const order = combined.map((_, index) => index);
  // Between equal times the record that came later in the combined list is the newer.
  order.sort((a, b) => times[b] - times[a] || b - a);
  if (order.length > MAX_DEVICE_EVIDENCE) order.length = MAX_DEVICE_EVIDENCE;
  return order.map((index) => combined[index]);
}

const LIST_FIELDS = ["hostnames", "services", "openPorts", "sources", "evidence"];

function wellFormed(device) {
  if (device === null || typeof device !== "object") return sanitizeDevice({});
  return LIST_FIELDS.every((field) => Array.isArray(device[field])) ? device : sanitizeDevice(device);
}

// Neither device is changed; the merged one is a new record.
export function mergeDevice(existingDevice, incomingDevice) {
  const existing = wellFormed(existingDevice);
  const incoming = wellFormed(incomingDevice);
  const hostnames = mergeTextLists(existing.hostnames, incoming.hostnames);
  const primaryHostname = bestMergedHostname(existing.primaryHostname, incoming.primaryHostname, hostnames);
  const name = bestMergedHostname(existing.name, incoming.name, [primaryHostname, ...hostnames]) || "Unknown";
  const existingConfidence = confidenceValue(existing.confidence);
  const incomingConfidence = confidenceValue(incoming.confidence);
  return {
    name,
    product: bestMergedProduct(existing.product, incoming.product),
    productDescription: firstFilled(existing.productDescription, incoming.productDescription),
    vendor: firstFilled(existing.vendor, incoming.vendor),
    interfaceName: joinUnique(existing.interfaceName, incoming.interfaceName, "&"),
    subnet: joinUnique(existing.subnet, incoming.subnet, "&"),
    ip: firstFilled(existing.ip, incoming.ip),
    mac: firstFilled(existing.mac, incoming.mac),
    reportedMac: firstFilled(existing.reportedMac, incoming.reportedMac),
    oui: firstFilled(existing.oui, incoming.oui),
    macVendor: firstFilled(existing.macVendor, incoming.macVendor),
    primaryHostname,
    source: joinUnique(existing.source, incoming.source, "+"),
    confidence:
      existingConfidence >= incomingConfidence ? existing.confidence || "low" : incoming.confidence || "low",
    status: existing.status === "complete" || incoming.status === "complete" ? "complete" : "partial",
    lastSeen: laterSeen(existing.lastSeen, incoming.lastSeen),
    hostnames,
    services: mergeServiceLists(existing.services, incoming.services),
    openPorts: mergePortLists(existing.openPorts, incoming.openPorts),
    sources: mergeTextLists(existing.sources, incoming.sources),
    evidence: newestEvidence(existing.evidence, incoming.evidence),
  };
}

// ---- promotion and the information signature ----

const CANONICAL_SOURCES = new Map([
  ["mdns", "passive_service"],
  ["local_arp", "arp_cache"],
  ["arp", "arp_cache"],
]);

export function canonicalSources(device) {
  const raw = uniqueStrings([...device.sources, ...text(device.source).split("+")]);
  return new Set(raw.map((source) => CANONICAL_SOURCES.get(source) ?? source));
}

export function shouldPromoteDevice(before, after) {
  if (!before) return false;
  if (isBlank(before.ip) && !isBlank(after.ip)) return true;
  if (isBlank(before.mac) && !isBlank(after.mac)) return true;
  if (before.status !== "complete" && after.status === "complete") return true;
  if (productQuality(after.product) > productQuality(before.product)) return true;
  if (mergedHostnameQuality(deviceName(after)) > mergedHostnameQuality(deviceName(before))) return true;
  const had = canonicalSources(before);
  const has = canonicalSources(after);
  return ORDER_PROMOTION_SOURCES.some((source) => has.has(source) && !had.has(source));
}

// Everything a user could see of a device; lastSeen, evidence and the raw source text
// change with every pass and are deliberately left out.
export function deviceInformationSignature(device) {
  return JSON.stringify([
    device.name, device.product, device.productDescription ?? "", device.vendor, device.interfaceName, device.subnet,
    device.ip, device.mac, device.reportedMac, device.oui, device.macVendor, [...device.hostnames].sort(),
    device.primaryHostname, device.services.map(serviceIdentity).sort(), [...device.openPorts].sort((a, b) => a - b),
    [...device.sources].sort(), device.confidence, device.status,
  ]);
}

const INFORMATION_TEXTS = [
  "name", "product", "productDescription", "vendor", "interfaceName", "subnet", "ip", "mac", "reportedMac", "oui",
  "macVendor", "primaryHostname", "confidence", "status",
];
const INFORMATION_LISTS = ["hostnames", "services", "openPorts", "sources"];

// True when a merge kept every value of the signature as it was (lists by identity, see
// keepIfSame): the common case of a repeated snapshot, answered without building
// signatures. False means "maybe changed"; the signatures then decide.
function sameInformation(before, after) {
  for (const field of INFORMATION_TEXTS) if (before[field] !== after[field]) return false;
  for (const field of INFORMATION_LISTS) if (before[field] !== after[field]) return false;
  return true;
}

// ---- merging a snapshot ----

function hostnameSet(device) {
  return new Set(uniqueStrings([device.primaryHostname, ...device.hostnames]).map(normalizedHostname).filter(Boolean));
}

function macsConflict(a, b) {
  const x = compactHex(a.mac);
  const y = compactHex(b.mac);
  return x !== "" && y !== "" && x !== y;
}

// True when a device's key cannot differ from the one it had: the key is made of these.
function sameIdentity(before, after) {
  return (
    before.mac === after.mac &&
    before.ip === after.ip &&
    before.primaryHostname === after.primaryHostname &&
    before.hostnames === after.hostnames &&
    before.name === after.name
  );
}

// The working list of a merge: entries in list order (a Map keeps the place of a key that
// is set again, and puts a new key at the end), with indexes by IP and host name so that
// a snapshot of hundreds of devices is not matched against every entry in turn. Each
// entry remembers what is derived from its device (host names, signature): stored
// devices are never changed.
class DeviceList {
  constructor(devices, seenOrder) {
    this.entries = new Map(); // key → { device, seen, position, names, signature }
    this.byIp = new Map(); // ip → Set of keys
    this.byName = new Map(); // normalised host name → Set of keys
    this.nextPosition = 0;
    for (const device of devices) {
      if (device === null || typeof device !== "object") continue;
      const key = deviceKey(device);
      const seen = seenOrder instanceof Map ? seenOrder.get(key) : undefined;
      this.store(key, device, Number.isFinite(seen) ? seen : 0);
    }
  }

  index(map, value, key) {
    let keys = map.get(value);
    if (!keys) map.set(value, (keys = new Set()));
    keys.add(key);
  }

  unindex(map, value, key) {
    const keys = map.get(value);
    if (!keys) return;
    keys.delete(key);
    if (keys.size === 0) map.delete(value);
  }

  unindexEntry(key, entry) {
    if (!isBlank(entry.device.ip)) this.unindex(this.byIp, entry.device.ip, key);
    for (const name of entry.names) this.unindex(this.byName, name, key);
  }

  remove(key) {
    const entry = this.entries.get(key);
    if (!entry) return;
    this.unindexEntry(key, entry);
    this.entries.delete(key);
  }

  store(key, device, seen, signature) {
    const old = this.entries.get(key);
    const position = old ? old.position : this.nextPosition++;
    if (
      old &&
      old.device.ip === device.ip &&
      old.device.primaryHostname === device.primaryHostname &&
      old.device.hostnames === device.hostnames
    ) {
      // Same address and names: the indexes already point here.
      this.entries.set(key, { device, seen, position, names: old.names, signature });
      return;
    }
    if (old) this.unindexEntry(key, old);
    const entry = { device, seen, position, names: hostnameSet(device), signature };
    this.entries.set(key, entry);
    if (!isBlank(device.ip)) this.index(this.byIp, device.ip, key);
    for (const name of entry.names) this.index(this.byName, name, key);
  }

  matchingKey(incoming) {
    const mac = compactHex(incoming.mac);
    if (mac !== "") {
      const byMac = this.entries.get("mac:" + mac);
      if (byMac && compactHex(byMac.device.mac) === mac) return "mac:" + mac;
    }
    const candidates = new Set();
    if (!isBlank(incoming.ip)) for (const key of this.byIp.get(incoming.ip) ?? []) candidates.add(key);
    const names = hostnameSet(incoming);
    for (const name of names) for (const key of this.byName.get(name) ?? []) candidates.add(key);
    let best = null;
    for (const key of candidates) {
      const entry = this.entries.get(key);
      if (best !== null && entry.position > best.position) continue;
      if (this.matches(entry, incoming, names)) best = { key, position: entry.position };
    }
    return best ? best.key : null;
  }

  matches(entry, incoming, incomingNames) {
    const existing = entry.device;
    const bothIp = !isBlank(existing.ip) && !isBlank(incoming.ip);
    if (bothIp && existing.ip === incoming.ip && !macsConflict(existing, incoming)) return true;
    if ((bothIp && existing.ip !== incoming.ip) || macsConflict(existing, incoming)) return false;
    for (const name of entry.names) if (incomingNames.has(name)) return true;
    return false;
  }
}

function signatureOf(entry) {
  if (entry.signature === undefined) entry.signature = deviceInformationSignature(entry.device);
  return entry.signature;
}

// The working list of the last merge, kept with the lists it answered: when the next
// snapshot is merged into exactly those lists (the normal case during a find), the list
// and its indexes carry on instead of being rebuilt for every snapshot.
let lastMerge = null;

function workingList(devices, seenOrder) {
  if (lastMerge && lastMerge.devices === devices && lastMerge.seenOrder === seenOrder) {
    const list = lastMerge.list;
    lastMerge = null; // about to change: it no longer matches those lists
    return list;
  }
  return new DeviceList(Array.isArray(devices) ? devices : [], seenOrder);
}

// Merges one snapshot into the page's devices. Answers the new list (frozen: the page
// replaces it, never edits it), seen orders and counter, and whether anything a user could
// see changed.
export function mergeIncomingDevices({ devices, deviceSeenOrder, nextDeviceSeenOrder }, incomingDevices) {
  const list = workingList(devices, deviceSeenOrder);
  let counter = Number.isFinite(nextDeviceSeenOrder) ? nextDeviceSeenOrder : 0;
  let changed = false;
  for (const raw of Array.isArray(incomingDevices) ? incomingDevices : []) {
    const incoming = sanitizeDevice(raw);
    if (!incoming) continue;
    const matched = list.matchingKey(incoming);
    if (matched === null) {
      list.store(deviceKey(incoming), incoming, ++counter, undefined);
      changed = true;
      continue;
    }
    const entry = list.entries.get(matched);
    const before = entry.device;
    const merged = mergeDevice(before, incoming);
    let promoted;
    let signature;
    if (sameInformation(before, merged)) {
      // Only the raw source text can still promote: it is not part of the signature.
      promoted = merged.source !== before.source && shouldPromoteDevice(before, merged);
      signature = entry.signature;
    } else {
      signature = deviceInformationSignature(merged);
      if (signature !== signatureOf(entry)) changed = true;
      promoted = shouldPromoteDevice(before, merged);
    }
    const key = sameIdentity(before, merged) ? matched : deviceKey(merged);
    const seen = promoted ? ++counter : entry.seen;
    if (key !== matched) list.remove(matched);
    list.store(key, merged, seen, signature);
  }
  const entries = [...list.entries.entries()];
  const result = {
    devices: Object.freeze(entries.map(([, entry]) => entry.device)),
    deviceSeenOrder: new Map(entries.map(([key, entry]) => [key, entry.seen])),
    nextDeviceSeenOrder: counter,
    changed,
  };
  lastMerge = { devices: result.devices, seenOrder: result.deviceSeenOrder, list };
  return result;
}
