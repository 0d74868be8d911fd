// The first page in Chromium against the real backend under --serve. Run inside the
// lab's workstation namespace (127.0.0.1 there is the application's):
//   node first_page.e2e.mjs URL EXPECTED_INTERFACES_JSON SCREENSHOT_PATH
// Prints one JSON line with what it saw; exits non-zero when a check fails.
import { launchChromium, reportAndExit } from "./chromium.mjs";

const [url, expectedJSON, screenshot] = process.argv.slice(2);
const expected = JSON.parse(expectedJSON || "[]");
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await launchChromium();
const seen = {};
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  await page.goto(url);
  await page.waitForFunction((n) => document.querySelectorAll("#interface-list li").length >= n, expected.length,
                             { timeout: 30000 });
  // The version and the platform come with the application's own answer, in any order
  // with the interfaces'.
  await page.waitForFunction(() => document.documentElement.dataset.platform, null, { timeout: 30000 }).catch(() => {});
  seen.version = (await page.textContent("#app-version"))?.trim();
  seen.platform = await page.evaluate(() => document.documentElement.dataset.platform);
  seen.interfaces = await page.$$eval("#interface-list li", (items) => items.map((li) => li.textContent));
  seen.unknown = await page.evaluate(() =>
    window.scannerAPI.call("NoSuchOperation").then(() => "resolved", (err) => err.message));
  seen.validation = await page.evaluate(() =>
    window.scannerAPI.validateScanTargets({ interfaceNames: [], targetRange: "not a range", settings: {} })
      .then(() => "resolved", (err) => err.message));
  seen.pageErrors = pageErrors;
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });

  check(seen.version === "1.0.0" || /1\.0\.0/.test(seen.version || ""), "version shown");
  check(seen.platform === "linux", "platform marks the root element");
  for (const name of expected) check(seen.interfaces.some((t) => t.includes(name)), `interface ${name} listed`);
  check(seen.unknown === "Missing backend method: NoSuchOperation", "unknown operation refused by name");
  check(seen.validation !== "resolved" && seen.validation.length > 0, "validation message passed on");
  check(pageErrors.length === 0, "no page errors");
} finally {
  await browser.close();
}
reportAndExit(seen, failures);
