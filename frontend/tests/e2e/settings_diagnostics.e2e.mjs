// The settings drawer, the hidden modes, the developer views and every export, in
// Chromium against the real backend under --serve inside the lab's workstation namespace.
//   node settings_diagnostics.e2e.mjs URL SCENARIO_JSON ARTIFACTS_DIR
// Finds are kept short through the stored settings, written before the page's first
// start. Prints one JSON report line last; exits non-zero when a check fails.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, reportAndExit, stopFind } from "./chromium.mjs";

const [url, scenarioJSON, artifacts] = process.argv.slice(2);
const scenario = JSON.parse(scenarioJSON);
const failures = [];
const seen = {};
const check = (ok, what) => { if (!ok) failures.push(what); };
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const SETTINGS_KEY = "lanFinder.developerScanSettings";
const SHORT_FINDS = { initialScanDurationSeconds: 3, mdnsDiscoveryWaitSeconds: 1, initialScanQuietSeconds: 1 };
const STAMP = "\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}";
const LOG_MEMBERS = ["exportedAt", "app", "browser", "mode", "scan", "interfaces", "devices", "events"];

// Every MAC in the lab is locally administered; the maker's prefix names the maker.
const labVendor = (mac) => (/^02[:-]?7b[:-]?3d/i.test(mac) ? "TESK" : "Private address");
const csvCell = (value) => (/[",\n\r]/.test(value) ? `"${value.replaceAll('"', '""')}"` : value);

async function downloaded(page, action) {
  const [download] = await Promise.all([page.waitForEvent("download", { timeout: 15000 }), action()]);
  return { name: download.suggestedFilename(), text: readFileSync(await download.path(), "utf8") };
}

async function ready(page) {
  await page.waitForSelector("#find-button:not([disabled])", { timeout: 30000 });
  await page.waitForFunction(() => !/Loading/.test(document.querySelector("#status-text")?.textContent || ""),
                             null, { timeout: 30000 });
}

const headers = (page) => page.$$eval("#device-table thead th", (ths) => ths.map((th) => th.textContent.trim()));
const drawerOpen = (page) => page.isVisible("#settings-drawer");
const visibleHeadings = (page) => page.$$eval("#settings-content h3",
  (hs) => hs.filter((h) => h.offsetParent !== null).map((h) => h.textContent.trim()));
const profileValue = (page, label) => page.evaluate((wanted) => {
  const item = [...document.querySelectorAll("#safe-profile-items .profile-item")]
    .find((node) => node.querySelector("dt").textContent === wanted);
  return item ? item.querySelector("dd").textContent : null;
}, label);
const waitProfile = (page, label, value) => page.waitForFunction(([wanted, expected]) => {
  const item = [...document.querySelectorAll("#safe-profile-items .profile-item")]
    .find((node) => node.querySelector("dt").textContent === wanted);
  return item && item.querySelector("dd").textContent === expected;
}, [label, value], { timeout: 10000 });
const shownRows = (page) => page.$$eval("#device-table tbody tr[data-device-key]", (rows) =>
  rows.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent.trim())));
const waitRows = (page, ips) => page.waitForFunction((wanted) => {
  const shown = [...document.querySelectorAll("#device-table tbody tr[data-device-key] [data-ip]")].map((a) => a.dataset.ip);
  return wanted.every((ip) => shown.includes(ip));
}, ips, { timeout: 60000 });
const statusText = (page) => page.textContent("#status-text").then((t) => t.trim());

async function setNumber(page, id, value) {
  await page.fill(`#setting-${id}`, String(value));
  await page.press(`#setting-${id}`, "Tab");
  return page.inputValue(`#setting-${id}`);
}

