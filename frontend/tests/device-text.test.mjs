import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  deviceKey, deviceName, displayDeviceName, displayProduct, isKnownTeskDevice, productIcon, sourceDisplay,
  sourceSummary, serviceSummary, tableCellText, tableTextOptions,
} from "../device-text.js";
import { PRODUCT_ICON_BY_MODEL, TESK_DEVICE_ICON, UNKNOWN_PRODUCT_ICON } from "../product-icons.js";
import { compactHex, sanitizeDevice } from "../device-record.js";

describe("display product", () => {
  const cases = [
    // [product, device, shown]
    ["4711s G2", {}, "4711S"],
    ["tesk 4711-g2", {}, "tesk 4711"],
    ["  4711S - g2 ", {}, "4711S"],
    ["Speaker 4711ab and 1234x", {}, "Speaker 4711AB and 1234X"],
    ["G2", {}, "G2"],
    ["12345abc", {}, "12345abc"],
    ["x4711s", {}, "x4711s"],
    ["4711s-4712s", {}, "4711S-4712S"],
    ["", { oui: "02:7B:3D" }, "TESK Device"],
    ["", { mac: "02-7b-3d-00-11-22" }, "TESK Device"],
    ["", { oui: "00:11:22", mac: "02:7B:3D:00:11:22" }, "Unknown"],
    ["   ", {}, "Unknown"],
    ["Unknown", {}, "Unknown"],
    [undefined, {}, "Unknown"],
  ];
  for (const [product, device, shown] of cases) {
    test(`${JSON.stringify(product)} with ${JSON.stringify(device)} → ${shown}`, () => {
      assert.equal(displayProduct(product, { ...device, product }), shown);
    });
  }
});

describe("known TESK device", () => {
  const cases = [
    [{ oui: "02:7B:3D" }, true],
    [{ oui: "027b3d" }, true],
    [{ mac: "02:7B:3D:AA:BB:CC" }, true],
    [{ product: "TESK speaker" }, true],
    [{ product: "my-tesk" }, true],
    [{ product: "TESK4711" }, false],
    [{ product: "te\u017fk speaker" }, true], // the long s is an s in any case
    [{ product: "\u017ftesk" }, true], // word edges are ASCII ones, whatever the letters match
    [{ product: "4711" }, true],
    [{ product: " 4711SX " }, true],
    [{ product: "4711 S" }, false],
    [{ product: "Printer" }, false],
    [{}, false],
  ];
  for (const [device, known] of cases) {
    test(`${JSON.stringify(device)} → ${known}`, () => assert.equal(isKnownTeskDevice(device), known));
  }
});

describe("product icon", () => {
  test("the model of a second-generation product is looked up upper-cased, without the suffix", () => {
    assert.deepEqual(productIcon({ product: "4711s G2" }), { src: PRODUCT_ICON_BY_MODEL["4711S"], alt: "4711S product" });
    assert.deepEqual(productIcon({ product: "tesk 4711-g2" }),
      { src: PRODUCT_ICON_BY_MODEL["4711"], alt: "tesk 4711 product" });
  });

  test("fallbacks: the maker's OUI gives the unmapped icon, anything else the unknown one", () => {
    assert.equal(productIcon({ oui: "02:7B:3D" }).src, TESK_DEVICE_ICON.src);
    assert.equal(productIcon({ oui: "02:7B:3D" }).alt, "TESK device");
    assert.deepEqual(productIcon({ oui: "00:11:22", product: "Unknown" }),
      { src: UNKNOWN_PRODUCT_ICON.src, alt: "Unknown product" });
    assert.equal(productIcon({ oui: "02:7B:3D", product: "Unknown" }).src, TESK_DEVICE_ICON.src);
    assert.equal(productIcon({ product: "9999" }).src, TESK_DEVICE_ICON.src, "an unmapped model number");
    assert.equal(productIcon({ product: "TESK4711" }).src, UNKNOWN_PRODUCT_ICON.src, "the brand glued to a number is no word");
    assert.equal(productIcon(null).src, UNKNOWN_PRODUCT_ICON.src);
  });
});

describe("names and keys", () => {
  test("device name prefers the primary host name, then host names, then the name", () => {
    assert.equal(deviceName({ primaryHostname: " box.local ", hostnames: ["a"], name: "n" }), "box.local");
    assert.equal(deviceName({ primaryHostname: " ", hostnames: ["", "  ", "second"], name: "n" }), "second");
    assert.equal(deviceName({ hostnames: "not a list", name: "Lobby" }), "Lobby");
    assert.equal(deviceName({}), "Unknown");
    assert.equal(deviceName(null), "Unknown");
  });

  test("display name drops a trailing .local in any case", () => {
    const cases = [["printer.local.", "printer"], ["Printer.LOCAL", "Printer"], ["local", "local"],
      [".local", "Unknown"], ["my.localhost", "my.localhost"], ["", "Unknown"]];
    for (const [name, shown] of cases) assert.equal(displayDeviceName({ primaryHostname: name }), shown, name);
  });

  test("device key: compact MAC, else IP, else normalised name", () => {
    assert.equal(deviceKey({ mac: "aa-bb-cc-dd-ee-ff", ip: "10.0.0.1" }), "mac:AABBCCDDEEFF");
    assert.equal(deviceKey({ mac: "", ip: "10.0.0.1" }), "ip:10.0.0.1");
    assert.equal(deviceKey({ primaryHostname: " Box.Local. " }), "host:box.local");
    assert.equal(deviceKey({}), "host:unknown");
  });

  test("compact hex keeps hexadecimal digits only, upper-cased", () => {
    assert.equal(compactHex("aa:bb-cc.dd ee_ff zz"), "AABBCCDDEEFF");
    assert.equal(compactHex(undefined), "");
    assert.equal(compactHex(42), "");
  });
});

