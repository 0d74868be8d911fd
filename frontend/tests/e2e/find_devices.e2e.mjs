// The find-devices flow in Chromium against the real backend under --serve, inside the
// lab's workstation namespace. The harness (tests/lab/test_page_lab.py) talks to this
// script over its standard streams: "stage NAME" lines out, "go" lines in, so that it can
// change the lab (a device starts announcing itself) while the find runs.
//   node find_devices.e2e.mjs URL SCENARIO_JSON SCREENSHOT_PATH
// Prints one JSON report line last; exits non-zero when a check fails. A scenario with
// findOnly runs the find and its stop only.
import { createInterface } from "node:readline";
import { launchChromium, reportAndExit, stopFind } from "./chromium.mjs";

const [url, scenarioJSON, screenshot] = process.argv.slice(2);
const scenario = JSON.parse(scenarioJSON);
const failures = [];
const seen = {};
const check = (ok, what) => { if (!ok) failures.push(what); };

const input = createInterface({ input: process.stdin });
const lines = input[Symbol.asyncIterator]();
async function stage(name) {
  console.log(`stage ${name}`);
  const { value } = await lines.next();
  if ((value || "").trim() !== "go") throw new Error(`harness did not answer stage ${name}`);
}

const rowIPs = (page) => page.$$eval("#device-table tbody tr[data-device-key]", (rows) =>
  rows.map((tr) => (tr.querySelector("[data-ip]") || {}).dataset?.ip || ""));

// Every row shown for an address: its MAC and description cells.
const rowsAt = (page, ip) => page.$$eval("#device-table tbody tr[data-device-key]", (rows, ip) =>
  rows.filter((tr) => tr.querySelector(`[data-ip='${ip}']`)).map((tr) => ({
    mac: tr.querySelector(".cell-mac").textContent.trim(),
    description: tr.querySelector(".cell-description").textContent.trim(),
  })), ip);

// Typing the needle in the search field leaves the one row of that address.
async function searchFinds(page, needle, ip) {
  await page.fill("#search-field", needle);
  await page.waitForFunction((ip) => {
    const shown = [...document.querySelectorAll("#device-table tbody tr[data-device-key] [data-ip]")].map((a) => a.dataset.ip);
    return shown.length === 1 && shown[0] === ip;
  }, ip, { timeout: 10000 });
  await page.fill("#search-field", "");
}

// Everything between the find and its stop; a scenario with findOnly leaves it out.
async function afterTheFind(page) {
  seen.progress = [];
  const sampleProgress = async () => {
    const value = await page.getAttribute("#scan-progress-bar", "aria-valuenow").catch(() => null);
    if (value !== null) seen.progress.push(Number(value));
  };
  await sampleProgress();

  // The late device starts announcing itself: it moves to the top when its name arrives.
  await stage("announce");
  await page.waitForFunction((ip) => {
    const first = document.querySelector("#device-table tbody tr[data-device-key] [data-ip]");
    return first && first.dataset.ip === ip;
  }, scenario.lateIP, { timeout: 90000 });
  seen.afterAnnounce = await rowIPs(page);
  seen.lateRow = await page.textContent(`#device-table tbody tr[data-device-key]:first-child`);
  check(seen.lateRow.includes(scenario.lateName), "the announced name shows on the promoted row");

  // Device-provided markup is text.
  await page.waitForFunction((marker) => document.querySelector("#device-table tbody").textContent.includes(marker),
                             scenario.markupMarker, { timeout: 90000 });
  seen.injected = await page.evaluate(() => ({
    ran: window.__tdlInjected === true,
    images: document.querySelectorAll("#device-table tbody img[src='x'], #device-table tbody script").length,
  }));
  check(!seen.injected.ran && seen.injected.images === 0, "device markup is shown as text and runs nothing");

  // The progress bar rises; when the initial scan is over it gives way to the
  // listening badge (what the user sees; the closing message goes to the log).
  const deadline = Date.now() + 240000;
  let status = "";
  while (Date.now() < deadline) {
    await sampleProgress();
    status = (await page.innerText("#status-area")).replace(/\s+/g, " ").trim();
    if (await page.isHidden("#scan-progress")) break;
    await page.waitForTimeout(500);
  }
  seen.finalStatus = status;
  check(status === "Still listening for new devices on local network", "the initial scan ends and the find listens on");
  check(seen.progress.some((v, i) => i > 0 && v > seen.progress[0]), "the progress bar rises");
  if (screenshot) await page.screenshot({ path: screenshot });

  // A device whose page prints its base MAC is one row, under the MAC its address
  // answers with, once its page is read; the printed MAC finds it too.
  const baseMac = Object.entries(scenario.baseMac);
  await page.waitForFunction((entries) => entries.every(([ip, { description }]) =>
    [...document.querySelectorAll(`#device-table tbody tr[data-device-key]`)].some((tr) =>
      tr.querySelector(`[data-ip='${ip}']`) && tr.querySelector(".cell-description").textContent.trim() === description)),
  baseMac, { timeout: 15000 }).catch(() => {});
  seen.baseMacRows = {};
  for (const [ip, want] of baseMac) {
    const rows = seen.baseMacRows[ip] = await rowsAt(page, ip);
    check(rows.length === 1 && rows[0].mac === want.wire && rows[0].description === want.description,
          `${ip}: one row, with the wire MAC and the page's description`);
    await searchFinds(page, want.printed, ip);
  }

  // Search by compact MAC.
  await searchFinds(page, scenario.compactMAC, scenario.compactMACIP);

  // Three clicks on a sortable header: ascending, descending, back to the default order.
  const header = "#device-table th[data-sort-key='ip'] button";
  const sortOf = () => page.getAttribute("#device-table th[data-sort-key='ip']", "aria-sort");
  const defaultOrder = await rowIPs(page);
  seen.sort = [];
  for (let i = 0; i < 3; i++) {
    await page.click(header);
    seen.sort.push({ aria: await sortOf(), order: await rowIPs(page) });
  }
  const numeric = (ip) => ip.split(".").reduce((n, part) => n * 256 + Number(part), 0);
  const ascending = [...defaultOrder].sort((a, b) => numeric(a) - numeric(b));
  check(seen.sort[0].aria === "ascending" && JSON.stringify(seen.sort[0].order) === JSON.stringify(ascending), "first click sorts ascending");
  check(seen.sort[1].aria === "descending" && JSON.stringify(seen.sort[1].order) === JSON.stringify([...ascending].reverse()), "second click sorts descending");
  check(seen.sort[2].aria === "none", "third click returns to the default order");

  // The IP link asks the backend to open the device's page.
  await page.click(`#device-table tbody [data-ip='${scenario.openIP}']`);
  await stage("opened");
}

