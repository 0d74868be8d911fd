// The page's one state record. Every region is drawn from it; a region keeps nothing of
// its own except the text of a field the user is typing in.
import { defaultSettings, storedMember } from "./scan-setting-members.js";
import { createScanHealth } from "./scan-health.js";

export { cloneScanSettings, defaultSettings } from "./scan-setting-members.js";

export function createPageState() {
  return {
    interfaces: [],
    selectedInterfaces: new Set(),
    devices: [],
    deviceSeenOrder: new Map(),
    nextDeviceSeenOrder: 0,
    settings: defaultSettings(),
    targetRange: "",
    targetRangeEditing: false,
    locatorOptionsOpen: false,
    searchText: "",
    searchEditing: false,
    loadingInterfaces: false,
    scanStarting: false,
    scanning: false,
    hasStartedScan: false,
    stopRequested: false,
    settingsOpen: false,
    developerMode: false,
    superUserMode: false,
    activeDeveloperTab: "devices",
    selectedDeviceKey: "",
    sortColumn: "",
    sortDirection: "asc",
    scanToken: 0,
    appInfo: undefined,
    effectiveScanProfile: undefined,
    diagnosticEvents: [],
    latestScanDiagnostic: undefined,
    scanProgress: undefined,
    scanHealth: createScanHealth(),
    scanCompletionDisplay: storedMember("scanCompletionDisplay").defaultValue,
    serviceDiscoveryDiagnostic: undefined,
    message: "Ready",
    error: "",
  };
}

// "1 device", "2 devices".
export function countOf(count, noun) {
  return `${count} ${noun}${count === 1 ? "" : "s"}`;
}

// The selected names that belong to an interface of the current list, in the order in
// which they were selected.
export function selectedInterfaceNames(state) {
  const present = new Set(state.interfaces.map((entry) => entry.name));
  return [...state.selectedInterfaces].filter((name) => present.has(name));
}

export function findActive(state) {
  return state.scanStarting || state.scanning;
}

export const NO_INTERFACE_SELECTED = "Select at least one interface in Settings before finding devices.";

// No find can start for want of an interface, and no load under way may bring one.
export function missingInterfaceSelection(state) {
  return !findActive(state) && !state.loadingInterfaces && selectedInterfaceNames(state).length === 0;
}
