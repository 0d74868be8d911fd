// The files the page exports: the device table as CSV, the MAC list, the devices as JSON
// and the diagnostic log, and handing a file to the backend's save dialog. Every export
// takes the devices as shown, so the caller passes the filtered, ordered list.
import { asDevice, compactHex, text } from "./device-record.js";
import { standardColumns, vendorColumn } from "./device-table.js";
import { tableCellText } from "./device-text.js";
import { selectedInterfaceNames } from "./page-state.js";
import { diagnosticSettings } from "./scan-settings.js";
import { toError } from "./scanner-api.js";

function validDate(date) {
  return date instanceof Date && Number.isFinite(date.getTime()) ? date : new Date();
}

// UTC, so that names sort in time order whatever the machine's time zone.
export function exportTimestamp(date = new Date()) {
  return validDate(date).toISOString().slice(0, 19).replace(/[T:]/g, "-");
}

export function csvCell(value) {
  const cell = value === undefined || value === null ? "" : String(value);
  return /[",\n\r]/.test(cell) ? `"${cell.replaceAll('"', '""')}"` : cell;
}

function deviceList(devices) {
  return Array.isArray(devices) ? devices : [];
}

// The cells are the table's own texts (`options` as tableTextOptions gives them), so the
// file reads like the window. The vendor comes last, where it keeps the other columns
// where they always were.
export function standardResultsCsv(devices, options = {}) {
  const columns = [...standardColumns.filter((column) => column.exportable), vendorColumn];
  const lines = [columns.map((column) => csvCell(column.label)).join(",")];
  for (const device of deviceList(devices)) {
    lines.push(columns.map((column) => csvCell(tableCellText(device, column.key, options))).join(","));
  }
  return lines.join("\n");
}

export function macAddressList(devices) {
  return deviceList(devices)
    .map((device) => compactHex(asDevice(device).mac).toLowerCase())
    .filter((mac) => mac !== "")
    .join("\n");
}

export function exportStandardResults(devices, date = new Date(), options = {}) {
  return {
    data: standardResultsCsv(devices, options),
    filename: `TESK-device-locator-results-${exportTimestamp(date)}.csv`,
    mimeType: "text/csv;charset=utf-8",
  };
}

export function exportMacAddressResults(devices, date = new Date()) {
  return {
    data: macAddressList(devices),
    filename: `TESK-device-locator-mac-addresses-${exportTimestamp(date)}.txt`,
    mimeType: "text/plain;charset=utf-8",
  };
}

export function exportDeveloperResults(devices, date = new Date()) {
  return {
    data: JSON.stringify(deviceList(devices), null, 2),
    filename: `TESK-device-locator-results-${exportTimestamp(date)}.json`,
    mimeType: "application/json",
  };
}

function selectedNames(state) {
  const interfaces = Array.isArray(state.interfaces) ? state.interfaces : [];
  const selected = state.selectedInterfaces;
  if (!selected || typeof selected[Symbol.iterator] !== "function") return [];
  const records = interfaces.filter((entry) => entry !== null && typeof entry === "object");
  return selectedInterfaceNames({ interfaces: records, selectedInterfaces: selected });
}

// Everything support needs to understand a run, in a fixed member order. The caller
// records "diagnostic_log_downloaded" first, so the file contains its own entry.
export function diagnosticLogPayload(state, { date = new Date(), navigator = {}, visibleDevices = [] } = {}) {
  const nav = navigator && typeof navigator === "object" ? navigator : {};
  const visible = deviceList(visibleDevices);
  return {
    exportedAt: validDate(date).toISOString(),
    app: state.appInfo ?? null,
    browser: { userAgent: text(nav.userAgent), platform: text(nav.platform) },
    mode: { superUserMode: state.superUserMode === true, developerMode: state.developerMode === true },
    scan: {
      scanning: state.scanning === true,
      stopRequested: state.stopRequested === true,
      loadingInterfaces: state.loadingInterfaces === true,
      message: text(state.message),
      error: text(state.error),
      targetRange: text(state.targetRange).trim(),
      settings: diagnosticSettings(state.settings),
      latestDiagnostic: state.latestScanDiagnostic ?? null,
      serviceDiscoveryDiagnostic: state.serviceDiscoveryDiagnostic ?? null,
    },
    interfaces: {
      detected: Array.isArray(state.interfaces) ? state.interfaces : [],
      selected: selectedNames(state),
    },
    devices: {
      retainedCount: deviceList(state.devices).length,
      visibleCount: visible.length,
      visible,
    },
    events: Array.isArray(state.diagnosticEvents) ? state.diagnosticEvents : [],
  };
}

export function diagnosticLogExport(payload, date = new Date()) {
  return {
    data: JSON.stringify(payload, null, 2),
    filename: `tesk-device-locator-diagnostic-log-${exportTimestamp(date)}.json`,
    mimeType: "application/json",
  };
}

// Through the backend's save dialog when there is one; a cancelled dialog resolves like a
// saved file, since there is nothing to report. Otherwise the web view's own download.
export async function deliverExportFile(api, file, download) {
  const request = { filename: file.filename, content: file.data, mimeType: file.mimeType };
  if (typeof api?.saveExportFile === "function") {
    try {
      await api.saveExportFile(request);
    } catch (err) {
      throw toError(err, "The export could not be saved.");
    }
    return;
  }
  download(request);
}
