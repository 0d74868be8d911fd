// The "Export" button beside the search: outside developer mode a small menu of the CSV
// table and the MAC list, in developer mode the devices as JSON at once. Also the
// diagnostic log download of the administrator tools. Every export takes the devices as
// shown (searched, in the displayed order); the files themselves are made in
// export-files.js.
import { setAttr, setDisabled } from "./dom.js";
import { downloadExport } from "./scanner-api.js";
import {
  deliverExportFile, diagnosticLogExport, diagnosticLogPayload, exportDeveloperResults, exportMacAddressResults,
  exportStandardResults,
} from "./export-files.js";
import { tableTextOptions } from "./device-text.js";
import { adminToolsEnabled } from "./scan-settings.js";

const SAVE_FAILED = "The export could not be saved.";

function messageOf(err) {
  if (err instanceof Error && err.message !== "") return err.message;
  if (typeof err === "string" && err !== "") return err;
  return SAVE_FAILED;
}

// `shownDevices()` gives the devices as the table shows them; `showError` puts a message
// on the error line; `log` records into the diagnostic log.
export function createExportControl({ doc, win, state, api, shownDevices, shownCount, showError, log }) {
  const byId = (id) => doc.getElementById(id);
  const slot = byId("export-slot");
  const button = byId("export-button");
  const chevron = byId("export-chevron");
  const menu = byId("export-menu");
  const items = [...menu.querySelectorAll("[role=menuitem]")];
  let menuOpen = false;

  const download = (request) => downloadExport(doc, win.URL, request);

  async function deliver(file) {
    try {
      await deliverExportFile(api, file, download);
    } catch (err) {
      // A cancelled dialog is no failure and never gets here; a failed save changes
      // nothing but the error line.
      showError(messageOf(err));
    }
  }

  function exportStandard() {
    return deliver(exportStandardResults(shownDevices(), new Date(), tableTextOptions(state.settings)));
  }

  function exportMacAddresses() {
    return deliver(exportMacAddressResults(shownDevices()));
  }

  function exportDeveloper() {
    return deliver(exportDeveloperResults(shownDevices()));
  }

  function downloadDiagnosticLog() {
    if (!adminToolsEnabled(state)) return Promise.resolve();
    const visible = shownDevices();
    // Recorded first, so that the file holds its own download.
    log("diagnostic_log_downloaded", { deviceCount: state.devices.length, visibleDeviceCount: visible.length });
    const date = new Date();
    const payload = diagnosticLogPayload(state, { date, navigator: win.navigator ?? {}, visibleDevices: visible });
    return deliver(diagnosticLogExport(payload, date));
  }

  // ---- the menu ----

  function setMenuOpen(open, { focusFirst = false } = {}) {
    menuOpen = open;
    menu.hidden = !open;
    button.setAttribute("aria-expanded", String(open));
    if (open && focusFirst) items.find((item) => !item.disabled)?.focus();
  }

  function closeMenu({ returnFocus = false } = {}) {
    if (!menuOpen) return;
    setMenuOpen(false);
    if (returnFocus) button.focus();
  }

  function render() {
    const disabled = shownCount() === 0;
    setDisabled(button, disabled);
    for (const item of items) setDisabled(item, disabled);
    const developer = Boolean(state.developerMode);
    // An SVG element has no `hidden` property of its own; the attribute works all the same.
    chevron.toggleAttribute("hidden", developer);
    if (developer) {
      button.removeAttribute("aria-haspopup");
      button.removeAttribute("aria-expanded");
    } else {
      setAttr(button, "aria-haspopup", "menu");
      setAttr(button, "aria-expanded", String(menuOpen));
    }
    if (disabled || developer) closeMenu();
  }

  button.addEventListener("click", (event) => {
    if (button.disabled) return;
    if (state.developerMode) {
      exportDeveloper();
      return;
    }
    // A click from the keyboard (no pointer, so no click count) puts the focus in the menu.
    if (menuOpen) closeMenu();
    else setMenuOpen(true, { focusFirst: event.detail === 0 });
  });

  menu.addEventListener("click", (event) => {
    const item = event.target.closest("[role=menuitem]");
    if (!item || item.disabled) return;
    closeMenu({ returnFocus: true });
    if (item.dataset.export === "csv") exportStandard();
    else if (item.dataset.export === "mac") exportMacAddresses();
  });

  menu.addEventListener("keydown", (event) => {
    const index = items.indexOf(doc.activeElement);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : items.length - 1;
      items[(Math.max(index, 0) + step) % items.length].focus();
    } else if (event.key === "Tab") {
      closeMenu();
    }
  });

  // Any press outside the control closes the menu; Escape closes it and returns to the button.
  doc.addEventListener("pointerdown", (event) => {
    if (menuOpen && !slot.contains(event.target)) closeMenu();
  }, true);
  doc.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && menuOpen) {
      event.stopPropagation();
      closeMenu({ returnFocus: true });
    }
  }, true);

  return { render, downloadDiagnosticLog };
}
