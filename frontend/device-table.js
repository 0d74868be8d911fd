// Which devices the table shows and in what order: the two column sets, the search
// filter, the default order by seen order and the three-state column sort.
import { asDevice, compactHex, isBlank, text } from "./device-record.js";
import { deviceKey, deviceName, serviceSummary, sourceSummary } from "./device-text.js";
import { missingInterfaceSelection } from "./page-state.js";

function column(key, label, width, extra = {}) {
  return Object.freeze({ key, label, width, sortable: true, exportable: true, ...extra });
}

// Widths in px; null takes the remaining width.
export const standardColumns = Object.freeze([
  column("ip", "Local IP", 145),
  column("mac", "MAC Address", 155),
  column("productIcon", "", 68, { sortable: false, exportable: false, accessibleName: "Product icon", centred: true }),
  column("product", "Product", 105),
  column("description", "Description", 440, { wraps: true }),
  column("hostname", "Name", null),
]);

// The maker a device's MAC was registered to: a developer column, and the last column of
// the CSV export.
export const vendorColumn = column("vendor", "Vendor", 170);

export const developerColumns = Object.freeze([
  column("ip", "IP", 145),
  column("interface", "Interface", 190),
  column("hostname", "Hostname", null),
  column("mac", "MAC", 170),
  column("product", "Product", 115),
  vendorColumn,
  column("confidence", "Confidence", 115),
  column("status", "Status", 105),
]);

export function visibleColumns(state) {
  return state.developerMode ? developerColumns : standardColumns;
}

// After a mode change the sort column may be one the new table does not have.
export function clearSortIfHidden(state) {
  if (state.sortColumn !== "" && !visibleColumns(state).some((c) => c.key === state.sortColumn && c.sortable)) {
    state.sortColumn = "";
    state.sortDirection = "asc";
  }
}

export function displayableDevices(state) {
  const devices = Array.isArray(state.devices) ? state.devices : [];
  if (state.developerMode) return devices;
  return devices.filter((device) => !isBlank(asDevice(device).ip));
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function compareText(a, b) {
  return collator.compare(typeof a === "string" ? a : "", typeof b === "string" ? b : "");
}

// The 32-bit value of a dotted-quad text, or null when the text is none.
export function ipv4Value(value) {
  const match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text(value).trim());
  if (!match) return null;
  let result = 0;
  for (let i = 1; i <= 4; i++) {
    const part = Number(match[i]);
    if (part > 255) return null;
    result = result * 256 + part;
  }
  return result;
}

export function compareIP(a, b) {
  const left = ipv4Value(a);
  const right = ipv4Value(b);
  if (left !== null && right !== null) return left === right ? 0 : left < right ? -1 : 1;
  if (left !== null) return -1;
  if (right !== null) return 1;
  return compareText(a, b);
}

function confidenceValue(value) {
  return value === "high" ? 3 : value === "medium" ? 2 : 1;
}

export function compareDevices(a, b, key) {
  const x = asDevice(a);
  const y = asDevice(b);
  switch (key) {
    case "ip":
      return compareIP(x.ip, y.ip);
    case "interface":
      return compareText(x.interfaceName, y.interfaceName);
    case "mac":
      return compareText(compactHex(x.mac), compactHex(y.mac));
    case "product":
      return compareText(x.product, y.product);
    case "description":
      return compareText(x.productDescription, y.productDescription);
    case "vendor":
      return compareText(x.macVendor, y.macVendor);
    case "hostname":
      return compareText(deviceName(x), deviceName(y));
    case "confidence":
      return confidenceValue(x.confidence) - confidenceValue(y.confidence);
    case "status":
      return compareText(x.status, y.status);
    default:
      return 0;
  }
}

function seenOrderOf(state, device) {
  const order = state.deviceSeenOrder;
  const value = order instanceof Map ? order.get(deviceKey(device)) : undefined;
  return Number.isFinite(value) ? value : 0;
}

export function sortedDevices(state, devices) {
  // Names and keys are worked out once per device rather than once per comparison.
  const rows = devices.map((device) => ({ device, name: deviceName(device), seen: seenOrderOf(state, device) }));
  const key = state.sortColumn;
  if (key === "" || key === undefined) {
    rows.sort((a, b) => b.seen - a.seen || compareText(a.name, b.name));
  } else {
    const direction = state.sortDirection === "desc" ? -1 : 1;
    rows.sort((a, b) => direction * compareDevices(a.device, b.device, key) || compareText(a.name, b.name));
  }
  return rows.map((row) => row.device);
}

// Stored devices are never changed, so the text a search looks through is remembered
// per device: typing a search then costs one pass of string matching per keystroke.
const haystacks = new WeakMap();

function searchHaystack(device) {
  const d = asDevice(device);
  let haystack = haystacks.get(d);
  if (haystack !== undefined) return haystack;
  haystack = [
    d.ip, d.interfaceName, d.mac, d.oui, d.macVendor, d.product, d.productDescription, d.primaryHostname,
    ...(Array.isArray(d.hostnames) ? d.hostnames : []),
    serviceSummary(d), sourceSummary(d), d.confidence, d.status,
  ]
    .map((value) => (typeof value === "string" ? value : ""))
    .join(" ")
    .toLowerCase();
  haystacks.set(d, haystack);
  return haystack;
}

// The needle and, when it looks like (a piece of) a MAC, its compact form: "00-11-22"
// then also finds "00:11:22:33:44:55". A compact form of nothing is no needle.
export function searchNeedle(searchText) {
  const needle = text(searchText).trim().toLowerCase();
  const compact = /^[0-9a-f:-]+$/.test(needle) ? compactHex(needle) : "";
  return { needle, compact };
}

// The MAC a device's own page printed is searched too: it is the one on its label.
export function deviceMatchesSearch(device, { needle, compact }) {
  if (needle === "") return true;
  if (searchHaystack(device).includes(needle)) return true;
  if (compact === "") return false;
  const d = asDevice(device);
  return compactHex(d.mac).includes(compact) || compactHex(d.reportedMac).includes(compact) ||
    compactHex(d.oui).includes(compact);
}

export function filteredDevices(state) {
  const search = searchNeedle(state.searchText);
  const passed = displayableDevices(state).filter((device) => deviceMatchesSearch(device, search));
  return sortedDevices(state, passed);
}

// Three clicks on one header: ascending, descending, then the default order again.
export function setSortColumn(state, key) {
  if (state.sortColumn !== key) {
    state.sortColumn = key;
    state.sortDirection = "asc";
  } else if (state.sortDirection !== "desc") {
    state.sortDirection = "desc";
  } else {
    state.sortColumn = "";
    state.sortDirection = "asc";
  }
}

export function sortState(state, key) {
  if (state.sortColumn !== key) return "none";
  return state.sortDirection === "desc" ? "descending" : "ascending";
}

export function deviceCountText(state, shown, displayable) {
  return isBlank(state.searchText) ? String(shown) : `${shown}/${displayable}`;
}

// What an empty table says: a picture name and a message, or just "No matches".
export function emptyTableState(state) {
  if (!isBlank(state.searchText)) return { picture: "", message: "No matches" };
  if (state.scanning) return { picture: "search", message: "Looking for devices on the network..." };
  if (state.hasStartedScan) {
    return { picture: "radar", message: "No devices found. Try another search or check your network connection." };
  }
  // The error line says why the find button is disabled; the table must not ask for a click.
  if (missingInterfaceSelection(state)) return { picture: "radar", message: "No devices found yet." };
  return { picture: "radar", message: 'No devices found yet. Click "Find Devices" to search for available devices.' };
}