describe("sources and services", () => {
  test("source display names", () => {
    const cases = [["arp_cache", "ARP"], ["local_arp", "ARP"], ["passive_service", "mDNS"], ["mdns", "mDNS"],
      ["dns_sd", "DNS-SD"], ["tcp_probe", "TCP"], ["http_identity", "HTTP"], ["target_ip", "Target"],
      ["reverse_dns", "Reverse DNS"], ["netbios", "NetBIOS"], ["llmnr", "LLMNR"], ["custom", "custom"], ["", "Unknown"]];
    for (const [source, shown] of cases) assert.equal(sourceDisplay(source), shown);
  });

  test("source summary joins sources and the parts of source, without repeats", () => {
    assert.equal(sourceSummary({ sources: ["arp_cache", " tcp_probe "], source: "tcp_probe+ http_identity + +dns_sd" }),
      "ARP, TCP, HTTP, DNS-SD");
    assert.equal(sourceSummary({ sources: [], source: "  " }), "Unknown");
  });

  test("service summary: distinct types (or names), then the open ports", () => {
    const device = {
      services: [{ type: "_http._tcp", name: "a" }, { type: "_http._tcp", name: "b" }, { type: "", name: "Odd" }, null],
      openPorts: [80, 443],
    };
    assert.equal(serviceSummary(device), "_http._tcp, Odd, :80, :443");
    assert.equal(serviceSummary({}), "None");
  });
});

describe("cell texts", () => {
  test("fallbacks of an empty device", () => {
    const empty = sanitizeDevice({});
    const expected = { ip: "Unavailable", interface: "Unknown", hostname: "Unknown", mac: "Unavailable",
      product: "Unknown", vendor: "Unknown", description: "—", confidence: "low", status: "partial", productIcon: "" };
    for (const [key, shown] of Object.entries(expected)) assert.equal(tableCellText(empty, key), shown, key);
  });

  test("values of a full device", () => {
    const device = sanitizeDevice({ ip: "10.0.0.5", interfaceName: "eth0", primaryHostname: "lobby.local.",
      mac: "AA:BB:CC:DD:EE:0F", macVendor: "Maker Ltd", product: "4711s", productDescription: "Ceiling speaker",
      confidence: "high", status: "complete" });
    const expected = { ip: "10.0.0.5", interface: "eth0", hostname: "lobby", mac: "aabbccddee0f", product: "4711S",
      vendor: "Maker Ltd", description: "Ceiling speaker", confidence: "high", status: "complete" };
    for (const [key, shown] of Object.entries(expected)) assert.equal(tableCellText(device, key), shown, key);
  });

  test("the product falls back to the MAC's vendor only with the identity rules off", () => {
    const rulesOff = tableTextOptions({ teskIdentityRulesEnabled: false });
    const cases = [
      // [device, options, product cell]
      [{ macVendor: "Maker Ltd" }, rulesOff, "Maker Ltd"],
      [{ product: " unknown ", macVendor: "Maker Ltd" }, rulesOff, "Maker Ltd"],
      [{ macVendor: "Private address", mac: "DA:A1:19:00:00:01" }, rulesOff, "Private address"],
      [{ macVendor: "Maker Ltd" }, tableTextOptions({ teskIdentityRulesEnabled: true }), "Unknown"],
      [{ macVendor: "Maker Ltd" }, tableTextOptions(undefined), "Unknown"],
      [{ macVendor: "Maker Ltd" }, undefined, "Unknown"],
      [{ product: "4711s", macVendor: "Maker Ltd" }, rulesOff, "4711S"],
      [{ oui: "02:7B:3D", macVendor: "Private address" }, rulesOff, "TESK Device"],
      [{}, rulesOff, "Unknown"],
    ];
    for (const [fields, options, shown] of cases) {
      assert.equal(tableCellText(sanitizeDevice(fields), "product", options), shown, JSON.stringify([fields, options]));
    }
  });

  test("markup in device text stays text", () => {
    const device = sanitizeDevice({ name: "<img src=x onerror=alert(1)>", product: "<b>x</b>" });
    assert.equal(tableCellText(device, "hostname"), "<img src=x onerror=alert(1)>");
    assert.equal(tableCellText(device, "product"), "<b>x</b>");
  });
});
