// The page's cost of streaming device lists, in Debian's Chromium (Playwright): 1,000
// devices arrive as cumulative snapshots, as a running find sends them every 500 ms.
//   node bench/page_bench.mjs        (from the repository root; make bench runs it)
// Prints, as medians over repeated runs:
//   - handling an already-parsed snapshot that changes nothing (target < 10 ms; the
//     table must not be touched: mutations are counted),
//   - a full redraw of the 1,000-row table: a re-sort, and a snapshot in which every
//     device has new information (script and layout, target < 50 ms),
//   - the first arrival of the 1,000 devices.
// The page runs against a stand-in backend injected before its scripts: nothing is
// scanned and nothing leaves this machine (the page is served on 127.0.0.1).
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "frontend");
const { launchChromium } = await import(pathToFileURL(join(root, "tests", "e2e", "chromium.mjs")).href);
const DEVICES = 1000;
const RUNS = 15;

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "") || "index.html";
  if (path.startsWith("..") || path.startsWith("node_modules") || path.startsWith("tests")) {
    res.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(join(root, path));
    res.writeHead(200, { "Content-Type": types[extname(path)] || "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${server.address().port}/index.html`;

// A stand-in for the window's bindings: the page's bridge takes them as the backend.
function standIn(count) {
  const listeners = new Map();
  const hex = (n) => n.toString(16).padStart(2, "0");
  const devices = [];
  for (let i = 0; i < count; i++) {
    const ip = `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${(i & 255) || 1}`;
    const maker = i % 3 === 0;
    const mac = `${maker ? "02:7b:3d" : "3c:5a:b4"}:${hex((i >> 16) & 255)}:${hex((i >> 8) & 255)}:${hex(i & 255)}`;
    const host = `unit-${i}.local`;
    devices.push({
      name: host, product: maker ? `47${10 + (i % 6)}` : "", productDescription: maker ? "Wall panel" : "",
      vendor: maker ? "TESK" : "", interfaceName: "eth0", subnet: "10.0.0.0/8", ip, mac, oui: mac.slice(0, 8).toUpperCase(),
      hostnames: [host], primaryHostname: host,
      services: [{ name: `Unit ${i}`, type: "_http._tcp", domain: "local", hostname: host, ip, port: 80, source: "passive_service", timestamp: "2026-12-15T10:00:00Z" }],
      openPorts: [80, 443], source: "arp_cache+passive_service", sources: ["arp_cache", "passive_service"],
      confidence: "high", status: "complete", lastSeen: "2026-12-15T10:00:00Z", evidence: [],
    });
  }
  window.__bench = {
    devices,
    emit(name, payload) { for (const cb of listeners.get(name) || []) cb(payload); },
  };
  Object.defineProperty(window, "tdlBackend", { value: Object.freeze({
    GetAppInfo: async () => ({ name: "bench", version: "1.0.0", platform: "linux", arch: "amd64", electronVersion: "" }),
    GetInterfaces: async () => ({ interfaces: [{ name: "eth0", ip: "10.0.0.2", cidr: "10.0.0.0/8" }], devices: [] }),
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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.addInitScript(standIn, DEVICES);
  await page.goto(url);
  await page.waitForSelector("#find-button:not([disabled])");
  await page.click("#find-button");
  await page.waitForFunction(() => document.querySelector("#find-button-label").textContent.trim() === "Stop");

  // Times one delivery in the page: the handler and, for redraws, the layout it causes.
  const deliver = () => page.evaluate(() => {
    const observer = new MutationObserver(() => {});
    observer.observe(document.querySelector("#device-table"), { subtree: true, childList: true, characterData: true, attributes: true });
    const t0 = performance.now();
    window.__bench.emit("scanner:event", { scanId: 1, type: "devices", devices: window.__bench.devices });
    void document.body.offsetHeight;
    const ms = performance.now() - t0;
    const mutations = observer.takeRecords().length;
    observer.disconnect();
    return { ms, mutations };
  });
  const first = await deliver();
  await page.waitForTimeout(300);
  const unchanged = [];
  let mutations = 0;
  for (let i = 0; i < RUNS; i++) {
    const r = await deliver();
    unchanged.push(r.ms);
    mutations += r.mutations;
    await page.waitForTimeout(50);
  }
  // Every device with new information: every row's cells are written again.
  const changedAll = [];
  for (let i = 0; i < RUNS; i++) {
    changedAll.push(await page.evaluate((run) => {
      window.__bench.devices = window.__bench.devices.map((d) => ({ ...d, productDescription: `Wall panel, revision ${run}` }));
      const t0 = performance.now();
      window.__bench.emit("scanner:event", { scanId: 1, type: "devices", devices: window.__bench.devices });
      void document.body.offsetHeight;
      return performance.now() - t0;
    }, i));
    await page.waitForTimeout(50);
  }
  const redraw = [];
  for (let i = 0; i < RUNS; i++) {
    redraw.push(await page.evaluate(() => {
      const button = document.querySelector("#device-table th[data-sort-key='ip'] button");
      const t0 = performance.now();
      button.click();
      void document.body.offsetHeight;
      return performance.now() - t0;
    }));
    await page.waitForTimeout(50);
  }
  const rows = await page.$$eval("#device-table tbody tr[data-device-key]", (r) => r.length);
  console.log(`page: ${DEVICES} devices, ${rows} rows in the table`);
  console.log(`first arrival of ${DEVICES} devices: ${first.ms.toFixed(1)} ms`);
  console.log(`unchanged snapshot: median ${median(unchanged).toFixed(1)} ms (target < 10), table mutations ${mutations}`);
  console.log(`full table redraw (re-sort): median ${median(redraw).toFixed(1)} ms (target < 50)`);
  console.log(`every row changed: median ${median(changedAll).toFixed(1)} ms (target < 50)`);
} finally {
  await browser.close();
  server.close();
}
