// The device table in the page: header with sort buttons, one row per device, the
// developer detail row and the empty states. Rows are kept per device key and only
// rebuilt when what they show changed, so streaming snapshots and re-sorts touch as few
// elements as possible. Device text only ever goes in through textContent and
// attributes, never as markup.
import { el } from "./dom.js";
import { asDevice, isBlank, text } from "./device-record.js";
import { sortState } from "./device-table.js";
import {
  deviceKey, deviceName, productIcon, sourceDisplay, sourceSummary, tableCellText, tableTextOptions,
} from "./device-text.js";
import { PRODUCT_ICON_SIZE } from "./product-icons.js";

const SVG_NS = "http://www.w3.org/2000/svg";
const SEPARATOR = "\u0001";

const EMPTY_PICTURES = {
  radar: "assets/empty-radar.svg",
  search: "assets/empty-search.svg",
};

function sortIndicator(doc) {
  // Two arrows; the stylesheet highlights one of them after the header's aria-sort.
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", "sort-indicator");
  svg.setAttribute("viewBox", "0 0 10 14");
  svg.setAttribute("width", "10");
  svg.setAttribute("height", "14");
  svg.setAttribute("aria-hidden", "true");
  const up = doc.createElementNS(SVG_NS, "path");
  up.setAttribute("class", "sort-up");
  up.setAttribute("d", "M5 1 9 6H1z");
  const down = doc.createElementNS(SVG_NS, "path");
  down.setAttribute("class", "sort-down");
  down.setAttribute("d", "M5 13 1 8h8z");
  svg.append(up, down);
  return svg;
}

