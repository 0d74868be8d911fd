import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { cloneScanSettings, defaultSettings } from "../scan-setting-members.js";

describe("scan setting members", () => {
  test("the defaults, member by member and in order, fresh for every call", () => {
    const expected = {
      scope: "24",
      customScope: "",
      officeSafeMode: true,
      teskIdentityRulesEnabled: true,
      mdnsListenerMode: "legacy",
      ports: [80, 443],
      timeoutMs: 750,
      concurrency: 16,
      requestsPerSecond: 16,
      targetHostLimit: 8192,
      initialScanDurationSeconds: 30,
      mdnsDiscoveryWaitSeconds: 10,
      initialScanQuietSeconds: 10,
      rangeProbePasses: 2,
      neighbourDiscoveryRate: 200,
      filters: { enabled: false, oui: "", mac: "" },
      advancedDnsSd: {
        enabled: true,
        domain: "local",
        serviceTypes: ["_http._tcp", "_https._tcp"],
        serviceType: "_http._tcp",
        customServiceType: "",
        timeoutMs: 1500,
      },
    };
    const settings = defaultSettings();
    // The text compares the member order too: it is the message the application gets.
    assert.equal(JSON.stringify(settings), JSON.stringify(expected));
    settings.ports.push(1);
    settings.advancedDnsSd.serviceTypes.push("_x._tcp");
    settings.filters.enabled = true;
    assert.deepEqual(defaultSettings(), expected);
  });

  test("a copy keeps members it does not know and puts empty lists and records where none are", () => {
    const cases = [
      [null, defaultSettings()],
      [{ extra: 1 }, { extra: 1, ports: [], filters: {}, advancedDnsSd: { serviceTypes: [] } }],
      [
        { ports: "80", filters: { oui: "00:11" }, advancedDnsSd: { serviceTypes: "_http._tcp", domain: "lan" } },
        { ports: [], filters: { oui: "00:11" }, advancedDnsSd: { serviceTypes: [], domain: "lan" } },
      ],
    ];
    for (const [settings, expected] of cases) {
      assert.deepEqual(cloneScanSettings(settings), expected, JSON.stringify(settings));
    }
  });
});