// The stored settings once pred holds for them (a save is under way for a moment), or
// as they are after 10 s.
async function storedWhen(page, pred) {
  let stored = {};
  for (const end = Date.now() + 10000; Date.now() < end;) {
    stored = await page.evaluate(() => window.scannerAPI.getStoredSettings());
    if (pred(stored)) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return stored;
}

const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  page.on("dialog", (dialog) => { pageErrors.push(`dialog: ${dialog.message()}`); dialog.dismiss(); });

  // ---- start-up: stored settings load, stored modes are forgotten ----
  await page.goto(url);
  await ready(page);
  // The application keeps the page's stored settings (in the user's data folder).
  await page.evaluate(([key, settings]) => window.scannerAPI.saveStoredSettings({
    [key]: JSON.stringify(settings),
    "lanFinder.developerMode": "true",
    "lanFinder.superUserMode": "true",
  }), [SETTINGS_KEY, SHORT_FINDS]);
  await page.reload();
  await ready(page);
  seen.storedModesAfterStart = await storedWhen(page, (s) => !("lanFinder.developerMode" in s))
    .then((s) => [s["lanFinder.developerMode"] ?? null, s["lanFinder.superUserMode"] ?? null]);
  check(same(seen.storedModesAfterStart, [null, null]), "stored mode flags are removed at start-up");
  check(await page.isHidden("#developer-tabs"), "start-up is in normal mode");

  // ---- the drawer: button, ×, Ctrl+",", the dimmed area, Escape ----
  await page.click("#settings-button");
  check(await drawerOpen(page), "the Settings button opens the drawer");
  seen.normalSections = await visibleHeadings(page);
  check(seen.normalSections.length === 2 && /^Interfaces \d+\/\d+$/.test(seen.normalSections[0]) &&
        seen.normalSections[1] === "Office Safe Mode", "normal mode: Interfaces and Office Safe Mode only");
  check(await page.isHidden("#safe-profile"), "no profile box outside developer mode");
  check((await page.getAttribute("#office-safe-enabled", "aria-pressed")) === "true", "Office Safe Mode is on by default");
  await page.click("#settings-close");
  check(!(await drawerOpen(page)), "× closes the drawer");
  await page.keyboard.press("Control+Comma");
  check(await drawerOpen(page), 'Ctrl+"," opens the drawer');
  await page.mouse.click(40, 450);
  check(!(await drawerOpen(page)), "a click on the dimmed area closes the drawer");

  // ---- modes: administrator, then developer (which switches administrator off) ----
  await page.keyboard.press("Control+Shift+A");
  await page.keyboard.press("Control+Comma");
  check(await page.isVisible("#admin-tools"), "Ctrl+Shift+A shows the administrator tools");
  check(await page.isHidden("#developer-settings"), "administrator mode has no developer settings");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+Shift+d");
  seen.developerHeaders = await headers(page);
  check(same(seen.developerHeaders, ["IP", "Interface", "Hostname", "MAC", "Product", "Vendor", "Confidence", "Status"]),
        "Ctrl+Shift+D shows the developer columns");
  seen.tabs = await page.$$eval("#developer-tabs [role=tab]", (tabs) =>
    tabs.map((t) => [t.textContent.trim(), t.getAttribute("aria-selected")]));
  check(same(seen.tabs, [["Devices", "true"], ["Diagnostic", "false"], ["Log", "false"]]), "the developer tabs show");
  await page.keyboard.press("Control+Shift+A");
  check(await page.isVisible("#developer-tabs"), "Ctrl+Shift+A is ignored in developer mode");

  // ---- developer settings and the read-only profile ----
  await page.keyboard.press("Control+Comma");
  seen.developerSections = await visibleHeadings(page);
  check(same(seen.developerSections.slice(1), ["Office Safe Mode", "Administrator Tools", "Scan Completion",
    "Device Identity", "TCP Probe Settings", "Service Discovery Settings"]), "developer mode: every section in order");
  await waitProfile(page, "Host limit", "1024");
  seen.profileOn = { ports: await profileValue(page, "Ports"), timeout: await profileValue(page, "Timeout") };
  check(same(seen.profileOn, { ports: "80,443", timeout: "750 ms" }), "the profile shows the office-safe values");
  check((await page.inputValue("#setting-initialScanDurationSeconds")) === "3", "the stored duration is in force");
  await page.click("#office-safe-disabled");
  await waitProfile(page, "Host limit", "8192");
  check((await page.getAttribute("#office-safe-disabled", "aria-pressed")) === "true", "Disabled is highlighted");
  seen.timeoutBelowMinimum = await setNumber(page, "timeoutMs", 50);
  check(seen.timeoutBelowMinimum === "750", "a timeout of 50 settles on the default 750");
  seen.hostLimitAboveMaximum = await setNumber(page, "targetHostLimit", 100000);
  check(seen.hostLimitAboveMaximum === "65536", "a host limit of 100000 is applied as 65536");
  await waitProfile(page, "Host limit", "65536");
  await page.fill("#setting-ports", "443, 80 443");
  await page.press("#setting-ports", "Tab");
  check((await page.inputValue("#setting-ports")) === "80,443", "ports are deduplicated and sorted");
  await page.fill("#setting-ports", "8080");
  await waitProfile(page, "Ports", "8080");
  await setNumber(page, "timeoutMs", 900);
  await page.click("#office-safe-enabled");
  await waitProfile(page, "Host limit", "1024");
  seen.afterPreset = { ports: await page.inputValue("#setting-ports"), timeout: await page.inputValue("#setting-timeoutMs"),
    hostLimit: await page.inputValue("#setting-targetHostLimit") };
  check(same(seen.afterPreset, { ports: "80,443", timeout: "750", hostLimit: "65536" }),
        "switching Office Safe Mode on restores the safe preset and keeps the host limit");
  // Without the identity rules every device is a result: the search below then has
  // devices to leave out.
  await page.click("[role=switch][data-setting-id=teskIdentityRulesEnabled]");
  check((await page.getAttribute("[role=switch][data-setting-id=teskIdentityRulesEnabled]", "aria-checked")) === "false",
        "the identity rules switch turns off");
  await page.evaluate(() => { document.getElementById("settings-content").scrollTop = 0; });
  if (artifacts) await page.screenshot({ path: join(artifacts, "settings-drawer.png") });
  await page.click("#settings-close");

  // ---- a find in developer mode fills the diagnostic view from real mDNS traffic ----
  await page.click("#find-button");
  await page.click("#tab-diagnostic");
  check((await page.getAttribute("#tab-diagnostic", "aria-selected")) === "true", "the Diagnostic tab is selected");
  check(await page.isHidden("#device-table-wrap"), "the device table gives way to the diagnostic view");
  await page.waitForFunction((service) => {
    const metric = [...document.querySelectorAll("#diagnostic-view .diag-metric")]
      .find((m) => m.querySelector("dt").textContent === "PTR records discovered");
    const rows = [...document.querySelectorAll("#diagnostic-view .diag-section")]
      .find((s) => s.querySelector("h3").textContent === "PTR samples")?.querySelectorAll("tbody tr") ?? [];
    return metric && Number(metric.querySelector("dd").textContent) > 0 &&
      [...rows].some((tr) => tr.textContent.includes(service));
  }, scenario.ptrService, { timeout: 30000 });
  seen.diagnosticTitles = await page.$$eval("#diagnostic-view .diag-section h3", (hs) => hs.map((h) => h.textContent));
  check(seen.diagnosticTitles.length === 8 && seen.diagnosticTitles[1] === "Discovery stages",
        "the diagnostic view has its eight sections");
  seen.ptrRow = await page.evaluate(() => [...document.querySelectorAll("#diagnostic-view .diag-section")]
    .find((s) => s.querySelector("h3").textContent === "PTR samples").querySelector("tbody tr").textContent);
  seen.injected = await page.evaluate(() => window.__tdlInjected === true ||
    document.querySelectorAll("#diagnostic-view img, #diagnostic-view script").length > 0);
  check(!seen.injected, "service names in the diagnostic view stay text");
  // The instance resolves to its address shortly after it is browsed.
  await page.waitForFunction(() => [...document.querySelectorAll("#diagnostic-view .diag-metric")]
    .some((m) => m.querySelector("dt").textContent === "Hostname -> IP success" && m.querySelector("dd").textContent !== "0"),
  null, { timeout: 15000 }).catch(() => failures.push("no hostname resolved to an address"));
  seen.metrics = await page.$$eval("#diagnostic-view .diag-metric", (ms) =>
    Object.fromEntries(ms.map((m) => [m.querySelector("dt").textContent, Number(m.querySelector("dd").textContent)])));
  // The picture is of a window with rows found, as a developer would look at it.
  await page.waitForFunction(() => document.querySelector("#device-count").textContent !== "0", null, { timeout: 30000 });
  if (artifacts) await page.screenshot({ path: join(artifacts, "developer-diagnostic.png") });

  await page.click("#tab-log");
  seen.logTypes = await page.$$eval("#log-rows .log-type", (cells) => cells.map((c) => c.textContent));
  const started = seen.logTypes.indexOf("Scan Started");
  check(started >= 0 && started < seen.logTypes.indexOf("Developer Mode Changed"), "the log shows the newest entry first");
  check(await page.$eval("#log-rows tr.tint-scan .log-type", (c) => c.textContent.startsWith("Scan")).catch(() => false),
        "scan entries are tinted");

  // ---- developer exports: JSON at once; the diagnostic log with its own entry last ----
  await page.click("#tab-devices");
  await waitRows(page, scenario.waitIPs);
  await stopFind(page);
  await page.fill("#search-field", scenario.search);
  check(await page.isHidden("#export-chevron"), "no chevron on the developer export");
  const shownDeveloper = await shownRows(page);
  const json = await downloaded(page, () => page.click("#export-button"));
  seen.jsonName = json.name;
  check(new RegExp(`^TESK-device-locator-results-${STAMP}\\.json$`).test(json.name), "JSON file name");
  const jsonDevices = JSON.parse(json.text);
  check(same(jsonDevices.map((d) => d.ip || "Unavailable"), shownDeveloper.map((cells) => cells[0])),
        "the JSON holds the shown devices in the shown order");
  seen.developerCount = await page.textContent("#device-count");
  const [matching, all] = seen.developerCount.split("/").map(Number);
  check(matching === shownDeveloper.length && matching > 1 && matching < all, "the search leaves devices out");
  check(shownDeveloper.every((cells) => cells[3].startsWith(scenario.searchMAC)), "only matching devices are shown");
  check(jsonDevices.every((d) => d.macVendor === labVendor(d.mac)) &&
        shownDeveloper.every((cells) => cells[5] === labVendor(cells[3])), "the JSON and the Vendor column carry the vendor");

  await page.keyboard.press("Control+Comma");
  const log = await downloaded(page, () => page.click("#download-diagnostic-log"));
  await page.click("#settings-close");
  seen.logName = log.name;
  check(new RegExp(`^tesk-device-locator-diagnostic-log-${STAMP}\\.json$`).test(log.name), "diagnostic log file name");
  const payload = JSON.parse(log.text);
  seen.logMembers = Object.keys(payload);
  check(same(seen.logMembers, LOG_MEMBERS), "the diagnostic log's members in order");
  const last = payload.events.at(-1);
  check(last?.type === "diagnostic_log_downloaded" && last.details.visibleDeviceCount === shownDeveloper.length &&
        last.details.deviceCount >= shownDeveloper.length, "the log ends with its own download entry");
  check(same(payload.mode, { superUserMode: false, developerMode: true }), "the log's mode");
  check(payload.scan.settings.initialScanDurationSeconds === 3, "the log carries the settings in force");
  check(payload.scan.serviceDiscoveryDiagnostic?.ptrRecordsDiscovered > 0, "the log carries the discovery report");
  const startedEntry = payload.events.find((e) => e.type === "scan_started");
  check(startedEntry?.details.settings.initialScanDurationSeconds === 3, "the find was started with the stored settings");

  // ---- leaving developer mode during a find ----
  await page.fill("#search-field", "");
  await page.click("#find-button");
  await page.waitForFunction(() => document.querySelector("#find-button-label").textContent === "Stop");
  await page.waitForSelector("#device-table tbody tr[data-device-key]", { timeout: 30000 });
  await page.keyboard.press("Control+Shift+D");
  seen.afterLeaving = {
    status: await statusText(page),
    rows: (await shownRows(page)).length,
    button: (await page.textContent("#find-button-label")).trim(),
    headers: await headers(page),
  };
  check(seen.afterLeaving.status === "No search in progress" && seen.afterLeaving.rows === 0 &&
        seen.afterLeaving.button === "Find Devices", "leaving developer mode stops the find and empties the table");
  check(same(seen.afterLeaving.headers, ["Local IP", "MAC Address", "", "Product", "Description", "Name"]),
        "the standard columns are back");
  check(await page.isHidden("#developer-tabs") && await page.isDisabled("#export-button"),
        "tabs hidden and nothing to export");
  await page.keyboard.press("Control+Comma");
  check(await page.isHidden("#admin-tools"), "leaving developer mode gives normal mode, not administrator mode");
  await page.keyboard.press("Escape");
  await page.waitForTimeout(1500);
  check((await shownRows(page)).length === 0, "the abandoned find adds nothing later");

  // ---- normal exports: the menu, CSV and MAC list of the shown devices ----
  await page.click("#find-button");
  await waitRows(page, scenario.waitIPs);
  await stopFind(page);
  await page.fill("#search-field", scenario.search);
  const shown = await shownRows(page);
  seen.normalCount = await page.textContent("#device-count");
  check(shown.length > 1 && shown.every((cells) => cells[1].startsWith(scenario.searchMAC)) &&
        seen.normalCount === `${shown.length}/${seen.normalCount.split("/")[1]}` &&
        shown.length < Number(seen.normalCount.split("/")[1]), "normal mode: the search leaves devices out");
  check(await page.isVisible("#export-chevron"), "the normal export has a chevron");
  await page.click("#export-button");
  seen.menu = await page.evaluate(() => ({
    label: document.querySelector("#export-menu").getAttribute("aria-label"),
    items: [...document.querySelectorAll("#export-menu [role=menuitem]")].map((i) => i.textContent.trim()),
  }));
  check(same(seen.menu, { label: "Export options", items: ["Device Table (CSV)", "MAC Addresses Only (TXT)"] }),
        "the export menu");
  await page.click("#search-field");
  check(await page.isHidden("#export-menu"), "a click outside closes the menu");
  await page.click("#export-button");
  await page.keyboard.press("Escape");
  check(await page.isHidden("#export-menu"), "Escape closes the menu");

  await page.click("#export-button");
  const csv = await downloaded(page, () => page.click("#export-csv"));
  check(await page.isHidden("#export-menu"), "choosing closes the menu");
  seen.csvName = csv.name;
  check(new RegExp(`^TESK-device-locator-results-${STAMP}\\.csv$`).test(csv.name), "CSV file name");
  // Cells of the shown rows, the picture column left out, then the vendor.
  const expectedCsv = ["Local IP,MAC Address,Product,Description,Name,Vendor",
    ...shown.map(([ip, mac, , product, description, name]) =>
      [ip, mac, product, description, name, labVendor(mac)].map(csvCell).join(","))]
    .join("\n");
  check(csv.text === expectedCsv, "the CSV holds the shown rows in the shown order");
  if (csv.text !== expectedCsv) seen.csv = { got: csv.text, expected: expectedCsv };

  await page.click("#export-button");
  const macs = await downloaded(page, () => page.click("#export-mac"));
  seen.macName = macs.name;
  check(new RegExp(`^TESK-device-locator-mac-addresses-${STAMP}\\.txt$`).test(macs.name), "MAC list file name");
  const expectedMacs = shown.map((cells) => cells[1]).filter((mac) => mac !== "Unavailable").join("\n");
  check(macs.text === expectedMacs, "the MAC list holds the shown devices' MACs in order");
  await page.fill("#search-field", "no-such-device-anywhere");
  check(await page.isDisabled("#export-button"), "no device shown: export disabled");
  await page.fill("#search-field", "");

  await page.keyboard.press("Control+Shift+A");
  await page.keyboard.press("Control+Comma");
  const adminLog = JSON.parse((await downloaded(page, () => page.click("#download-diagnostic-log"))).text);
  check(same(adminLog.mode, { superUserMode: true, developerMode: false }), "administrator mode downloads the log too");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+Shift+A");

  // ---- stored settings survive a reload; modes do not ----
  await page.keyboard.press("Control+Shift+D");
  await page.keyboard.press("Control+Comma");
  await setNumber(page, "initialScanQuietSeconds", 2);
  await page.click("#office-safe-disabled");
  await page.keyboard.press("Escape");
  await page.reload();
  await ready(page);
  seen.stored = JSON.parse((await storedWhen(page, (s) => JSON.parse(s[SETTINGS_KEY] ?? "{}").officeSafeMode === false))[SETTINGS_KEY]);
  check(seen.stored.officeSafeMode === false && seen.stored.initialScanQuietSeconds === 2 &&
        seen.stored.teskIdentityRulesEnabled === false &&
        seen.stored.initialScanDurationSeconds === 3, "the changed settings are stored");
  check(await page.isHidden("#developer-tabs") && same((await headers(page))[0], "Local IP"), "a reload starts in normal mode");
  await page.keyboard.press("Control+Comma");
  check((await page.getAttribute("#office-safe-disabled", "aria-pressed")) === "true", "Office Safe Mode stays off");
  check(await page.isHidden("#admin-tools"), "no administrator tools after a reload");
  await page.keyboard.press("Control+Shift+D");
  check((await page.inputValue("#setting-initialScanQuietSeconds")) === "2", "the changed quiet time is in force");

  seen.pageErrors = pageErrors;
  check(pageErrors.length === 0, "no page errors");
} catch (err) {
  failures.push(`aborted: ${err.message.split("\n")[0]}`);
} finally {
  await browser.close();
}
reportAndExit(seen, failures);
