// The page's one state record. Every region is drawn from it; a region keeps nothing of
// its own except the text of a field the user is typing in.

export function defaultSettings() {
  return {
    scope: "24",
    customScope: "",
    officeSafeMode: true,
    teskIdentityRulesEnabled: true,
    mdnsListenerMode: "legacy",
    ports: [80, 443],
    timeoutMs: 750,
    concurrency: 16,
    requestsPerSecond: 16,
    targetHostLimit: 8192,
    initialScanDurationSeconds: 30,
    mdnsDiscoveryWaitSeconds: 10,
    initialScanQuietSeconds: 10,
    rangeProbePasses: 2,
    filters: { enabled: false, oui: "", mac: "" },
    advancedDnsSd: {
      enabled: true,
      domain: "local",
      serviceTypes: ["_http._tcp", "_https._tcp"],
      serviceType: "_http._tcp",
      customServiceType: "",
      timeoutMs: 1500,
    },
  };
}

// A snapshot of the settings that later edits cannot reach.
export function cloneScanSettings(settings) {
  const source = settings && typeof settings === "object" ? settings : defaultSettings();
  const dnsSd = source.advancedDnsSd && typeof source.advancedDnsSd === "object" ? source.advancedDnsSd : {};
  return {
    ...source,
    ports: Array.isArray(source.ports) ? [...source.ports] : [],
    filters: { ...(source.filters && typeof source.filters === "object" ? source.filters : {}) },
    advancedDnsSd: { ...dnsSd, serviceTypes: Array.isArray(dnsSd.serviceTypes) ? [...dnsSd.serviceTypes] : [] },
  };
}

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
    scanCompletionDisplay: "progress",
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
