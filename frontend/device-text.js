// What the page shows of a device: its key, names, product, sources and cell texts.
// Pure functions over device records; the table view, the search and the exports all
// read devices through them, so a row, its search text and its CSV line agree.
import { asDevice, compactHex, isBlank, normalizedHostname, splitJoined, text, uniqueStrings } from "./device-record.js";
import { productIconFor } from "./product-icons.js";

export const TESK_OUI_PREFIX = "027B3D";

// The identity a row is known by: selection, seen order and merging all use it.
export function deviceKey(device) {
  const d = asDevice(device);
  if (!isBlank(d.mac)) return "mac:" + compactHex(d.mac);
  if (!isBlank(d.ip)) return "ip:" + text(d.ip).trim();
  return "host:" + normalizedHostname(deviceName(d));
}

export function deviceName(device) {
  const d = asDevice(device);
  if (!isBlank(d.primaryHostname)) return d.primaryHostname.trim();
  if (Array.isArray(d.hostnames)) {
    for (const name of d.hostnames) if (!isBlank(name)) return name.trim();
  }
  if (!isBlank(d.name)) return d.name.trim();
  return "Unknown";
}

export function displayDeviceName(device) {
  const shown = deviceName(device).replace(/\.local\.?$/i, "").trim();
  return shown === "" ? "Unknown" : shown;
}

// "tesk" as a word of its own: "TESK 4711" has it, "TESK4711" does not. Its letters match
// in any case the Unicode way (the long s is an s, the Kelvin sign a k), as the backend's
// do; the word's edges are ASCII ones, which a "u" pattern's \b is not.
const TESK_LETTERS = /tesk/giu;
const ASCII_WORD_CHARACTER = /[0-9A-Za-z_]/;

export function hasTeskWord(value) {
  const t = text(value);
  for (const match of t.matchAll(TESK_LETTERS)) {
    const before = t[match.index - 1] ?? "";
    const after = t[match.index + match[0].length] ?? "";
    if (!ASCII_WORD_CHARACTER.test(before) && !ASCII_WORD_CHARACTER.test(after)) return true;
  }
  return false;
}

export function isKnownTeskDevice(device) {
  const d = asDevice(device);
  const identity = isBlank(d.oui) ? d.mac : d.oui;
  if (compactHex(identity).startsWith(TESK_OUI_PREFIX)) return true;
  if (hasTeskWord(d.product)) return true;
  return /^[0-9]{4}\p{L}*$/u.test(text(d.product).trim());
}

// Four digits and letters standing alone. Written without look-behind, which older web
// views cannot parse: the character before the word is matched and put back.
const LETTERED_MODEL_WORDS = /(^|[^\p{L}\p{N}_])([0-9]{4}\p{L}+)(?![\p{L}\p{N}_])/gu;

export function displayProduct(product, device) {
  const trimmed = text(product).trim();
  if (trimmed === "") return isKnownTeskDevice(device) ? "TESK Device" : "Unknown";
  // The second generation of a model is the same product to the user.
  const shown = trimmed
    .replace(/\s*[-\s]?\s*g2$/i, "")
    .replace(LETTERED_MODEL_WORDS, (_, before, word) => before + word.toUpperCase())
    .trim();
  return shown === "" ? trimmed : shown;
}

// The picture of a product cell: the model's own, or one of the two fallbacks.
export function productIcon(device) {
  const d = asDevice(device);
  return productIconFor(displayProduct(d.product, d), isKnownTeskDevice(d));
}

const SOURCE_NAMES = new Map([
  ["arp_cache", "ARP"],
  ["local_arp", "ARP"],
  ["passive_service", "mDNS"],
  ["mdns", "mDNS"],
  ["dns_sd", "DNS-SD"],
  ["tcp_probe", "TCP"],
  ["http_identity", "HTTP"],
  ["target_ip", "Target"],
  ["reverse_dns", "Reverse DNS"],
  ["netbios", "NetBIOS"],
  ["llmnr", "LLMNR"],
]);

export function sourceDisplay(source) {
  const value = text(source);
  return SOURCE_NAMES.get(value) ?? (value === "" ? "Unknown" : value);
}

export function deviceSources(device) {
  const d = asDevice(device);
  return uniqueStrings([...(Array.isArray(d.sources) ? d.sources : []), ...splitJoined(d.source, "+")]);
}

export function sourceSummary(device) {
  const sources = deviceSources(device);
  return sources.length === 0 ? "Unknown" : sources.map(sourceDisplay).join(", ");
}

export function serviceSummary(device) {
  const d = asDevice(device);
  const services = Array.isArray(d.services) ? d.services : [];
  const types = uniqueStrings(services.map((s) => (isBlank(s?.type) ? text(s?.name) : s.type)));
  const ports = Array.isArray(d.openPorts) ? d.openPorts.filter((p) => Number.isInteger(p)) : [];
  const parts = [...types, ...ports.map((port) => ":" + port)];
  return parts.length === 0 ? "None" : parts.join(", ");
}

function orFallback(value, fallback) {
  return isBlank(value) ? fallback : value;
}

// How cells read under the scan settings in force. With the identity rules off every
// device is listed, most of them no TESK device: one with no product then shows the
// maker its MAC was registered to.
export function tableTextOptions(settings) {
  return { vendorFallback: settings?.teskIdentityRulesEnabled === false };
}

function productCellText(d, vendorFallback) {
  const shown = displayProduct(d.product, d);
  if (!vendorFallback || isBlank(d.macVendor) || shown.toLowerCase() !== "unknown") return shown;
  return d.macVendor.trim();
}

// `options` is what tableTextOptions gives; without it no cell depends on the settings.
export function tableCellText(device, key, { vendorFallback = false } = {}) {
  const d = asDevice(device);
  switch (key) {
    case "ip":
      return orFallback(d.ip, "Unavailable");
    case "interface":
      return orFallback(d.interfaceName, "Unknown");
    case "hostname":
      return displayDeviceName(d);
    case "mac": {
      const mac = compactHex(d.mac).toLowerCase();
      return mac === "" ? "Unavailable" : mac;
    }
    case "product":
      return productCellText(d, vendorFallback);
    case "vendor":
      return orFallback(d.macVendor, "Unknown");
    case "description":
      return orFallback(d.productDescription, "—");
    case "confidence":
      return orFallback(d.confidence, "low");
    case "status":
      return orFallback(d.status, "partial");
    default:
      return "";
  }
}
