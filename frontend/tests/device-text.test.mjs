import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  deviceKey, deviceName, displayDeviceName, displayProduct, isKnownTeskDevice, productModel, productIconChoice,
  sourceDisplay, sourceSummary, serviceSummary, tableCellText,
} from "../device-text.js";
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

describe("product icon choice", () => {
  const table = { "4711S": "assets/products/4711s.svg", 4711: "assets/products/4711.svg" };
  const lookup = (model) => table[model];

  test("the model of a second-generation product is looked up upper-cased, without the suffix", () => {
    const device = { product: "4711s G2" };
    assert.equal(productModel(device), "4711S");
    assert.deepEqual(productIconChoice(device, lookup), {
      kind: "model", model: "4711S", src: "assets/products/4711s.svg", alt: "4711S product",
    });
  });

  test("a model inside a longer product text is found as a whole word", () => {
    assert.equal(productIconChoice({ product: "tesk 4711-g2" }, lookup).src, "assets/products/4711.svg");
    assert.equal(productIconChoice({ product: "tesk 4711-g2" }, lookup).alt, "tesk 4711 product");
    assert.equal(productModel({ product: "TESK4711" }), "");
  });

  test("fallbacks: the maker's OUI gives the unmapped icon, anything else the unknown one", () => {
    assert.deepEqual(productIconChoice({ oui: "02:7B:3D" }, lookup), {
      kind: "unmapped", model: "", src: "", alt: "TESK device",
    });
    assert.equal(productIconChoice({ oui: "00:11:22", product: "Unknown" }, lookup).kind, "unknown");
    assert.equal(productIconChoice({ oui: "00:11:22", product: "Unknown" }, lookup).alt, "Unknown product");
    assert.equal(productIconChoice({ oui: "02:7B:3D", product: "Unknown" }, lookup).kind, "unmapped");
    assert.equal(productIconChoice({ product: "9999" }, lookup).kind, "unmapped", "an unmapped model number");
    assert.equal(productIconChoice({ product: "4711" }, undefined).kind, "unmapped", "no table at all");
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
      ["custom", "custom"], ["", "Unknown"]];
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
      product: "Unknown", description: "—", confidence: "low", status: "partial", productIcon: "" };
    for (const [key, shown] of Object.entries(expected)) assert.equal(tableCellText(empty, key), shown, key);
  });

  test("values of a full device", () => {
    const device = sanitizeDevice({ ip: "10.0.0.5", interfaceName: "eth0", primaryHostname: "lobby.local.",
      mac: "AA:BB:CC:DD:EE:0F", product: "4711s", productDescription: "Ceiling speaker", confidence: "high",
      status: "complete" });
    const expected = { ip: "10.0.0.5", interface: "eth0", hostname: "lobby", mac: "aabbccddee0f", product: "4711S",
      description: "Ceiling speaker", confidence: "high", status: "complete" };
    for (const [key, shown] of Object.entries(expected)) assert.equal(tableCellText(device, key), shown, key);
  });

  test("markup in device text stays text", () => {
    const device = sanitizeDevice({ name: "<img src=x onerror=alert(1)>", product: "<b>x</b>" });
    assert.equal(tableCellText(device, "hostname"), "<img src=x onerror=alert(1)>");
    assert.equal(tableCellText(device, "product"), "<b>x</b>");
  });
});
