// The health line under the status in Chromium against the real backend under --serve,
// inside the lab's workstation namespace. The harness (tests/lab/test_page_lab.py)
// breaks the lab before the first find (port 5353 held, the interface's only device
// silent) and mends it at the stage "mend" before the second.
//   node scan_health.e2e.mjs URL SCENARIO_JSON
// SCENARIO: { interface, settings (stored), expected: [pattern, ...] }. Prints one JSON
// report line last; exits non-zero when a check fails.
import { createInterface } from "node:readline";
import { launchChromium, reportAndExit, stopFind } from "./chromium.mjs";

const [url, scenarioJSON] = process.argv.slice(2);
const scenario = JSON.parse(scenarioJSON);
const SETTINGS_KEY = "lanFinder.developerScanSettings";
const failures = [];
const seen = {};
const check = (ok, what) => { if (!ok) failures.push(what); };

const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function stage(name) {
  console.log(`stage ${name}`);
  const { value } = await lines.next();
  if ((value || "").trim() !== "go") throw new Error(`harness did not answer stage ${name}`);
}

const healthLines = (page) => page.$$eval("#scan-health:not([hidden]) li", (items) => items.map((li) => li.textContent));

// Starts a find and waits for its initial period to end; answers whether the health
// line stayed hidden during it.
async function findUntilListening(page) {
  await page.click("#find-button");
  await page.waitForSelector("#scan-progress:not([hidden])", { timeout: 15000 });
  let hiddenMeanwhile = true;
  const deadline = Date.now() + 90000;
  while (Date.now() < deadline && !(await page.isHidden("#scan-progress"))) {
    hiddenMeanwhile = hiddenMeanwhile && (await page.isHidden("#scan-health"));
    await page.waitForTimeout(200);
  }
  check(await page.isHidden("#scan-progress"), "the initial period ends");
  return hiddenMeanwhile;
}

const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  const ready = () => page.waitForSelector("#find-button:not([disabled])", { timeout: 30000 });
  await page.goto(url);
  await ready();
  await page.evaluate(([key, settings]) => window.scannerAPI.saveStoredSettings({ [key]: JSON.stringify(settings) }),
                      [SETTINGS_KEY, scenario.settings]);
  await page.reload();
  await ready();
  // Only the scenario's interface.
  await page.click("#settings-button");
  // The list is redrawn at each change: each box is found again by its name.
  const names = await page.$$eval("#interface-list input[type=checkbox]", (boxes) => boxes.map((b) => b.dataset.interfaceName));
  for (const name of names) {
    await page.setChecked(`#interface-list input[data-interface-name='${name}']`, name === scenario.interface);
  }
  await page.click("#settings-close");

  // Broken: a sentence per fact once the initial period is over, and only then.
  seen.hiddenDuringFirst = await findUntilListening(page);
  check(seen.hiddenDuringFirst, "no health line during the initial period");
  await page.waitForFunction((n) => document.querySelectorAll("#scan-health:not([hidden]) li").length >= n,
                             scenario.expected.length, { timeout: 30000 }).catch(() => {});
  seen.broken = await healthLines(page);
  check(seen.broken.length === scenario.expected.length &&
        scenario.expected.every((pattern, i) => new RegExp(pattern).test(seen.broken[i])),
        "each fact has its sentence, in order");
  await stopFind(page);
  check((await healthLines(page)).length === seen.broken.length, "the line stays after a stop");

  // Mended, and Office Safe Mode off: a new find clears the line and shows none.
  await stage("mend");
  await page.click("#settings-button");
  await page.click("#office-safe-disabled");
  await page.click("#settings-close");
  seen.hiddenDuringSecond = await findUntilListening(page);
  check(seen.hiddenDuringSecond, "a new find clears the line");
  await page.waitForTimeout(1500);  // a late fact would show now
  seen.mended = await healthLines(page);
  check(seen.mended.length === 0, "no health line when all worked");
  await stopFind(page);
  seen.pageErrors = pageErrors;
  check(pageErrors.length === 0, "no page errors");
} catch (err) {
  failures.push(`aborted: ${err.message.split("\n")[0]}`);
} finally {
  await browser.close();
}
reportAndExit(seen, failures);
