// The developer tabs "Devices", "Diagnostic" and "Log", and the two views behind the last
// two: the service discovery report and the page's diagnostic log. Both views are drawn
// from text the report and log modules work out; nothing from a device or an event ever
// goes in as markup.
import { el, setAttr, setHidden } from "./dom.js";
import {
  NO_DIAGNOSTIC_REPORT, createDiagnosticRedrawScheduler, diagnosticDetailsText, diagnosticTabTooltip,
  diagnosticTypeLabel, diagnosticTypeTint, diagnosticViewModel, formatLogTime, logTabTooltip,
} from "./discovery-report.js";

export const DEVELOPER_TABS = Object.freeze(["devices", "diagnostic", "log"]);

export function createDeveloperViews({ doc, win, state }) {
  const byId = (id) => doc.getElementById(id);
  const tabList = byId("developer-tabs");
  const tabs = [...tabList.querySelectorAll("[role=tab]")];
  const tableWrap = byId("device-table-wrap");
  const diagnosticView = byId("diagnostic-view");
  const logView = byId("log-view");
  const logRows = byId("log-rows");

  const shownTab = () => (state.developerMode ? state.activeDeveloperTab : "devices");

  // ---- log view ----

  function logRow(entry) {
    const tr = el(doc, "tr", "log-row");
    const tint = diagnosticTypeTint(entry?.type);
    if (tint) tr.classList.add(`tint-${tint}`);
    const details = el(doc, "pre", "log-details", diagnosticDetailsText(entry?.details));
    details.tabIndex = 0;
    const detailsCell = el(doc, "td", "log-details-cell");
    detailsCell.append(details);
    tr.append(
      el(doc, "td", "log-time", formatLogTime(entry?.timestamp)),
      el(doc, "td", "log-type", diagnosticTypeLabel(entry?.type)),
      detailsCell,
    );
    return tr;
  }

  function renderLog() {
    const entries = Array.isArray(state.diagnosticEvents) ? state.diagnosticEvents : [];
    if (entries.length === 0) {
      const tr = el(doc, "tr", "log-empty-row");
      const td = el(doc, "td", "log-empty", "No diagnostic events yet");
      td.colSpan = 3;
      tr.append(td);
      logRows.replaceChildren(tr);
      return;
    }
    const rows = [];
    for (let i = entries.length - 1; i >= 0; i--) rows.push(logRow(entries[i]));
    logRows.replaceChildren(...rows);
  }

  // ---- diagnostic view ----

  function valueLists(lists) {
    const box = el(doc, "dl", "diag-lists");
    for (const list of lists) {
      const item = el(doc, "div", list.label === "" ? "diag-list diag-list-plain" : "diag-list");
      if (list.label !== "") item.append(el(doc, "dt", "diag-list-label", list.label));
      const values = el(doc, "dd", "diag-list-values");
      const ul = el(doc, "ul");
      for (const value of list.values) ul.append(el(doc, "li", "", value));
      values.append(ul);
      item.append(values);
      box.append(item);
    }
    return box;
  }

  function metricsGrid(metrics) {
    const grid = el(doc, "dl", "diag-metrics");
    for (const metric of metrics) {
      const card = el(doc, "div", "diag-metric");
      card.append(el(doc, "dt", "diag-metric-label", metric.label), el(doc, "dd", "diag-metric-value", String(metric.value)));
      grid.append(card);
    }
    return grid;
  }

  function sampleTable(model) {
    if (model.rows.length === 0) return el(doc, "p", "diag-empty", model.emptyMessage);
    const wrap = el(doc, "div", "diag-table-wrap");
    const table = el(doc, "table", "diag-table");
    const headRow = el(doc, "tr");
    for (const column of model.columns) {
      const th = el(doc, "th", "", column);
      th.scope = "col";
      headRow.append(th);
    }
    const thead = el(doc, "thead");
    thead.append(headRow);
    const tbody = el(doc, "tbody");
    for (const row of model.rows) {
      const tr = el(doc, "tr");
      for (const cell of row) {
        const td = el(doc, "td", "", cell);
        td.title = cell;
        tr.append(td);
      }
      tbody.append(tr);
    }
    table.append(thead, tbody);
    wrap.append(table);
    return wrap;
  }

  function diagnosticSection(model, index) {
    const section = el(doc, "section", "diag-section");
    const headingId = `diag-section-${index}`;
    section.setAttribute("aria-labelledby", headingId);
    const head = el(doc, "header", "diag-head");
    const title = el(doc, "h3", "diag-title", model.title);
    title.id = headingId;
    head.append(title, el(doc, "p", "diag-note", model.note));
    section.append(head);
    if (model.metrics.length > 0) section.append(metricsGrid(model.metrics));
    if (model.lists.length > 0) section.append(valueLists(model.lists));
    if (model.table) section.append(sampleTable(model.table));
    return section;
  }

  function renderDiagnostic() {
    const model = diagnosticViewModel(state.serviceDiscoveryDiagnostic);
    // Redrawn anew; the reader's place in the view stays where it was.
    const scroll = diagnosticView.scrollTop;
    if (model === null) {
      const empty = el(doc, "div", "developer-empty");
      empty.append(el(doc, "p", "", NO_DIAGNOSTIC_REPORT));
      diagnosticView.replaceChildren(empty);
      return;
    }
    const grid = el(doc, "div", "diag-grid");
    grid.append(...model.map(diagnosticSection));
    diagnosticView.replaceChildren(grid);
    diagnosticView.scrollTop = scroll;
  }

  const diagnosticRedraw = createDiagnosticRedrawScheduler({
    shown: () => shownTab() === "diagnostic",
    redraw: () => {
      renderTabs();
      renderDiagnostic();
    },
    setTimer: (fn, ms) => win.setTimeout(fn, ms),
    clearTimer: (id) => win.clearTimeout(id),
  });

  // ---- tabs ----

  function renderTabs() {
    setHidden(tabList, !state.developerMode);
    if (!state.developerMode) return;
    const current = shownTab();
    for (const tab of tabs) {
      const selected = tab.dataset.tab === current;
      setAttr(tab, "aria-selected", String(selected));
      tab.tabIndex = selected ? 0 : -1;
      tab.classList.toggle("selected", selected);
    }
    const [, diagnosticTab, logTab] = tabs;
    setAttr(diagnosticTab, "title", diagnosticTabTooltip(state.serviceDiscoveryDiagnostic));
    const count = Array.isArray(state.diagnosticEvents) ? state.diagnosticEvents.length : 0;
    setAttr(logTab, "title", logTabTooltip(count));
  }

  function render() {
    const current = shownTab();
    renderTabs();
    setHidden(tableWrap, current !== "devices");
    setHidden(diagnosticView, current !== "diagnostic");
    setHidden(logView, current !== "log");
    if (current === "diagnostic") renderDiagnostic();
    else if (current === "log") renderLog();
  }

  function setDeveloperTab(tab) {
    if (!state.developerMode || !DEVELOPER_TABS.includes(tab)) return;
    state.activeDeveloperTab = tab;
    render();
  }

  // A new log entry: the log view follows it while shown; the tab's count always does.
  function logRecorded() {
    if (!state.developerMode) return;
    renderTabs();
    if (shownTab() === "log") renderLog();
  }

  tabList.addEventListener("click", (event) => {
    const tab = event.target.closest("[role=tab]");
    if (tab) setDeveloperTab(tab.dataset.tab);
  });
  // Arrow keys move between the tabs, as in any tab list.
  tabList.addEventListener("keydown", (event) => {
    const index = tabs.indexOf(event.target);
    if (index < 0) return;
    let next = -1;
    if (event.key === "ArrowRight") next = (index + 1) % tabs.length;
    else if (event.key === "ArrowLeft") next = (index + tabs.length - 1) % tabs.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = tabs.length - 1;
    if (next < 0) return;
    event.preventDefault();
    setDeveloperTab(tabs[next].dataset.tab);
    tabs[next].focus();
  });

  return {
    render,
    logRecorded,
    scheduleDiagnosticRedraw: () => {
      if (state.developerMode) renderTabs();
      diagnosticRedraw.request();
    },
    cancelDiagnosticRedraw: () => diagnosticRedraw.cancel(),
  };
}
