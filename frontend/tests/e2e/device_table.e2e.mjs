// The device table and the find controls in Chromium, on the page the application
// serves (its own files: styles, font) with a stand-in backend injected before the page's
// scripts, so that the devices are exactly those the checks need. Nothing is scanned.
//   node device_table.e2e.mjs URL ARTIFACTS_DIR
// Prints one JSON report line last; exits non-zero when a check fails.
import { join } from "node:path";
import { launchChromium, reportAndExit } from "./chromium.mjs";

const [url, artifacts] = process.argv.slice(2);
const failures = [];
const seen = {};
const check = (ok, what) => { if (!ok) failures.push(what); };

const NO_INTERFACE = "Select at least one interface in Settings before finding devices.";
const WIDEST_IP = "255.255.255.255";
const SIZES = [{ width: 1180, height: 720 }, { width: 1600, height: 900 }, { width: 1920, height: 1080 }];
const REPORTED_MAC = "02:7B:3D:00:00:33";
const DEVICES = [
  // No product on a maker's MAC: shown as "TESK Device".
  { name: "widest", primaryHostname: "widest-address.local", ip: WIDEST_IP, mac: "02:7B:3D:00:00:01", oui: "02:7B:3D",
    product: "", status: "complete", confidence: "high", sources: ["arp_cache"] },
  { name: "generic", ip: "192.168.100.200", mac: "3C:5A:B4:00:00:02", product: "TESK Device", status: "complete",
    sources: ["tcp_probe"] },
  // Known to developer mode only: it has no address.
  { name: "no-address-unit", mac: "02:7B:3D:00:00:03", reportedMac: REPORTED_MAC, oui: "02:7B:3D", product: "4711",
    sources: ["passive_service"] },
];

// The window's bindings, stood in: the page's bridge takes them as the backend.
function standIn(interfaces) {
  const listeners = new Map();
  window.__standIn = {
    emit(payload) { for (const cb of listeners.get("scanner:event") || []) cb(payload); },
  };
  Object.defineProperty(window, "tdlBackend", { value: Object.freeze({
    GetAppInfo: async () => ({ name: "stand-in", version: "1.0.0", platform: "linux", arch: "amd64", electronVersion: "" }),
    GetInterfaces: async () => ({ interfaces, devices: [] }),
    GetEffectiveScanProfile: async () => ({}),
    ValidateScanTargets: async () => null,
    StartUnifiedScan: async () => 1,
    StopStreamingScan: async () => null,
    OpenDevicePage: async () => null,
    SaveExportFile: async () => false,
  }) });
  Object.defineProperty(window, "tdlRuntime", { value: Object.freeze({
    on(name, cb) { if (!listeners.has(name)) listeners.set(name, []); listeners.get(name).push(cb); },
  }) });
}

async function openPage(browser, interfaces) {
  const page = await browser.newPage({ viewport: SIZES[0] });
  page.on("pageerror", (err) => failures.push(`page error: ${err}`));
  await page.addInitScript(standIn, interfaces);
  await page.goto(url);
  await page.waitForFunction(() => !/Loading/.test(document.querySelector("#status-text")?.textContent || ""),
                             null, { timeout: 30000 });
  return page;
}

// Every address cell, and every product cell that reads "TESK Device": the width its text
// needs, the room the cell has for it, and whether the text or the cell is cut short.
const measureCells = (page) => page.evaluate(() => {
  const room = (cell) => {
    const style = getComputedStyle(cell);
    return cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  };
  const measure = (cell, node) => ({ text: node.textContent, needs: node.scrollWidth, room: room(cell),
    cut: node.scrollWidth > node.clientWidth || cell.scrollWidth > cell.clientWidth });
  const cells = [];
  for (const row of document.querySelectorAll("#device-table tbody tr[data-device-key]")) {
    const ip = row.querySelector(".cell-ip");
    cells.push(measure(ip, ip.querySelector(".ip-link")));
    const product = row.querySelector(".cell-product");
    const span = product.querySelector(".cell-text");
    if (span.textContent === "TESK Device") cells.push(measure(product, span));
  }
  return cells;
});

