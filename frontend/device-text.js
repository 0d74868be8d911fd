// What the page shows of a device: its key, names, product, sources and cell texts.
// Pure functions over device records; the table view, the search and the exports all
// read devices through them, so a row, its search text and its CSV line agree.
import { asDevice, compactHex, isBlank, normalizedHostname, splitJoined, text, uniqueStrings } from "./device-record.js";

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

// "tesk" as a word of its own: "TESK 4711" has it, "TESK4711" does not.
export function hasTeskWord(value) {
  return /\btesk\b/i.test(text(value));
}

export function isKnownTeskDevice(device) {
  const d = asDevice(device);
  const identity = isBlank(d.oui) ? d.mac : d.oui;
  if (compactHex(identity).startsWith(TESK_OUI_PREFIX)) return true;
  if (hasTeskWord(d.product)) return true;
  return /^\d{4}[A-Za-z]*$/.test(text(d.product).trim());
}

// A model word is four digits and any letters, standing alone.
const MODEL_WORD = /(?<![A-Za-z0-9_])(\d{4}[A-Za-z]*)(?![A-Za-z0-9_])/;
const LETTERED_MODEL_WORDS = /(?<![A-Za-z0-9_])\d{4}[A-Za-z]+(?![A-Za-z0-9_])/g;

export function displayProduct(product, device) {
  const trimmed = text(product).trim();
  if (trimmed === "") return isKnownTeskDevice(device) ? "TESK Device" : "Unknown";
  // The second generation of a model is the same product to the user.
  const shown = trimmed
    .replace(/\s*[-\s]?\s*g2$/i, "")
    .replace(LETTERED_MODEL_WORDS, (word) => word.toUpperCase())
    .trim();
  return shown === "" ? trimmed : shown;
}

// The model a product picture is looked up under, or "" when the product names none.
export function productModel(device) {
  const d = asDevice(device);
  const match = MODEL_WORD.exec(displayProduct(d.product, d));
  return match ? match[1].toUpperCase() : "";
}

// Which picture a product cell shows: `lookup(model)` answers the picture source of a
// mapped model (or nothing); the two fallbacks are "unmapped" and "unknown".
export function productIconChoice(device, lookup) {
  const d = asDevice(device);
  const product = displayProduct(d.product, d);
  const model = productModel(d);
  const src = model !== "" && typeof lookup === "function" ? lookup(model) : "";
  if (typeof src === "string" && src !== "") return { kind: "model", model, src, alt: `${product} product` };
  if (isKnownTeskDevice(d)) return { kind: "unmapped", model, src: "", alt: "TESK device" };
  return { kind: "unknown", model, src: "", alt: "Unknown product" };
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

export function tableCellText(device, key) {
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
      return displayProduct(d.product, d);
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
