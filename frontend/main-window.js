// The main window: draws every region from the page state and wires the controls to the
// find flow. The regions' elements are in index.html; this module only fills them in,
// so the page has its layout before any script runs.
import {
  clearSortIfHidden, deviceCountText, deviceMatchesSearch, displayableDevices, emptyTableState, filteredDevices,
  searchNeedle, setSortColumn, visibleColumns,
} from "./device-table.js";
import { el, setDisabled, setHidden, setText } from "./dom.js";
import { createDeviceTableView } from "./device-table-view.js";
import { createDeveloperViews } from "./developer-views.js";
import { recordDiagnosticEvent } from "./diagnostic-log.js";
import {
  accumulateServiceDiscoveryDiagnostic, clearServiceDiscoveryDiagnostic, startServiceDiscoveryDiagnosticSession,
} from "./discovery-report.js";
import { createExportControl } from "./export-control.js";
import { createFindFlow } from "./find-flow.js";
import { createPageState, findActive } from "./page-state.js";
import {
  createEffectiveProfileRequester, forgetStoredModes, loadStoredDeveloperScanSettings, saveDeveloperScanSettings,
} from "./scan-settings.js";
import { isCommandKeyPlatform } from "./scanner-api.js";
import { createSettingsDrawer } from "./settings-drawer.js";
import { webStorage } from "./stored-settings.js";
import { statusView } from "./status-view.js";
import { bindTooltipOverlay } from "./tooltips.js";

export const BINDINGS_MISSING = "Backend bindings are not ready.";

// The two hidden mode switches: Ctrl+Shift+D and Ctrl+Shift+A (Cmd for Ctrl where the
// keyboard has a Command key), the letter in either case. Pure, so the keys are decided
// in one place; null for any other key.
export function modeShortcut(event, hasCommandKey) {
  if (!event || !event.shiftKey || event.altKey || typeof event.key !== "string") return null;
  if (!(event.ctrlKey || (event.metaKey && hasCommandKey))) return null;
  const letter = event.key.toLowerCase();
  if (letter === "d") return "developer";
  if (letter === "a") return "administrator";
  return null;
}

function messageOf(err, fallback) {
  if (err instanceof Error && err.message !== "") return err.message;
  if (typeof err === "string" && err !== "") return err;
  return fallback;
}