export function createDeviceTableView({ doc, table, onSort, onToggleRow, onOpenPage, onCloseDetails, now }) {
  const clock = typeof now === "function" ? now : () => Date.now();
  const headRow = table.querySelector("thead tr");
  const body = table.querySelector("tbody");

  let columnsSignature = "";
  let headerSignature = "";
  let developer = false;
  let textOptions = tableTextOptions(undefined);
  const rows = new Map(); // row id → { tr, signature }
  let emptyRow = null;
  let detailRow = null;
  let lastPress = null; // { ip, at } of the last pointer press on an IP link

  // ---- header ----

  function renderHeader(columns, state) {
    const signature = columns.map((c) => `${c.key}:${sortState(state, c.key)}`).join(",");
    if (signature === headerSignature) return;
    headerSignature = signature;
    const cells = columns.map((column) => {
      const th = el(doc, "th", `col-${column.key}`);
      th.scope = "col";
      th.setAttribute("role", "columnheader");
      th.dataset.columnKey = column.key;
      if (column.accessibleName) th.setAttribute("aria-label", column.accessibleName);
      if (!column.sortable) return th;
      th.dataset.sortKey = column.key;
      th.setAttribute("aria-sort", sortState(state, column.key));
      const button = el(doc, "button", "sort-button");
      button.type = "button";
      button.append(el(doc, "span", "sort-label", column.label), sortIndicator(doc));
      th.append(button);
      return th;
    });
    headRow.replaceChildren(...cells);
  }

  // Rows are laid out as grids over these tracks rather than by table layout: every row
  // is then independent of the others, and rows out of view need no layout at all.
  function renderColumns(columns) {
    const tracks = columns.map((column) => (column.width === null ? "minmax(0, 1fr)" : `${column.width}px`));
    table.style.setProperty("--table-columns", tracks.join(" "));
    table.classList.toggle("developer-table", developer);
    table.classList.toggle("standard-table", !developer);
  }

  // ---- rows ----

  // Rows are clones of one prepared row per column set (cloning is much cheaper than
  // building thousands of cells one element at a time), filled in with plain text.
  let rowTemplate = null;

  function buildRowTemplate(columns) {
    const tr = el(doc, "tr", "device-row");
    tr.setAttribute("role", "row");
    for (const column of columns) {
      const td = el(doc, "td", `cell-${column.key}`);
      td.setAttribute("role", "cell");
      if (column.key === "ip") {
        const button = el(doc, "button", "ip-link");
        button.type = "button";
        // Texts are written into prepared text nodes: cheaper than replacing them.
        button.append("");
        td.append(button);
      } else if (column.key === "productIcon") {
        const img = doc.createElement("img");
        img.width = PRODUCT_ICON_SIZE;
        img.height = PRODUCT_ICON_SIZE;
        img.decoding = "async";
        img.loading = "lazy";
        img.alt = "";
        td.append(img);
      } else {
        const span = el(doc, "span", "cell-text");
        span.append("");
        td.append(span);
      }
      tr.append(td);
    }
    return tr;
  }

  // What a row shows, as one list of values: the cells' texts, the picture, selection.
  function rowValues(device, columns, selected) {
    const values = [];
    for (const column of columns) {
      if (column.key === "productIcon") {
        const icon = productIcon(device);
        values.push(icon.src, icon.alt);
      } else {
        values.push(tableCellText(device, column.key, textOptions));
      }
    }
    values.push(text(device.ip).trim(), selected ? "1" : "0");
    return values;
  }

  function fillRow(tr, values, columns) {
    let v = 0;
    let td = tr.firstElementChild;
    let link = null;
    for (const column of columns) {
      if (column.key === "productIcon") {
        const img = td.firstElementChild;
        if (img.getAttribute("src") !== values[v]) img.src = values[v];
        img.alt = values[v + 1];
        v += 2;
      } else if (column.key === "ip") {
        link = td.firstElementChild;
        link.firstChild.data = values[v++];
      } else {
        td.firstElementChild.firstChild.data = values[v++];
        // The full text as a hint is set when the pointer first comes over the cell.
        if (td.hasAttribute("title")) td.removeAttribute("title");
      }
      td = td.nextElementSibling;
    }
    const ip = values[v];
    if (link) {
      link.disabled = ip === "";
      if (ip === "") delete link.dataset.ip;
      else link.dataset.ip = ip;
    }
    const selected = values[v + 1] === "1";
    if (tr.classList.contains("selected") !== selected) tr.classList.toggle("selected", selected);
  }

  function rowFor(id, key, device, columns, selected) {
    const values = rowValues(device, columns, selected);
    const signature = values.join(SEPARATOR);
    let entry = rows.get(id);
    if (!entry) {
      rowTemplate ??= buildRowTemplate(columns);
      const tr = rowTemplate.cloneNode(true);
      tr.dataset.deviceKey = key;
      entry = { tr, signature: "" };
      rows.set(id, entry);
    }
    if (entry.signature !== signature) {
      fillRow(entry.tr, values, columns);
      entry.signature = signature;
    }
    return entry.tr;
  }

  // ---- developer detail row ----

  function detailValue(label, value) {
    const item = el(doc, "div", "detail-item");
    item.append(el(doc, "dt", "", label), el(doc, "dd", "", value));
    return item;
  }

  function joinPresent(values) {
    return values.filter((value) => !isBlank(value)).map((value) => String(value).trim()).join(" · ");
  }

  function buildDetailRow(device, columnCount) {
    const d = asDevice(device);
    const tr = el(doc, "tr", "detail-row");
    tr.setAttribute("role", "row");
    tr.dataset.detailFor = deviceKey(d);
    const td = el(doc, "td", "detail-cell");
    td.setAttribute("role", "cell");
    td.colSpan = columnCount;
    const panel = el(doc, "div", "detail-panel");

    const head = el(doc, "div", "detail-head");
    const titles = el(doc, "div", "detail-titles");
    titles.append(
      el(doc, "h3", "detail-title", deviceName(d)),
      el(doc, "p", "detail-subtitle",
        `${sourceSummary(d)} · ${isBlank(d.status) ? "partial" : d.status} · ${
          isBlank(d.confidence) ? "low" : d.confidence} confidence`),
    );
    const actions = el(doc, "div", "detail-actions");
    const open = el(doc, "button", "button button-secondary detail-open", "Open webpage");
    open.type = "button";
    const ip = text(d.ip).trim();
    if (ip === "") open.disabled = true;
    else open.dataset.ip = ip;
    const close = el(doc, "button", "icon-button detail-close", "x");
    close.type = "button";
    close.setAttribute("aria-label", "Close device details");
    close.title = "Close device details";
    actions.append(open, close);
    head.append(titles, actions);

    const grid = el(doc, "dl", "detail-grid");
    const ports = Array.isArray(d.openPorts) ? d.openPorts : [];
    grid.append(
      detailValue("IP", isBlank(d.ip) ? "Unavailable" : d.ip),
      detailValue("MAC", isBlank(d.mac) ? "Unavailable" : d.mac),
      // Only there when the device's own page named another MAC than the one on the wire.
      ...(isBlank(d.reportedMac) ? [] : [detailValue("Reported MAC", d.reportedMac)]),
      detailValue("OUI", isBlank(d.oui) ? "Unavailable" : d.oui),
      detailValue("Hostname", isBlank(d.primaryHostname) ? "Unknown" : d.primaryHostname),
      detailValue("Open Ports", ports.length === 0 ? "None" : ports.join(", ")),
      detailValue("Last Seen", isBlank(d.lastSeen) ? "Unknown" : d.lastSeen),
    );

    const services = el(doc, "section", "detail-list");
    services.append(el(doc, "h4", "", "Services"));
    const serviceList = Array.isArray(d.services) ? d.services.filter((s) => s && typeof s === "object") : [];
    if (serviceList.length === 0) {
      services.append(el(doc, "p", "detail-empty", "No advertised services captured for this record."));
    } else {
      const list = el(doc, "ul", "");
      for (const service of serviceList) {
        const item = el(doc, "li", "detail-line");
        const endpoint = joinPresent([service.hostname, service.ip, service.port > 0 ? String(service.port) : ""]);
        item.append(
          el(doc, "span", "detail-line-name", isBlank(service.name) ? "Unnamed service" : service.name),
          el(doc, "span", "detail-line-meta",
            `${isBlank(service.type) ? "Unknown type" : service.type} ${text(service.domain)}`.trim()),
          el(doc, "span", "detail-line-meta", endpoint === "" ? "No endpoint resolved" : endpoint),
        );
        list.append(item);
      }
      services.append(list);
    }

    const evidence = el(doc, "section", "detail-list");
    evidence.append(el(doc, "h4", "", "Evidence"));
    const records = Array.isArray(d.evidence) ? d.evidence.filter((r) => r && typeof r === "object") : [];
    if (records.length === 0) {
      evidence.append(el(doc, "p", "detail-empty", "No detailed evidence retained."));
    } else {
      const list = el(doc, "ul", "");
      for (const record of records) {
        const item = el(doc, "li", "detail-line");
        const seen = joinPresent([text(record.ip), text(record.mac), text(record.hostname)]);
        item.append(
          el(doc, "span", "detail-line-name", sourceDisplay(text(record.source))),
          el(doc, "span", "detail-line-meta", seen === "" ? "Partial signal" : seen),
        );
        list.append(item);
      }
      evidence.append(list);
    }

    const lists = el(doc, "div", "detail-lists");
    lists.append(services, evidence);
    panel.append(head, grid, lists);
    td.append(panel);
    tr.append(td);
    return tr;
  }

  // ---- empty states ----

  function buildEmptyRow(empty, columnCount) {
    const tr = el(doc, "tr", "empty-row");
    tr.setAttribute("role", "row");
    tr.id = "empty-state";
    const td = el(doc, "td", "empty-cell");
    td.setAttribute("role", "cell");
    td.colSpan = columnCount;
    const box = el(doc, "div", "empty-state");
    if (empty.picture) {
      const img = doc.createElement("img");
      img.src = EMPTY_PICTURES[empty.picture] ?? EMPTY_PICTURES.radar;
      img.alt = "";
      img.width = 96;
      img.height = 96;
      img.className = "empty-picture";
      box.append(img);
    }
    box.append(el(doc, "p", "empty-message", empty.message));
    box.classList.toggle("empty-plain", !empty.picture);
    td.append(box);
    tr.append(td);
    tr.dataset.signature = `${empty.picture}${SEPARATOR}${empty.message}${SEPARATOR}${columnCount}`;
    return tr;
  }

  // ---- placing rows ----

  // Puts exactly `wanted` into the body, in order, moving only what is out of place.
  function place(wanted) {
    let cursor = body.firstChild;
    for (const tr of wanted) {
      if (cursor === tr) {
        cursor = cursor.nextSibling;
      } else {
        body.insertBefore(tr, cursor);
      }
    }
    while (cursor) {
      const next = cursor.nextSibling;
      cursor.remove();
      cursor = next;
    }
  }

  // `devices` are the rows to show, in order; `empty` what to say when there are none.
  function render({ columns, devices, state, empty }) {
    const isDeveloper = Boolean(state.developerMode);
    const signature = `${isDeveloper}|${columns.map((c) => c.key).join(",")}`;
    if (signature !== columnsSignature) {
      columnsSignature = signature;
      developer = isDeveloper;
      headerSignature = "";
      rows.clear();
      rowTemplate = null;
      renderColumns(columns);
    }
    renderHeader(columns, state);
    textOptions = tableTextOptions(state.settings);

    if (devices.length === 0) {
      const wantedSignature = `${empty.picture}${SEPARATOR}${empty.message}${SEPARATOR}${columns.length}`;
      if (!emptyRow || emptyRow.dataset.signature !== wantedSignature) emptyRow = buildEmptyRow(empty, columns.length);
      rows.clear();
      detailRow = null;
      place([emptyRow]);
      return;
    }

    const wanted = [];
    const seen = new Set();
    let selectedDevice = null;
    for (const device of devices) {
      const key = deviceKey(device);
      // Keys are unique in the page's list; a repeat still gets a row of its own.
      let id = key;
      for (let n = 2; seen.has(id); n++) id = `${key}#${n}`;
      seen.add(id);
      const selected = developer && state.selectedDeviceKey !== "" && key === state.selectedDeviceKey && id === key;
      wanted.push(rowFor(id, key, device, columns, selected));
      if (selected) {
        selectedDevice = device;
        detailRow = buildDetailRow(device, columns.length);
        wanted.push(detailRow);
      }
    }
    if (!selectedDevice) detailRow = null;
    for (const id of rows.keys()) if (!seen.has(id)) rows.delete(id);
    place(wanted);
  }

  // ---- events ----

  headRow.addEventListener("click", (event) => {
    const th = event.target.closest("th[data-sort-key]");
    if (th && event.target.closest("button")) onSort(th.dataset.sortKey);
  });

  // A cell cut short shows its whole text as a hint; writing the hint only when the
  // pointer arrives keeps thousands of attributes out of every full redraw.
  body.addEventListener("pointerover", (event) => {
    const span = event.target.closest?.(".cell-text");
    const td = span?.parentElement;
    if (td && !td.hasAttribute("title")) td.title = span.textContent;
  });

  body.addEventListener("pointerdown", (event) => {
    const link = event.target.closest(".ip-link");
    if (!link || developer || link.disabled || event.button !== 0) return;
    // Opens at the press itself; the click that ends this press is then ignored.
    lastPress = { ip: link.dataset.ip, at: clock() };
    onOpenPage(link.dataset.ip);
  });

  body.addEventListener("click", (event) => {
    const target = event.target;
    if (target.closest(".detail-row")) {
      const open = target.closest(".detail-open");
      if (open && !open.disabled) onOpenPage(open.dataset.ip);
      else if (target.closest(".detail-close")) onCloseDetails();
      return;
    }
    const link = target.closest(".ip-link");
    if (link && !developer) {
      if (link.disabled) return;
      const press = lastPress;
      lastPress = null;
      if (press && press.ip === link.dataset.ip && clock() - press.at <= 1000) return;
      onOpenPage(link.dataset.ip);
      return;
    }
    // In developer mode a click anywhere on a row, its IP included, selects it.
    const tr = target.closest("tr.device-row");
    if (tr && developer) onToggleRow(tr.dataset.deviceKey);
  });

  return { render };
}
