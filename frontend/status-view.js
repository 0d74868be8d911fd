// What the status area and the controls show, worked out from the page state alone.
// The renderer only copies these values into the page.
import { displayableDevices, filteredDevices, deviceCountText } from "./device-table.js";
import { NO_INTERFACE_SELECTED, findActive, missingInterfaceSelection } from "./page-state.js";
import { scanHealthLines } from "./scan-health.js";
import { progressLabel, unavailableInterfacesLine } from "./scan-progress.js";

// `counts` ({ shown, displayable }) may be handed in by a caller that has them already:
// the status area is redrawn on every progress tick.
export function statusView(state, counts) {
  const displayable = Number.isInteger(counts?.displayable) ? counts.displayable : displayableDevices(state).length;
  const shown = Number.isInteger(counts?.shown) ? counts.shown : filteredDevices(state).length;
  const progress = state.scanProgress;
  const initialPeriod = state.scanning && !(progress && progress.finished);
  const showProgress = state.scanning && state.scanCompletionDisplay === "progress" && progress && !progress.finished;
  const active = findActive(state);
  const noInterface = missingInterfaceSelection(state);
  const waiting = state.scanning ? unavailableInterfacesLine(progress) : "";

  let statusText = "";
  if (!state.scanning) {
    if (state.loadingInterfaces) statusText = "Loading network interfaces...";
    else if (state.message === "Search Stopped") statusText = "Search Stopped";
    else statusText = "No search in progress";
  }

  return {
    countText: deviceCountText(state, shown, displayable),
    spinnerVisible: initialPeriod && state.scanCompletionDisplay === "spinner",
    progressVisible: Boolean(showProgress),
    progressPercent: showProgress ? progress.displayPercent : 0,
    progressLabel: showProgress ? progressLabel(progress) : "",
    activityVisible: state.scanning,
    activityText: initialPeriod ? "Finding devices..." : "Still listening for new devices on local network",
    activityListening: state.scanning && !initialPeriod,
    statusTextVisible: !state.scanning,
    statusText,
    // An interface the running find waits for, at any time; then what could not work in
    // the find and what to do, once its initial period is over.
    healthLines: waiting === "" ? scanHealthLines(state.scanHealth) : [waiting, ...scanHealthLines(state.scanHealth)],
    findButtonLabel: active ? "Stop" : "Find Devices",
    findButtonStop: active,
    findButtonDisabled: state.loadingInterfaces || noInterface,
    // A disabled find button says why on the error line, unless that shows an error of its own.
    errorText: state.error !== "" ? state.error : noInterface ? NO_INTERFACE_SELECTED : "",
    targetControlsDisabled: state.loadingInterfaces || state.scanning,
    searchDisabled: displayable === 0,
    settingsDisabled: state.loadingInterfaces,
  };
}
