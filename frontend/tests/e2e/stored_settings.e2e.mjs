// One half of a restart: "store" turns Office Safe Mode off in the drawer and waits until
// the application has stored it; "check" (after the application was started again, on
// another port) reads whether the drawer shows it off. Run inside the lab's workstation:
//   node stored_settings.e2e.mjs URL store|check
// Prints one JSON line with what it saw; exits non-zero when a check fails.
import { launchChromium, reportAndExit } from "./chromium.mjs";

const [url, phase] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const seen = { phase };

const browser = await launchChromium();
try {
  // A browser of its own, as a new port's page has: nothing in its storage.
  const page = await (await browser.newContext()).newPage();
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(String(err)));
  await page.goto(url);
  await page.waitForSelector("#find-button:not([disabled])", { timeout: 30000 });
  await page.click("#settings-button");
  if (phase === "store") {
    check((await page.getAttribute("#office-safe-enabled", "aria-pressed")) === "true", "Office Safe Mode starts on");
    await page.click("#office-safe-disabled");
    seen.stored = await page.waitForFunction(async () => {
      const stored = await window.scannerAPI.getStoredSettings();
      return JSON.parse(stored["lanFinder.developerScanSettings"] ?? "{}").officeSafeMode === false;
    }, null, { timeout: 10000 }).then(() => true, () => false);
    check(seen.stored, "the application stored the setting");
  } else {
    seen.officeSafeOff = (await page.getAttribute("#office-safe-disabled", "aria-pressed")) === "true";
    check(seen.officeSafeOff, "Office Safe Mode is still off after the restart");
  }
  seen.pageErrors = pageErrors;
  check(pageErrors.length === 0, "no page errors");
} finally {
  await browser.close();
}
reportAndExit(seen, failures);
