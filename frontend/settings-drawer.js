// The settings drawer: opening and closing, the interface list, Office Safe Mode with its
// read-only profile, the administrator tools and the developer settings. The fields are
// built from the descriptions in scan-settings.js, once; every redraw only copies the
// values in force into them, except into the field the user is typing in.
import { el, setAttr, setDisabled, setHidden, setText } from "./dom.js";
import {
  CHOICE_FIELDS, DEVELOPER_GROUPS, PORTS_FIELD, PROFILE_ITEMS, WHOLE_NUMBER_FIELDS, adminToolsEnabled, parsePortField,
  positiveIntegerAtLeast, setOfficeSafeModeSetting,
} from "./scan-settings.js";

// `store()` writes the settings to the page's storage; `profile` is the effective profile
// requester; the callbacks let the main window redraw what depends on the drawer.
export function createSettingsDrawer({
  doc, win, state, profile, store, onRefreshInterfaces, onSelectionChanged, onIndicatorChanged,
  onDownloadDiagnosticLog, settingsButton,
}) {
  const byId = (id) => doc.getElementById(id);
  const elements = {
    layer: byId("settings-layer"),
    content: byId("settings-content"),
    close: byId("settings-close"),
    backdrop: byId("settings-backdrop"),
    notice: byId("settings-notice"),
    interfacesHeading: byId("interfaces-heading"),
    interfacesRefresh: byId("interfaces-refresh"),
    interfaceStatus: byId("interface-status"),
    interfaceList: byId("interface-list"),
    officeSafeButtons: [byId("office-safe-enabled"), byId("office-safe-disabled")],
    profileBox: byId("safe-profile"),
    profileItems: byId("safe-profile-items"),
    adminTools: byId("admin-tools"),
    downloadLog: byId("download-diagnostic-log"),
    developer: byId("developer-settings"),
  };

  // Filled in by buildDeveloperSettings: one entry per control, each with a render().
  const controls = [];
  const profileValues = [];

  // ---- the interface list ----

  function interfaceRow(entry) {
    const item = el(doc, "li", "interface-row");
    const label = el(doc, "label", "interface-choice");
    label.title = "Include this interface when finding devices.";
    const box = doc.createElement("input");
    box.type = "checkbox";
    box.checked = state.selectedInterfaces.has(entry.name);
    box.dataset.interfaceName = entry.name;
    box.disabled = state.loadingInterfaces;
    label.append(
      box, " ",
      el(doc, "span", "interface-name", entry.name), " ",
      el(doc, "span", "interface-ip", entry.ip), " ",
      el(doc, "span", "interface-cidr", entry.cidr),
    );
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
    const list = elements.interfaceList;
    const focused = list.contains(doc.activeElement) ? doc.activeElement.dataset.interfaceName : undefined;
    list.replaceChildren(...state.interfaces.map(interfaceRow));
    if (focused !== undefined) {
      const again = [...list.querySelectorAll("input")].find((box) => box.dataset.interfaceName === focused);
      again?.focus({ preventScroll: true });
    }
  }

  // ---- building the developer settings ----

  function infoTip(label, tooltip) {
    const tip = el(doc, "span", "info-tip");
    tip.dataset.tooltip = tooltip;
    const icon = el(doc, "button", "info-icon", "i");
    icon.type = "button";
    icon.setAttribute("aria-label", `${label} information`);
    tip.append(icon);
    return tip;
  }

  function labelRow(label, tooltip, forId) {
    const row = el(doc, "div", "field-label-row");
    const text = el(doc, forId ? "label" : "span", "setting-label", label);
    if (forId) text.htmlFor = forId;
    else text.id = `setting-label-${label.replace(/\W+/g, "-").toLowerCase()}`;
    row.append(text, infoTip(label, tooltip));
    return { row, text };
  }

  function settingsEdited() {
    store();
    profile.refresh();
  }

  // Typing applies an accepted value at once and leaves anything else for later; leaving
  // the field (or Enter) settles it on the accepted value or the default and shows it.
  // `accepted(text)` is the value the text gives, or null; `shown()` the text in force.
  function bindEntry(input, { accepted, settle, shown }) {
    input.addEventListener("input", () => {
      const value = accepted(input.value);
      if (value === null) return;
      settle(value);
      settingsEdited();
    });
    const commit = () => {
      settle(accepted(input.value));
      settingsEdited();
      input.value = shown();
      render();
    };
    input.addEventListener("blur", commit);
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") commit();
    });
    controls.push({
      render() {
        setDisabled(input, state.loadingInterfaces);
        // The field being typed in keeps its text until it is committed.
        const value = shown();
        if (doc.activeElement !== input && input.value !== value) input.value = value;
      },
    });
  }

  // A labelled row with one input for a developer setting.
  function entryRow(field, rowClass, inputClass) {
    const id = `setting-${field.id}`;
    const row = el(doc, "div", rowClass);
    const { row: head } = labelRow(field.label, field.tooltip, id);
    const input = el(doc, "input", inputClass);
    input.id = id;
    input.dataset.settingId = field.id;
    row.append(head, input);
    return { row, input };
  }

  function numberField(field) {
    const { row, input } = entryRow(field, "setting-row setting-inline", "text-input number-input");
    input.type = "number";
    input.inputMode = "numeric";
    input.min = String(field.minimum);
    if (field.maximum !== null && field.maximum !== undefined) input.max = String(field.maximum);
    input.step = String(field.step);
    input.title = field.entryTooltip ?? field.tooltip;
    bindEntry(input, {
      accepted: (text) => positiveIntegerAtLeast(text, field.minimum),
      settle: (value) => field.apply(state.settings, value ?? field.defaultValue),
      shown: () => String(field.read(state.settings)),
    });
    return row;
  }

  function portsField(field) {
    const { row, input } = entryRow(field, "setting-row", "text-input");
    input.type = "text";
    input.autocomplete = "off";
    input.spellcheck = false;
    input.placeholder = "80, 443";
    input.title = field.tooltip;
    bindEntry(input, {
      accepted: (text) => {
        const ports = parsePortField(text);
        return ports.length === 0 ? null : ports;
      },
      // No port at all puts the default ports back.
      settle: (ports) => field.apply(state.settings, ports ?? []),
      shown: () => field.read(state.settings),
    });
    return row;
  }

  function choiceEdited(field) {
    settingsEdited();
    if (field.id === "scanCompletionDisplay") onIndicatorChanged();
    render();
  }

  function choiceField(field) {
    const row = el(doc, "div", "setting-row");
    const { row: head, text } = labelRow(field.label, field.tooltip, null);
    const group = el(doc, "div", "segmented segmented-wide");
    group.setAttribute("role", "group");
    group.setAttribute("aria-labelledby", text.id);
    group.dataset.settingId = field.id;
    const buttons = field.options.map((option) => {
      const button = el(doc, "button", "segment", option.label);
      button.type = "button";
      button.dataset.value = option.value;
      button.addEventListener("click", () => {
        field.apply(state, option.value);
        choiceEdited(field);
      });
      return button;
    });
    group.append(...buttons);
    row.append(head, group);
    controls.push({
      render() {
        const current = field.read(state);
        for (const button of buttons) {
          setAttr(button, "aria-pressed", String(button.dataset.value === current));
          setDisabled(button, state.loadingInterfaces);
        }
      },
    });
    return row;
  }

  function switchField(field) {
    const row = el(doc, "div", "setting-row setting-inline");
    const { row: head, text } = labelRow(field.label, field.tooltip, null);
    const button = el(doc, "button", "switch switch-compact");
    button.type = "button";
    button.setAttribute("role", "switch");
    button.setAttribute("aria-labelledby", text.id);
    button.dataset.settingId = field.id;
    const track = el(doc, "span", "switch-track");
    track.setAttribute("aria-hidden", "true");
    track.append(el(doc, "span", "switch-thumb"));
    button.append(track);
    button.addEventListener("click", () => {
      field.apply(state, !field.read(state));
      choiceEdited(field);
    });
    row.append(head, button);
    controls.push({
      render() {
        setAttr(button, "aria-checked", String(field.read(state)));
        setDisabled(button, state.loadingInterfaces);
      },
    });
    return row;
  }

  function groupFields(groupId) {
    const rows = [];
    // Choices first in each group, then the ports, then the whole numbers: the order in
    // which the drawer lists them.
    for (const field of CHOICE_FIELDS) {
      if (field.group !== groupId) continue;
      rows.push(field.kind === "switch" ? switchField(field) : choiceField(field));
    }
    if (PORTS_FIELD.group === groupId) rows.push(portsField(PORTS_FIELD));
    for (const field of WHOLE_NUMBER_FIELDS) if (field.group === groupId) rows.push(numberField(field));
    return rows;
  }

  function buildDeveloperSettings() {
    const sections = DEVELOPER_GROUPS.map((group) => {
      const section = el(doc, "section", "drawer-section developer-group");
      const headingId = `developer-group-${group.id}`;
      section.setAttribute("aria-labelledby", headingId);
      section.dataset.group = group.id;
      const head = el(doc, "div", "section-head");
      const title = el(doc, "h3", "", group.title);
      title.id = headingId;
      head.append(title);
      section.append(head);
      if (group.note) section.append(el(doc, "p", "section-note", group.note));
      const fields = el(doc, "div", "setting-fields");
      fields.append(...groupFields(group.id));
      section.append(fields);
      return section;
    });
    elements.developer.replaceChildren(...sections);
  }

  function buildProfileBox() {
    const items = PROFILE_ITEMS.map((item) => {
      const wrap = el(doc, "div", "profile-item");
      wrap.dataset.tooltip = item.tooltip;
      const value = el(doc, "dd", "profile-value", "Loading");
      wrap.append(el(doc, "dt", "profile-label", item.label), value);
      profileValues.push({ item, value });
      return wrap;
    });
    elements.profileItems.replaceChildren(...items);
  }

  // ---- drawing ----

  function renderProfile() {
    for (const { item, value } of profileValues) {
      const shown = item.value(state.effectiveScanProfile);
      setText(value, shown);
      value.classList.toggle("loading", state.effectiveScanProfile === undefined);
    }
  }

  function render() {
    setHidden(elements.layer, !state.settingsOpen);
    doc.body.classList.toggle("drawer-open", state.settingsOpen);
    setHidden(elements.notice, !(state.settingsOpen && state.scanning));
    renderInterfaces();

    const on = state.settings.officeSafeMode === true;
    for (const button of elements.officeSafeButtons) {
      setAttr(button, "aria-pressed", String((button.dataset.officeSafe === "on") === on));
      setDisabled(button, state.loadingInterfaces);
    }
    setHidden(elements.profileBox, !state.developerMode);
    setHidden(elements.adminTools, !adminToolsEnabled(state));
    setHidden(elements.developer, !state.developerMode);
    if (state.developerMode) {
      renderProfile();
      for (const control of controls) control.render();
    }
    // Asks for a new profile only when what it depends on changed since the last one.
    profile.schedule();
  }

  function setOfficeSafeMode(enabled) {
    setOfficeSafeModeSetting(state.settings, enabled);
    store();
    profile.refresh();
    render();
  }

  function scrollToTop() {
    elements.content.scrollTop = 0;
  }

  function open() {
    if (state.settingsOpen) return;
    state.settingsOpen = true;
    render();
    // Once now and once after the first frame, when the drawer's height is known.
    scrollToTop();
    win.requestAnimationFrame(scrollToTop);
    elements.close.focus({ preventScroll: true });
  }

  function close() {
    if (!state.settingsOpen) return;
    state.settingsOpen = false;
    render();
    if (settingsButton && !settingsButton.disabled) settingsButton.focus({ preventScroll: true });
  }

  // ---- wiring ----

  buildProfileBox();
  buildDeveloperSettings();

  elements.close.addEventListener("click", close);
  elements.backdrop.addEventListener("click", close);
  elements.interfacesRefresh.addEventListener("click", () => {
    if (!state.loadingInterfaces) onRefreshInterfaces();
  });
  elements.interfaceList.addEventListener("change", (event) => {
    const box = event.target;
    if (!(box instanceof win.HTMLInputElement) || box.type !== "checkbox") return;
    const name = box.dataset.interfaceName;
    if (box.checked) state.selectedInterfaces.add(name);
    else state.selectedInterfaces.delete(name);
    onSelectionChanged();
    renderInterfaces();
  });
  for (const button of elements.officeSafeButtons) {
    button.addEventListener("click", () => {
      if (!state.loadingInterfaces) setOfficeSafeMode(button.dataset.officeSafe === "on");
    });
  }
  elements.downloadLog.addEventListener("click", () => onDownloadDiagnosticLog());

  return { render, renderProfile, open, close };
}