async function checkNothingCut(page, table) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const cells = await measureCells(page);
    const where = `${table} table at ${size.width}x${size.height}`;
    seen[where] = cells.map((c) => `${c.text}: needs ${c.needs} of ${c.room} px`);
    check(cells.some((c) => c.text === WIDEST_IP) && cells.some((c) => c.text === "TESK Device"),
          `${where}: the widest address and "TESK Device" are shown`);
    for (const c of cells.filter((cell) => cell.cut)) failures.push(`${where}: "${c.text}" is cut short`);
  }
  await page.setViewportSize(SIZES[0]);
}

const browser = await launchChromium();
try {
  // ---- no interface: the find button is disabled and the page says why ----
  const bare = await openPage(browser, []);
  seen.bare = {
    findDisabled: await bare.isDisabled("#find-button"),
    errorLine: (await bare.isVisible("#error-line")) ? (await bare.textContent("#error-line")).trim() : "(hidden)",
    empty: (await bare.textContent("#empty-state")).trim(),
  };
  check(seen.bare.findDisabled, "without an interface the find button is disabled");
  check(seen.bare.errorLine === NO_INTERFACE, "without an interface the error line says why");
  check(!/Click/.test(seen.bare.empty), "without an interface the empty table does not ask for a click");
  if (artifacts) await bare.screenshot({ path: join(artifacts, "no-interface.png") });
  await bare.close();

  // ---- devices in: no address or "TESK Device" is cut short, whatever the window size ----
  const page = await openPage(browser, [{ name: "eth0", ip: "10.0.0.2", cidr: "10.0.0.0/24" }]);
  check(await page.isHidden("#error-line"), "with an interface selected the error line is hidden");
  await page.click("#find-button");
  await page.waitForFunction(() => document.querySelector("#find-button-label").textContent.trim() === "Stop");
  await page.evaluate((devices) => window.__standIn.emit({ scanId: 1, type: "devices", devices }), DEVICES);
  await page.waitForSelector("#device-table tbody tr[data-device-key]");
  await page.evaluate(() => document.fonts.ready);
  seen.fonts = await page.evaluate(() => [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`));
  check(seen.fonts.some((f) => f.endsWith(" loaded")) && !seen.fonts.some((f) => f.endsWith(" error")),
        "the page's own font loads");
  await checkNothingCut(page, "standard");
  if (artifacts) await page.screenshot({ path: join(artifacts, "device-table.png") });

  // ---- developer mode: a click on an address that is not there selects the row ----
  await page.keyboard.press("Control+Shift+D");
  await page.waitForSelector("#device-table.developer-table");
  await checkNothingCut(page, "developer");
  const unavailable = page.locator("#device-table tbody tr[data-device-key='mac:027B3D000003'] .ip-link");
  seen.unavailableText = (await unavailable.textContent()).trim();
  const box = await unavailable.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const selected = page.locator("#device-table tbody tr.selected");
  await selected.first().waitFor({ timeout: 3000 }).catch(() => {});
  seen.selectedRows = await selected.evaluateAll((rows) => rows.map((tr) => tr.dataset.deviceKey));
  check(seen.selectedRows.length === 1 && seen.selectedRows[0] === "mac:027B3D000003",
        "a click on an address shown as Unavailable selects its row");
  seen.details = await page.$$eval("#device-table .detail-row .detail-item", (items) =>
    items.map((item) => `${item.querySelector("dt").textContent}: ${item.querySelector("dd").textContent}`));
  check(seen.details.includes(`Reported MAC: ${REPORTED_MAC}`), "the detail row shows the reported MAC");
  if (artifacts) await page.screenshot({ path: join(artifacts, "developer-detail.png") });
} catch (err) {
  failures.push(`aborted: ${err.message.split("\n")[0]}`);
} finally {
  await browser.close();
}
reportAndExit(seen, failures);
