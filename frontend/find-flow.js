// The find-devices flow: loading interfaces, validating and starting a find, stopping it,
// and folding the scan's events into the page state. No page elements here: the flow
// calls the view's redraw operations, so it runs the same under node with fakes.
//
// `scanToken` guards every asynchronous answer: each find takes a new token and every
// stop takes another, so a late validation, start or failure of an older find is ignored.
import { mergeIncomingDevices } from "./device-merge.js";
import {
  NO_INTERFACE_SELECTED, cloneScanSettings, countOf, findActive, selectedInterfaceNames,
} from "./page-state.js";
import { createScanHealth, noteScanHealthEvent } from "./scan-health.js";
import { diagnosticSettings } from "./scan-settings.js";
import {
  ESTIMATED_PROGRESS_INTERVAL_MS, advanceInitialScanProgress, applyProgressEvent, createScanProgress,
  finishScanProgress, restartQuietPeriod,
} from "./scan-progress.js";

export const FIND_FAILED_TEXT = "Find Devices failed.";

const systemClock = {
  now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
};

function messageOf(err, fallback) {
  if (err instanceof Error && err.message !== "") return err.message;
  if (typeof err === "string" && err !== "") return err;
  if (err && typeof err.message === "string" && err.message !== "") return err.message;
  return fallback;
}

function sanitizeInterfaces(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((entry) => entry !== null && typeof entry === "object")
    .map((entry) => ({
      name: typeof entry.name === "string" ? entry.name : "",
      ip: typeof entry.ip === "string" ? entry.ip : "",
      cidr: typeof entry.cidr === "string" ? entry.cidr : "",
    }))
    .filter((entry) => entry.name !== "");
}

const noop = () => {};

