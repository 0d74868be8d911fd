// The main window: draws every region from the page state and wires the controls to the
// find flow. The regions' elements are in index.html; this module only fills them in,
// so the page has its layout before any script runs.
import {
  deviceCountText, deviceMatchesSearch, displayableDevices, emptyTableState, filteredDevices, searchNeedle, setSortColumn, visibleColumns,
} from "./device-table.js";
import { createDeviceTableView } from "./device-table-view.js";
import { recordDiagnosticEvent } from "./diagnostic-log.js";
import { createFindFlow } from "./find-flow.js";
import { createPageState, findActive } from "./page-state.js";
import { statusView } from "./status-view.js";
import { bindTooltipOverlay } from "./tooltips.js";

export const BINDINGS_MISSING = "Backend bindings are not ready.";

// Modes are never carried over from an earlier run.
const STORED_MODE_KEYS = ["lanFinder.developerMode", "lanFinder.superUserMode"];

function messageOf(err, fallback) {
  if (err instanceof Error && err.message !== "") return err.message;
  if (typeof err === "string" && err !== "") return err;
  return fallback;
}

export function startMainWindow({ win, doc, api }) {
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
    settingsLayer: byId("settings-layer"),
    settingsDrawer: byId("settings-drawer"),
    settingsContent: byId("settings-content"),
    settingsClose: byId("settings-close"),
    settingsBackdrop: byId("settings-backdrop"),
    interfacesHeading: byId("interfaces-heading"),
    interfacesRefresh: byId("interfaces-refresh"),
    interfaceStatus: byId("interface-status"),
    interfaceList: byId("interface-list"),
  };

  function log(type, details) {
    recordDiagnosticEvent(state, type, details, now());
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

  function setText(node, value) {
    if (node && node.textContent !== value) node.textContent = value;
  }

  function setHidden(node, hidden) {
    if (node && node.hidden !== hidden) node.hidden = hidden;
  }

  function setDisabled(node, disabled) {
    if (node && node.disabled !== disabled) node.disabled = disabled;
  }

  function syncSearchField() {
    const { displayable } = counts();
    if (displayable === 0 && state.searchText !== "") state.searchText = "";
    const field = elements.searchField;
    setDisabled(field, displayable === 0);
    if (!state.searchEditing && field.value !== state.searchText) field.value = state.searchText;
    setHidden(elements.searchClear, state.searchText === "" || displayable === 0);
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

    setText(elements.errorLine, state.error);
    setHidden(elements.errorLine, state.error === "");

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
  }

  function openDevicePage(ip) {
    if (!api || typeof ip !== "string" || ip === "") return;
    api.openDevicePage(ip).catch((err) => {
      state.error = messageOf(err, "The device page could not be opened.");
      renderStatus();
    });
  }

  // ---- settings drawer: the interface list ----

  function interfaceRow(entry) {
    const item = doc.createElement("li");
    item.className = "interface-row";
    const label = doc.createElement("label");
    label.className = "interface-choice";
    label.title = "Include this interface when finding devices.";
    const box = doc.createElement("input");
    box.type = "checkbox";
    box.checked = state.selectedInterfaces.has(entry.name);
    box.dataset.interfaceName = entry.name;
    box.disabled = state.loadingInterfaces;
    const name = doc.createElement("span");
    name.className = "interface-name";
    name.textContent = entry.name;
    const ip = doc.createElement("span");
    ip.className = "interface-ip";
    ip.textContent = entry.ip;
    const cidr = doc.createElement("span");
    cidr.className = "interface-cidr";
    cidr.textContent = entry.cidr;
    label.append(box, " ", name, " ", ip, " ", cidr);
    item.append(label);
    return item;
  }

  function renderInterfaces() {
    const total = state.interfaces.length;
    const selected = state.interfaces.filter((entry) => state.selectedInterfaces.has(entry.name)).length;
    setText(elements.interfacesHeading, `Interfaces ${selected}/${total}`);
    setDisabled(elements.interfacesRefresh, state.loadingInterfaces);
    elements.interfaceStatus.classList.toggle("loading", state.loadingInterfaces);
    if (state.loadingInterfaces) {
      setText(elements.interfaceStatus, "Refreshing...");
      setHidden(elements.interfaceStatus, false);
      elements.interfaceList.replaceChildren();
      return;
    }
    setText(elements.interfaceStatus, total === 0 ? "No active IPv4 interfaces" : "");
    setHidden(elements.interfaceStatus, total !== 0);
    // The list is drawn anew; a keyboard user ticking boxes keeps the focus on the same one.
    const focused = elements.interfaceList.contains(doc.activeElement) ? doc.activeElement.dataset.interfaceName : undefined;
    elements.interfaceList.replaceChildren(...state.interfaces.map(interfaceRow));
    if (focused !== undefined) {
      const again = [...elements.interfaceList.querySelectorAll("input")].find((box) => box.dataset.interfaceName === focused);
      again?.focus({ preventScroll: true });
    }
  }

  function renderSettingsDrawer() {
    setHidden(elements.settingsLayer, !state.settingsOpen);
    doc.body.classList.toggle("drawer-open", state.settingsOpen);
    renderInterfaces();
    // Office Safe Mode, the administrator tools and the developer settings join the
    // drawer here.
  }

  function openSettings() {
    if (state.settingsOpen) return;
    state.settingsOpen = true;
    renderSettingsDrawer();
    elements.settingsContent.scrollTop = 0;
    win.requestAnimationFrame(() => {
      elements.settingsContent.scrollTop = 0;
    });
    elements.settingsClose.focus({ preventScroll: true });
  }

  function closeSettings() {
    if (!state.settingsOpen) return;
    state.settingsOpen = false;
    renderSettingsDrawer();
    if (!elements.settingsButton.disabled) elements.settingsButton.focus({ preventScroll: true });
  }

  // ---- everything ----

  function render() {
    renderSettingsDrawer();
    renderStatus();
    renderResults();
    // The developer diagnostic and log views join here.
  }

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
  });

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
    elements.settingsClose.addEventListener("click", closeSettings);
    elements.settingsBackdrop.addEventListener("click", closeSettings);
    doc.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && state.settingsOpen) closeSettings();
    });
    elements.interfacesRefresh.addEventListener("click", () => {
      if (!state.loadingInterfaces) flow.loadInterfaces(3000);
    });
    elements.interfaceList.addEventListener("change", (event) => {
      const box = event.target;
      if (!(box instanceof win.HTMLInputElement) || box.type !== "checkbox") return;
      const name = box.dataset.interfaceName;
      if (box.checked) state.selectedInterfaces.add(name);
      else state.selectedInterfaces.delete(name);
      renderStatus();
      renderInterfaces();
    });
  }

  // ---- start-up ----

  function forgetStoredModes() {
    try {
      for (const key of STORED_MODE_KEYS) win.localStorage.removeItem(key);
    } catch {
      // Storage may be unavailable; nothing was carried over then either.
    }
  }

  function applyAppInfo(info) {
    if (!info || typeof info !== "object") throw new Error("The application information could not be read.");
    state.appInfo = info;
    const version = typeof info.version === "string" ? info.version.trim() : "";
    elements.version.textContent = version;
    const platform = typeof info.platform === "string" ? info.platform.trim().toLowerCase() : "";
    // Layout may differ per platform; the stylesheet keys off this attribute.
    if (platform) doc.documentElement.dataset.platform = platform;
  }

  forgetStoredModes();
  // Stored scan settings are read here once the settings panel stores them.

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