const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  page.on("dialog", (dialog) => { pageErrors.push(`dialog: ${dialog.message()}`); dialog.dismiss(); });
  await page.goto(url);
  await page.waitForSelector("#find-button:not([disabled])", { timeout: 30000 });
  await page.waitForFunction(() => !/Loading/.test(document.querySelector("#status-text")?.textContent || ""),
                             null, { timeout: 30000 });

  // A target range the backend refuses: its message shows and no find starts.
  await page.click("#target-switch");
  await page.fill("#target-field", "198.18.1.10-198.18.1.999");
  await page.click("#find-button");
  await page.waitForSelector("#error-line:not([hidden])", { timeout: 15000 });
  seen.targetError = (await page.textContent("#error-line")).trim();
  check(seen.targetError.length > 0, "a refused target range shows the backend's message");
  check((await page.textContent("#find-button-label")).trim() === "Find Devices", "a refused range starts no find");
  await page.fill("#target-field", "");
  await page.click("#target-switch");

  // Find: the lab's devices stream in.
  await page.click("#find-button");
  await page.waitForFunction((ips) => {
    const shown = [...document.querySelectorAll("#device-table tbody tr[data-device-key] [data-ip]")].map((a) => a.dataset.ip);
    return ips.every((ip) => shown.includes(ip));
  }, scenario.arpFirst, { timeout: 90000 });
  seen.firstOrder = await rowIPs(page);
  if (!scenario.findOnly) await afterTheFind(page);

  // Stop: the find ends with "Search Stopped" and the rows stay. A device may still
  // arrive between the count and the stop, so every earlier row must remain.
  const before = await rowIPs(page);
  await stopFind(page);
  seen.rowsAfterStop = await rowIPs(page);
  check(before.every((ip) => seen.rowsAfterStop.includes(ip)), "rows stay after a stop");
  check((await page.textContent("#find-button-label")).trim() === "Find Devices", "the button offers a new find");
  seen.pageErrors = pageErrors;
  check(pageErrors.length === 0, "no page errors");
} catch (err) {
  failures.push(`aborted: ${err.message.split("\n")[0]}`);
  seen.rowsAtAbort = await browser.contexts()[0]?.pages()[0]?.$$eval("#device-table tbody tr[data-device-key]",
    (rows) => rows.map((tr) => tr.textContent)).catch(() => null);
} finally {
  await browser.close();
}
reportAndExit(seen, failures);