export function createFindFlow({ state, api, clock = systemClock, view = {}, log = noop, diagnostics = {} }) {
  const render = view.render ?? noop;
  const renderStatus = view.renderStatus ?? noop;
  const renderResults = view.renderResults ?? noop;
  const startDiagnosticSession = diagnostics.startSession ?? noop;
  const accumulateDiagnostic = diagnostics.accumulate ?? noop;
  let progressTimer = null;

  function safeLog(type, details) {
    try {
      log(type, details);
    } catch (err) {
      console.error("diagnostic log failed", err);
    }
  }

  // ---- progress ----

  function stopProgressTimer() {
    if (progressTimer !== null) clock.clearInterval(progressTimer);
    progressTimer = null;
  }

  function dropProgress() {
    stopProgressTimer();
    state.scanProgress = undefined;
  }

  function completeInitialScanProgress() {
    stopProgressTimer();
    if (state.scanProgress) state.message = finishScanProgress(state.scanProgress);
    if (state.scanHealth) state.scanHealth.shown = true;
  }

  function advanceAndMaybeComplete() {
    const progress = state.scanProgress;
    if (advanceInitialScanProgress(progress, clock.now(), state.settings)) completeInitialScanProgress();
  }

  function tick() {
    const progress = state.scanProgress;
    if (!state.scanning || !progress || progress.finished) {
      stopProgressTimer();
      return;
    }
    advanceAndMaybeComplete();
    renderStatus();
  }

  function startInitialScanProgress() {
    dropProgress();
    state.scanProgress = createScanProgress({
      now: clock.now(),
      settings: state.settings,
      targetRange: state.targetRange,
    });
    progressTimer = clock.setInterval(tick, ESTIMATED_PROGRESS_INTERVAL_MS);
  }

  function updateRangeScanProgress(payload) {
    const progress = state.scanProgress;
    if (!progress) return;
    applyProgressEvent(progress, payload);
    // A finished period stays finished: its closing message is not rewritten by news
    // about probes that are only still being listened to.
    if (!progress.finished) advanceAndMaybeComplete();
    renderStatus();
  }

  // ---- devices ----

  function resetDevices() {
    state.devices = [];
    state.deviceSeenOrder = new Map();
    state.nextDeviceSeenOrder = 0;
  }

  function updateDevicesFromScan(incoming) {
    const countBefore = state.devices.length;
    const merged = mergeIncomingDevices(state, incoming);
    state.devices = merged.devices;
    state.deviceSeenOrder = merged.deviceSeenOrder;
    state.nextDeviceSeenOrder = merged.nextDeviceSeenOrder;

    const progress = state.scanProgress;
    if (state.devices.length > countBefore && progress && !progress.finished) restartQuietPeriod(progress, clock.now());
    if (!merged.changed) return false;
    if (!(progress && progress.finished)) state.message = `${countOf(state.devices.length, "device")} found`;
    renderStatus();
    renderResults();
    return true;
  }

  // ---- events ----

  function handleScanEvent(event) {
    if (!state.scanning || event === null || typeof event !== "object") return;
    // Facts noted after the initial period show at once.
    if (noteScanHealthEvent(state.scanHealth, event) && state.scanHealth.shown) renderStatus();
    switch (event.type) {
      case "interfaces":
        state.interfaces = sanitizeInterfaces(event.interfaces);
        safeLog("scan_interfaces", { interfaceCount: state.interfaces.length });
        render();
        break;
      case "diagnostic":
        state.latestScanDiagnostic = event.summary;
        safeLog("scan_diagnostic", event.summary);
        break;
      case "scanHealth":
        safeLog("scan_health", event.summary);
        break;
      case "serviceDiscoveryDiagnostic":
        accumulateDiagnostic(event.diagnostic);
        break;
      case "device":
        updateDevicesFromScan(event.device === undefined ? [] : [event.device]);
        break;
      case "devices":
        updateDevicesFromScan(Array.isArray(event.devices) ? event.devices : []);
        break;
      case "progress":
        updateRangeScanProgress(event.progress);
        break;
      case "error": {
        state.error = typeof event.error === "string" && event.error !== "" ? event.error : FIND_FAILED_TEXT;
        state.scanning = false;
        state.stopRequested = false;
        dropProgress();
        safeLog("scan_event_error", { error: state.error });
        render();
        break;
      }
      default:
        break;
    }
  }

  // ---- interfaces ----

  function delay(ms) {
    return new Promise((resolve) => clock.setTimeout(resolve, ms));
  }

  async function loadInterfaces(minimumLoadingMs = 0) {
    const startedAt = clock.now();
    const previousList = state.interfaces;
    const previousSelection = [...state.selectedInterfaces];
    state.loadingInterfaces = true;
    state.message = "Loading interfaces";
    state.error = "";
    safeLog("interfaces_loading", {});
    render();

    try {
      const result = await api.getInterfaces();
      if (!result || typeof result !== "object" || !Array.isArray(result.interfaces)) {
        throw new Error("The interface list could not be read.");
      }
      const list = sanitizeInterfaces(result.interfaces);
      const names = new Set(list.map((entry) => entry.name));
      // At start-up every interface is ticked; after that a new interface is not, and an
      // unticked one stays unticked.
      state.selectedInterfaces =
        previousList.length === 0
          ? new Set(list.map((entry) => entry.name))
          : new Set(previousSelection.filter((name) => names.has(name)));
      state.interfaces = list;
      state.message = `${countOf(list.length, "interface")} found`;
      safeLog("interfaces_loaded", { interfaceCount: list.length, interfaces: list });
    } catch (err) {
      state.error = messageOf(err, "The interfaces could not be loaded.");
      state.message = "Interface load failed";
      safeLog("interfaces_failed", { error: state.error });
    }

    const remaining = minimumLoadingMs - (clock.now() - startedAt);
    if (remaining > 0) await delay(remaining);
    state.loadingInterfaces = false;
    render();
  }

  // ---- finding ----

  function findOptions() {
    return {
      interfaceNames: selectedInterfaceNames(state),
      targetRange: state.targetRange.trim(),
      settings: cloneScanSettings(state.settings),
    };
  }

  function endFind(token, err) {
    if (state.scanToken !== token) return;
    const message = messageOf(err, FIND_FAILED_TEXT);
    if (/scan cancelled/i.test(message)) {
      state.error = "";
      state.message = "Search Stopped";
      safeLog("scan_cancelled", { scanToken: token, deviceCount: state.devices.length });
    } else {
      state.error = message;
      state.message = "Find Devices failed";
      safeLog("scan_failed", { scanToken: token, error: message });
    }
    state.scanning = false;
    state.stopRequested = false;
    dropProgress();
    render();
  }

  async function findDevices() {
    const names = selectedInterfaceNames(state);
    if (names.length === 0 || state.loadingInterfaces || findActive(state)) {
      if (names.length === 0 && !state.loadingInterfaces && !findActive(state)) {
        state.error = NO_INTERFACE_SELECTED;
        render();
      }
      return;
    }

    state.scanStarting = true;
    const token = ++state.scanToken;
    state.error = "";
    renderStatus();

    const validation = findOptions();
    try {
      await api.validateScanTargets(validation);
    } catch (err) {
      if (state.scanToken !== token) return;
      state.error = messageOf(err, "The scan targets are not valid.");
      state.message = "Ready";
      safeLog("scan_validation_failed", {
        error: state.error,
        interfaceNames: validation.interfaceNames,
        targetRange: validation.targetRange,
        settings: diagnosticSettings(validation.settings),
      });
      state.scanStarting = false;
      render();
      return;
    }
    if (state.scanToken !== token) return;

    state.scanStarting = false;
    state.scanning = true;
    state.hasStartedScan = true;
    state.stopRequested = false;
    state.error = "";
    state.selectedDeviceKey = "";
    resetDevices();
    state.scanHealth = createScanHealth();
    startDiagnosticSession();
    startInitialScanProgress();
    state.message = "Finding devices";
    state.latestScanDiagnostic = undefined;
    // The targets that were validated are the ones scanned; the settings are taken as
    // they are now.
    const options = { ...validation, settings: cloneScanSettings(state.settings) };
    safeLog("scan_started", {
      scanToken: token,
      interfaceNames: options.interfaceNames,
      targetRange: options.targetRange,
      settings: diagnosticSettings(options.settings),
    });
    render();

    let running;
    try {
      running = Promise.resolve(api.unifiedScan(options));
    } catch (err) {
      running = Promise.reject(err);
    }
    // The find never completes with a value: it fails when it ends, a stop included.
    running.then(
      () => {},
      (err) => endFind(token, err),
    );
  }

  // Ends the running find on the page at once (a newer token ignores whatever it still
  // sends) and tells the backend to stop, without waiting for it.
  function haltFind() {
    state.scanToken++;
    state.scanStarting = false;
    state.scanning = false;
    try {
      Promise.resolve(api.stopStreamingScan()).catch((err) => console.warn("stopping the scan failed", err));
    } catch (err) {
      console.warn("stopping the scan failed", err);
    }
  }

  function stopScanning() {
    if (!findActive(state)) return;
    haltFind();
    state.stopRequested = true;
    dropProgress();
    state.error = "";
    state.message = "Search Stopped";
    safeLog("scan_stop_requested", { deviceCount: state.devices.length });
    render();
  }

  // Leaving developer mode ends the find as if it had never run: no "Search Stopped", no
  // devices, no progress. The backend is told to stop without waiting for it; the
  // cancellation it answers with belongs to an older token and is ignored.
  function abandonFind() {
    if (findActive(state)) {
      haltFind();
      state.stopRequested = false;
    }
    resetDevices();
    state.scanHealth = createScanHealth();
    state.hasStartedScan = false;
    dropProgress();
    state.error = "";
    state.message = "No search in progress";
  }

  return {
    loadInterfaces,
    findDevices,
    stopScanning,
    abandonFind,
    handleScanEvent,
    updateDevicesFromScan,
    resetDevices,
    startInitialScanProgress,
    updateRangeScanProgress,
    completeInitialScanProgress,
    stopProgressTimer,
  };
}
