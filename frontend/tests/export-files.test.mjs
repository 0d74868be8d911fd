import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  csvCell,
  deliverExportFile,
  diagnosticLogExport,
  diagnosticLogPayload,
  exportDeveloperResults,
  exportMacAddressResults,
  exportStandardResults,
  exportTimestamp,
} from "../export-files.js";
import { sanitizeDevice } from "../device-record.js";
import { tableTextOptions } from "../device-text.js";
import { recordDiagnosticEvent } from "../diagnostic-log.js";
import { createPageState } from "../page-state.js";
import { startServiceDiscoveryDiagnosticSession } from "../discovery-report.js";

const DATE = new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678));
const device = (fields) => sanitizeDevice(fields);

describe("file contents", () => {
  test("the stamp is the UTC time with dashes", () => {
    assert.equal(exportTimestamp(DATE), "2024-01-02-03-04-05");
    assert.match(exportTimestamp(new Date("invalid")), /^\d{4}(-\d{2}){5}$/, "an invalid date falls back to now");
  });

  test("CSV cells are quoted only when they must be", () => {
    const cases = [
      ["plain", "plain"],
      ["Hall, West", '"Hall, West"'],
      ['12" rack', '"12"" rack"'],
      ["two\nlines", '"two\nlines"'],
      ["cr\rhere", '"cr\rhere"'],
      ["", ""],
      [undefined, ""],
      [42, "42"],
    ];
    for (const [value, expected] of cases) assert.equal(csvCell(value), expected, JSON.stringify(value));
  });

  test("device table: header, the table's cell texts, no trailing line feed", () => {
    const devices = [
      device({ ip: "10.0.0.5", mac: "AA:BB:CC:DD:EE:FF", product: "4711", productDescription: 'Panel 12" wide',
        primaryHostname: "Hall, West.local", macVendor: "Maker, Inc." }),
      device({ ip: "10.0.0.6", name: "plain", macVendor: "Other Ltd" }),
    ];
    const file = exportStandardResults(devices, DATE);
    assert.equal(file.filename, "TESK-device-locator-results-2024-01-02-03-04-05.csv");
    assert.equal(file.mimeType, "text/csv;charset=utf-8");
    assert.equal(
      file.data,
      [
        "Local IP,MAC Address,Product,Description,Name,Vendor",
        '10.0.0.5,aabbccddeeff,4711,"Panel 12"" wide","Hall, West","Maker, Inc."',
        "10.0.0.6,Unavailable,Unknown,—,plain,Other Ltd",
      ].join("\n"),
    );
    assert.notEqual(file.data.charCodeAt(0), 0xfeff);
    assert.equal(exportStandardResults([], DATE).data, "Local IP,MAC Address,Product,Description,Name,Vendor");
    // With the identity rules off a device with no product names its vendor there too.
    const rulesOff = exportStandardResults(devices, DATE, tableTextOptions({ teskIdentityRulesEnabled: false }));
    assert.equal(rulesOff.data.split("\n")[2], "10.0.0.6,Unavailable,Other Ltd,—,plain,Other Ltd");
  });

  test("MAC list: compact lower case, devices without MAC skipped, in the order given", () => {
    const devices = [
      device({ ip: "10.0.0.2", mac: "AA-BB-CC-00-11-22" }),
      device({ ip: "10.0.0.3" }),
      device({ ip: "10.0.0.1", mac: "00:11:22:33:44:5f" }),
    ];
    const file = exportMacAddressResults(devices, DATE);
    assert.deepEqual(file, {
      data: "aabbcc001122\n00112233445f",
      filename: "TESK-device-locator-mac-addresses-2024-01-02-03-04-05.txt",
      mimeType: "text/plain;charset=utf-8",
    });
    assert.equal(exportMacAddressResults([device({ ip: "1.2.3.4" })], DATE).data, "");
  });

  test("developer JSON keeps devices without IP, the MAC a device reported and its vendor", () => {
    const devices = [device({ name: "no address", mac: "aa:bb:cc:dd:ee:ff", reportedMac: "AA:BB:CC:DD:EE:00",
      macVendor: "Maker Ltd" })];
    const file = exportDeveloperResults(devices, DATE);
    assert.equal(file.filename, "TESK-device-locator-results-2024-01-02-03-04-05.json");
    assert.equal(file.mimeType, "application/json");
    assert.equal(file.data, JSON.stringify(devices, null, 2));
    assert.equal(JSON.parse(file.data)[0].name, "no address");
    assert.equal(JSON.parse(file.data)[0].reportedMac, "AA:BB:CC:DD:EE:00");
    assert.equal(JSON.parse(file.data)[0].macVendor, "Maker Ltd");
  });
});

