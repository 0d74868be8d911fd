// Debian's Chromium for the page's browser tests and benchmarks, never a downloaded one.
import { chromium } from "playwright-core";

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    // Chromium's own background traffic has nowhere to go here; keep it quiet.
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

// The one JSON report line the lab harness reads, last; the exit status tells whether
// every check held.
export function reportAndExit(seen, failures) {
  console.log(JSON.stringify({ seen, failures }));
  process.exit(failures.length === 0 ? 0 : 1);
}

// Stops the running find with the button and waits for the page to say so.
export async function stopFind(page) {
  await page.click("#find-button");
  await page.waitForFunction(() => /Search Stopped/.test(document.querySelector("#status-text").textContent), null,
                             { timeout: 15000 });
}