// storage: where the settings are kept (stored-settings.js); the web view's own by default.
export function startMainWindow({ win, doc, api, storage = webStorage(win) }) {
  const byId = (id) => doc.getElementById(id);
  const state = createPageState();
  const now = () => Date.now();

  const elements = {
    settingsButton: byId("settings-button"),
    count: byId("device-count"),
    spinner: byId("scan-spinner"),
    progress: byId("scan-progress"),
    progressBar: byId("scan-progress-bar"),
    progressFill: byId("scan-progress-fill"),
    progressLabel: byId("scan-progress-label"),
    activity: byId("scan-activity"),
    activityText: byId("scan-activity-text"),
    statusText: byId("status-text"),
    health: byId("scan-health"),
    findButton: byId("find-button"),
    findLabel: byId("find-button-label"),
    targetSwitch: byId("target-switch"),
    targetPanel: byId("target-panel"),
    targetField: byId("target-field"),
    targetClear: byId("target-clear"),
    searchField: byId("search-field"),
    searchClear: byId("search-clear"),
    errorLine: byId("error-line"),
    table: byId("device-table"),
    tableWrap: byId("device-table-wrap"),
    version: byId("app-version"),
  };

  // Set up below, once the regions they draw into are wired; a log entry may be
  // recorded, and the results drawn, before that.
  let developerViews = null;
  let exportControl = null;

  function log(type, details) {
    recordDiagnosticEvent(state, type, details, now());
    developerViews?.logRecorded();
  }

  // ---- counts ----

  // The badge is redrawn with the status area on every progress tick; the counts behind
  // it are only worked out again when the devices, the search or the mode changed.
  let countsMemo = { devices: null, searchText: null, developerMode: null, shown: 0, displayable: 0 };

  function counts() {
    if (
      countsMemo.devices === state.devices &&
      countsMemo.searchText === state.searchText &&
      countsMemo.developerMode === state.developerMode
    ) {
      return countsMemo;
    }
    const displayable = displayableDevices(state);
    const needle = searchNeedle(state.searchText);
    const shown = needle.needle === "" ? displayable.length : displayable.filter((d) => deviceMatchesSearch(d, needle)).length;
    countsMemo = {
      devices: state.devices,
      searchText: state.searchText,
      developerMode: state.developerMode,
      shown,
      displayable: displayable.length,
    };
    return countsMemo;
  }

  // ---- status area and controls ----

  function syncSearchField() {
    const { displayable } = counts();
    if (displayable === 0 && state.searchText !== "") state.searchText = "";
    const field = elements.searchField;
    setDisabled(field, displayable === 0);
    if (!state.searchEditing && field.value !== state.searchText) field.value = state.searchText;
    setHidden(elements.searchClear, state.searchText === "" || displayable === 0);
  }

  // Rebuilt only when its sentences change: the status is redrawn on every progress tick.
  function renderHealth(lines) {
    const list = elements.health;
    if (!list) return;
    const text = lines.join("\n");
    if (list.dataset.lines !== text) {
      list.dataset.lines = text;
      list.replaceChildren(...lines.map((line) => el(doc, "li", "", line)));
    }
    setHidden(list, lines.length === 0);
  }

  function renderStatus() {
    syncSearchField();
    const view = statusView(state, counts());

    setText(elements.count, view.countText);
    setHidden(elements.spinner, !view.spinnerVisible);
    setHidden(elements.progress, !view.progressVisible);
    if (view.progressVisible) {
      elements.progressFill.style.width = `${view.progressPercent}%`;
      elements.progressBar.setAttribute("aria-valuenow", String(view.progressPercent));
      if (elements.progressLabel.textContent !== view.progressLabel) {
        elements.progressLabel.textContent = view.progressLabel;
        // A narrow window cuts the label short; the whole of it stays at hand.
        elements.progressLabel.title = view.progressLabel;
      }
    }
    setHidden(elements.activity, !view.activityVisible);
    setText(elements.activityText, view.activityText);
    elements.activity.classList.toggle("listening", view.activityListening);
    setHidden(elements.statusText, !view.statusTextVisible);
    setText(elements.statusText, view.statusText);

    renderHealth(view.healthLines);

    setText(elements.errorLine, view.errorText);
    setHidden(elements.errorLine, view.errorText === "");

    setText(elements.findLabel, view.findButtonLabel);
    elements.findButton.classList.toggle("stop", view.findButtonStop);
    setDisabled(elements.findButton, view.findButtonDisabled);

    elements.targetSwitch.setAttribute("aria-checked", String(state.locatorOptionsOpen));
    setDisabled(elements.targetSwitch, view.targetControlsDisabled);
    setHidden(elements.targetPanel, !state.locatorOptionsOpen);
    setDisabled(elements.targetField, view.targetControlsDisabled);
    setDisabled(elements.targetClear, view.targetControlsDisabled);
    if (!state.targetRangeEditing && elements.targetField.value !== state.targetRange) {
      elements.targetField.value = state.targetRange;
    }
    setHidden(elements.targetClear, state.targetRange === "");

    setDisabled(elements.settingsButton, view.settingsDisabled);
  }

  // ---- device table ----

  const tableView = createDeviceTableView({
    doc,
    table: elements.table,
    now,
    onSort(key) {
      setSortColumn(state, key);
      renderResults();
    },
    onToggleRow(key) {
      state.selectedDeviceKey = state.selectedDeviceKey === key ? "" : key;
      renderResults();
    },
    onCloseDetails() {
      state.selectedDeviceKey = "";
      renderResults();
    },
    onOpenPage: openDevicePage,
  });

  function renderResults() {
    syncSearchField();
    tableView.render({
      columns: visibleColumns(state),
      devices: filteredDevices(state),
      state,
      empty: emptyTableState(state),
    });
    const { shown, displayable } = counts();
    setText(elements.count, deviceCountText(state, shown, displayable));
    exportControl?.render();
  }

  function openDevicePage(ip) {
    if (!api || typeof ip !== "string" || ip === "") return;
    api.openDevicePage(ip).catch((err) => {
      state.error = messageOf(err, "The device page could not be opened.");
      renderStatus();
    });
  }

  // ---- settings ----

  function storeSettings() {
    // Storage that is full or switched off leaves the settings in force for this run.
    if (storage) saveDeveloperScanSettings(storage, state.settings, state.scanCompletionDisplay);
  }

  const profileRequester = createEffectiveProfileRequester({
    state,
    getEffectiveScanProfile: (settings) =>
      api ? api.getEffectiveScanProfile(settings) : Promise.reject(new Error(BINDINGS_MISSING)),
    log,
    // Only the box: a whole drawer redraw would ask again after a failure, at once.
    redraw: () => drawer.renderProfile(),
  });

  const drawer = createSettingsDrawer({
    doc,
    win,
    state,
    profile: profileRequester,
    store: storeSettings,
    settingsButton: elements.settingsButton,
    onRefreshInterfaces: () => flow.loadInterfaces(3000),
    // The table's empty state depends on the selection too.
    onSelectionChanged: () => {
      renderStatus();
      renderResults();
    },
    onIndicatorChanged: () => renderStatus(),
    onDownloadDiagnosticLog: () => exportControl.downloadDiagnosticLog(),
  });

  const openSettings = () => drawer.open();
  const closeSettings = () => drawer.close();

  // ---- everything ----

  function render() {
    drawer.render();
    renderStatus();
    renderResults();
    developerViews.render();
  }

  developerViews = createDeveloperViews({ doc, win, state });

  exportControl = createExportControl({
    doc,
    win,
    state,
    api,
    shownDevices: () => filteredDevices(state),
    shownCount: () => counts().shown,
    showError(message) {
      state.error = message;
      renderStatus();
    },
    log,
  });

  const flow = createFindFlow({
    state,
    api: api ?? {
      getInterfaces: () => Promise.reject(new Error(BINDINGS_MISSING)),
      validateScanTargets: () => Promise.reject(new Error(BINDINGS_MISSING)),
      unifiedScan: () => Promise.reject(new Error(BINDINGS_MISSING)),
      stopStreamingScan: () => Promise.resolve(),
    },
    view: { render, renderStatus, renderResults },
    log,
    diagnostics: {
      // A new report for every find, whatever the mode: entering developer mode later
      // shows what this find has seen so far.
      startSession: () => startServiceDiscoveryDiagnosticSession(state, now()),
      accumulate(event) {
        accumulateServiceDiscoveryDiagnostic(state, event, now());
        developerViews.scheduleDiagnosticRedraw();
      },
    },
  });

  // ---- modes ----

  function setDeveloperMode(enabled) {
    const leaving = state.developerMode && !enabled;
    state.developerMode = Boolean(enabled);
    state.superUserMode = false;
    state.selectedDeviceKey = "";
    if (!enabled) state.activeDeveloperTab = "devices";
    if (leaving) {
      // Developer results are not for normal eyes: the find ends and its results go.
      flow.abandonFind();
      clearServiceDiscoveryDiagnostic(state);
      developerViews.cancelDiagnosticRedraw();
    }
    clearSortIfHidden(state);
    log("developer_mode_changed", { enabled: state.developerMode });
    render();
  }

  function setSuperUserMode(enabled) {
    state.superUserMode = Boolean(enabled);
    log("super_user_mode_changed", { enabled: state.superUserMode });
    render();
  }

  function bindModeShortcuts() {
    doc.addEventListener("keydown", (event) => {
      const shortcut = modeShortcut(event, isCommandKeyPlatform(win.navigator));
      if (shortcut === null) return;
      event.preventDefault();
      if (event.repeat) return;
      if (shortcut === "developer") setDeveloperMode(!state.developerMode);
      else if (!state.developerMode) setSuperUserMode(!state.superUserMode);
    });
  }

  // ---- controls ----

  function bindFindButton() {
    const button = elements.findButton;
    let pressedAt = null;
    const act = () => (findActive(state) ? flow.stopScanning() : flow.findDevices());
    button.addEventListener("pointerdown", (event) => {
      if (button.disabled || event.button !== 0) return;
      // Acting on the press keeps a focused target field from redrawing first; the
      // click that ends this press must not act a second time.
      event.preventDefault();
      pressedAt = now();
      act();
    });
    // Some engines still move the focus on the compatibility mouse event.
    button.addEventListener("mousedown", (event) => event.preventDefault());
    button.addEventListener("click", () => {
      const pressed = pressedAt;
      pressedAt = null;
      if (pressed !== null && now() - pressed <= 1500) return;
      if (!button.disabled) act();
    });
  }

  function bindTargetControls() {
    elements.targetSwitch.addEventListener("click", () => {
      if (state.loadingInterfaces || state.scanning) return;
      state.locatorOptionsOpen = !state.locatorOptionsOpen;
      renderStatus();
      if (state.locatorOptionsOpen) elements.targetField.focus();
    });
    const field = elements.targetField;
    field.addEventListener("focus", () => {
      state.targetRangeEditing = true;
    });
    field.addEventListener("blur", () => {
      state.targetRangeEditing = false;
    });
    field.addEventListener("input", () => {
      state.targetRange = field.value;
      state.error = "";
      renderStatus();
    });
    elements.targetClear.addEventListener("click", () => {
      state.targetRange = "";
      state.error = "";
      field.value = "";
      renderStatus();
      field.focus();
    });
  }

  function bindSearch() {
    const field = elements.searchField;
    field.addEventListener("focus", () => {
      state.searchEditing = true;
    });
    field.addEventListener("blur", () => {
      state.searchEditing = false;
    });
    field.addEventListener("input", () => {
      state.searchText = field.value;
      renderResults();
      renderStatus();
    });
    elements.searchClear.addEventListener("click", () => {
      state.searchText = "";
      field.value = "";
      renderResults();
      renderStatus();
      field.focus();
    });
  }

  function bindSettingsDrawer() {
    elements.settingsButton.addEventListener("click", openSettings);
    doc.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && state.settingsOpen) closeSettings();
    });
  }

  // ---- start-up ----

  function applyAppInfo(info) {
    if (!info || typeof info !== "object") throw new Error("The application information could not be read.");
    state.appInfo = info;
    const version = typeof info.version === "string" ? info.version.trim() : "";
    elements.version.textContent = version;
    const platform = typeof info.platform === "string" ? info.platform.trim().toLowerCase() : "";
    // Layout may differ per platform; the stylesheet keys off this attribute.
    if (platform) doc.documentElement.dataset.platform = platform;
  }

  // Every run starts in normal mode, with the settings stored by an earlier run; the first
  // find sends these.
  if (storage) {
    forgetStoredModes(storage);
    const stored = loadStoredDeveloperScanSettings(storage);
    state.settings = stored.settings;
    state.scanCompletionDisplay = stored.scanCompletionDisplay;
  }

  if (api) {
    api.getAppInfo().then(
      (info) => {
        try {
          applyAppInfo(info);
          log("app_info_loaded", info);
        } catch (err) {
          log("app_info_failed", { error: messageOf(err, "The application information could not be read.") });
        }
        render();
      },
      (err) => log("app_info_failed", { error: messageOf(err, "GetAppInfo failed.") }),
    );
  }

  bindTooltipOverlay(doc, win);
  bindFindButton();
  bindTargetControls();
  bindSearch();
  bindSettingsDrawer();
  bindModeShortcuts();
  log("app_started", { userAgent: win.navigator?.userAgent ?? "", platform: win.navigator?.platform ?? "" });

  if (api) {
    api.onOpenSettings(openSettings);
    api.onScanEvent((event) => flow.handleScanEvent(event));
    flow.loadInterfaces(0);
  } else {
    state.error = BINDINGS_MISSING;
    state.message = "Interface load failed";
    render();
  }

  return {
    state,
    flow,
    render,
    renderStatus,
    renderResults,
    openSettings,
    closeSettings,
  };
}