describe("diagnostic log", () => {
  function stateForLog() {
    const state = createPageState();
    state.interfaces = [{ name: "eth0", ip: "10.0.0.2" }, { name: "wlan0", ip: "" }];
    state.selectedInterfaces = new Set(["wlan0", "gone0", "eth0"]);
    state.targetRange = "  10.0.0.1-10.0.0.9 \n";
    state.superUserMode = true;
    state.devices = [device({ ip: "10.0.0.5" }), device({ name: "hidden" })];
    state.appInfo = { name: "app", version: "1.0" };
    startServiceDiscoveryDiagnosticSession(state);
    recordDiagnosticEvent(state, "app_started", {}, DATE.getTime());
    recordDiagnosticEvent(state, "diagnostic_log_downloaded", { deviceCount: 2, visibleDeviceCount: 1 }, DATE.getTime());
    return state;
  }

  test("payload members in the fixed order, with the page's whole state", () => {
    const state = stateForLog();
    const payload = diagnosticLogPayload(state, {
      date: DATE, navigator: { userAgent: "UA", platform: "Linux x86_64" }, visibleDevices: state.devices.slice(0, 1),
    });
    assert.deepEqual(Object.keys(payload), ["exportedAt", "app", "browser", "mode", "scan", "interfaces", "devices", "events"]);
    assert.deepEqual(Object.keys(payload.scan), [
      "scanning", "stopRequested", "loadingInterfaces", "message", "error", "targetRange", "settings",
      "latestDiagnostic", "serviceDiscoveryDiagnostic",
    ]);
    assert.equal(payload.exportedAt, "2024-01-02T03:04:05.678Z");
    assert.deepEqual(payload.browser, { userAgent: "UA", platform: "Linux x86_64" });
    assert.deepEqual(payload.mode, { superUserMode: true, developerMode: false });
    assert.equal(payload.scan.targetRange, "10.0.0.1-10.0.0.9");
    assert.equal(Object.keys(payload.scan.settings)[0], "scope");
    assert.equal(payload.scan.latestDiagnostic, null);
    assert.equal(payload.scan.serviceDiscoveryDiagnostic.sampleLimit, 25);
    assert.deepEqual(payload.interfaces.selected, ["wlan0", "eth0"]);
    assert.deepEqual(
      [payload.devices.retainedCount, payload.devices.visibleCount, payload.devices.visible.length], [2, 1, 1]);
    assert.deepEqual(payload.events.map((e) => e.type), ["app_started", "diagnostic_log_downloaded"]);
  });

  test("a bare page state gives nulls rather than missing members", () => {
    const payload = diagnosticLogPayload(createPageState(), { date: DATE });
    assert.deepEqual([payload.app, payload.scan.serviceDiscoveryDiagnostic], [null, null]);
    assert.deepEqual(payload.browser, { userAgent: "", platform: "" });
    const written = JSON.parse(diagnosticLogExport(payload, DATE).data);
    assert.ok("app" in written && "latestDiagnostic" in written.scan);
  });

  test("the file: indented JSON under the log's own name", () => {
    const file = diagnosticLogExport({ a: 1 }, DATE);
    assert.deepEqual(file, {
      data: '{\n  "a": 1\n}',
      filename: "tesk-device-locator-diagnostic-log-2024-01-02-03-04-05.json",
      mimeType: "application/json",
    });
  });
});

describe("delivering a file", () => {
  const file = { data: "a,b", filename: "x.csv", mimeType: "text/csv;charset=utf-8" };

  test("through the backend's save dialog; a cancel resolves quietly", async () => {
    for (const answer of [{ saved: true }, null]) {
      const requests = [];
      let downloads = 0;
      const api = { saveExportFile: (request) => (requests.push(request), Promise.resolve(answer)) };
      await deliverExportFile(api, file, () => downloads++);
      assert.deepEqual(requests, [{ filename: "x.csv", content: "a,b", mimeType: "text/csv;charset=utf-8" }]);
      assert.equal(downloads, 0);
    }
  });

  test("a failed save rejects with the backend's message", async () => {
    const failures = [new Error("Disk full"), "Disk full", { message: "Disk full" }];
    for (const reason of failures) {
      const api = { saveExportFile: () => Promise.reject(reason) };
      await assert.rejects(deliverExportFile(api, file, () => {}), (err) => err instanceof Error && err.message === "Disk full");
    }
    const throwing = { saveExportFile: () => { throw new Error("not ready"); } };
    await assert.rejects(deliverExportFile(throwing, file, () => {}), /not ready/);
    await assert.rejects(deliverExportFile({ saveExportFile: () => Promise.reject(undefined) }, file, () => {}),
      /The export could not be saved\./);
  });

  test("without a save dialog the web view downloads the file", async () => {
    for (const api of [undefined, null, {}, { saveExportFile: "no" }]) {
      const downloads = [];
      await deliverExportFile(api, file, (request) => downloads.push(request));
      assert.deepEqual(downloads, [{ filename: "x.csv", content: "a,b", mimeType: "text/csv;charset=utf-8" }]);
    }
  });
});
