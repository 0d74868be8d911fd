import { test, describe, mock } from "node:test";
import assert from "node:assert/strict";

import {
  createScannerAPI,
  createHttpBackend,
  createEventStreamRuntime,
  detectTransport,
  scannerAPI,
} from "../scanner-api.js";
import { deferred } from "./deferred.mjs";

// ---- fakes ----


// Lets every queued promise reaction run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// Resolves to "pending" when the promise has not settled yet.
async function stateOf(promise) {
  const marker = Symbol("pending");
  const value = await Promise.race([promise.then((v) => ({ value: v }), (e) => ({ error: e })), settle().then(() => marker)]);
  return value === marker ? "pending" : value;
}

// A backend whose every method records its call; `answers` decides what a method returns.
function fakeBackend(answers = {}) {
  const calls = [];
  const methods = [
    "GetAppInfo", "GetEffectiveScanProfile", "ValidateScanTargets", "GetInterfaces", "Scan",
    "StartUnifiedScan", "RunAdvancedDnsSd", "StartStreamingScan", "StopStreamingScan",
    "OpenDevicePage", "SaveExportFile",
  ];
  const backend = {};
  for (const name of methods) {
    backend[name] = (...args) => {
      calls.push({ name, args });
      const answer = answers[name];
      return typeof answer === "function" ? answer(...args) : Promise.resolve(answer);
    };
  }
  return { backend, calls, count: (name) => calls.filter((c) => c.name === name).length };
}

function fakeRuntime() {
  const handlers = new Map();
  const subscriptions = [];
  return {
    subscriptions,
    on(name, callback) {
      subscriptions.push(name);
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(callback);
    },
    emit(name, payload) {
      for (const callback of handlers.get(name) ?? []) callback(payload);
    },
  };
}

function fakeKeyTarget() {
  const listeners = [];
  return {
    listeners,
    addEventListener(type, listener) {
      listeners.push({ type, listener });
    },
    press(init) {
      const event = { key: ",", ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...init, defaultPrevented: false };
      event.preventDefault = () => {
        event.defaultPrevented = true;
      };
      for (const { type, listener } of listeners) if (type === "keydown") listener(event);
      return event;
    },
  };
}

function setup({ answers, hasCommandKey = false } = {}) {
  const fake = fakeBackend(answers);
  const runtime = fakeRuntime();
  const keys = fakeKeyTarget();
  const api = createScannerAPI({ backend: () => fake.backend, runtime: () => runtime, keyTarget: keys, hasCommandKey });
  const events = [];
  api.onScanEvent((event) => events.push(event));
  const scanEvent = (scanId, type = "devices", extra = {}) => runtime.emit("scanner:event", { scanId, type, ...extra });
  return { api, fake, runtime, keys, events, scanEvent };
}

// Starts a find whose identifier arrives when the test says so.
function startFind(ctx) {
  const start = deferred();
  ctx.fake.backend.StartUnifiedScan = (...args) => {
    ctx.fake.calls.push({ name: "StartUnifiedScan", args });
    return start.promise;
  };
  const find = ctx.api.unifiedScan({ interfaceNames: [], targetRange: "", settings: {} });
  find.catch(() => {}); // observed through stateOf
  return { find, start };
}

const ids = (events) => events.map((e) => `${e.scanId}:${e.type}`);

// ---- calling the backend ----

describe("call", () => {
  test("every operation calls its backend method with the arguments unchanged and returns its value", async () => {
    const settings = { listenerMode: "auto" };
    const options = { interfaceNames: ["eth0"], targetRange: "10.0.0.1-5", settings };
    const request = { filename: "a.csv", content: "x", mimeType: "text/csv" };
    const table = [
      ["getAppInfo", [], "GetAppInfo", { name: "tesk-device-locator" }],
      ["getEffectiveScanProfile", [settings], "GetEffectiveScanProfile", { profile: 1 }],
      ["validateScanTargets", [options], "ValidateScanTargets", null],
      ["getInterfaces", [], "GetInterfaces", { interfaces: [], devices: [] }],
      ["scan", [["eth0", "wlan0"]], "Scan", { interfaces: [], devices: [] }],
      ["runAdvancedDnsSd", [{ serviceType: "_http._tcp" }], "RunAdvancedDnsSd", { interfaces: [], devices: [] }],
      ["startStreamingScan", [["eth0"], { mode: "mdns" }], "StartStreamingScan", 12],
      ["stopStreamingScan", [], "StopStreamingScan", null],
      ["openDevicePage", ["192.168.1.20"], "OpenDevicePage", null],
      ["saveExportFile", [request], "SaveExportFile", false],
    ];
    for (const [operation, args, method, answer] of table) {
      const { api, fake } = setup({ answers: { [method]: answer } });
      assert.deepEqual(await api[operation](...args), answer, operation);
      assert.deepEqual(fake.calls, [{ name: method, args }], operation);
      assert.equal(fake.calls[0].args[0], args[0], `${operation} passes its argument itself, not a copy`);
    }
  });

  test("without backend bindings every operation fails with a clear message, as a rejected promise", async () => {
    for (const backend of [() => null, () => undefined, undefined]) {
      const api = createScannerAPI({ backend });
      let result;
      assert.doesNotThrow(() => {
        result = api.getAppInfo();
      });
      await assert.rejects(result, (err) => err instanceof Error && err.message === "Backend bindings are not ready.");
      await assert.rejects(api.stopStreamingScan(), { message: "Backend bindings are not ready." });
    }
  });

  test("a method the backend lacks fails with its name", async () => {
    const backend = { GetAppInfo: 42, Scan: undefined };
    const api = createScannerAPI({ backend: () => backend });
    for (const method of ["NoSuchMethod", "GetAppInfo", "Scan", "toString", "constructor", "hasOwnProperty"]) {
      let result;
      assert.doesNotThrow(() => {
        result = api.call(method);
      });
      await assert.rejects(result, (err) => err instanceof Error && err.message === `Missing backend method: ${method}`);
    }
  });

  test("a backend failure reaches the caller as an Error with the plain backend text", async () => {
    const table = [
      ["rejected Error", () => Promise.reject(new Error("Target range is invalid.")), "Target range is invalid."],
      ["rejected text", () => Promise.reject("Select at least one interface."), "Select at least one interface."],
      ["rejected object", () => Promise.reject({ message: "from the shell" }), "from the shell"],
      ["thrown synchronously", () => { throw new Error("thrown"); }, "thrown"],
    ];
    for (const [what, answer, message] of table) {
      const { api } = setup({ answers: { ValidateScanTargets: answer } });
      await assert.rejects(api.validateScanTargets({}), (err) => err instanceof Error && err.message === message, what);
    }
  });

  test("a backend that answers without a promise still gives an asynchronous result", async () => {
    const api = createScannerAPI({ backend: () => ({ GetAppInfo: () => ({ version: "1.0.0" }) }) });
    const result = api.getAppInfo();
    assert.ok(result instanceof Promise);
    assert.deepEqual(await result, { version: "1.0.0" });
  });
});

// ---- scan events ----

describe("scan events", () => {
  test("with no active identifier, events of any scan reach the subscribers", () => {
    const { events, scanEvent } = setup();
    scanEvent(3);
    scanEvent(9, "progress");
    assert.deepEqual(ids(events), ["3:devices", "9:progress"]);
  });

  test("events of an earlier scan are dropped once a scan is active", async () => {
    const { api, events, scanEvent } = setup({ answers: { StartStreamingScan: 4 } });
    assert.equal(await api.startStreamingScan(["eth0"], { mode: "active" }), 4);
    scanEvent(3);
    scanEvent(4);
    scanEvent(3, "progress");
    scanEvent(5);
    assert.deepEqual(ids(events), ["4:devices"]);
  });

  test("events that arrive before the identifier are delivered right after it, in order, only of that scan", async () => {
    const ctx = setup();
    const { find, start } = startFind(ctx);
    ctx.scanEvent(4, "interfaces");
    ctx.scanEvent(3, "devices");
    ctx.scanEvent(4, "devices");
    ctx.scanEvent(4, "progress");
    assert.deepEqual(ctx.events, [], "nothing is delivered before the identifier");
    start.resolve(4);
    await settle();
    assert.deepEqual(ids(ctx.events), ["4:interfaces", "4:devices", "4:progress"]);
    ctx.scanEvent(3);
    ctx.scanEvent(4, "diagnostic");
    assert.deepEqual(ids(ctx.events).slice(3), ["4:diagnostic"]);
    assert.equal(await stateOf(find), "pending", "a running find never completes with a value");
  });

  test("a new find forgets events buffered for the previous start", async () => {
    const ctx = setup();
    const first = startFind(ctx);
    ctx.scanEvent(6);
    const second = startFind(ctx);
    ctx.scanEvent(6, "progress");
    second.start.resolve(6);
    await settle();
    assert.deepEqual(ids(ctx.events), ["6:progress"]);
    first.start.resolve(5);
  });

  test("an error event ends the find after the subscribers saw it, with its text or the default", async () => {
    for (const [error, message] of [["Helper exited: status 2", "Helper exited: status 2"], ["", "Find Devices failed."], [undefined, "Find Devices failed."], [17, "Find Devices failed."]]) {
      const ctx = setup();
      const order = [];
      ctx.api.onScanEvent((event) => order.push(`subscriber saw ${event.type}`));
      const { find, start } = startFind(ctx);
      find.catch((err) => order.push(`find failed: ${err.message}`));
      start.resolve(8);
      await settle();
      ctx.runtime.emit("scanner:event", { scanId: 8, type: "error", ...(error === undefined ? {} : { error }) });
      await settle();
      assert.deepEqual(order, ["subscriber saw error", `find failed: ${message}`], `error ${JSON.stringify(error)}`);
      const outcome = await stateOf(find);
      assert.ok(outcome.error instanceof Error);
      // The find is over: no identifier filters events any more.
      ctx.scanEvent(2);
      assert.deepEqual(ids(ctx.events), ["8:error", "2:devices"]);
    }
  });

  test("an error event among the buffered ones fails the find when the identifier arrives", async () => {
    const ctx = setup();
    const { find, start } = startFind(ctx);
    ctx.runtime.emit("scanner:event", { scanId: 5, type: "error", error: "" });
    assert.equal(await stateOf(find), "pending");
    start.resolve(5);
    await settle();
    assert.equal((await stateOf(find)).error.message, "Find Devices failed.");
    assert.deepEqual(ids(ctx.events), ["5:error"]);
  });

  test("an error event with no find running is only handed to the subscribers", async () => {
    const { api, events, scanEvent, fake } = setup();
    scanEvent(1, "error", { error: "late" });
    assert.deepEqual(ids(events), ["1:error"]);
    assert.equal(fake.calls.length, 0);
    await api.stopStreamingScan();
  });

  test("malformed event payloads are dropped and a failing subscriber does not stop the others", () => {
    const { api, runtime, events } = setup();
    const warn = mock.method(console, "warn", () => {});
    const error = mock.method(console, "error", () => {});
    try {
      api.onScanEvent(() => {
        throw new Error("subscriber bug");
      });
      const seen = [];
      api.onScanEvent((event) => seen.push(event.scanId));
      for (const payload of [null, undefined, "text", 5, [1, 2]]) {
        assert.doesNotThrow(() => runtime.emit("scanner:event", payload));
      }
      assert.deepEqual(events, []);
      runtime.emit("scanner:event", { scanId: 2, type: "devices" });
      assert.deepEqual(seen, [2]);
      assert.equal(error.mock.callCount(), 1);
    } finally {
      warn.mock.restore();
      error.mock.restore();
    }
  });
});

// ---- starting and stopping ----

describe("finding devices", () => {
  test("a stop before the identifier fails the find at once, empties the buffer and stops the late scan", async () => {
    const ctx = setup();
    const { find, start } = startFind(ctx);
    ctx.scanEvent(11, "interfaces");
    await ctx.api.stopStreamingScan();
    const outcome = await stateOf(find);
    assert.ok(outcome.error instanceof Error);
    assert.equal(outcome.error.message, "Scan cancelled");
    assert.equal(ctx.fake.count("StopStreamingScan"), 1);

    start.resolve(11);
    await settle();
    assert.equal(ctx.fake.count("StopStreamingScan"), 2, "the scan that started meanwhile is stopped too");
    assert.deepEqual(ctx.events, [], "buffered events of the stopped find are never delivered");
    // No scan is followed any more: events of any scan pass again.
    ctx.scanEvent(11, "devices");
    ctx.scanEvent(12, "devices");
    assert.deepEqual(ids(ctx.events), ["11:devices", "12:devices"]);
  });

  test("a stop after the identifier fails the find and lifts the filter", async () => {
    const ctx = setup();
    const { find, start } = startFind(ctx);
    start.resolve(3);
    await settle();
    ctx.scanEvent(2);
    await ctx.api.stopStreamingScan();
    assert.equal((await stateOf(find)).error.message, "Scan cancelled");
    ctx.scanEvent(2);
    assert.deepEqual(ids(ctx.events), ["2:devices"]);
    assert.equal(ctx.fake.count("StopStreamingScan"), 1);
  });

  test("a start failure fails the find with the backend's message and leaves no active scan", async () => {
    const ctx = setup();
    const { find, start } = startFind(ctx);
    ctx.scanEvent(7);
    start.reject(new Error("Invalid target range: 10.0.0.300"));
    await settle();
    const outcome = await stateOf(find);
    assert.ok(outcome.error instanceof Error);
    assert.equal(outcome.error.message, "Invalid target range: 10.0.0.300");
    ctx.scanEvent(1);
    ctx.scanEvent(99);
    assert.deepEqual(ids(ctx.events), ["1:devices", "99:devices"], "buffer dropped, no filter left");
    assert.equal(ctx.fake.count("StopStreamingScan"), 0);
  });

  test("a start failure after a stop keeps the stop's outcome", async () => {
    const ctx = setup();
    const { find, start } = startFind(ctx);
    await ctx.api.stopStreamingScan();
    start.reject(new Error("late failure"));
    await settle();
    assert.equal((await stateOf(find)).error.message, "Scan cancelled");
  });

  test("an identifier that is not a scan number fails the find clearly and stops the backend", async () => {
    for (const bad of [null, "4", 0, -1, 1.5, { id: 4 }]) {
      const ctx = setup();
      const { find, start } = startFind(ctx);
      start.resolve(bad);
      await settle();
      const outcome = await stateOf(find);
      assert.match(outcome.error.message, /scan identifier/, JSON.stringify(bad));
      assert.equal(ctx.fake.count("StopStreamingScan"), 1);
      ctx.scanEvent(3);
      assert.deepEqual(ids(ctx.events), ["3:devices"]);
    }
  });

  test("starting a streaming scan follows its identifier; a failed start passes the message on", async () => {
    const ok = setup({ answers: { StartStreamingScan: 21 } });
    assert.equal(await ok.api.startStreamingScan(["eth0"], {}), 21);
    ok.scanEvent(20);
    ok.scanEvent(21, "device");
    assert.deepEqual(ids(ok.events), ["21:device"]);

    const failing = setup({ answers: { StartStreamingScan: () => Promise.reject(new Error("helper missing")) } });
    await assert.rejects(failing.api.startStreamingScan([], {}), { message: "helper missing" });
    failing.scanEvent(1);
    assert.equal(failing.events.length, 1);
  });
});

// ---- subscriptions ----

describe("subscriptions", () => {
  test("the event facility is bound once, even when it appears only after the first registrations", () => {
    let runtime = null;
    const late = fakeRuntime();
    const api = createScannerAPI({ backend: () => null, runtime: () => runtime });
    const seen = [];
    api.onScanEvent((event) => seen.push(event.scanId));
    runtime = late;
    assert.deepEqual(late.subscriptions, [], "not looked at again until someone registers");
    api.onOpenSettings(() => seen.push("settings"));
    api.onScanEvent(() => {});
    api.onOpenSettings(() => {});
    assert.deepEqual(late.subscriptions.sort(), ["scanner:event", "ui:open-settings"]);
    late.emit("scanner:event", { scanId: 1, type: "devices" });
    late.emit("ui:open-settings", null);
    assert.deepEqual(seen, [1, "settings"]);
  });

  test("a facility present at creation is bound at once", () => {
    const runtime = fakeRuntime();
    createScannerAPI({ backend: () => null, runtime: () => runtime });
    assert.deepEqual(runtime.subscriptions.sort(), ["scanner:event", "ui:open-settings"]);
  });

  test("callbacks run in registration order, once each, until they unsubscribe", () => {
    const { api, runtime } = setup();
    const calls = [];
    const a = () => calls.push("a");
    const b = () => calls.push("b");
    const c = () => calls.push("c");
    const offA = api.onOpenSettings(a);
    api.onOpenSettings(b);
    const offA2 = api.onOpenSettings(a);
    const offC = api.onOpenSettings(c);
    runtime.emit("ui:open-settings", null);
    assert.deepEqual(calls, ["a", "b", "c"]);

    offA();
    offC();
    offA2();
    runtime.emit("ui:open-settings", null);
    assert.deepEqual(calls, ["a", "b", "c", "b"]);

    const seen = [];
    const offEvents = api.onScanEvent((event) => seen.push(event.scanId));
    runtime.emit("scanner:event", { scanId: 1, type: "devices" });
    offEvents();
    runtime.emit("scanner:event", { scanId: 2, type: "devices" });
    assert.deepEqual(seen, [1]);
  });

  test("a subscriber may unsubscribe another during delivery without upsetting the current round", () => {
    const { api, runtime } = setup();
    const calls = [];
    let offB;
    api.onOpenSettings(() => {
      calls.push("a");
      offB();
    });
    offB = api.onOpenSettings(() => calls.push("b"));
    runtime.emit("ui:open-settings", null);
    runtime.emit("ui:open-settings", null);
    assert.deepEqual(calls, ["a", "b", "a"]);
  });
});

// ---- keyboard shortcut ----

describe("settings shortcut", () => {
  const cases = [
    // [name, key event, platform has Command key, opens]
    ["Ctrl+,", { ctrlKey: true }, false, true],
    ["Ctrl+, with a Command key", { ctrlKey: true }, true, true],
    ["Cmd+,", { metaKey: true }, true, true],
    ["Meta+, without a Command key", { metaKey: true }, false, false],
    ["Ctrl+Shift+,", { ctrlKey: true, shiftKey: true }, false, false],
    ["Ctrl+Alt+,", { ctrlKey: true, altKey: true }, false, false],
    ["Cmd+Shift+,", { metaKey: true, shiftKey: true }, true, false],
    ["Cmd+Alt+,", { metaKey: true, altKey: true }, true, false],
    ["plain ,", {}, true, false],
    ["Ctrl+. (another key)", { ctrlKey: true, key: "." }, false, false],
    ["Ctrl+< (Shift+, on a US keyboard produces <)", { ctrlKey: true, key: "<" }, false, false],
  ];
  for (const [name, init, hasCommandKey, opens] of cases) {
    test(`${name} ${opens ? "opens the settings" : "does nothing"}`, () => {
      const { api, keys } = setup({ hasCommandKey });
      let opened = 0;
      api.onOpenSettings(() => opened++);
      api.onOpenSettings(() => opened++);
      const event = keys.press(init);
      assert.equal(opened, opens ? 2 : 0);
      assert.equal(event.defaultPrevented, opens);
    });
  }

  test("the key listener is installed once", () => {
    const keys = fakeKeyTarget();
    const api = createScannerAPI({ backend: () => null, keyTarget: keys });
    api.onOpenSettings(() => {});
    api.onOpenSettings(() => {});
    assert.equal(keys.listeners.length, 1);
    assert.equal(keys.listeners[0].type, "keydown");
  });
});

// ---- HTTP transport ----

function fakeFetch(respond) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, init });
    return respond(url, init);
  };
  return { fetch, requests };
}

const answer = (status, body) => ({
  ok: status >= 200 && status < 300,
  status,
  text: async () => body,
});

describe("HTTP backend", () => {
  test("calls post the arguments as a JSON array with the token and unwrap the result", async () => {
    const { fetch, requests } = fakeFetch(() => answer(200, '{"result":{"name":"tesk-device-locator"}}'));
    const backend = createHttpBackend({ fetch, token: "ab12" });
    assert.deepEqual(await backend.StartStreamingScan(["eth0"], { mode: "mdns" }), { name: "tesk-device-locator" });
    assert.equal(requests[0].url, "/api/call/StartStreamingScan");
    assert.equal(requests[0].init.method, "POST");
    assert.equal(requests[0].init.headers["X-Locator-Token"], "ab12");
    assert.equal(requests[0].init.headers["Content-Type"], "application/json");
    assert.deepEqual(JSON.parse(requests[0].init.body), [["eth0"], { mode: "mdns" }]);
    await backend.GetAppInfo();
    assert.equal(requests[1].init.body, "[]");
  });

  test("answers map to a result or a clear Error", async () => {
    const table = [
      ["result null", answer(200, '{"result":null}'), { value: null }],
      ["backend error", answer(200, '{"error":"Select at least one active interface before finding devices."}'), { message: "Select at least one active interface before finding devices." }],
      ["unknown method", answer(404, '{"error":"Missing backend method: Nope"}'), { message: "Missing backend method: Nope" }],
      ["forbidden", answer(403, "forbidden"), { match: /HTTP 403/ }],
      ["server failure", answer(500, "<html>oops</html>"), { match: /HTTP 500/ }],
      ["not JSON", answer(200, "not json"), { match: /not a result/ }],
      ["neither key", answer(200, '{"value":1}'), { match: /not a result/ }],
      ["array body", answer(200, "[1]"), { match: /not a result/ }],
      ["empty error text", answer(200, '{"error":""}'), { match: /GetAppInfo failed/ }],
      ["application closed", new TypeError("Failed to fetch"), {
        message: "TESK Device Locator was closed, so this page cannot reach it: start it again to go on. (GetAppInfo: Failed to fetch)",
      }],
    ];
    for (const [what, response, expected] of table) {
      const { fetch } = fakeFetch(() => {
        if (response instanceof Error) throw response;
        return response;
      });
      const api = createScannerAPI({ backend: () => createHttpBackend({ fetch, token: "t" }) });
      const outcome = await api.getAppInfo().then((value) => ({ value }), (error) => ({ error }));
      if ("value" in expected) {
        assert.deepEqual(outcome, expected, what);
      } else {
        assert.ok(outcome.error instanceof Error, what);
        if (expected.message) assert.equal(outcome.error.message, expected.message, what);
        else assert.match(outcome.error.message, expected.match, what);
      }
    }
  });

  test("any method name is sent to the server, which decides whether it exists", async () => {
    const { fetch, requests } = fakeFetch((url) => answer(404, JSON.stringify({ error: `Missing backend method: ${url.split("/").pop()}` })));
    const api = createScannerAPI({ backend: () => createHttpBackend({ fetch, token: "t" }) });
    await assert.rejects(api.call("Frobnicate", 1), { message: "Missing backend method: Frobnicate" });
    assert.equal(requests[0].url, "/api/call/Frobnicate");
    assert.equal(createHttpBackend({ fetch, token: "t" }).then, undefined, "never mistaken for a promise");
  });

  test("without a token nothing is sent and the message says why", async () => {
    const { fetch, requests } = fakeFetch(() => answer(200, '{"result":1}'));
    await assert.rejects(createHttpBackend({ fetch, token: "" }).GetAppInfo(), /access token/);
    assert.equal(requests.length, 0);
  });

  test("the event stream is opened once with the token and delivers parsed payloads", () => {
    const sources = [];
    class FakeEventSource {
      constructor(url) {
        this.url = url;
        this.listeners = {};
        sources.push(this);
      }
      addEventListener(name, listener) {
        (this.listeners[name] ??= []).push(listener);
      }
      dispatch(name, data) {
        for (const listener of this.listeners[name] ?? []) listener({ data });
      }
    }
    const runtime = createEventStreamRuntime({ EventSource: FakeEventSource, token: "c0ffee" });
    const api = createScannerAPI({ backend: () => null, runtime: () => runtime });
    const seen = [];
    api.onScanEvent((event) => seen.push(event));
    api.onOpenSettings(() => seen.push("settings"));
    assert.equal(sources.length, 1);
    assert.equal(sources[0].url, "/api/events?token=c0ffee");
    const warn = mock.method(console, "warn", () => {});
    try {
      sources[0].dispatch("scanner:event", '{"scanId":3,"type":"devices","devices":[]}');
      sources[0].dispatch("scanner:event", "{broken");
      sources[0].dispatch("ui:open-settings", "null");
    } finally {
      warn.mock.restore();
    }
    assert.deepEqual(seen, [{ scanId: 3, type: "devices", devices: [] }, "settings"]);
  });
});

// ---- choosing the transport ----

function fakeWindow({ protocol = "http:", hash = "#token=abc123", desktop = false } = {}) {
  const clicked = [];
  const body = { children: [], append(node) { this.children.push(node); } };
  const document = {
    body,
    createElement(tag) {
      const node = { tag, style: {}, click() { clicked.push({ href: this.href, download: this.download }); }, remove() { body.children.splice(body.children.indexOf(this), 1); } };
      return node;
    },
  };
  const blobs = new Map();
  const win = {
    location: { protocol, hash },
    document,
    URL: {
      createObjectURL(blob) {
        const url = `blob:test/${blobs.size + 1}`;
        blobs.set(url, blob);
        return url;
      },
      revokeObjectURL(url) {
        blobs.delete(url);
      },
    },
    fetch: async () => answer(200, '{"result":"from http"}'),
    EventSource: class {
      addEventListener() {}
    },
  };
  if (desktop) {
    win.tdlBackend = { GetAppInfo: async () => "from desktop", SaveExportFile: async () => true };
    win.tdlRuntime = fakeRuntime();
  }
  return { win, clicked, blobs, body };
}

describe("transport", () => {
  test("the module makes no bridge outside a page", () => {
    assert.equal(scannerAPI, null);
  });

  test("the shell's injected objects are used when present", async () => {
    const { win } = fakeWindow({ desktop: true });
    const transport = detectTransport(win);
    assert.equal(transport.kind, "desktop");
    const api = createScannerAPI(transport);
    assert.equal(await api.getAppInfo(), "from desktop");
    assert.equal(await api.saveExportFile({ filename: "a.txt", content: "" }), true);
    assert.deepEqual(win.tdlRuntime.subscriptions.sort(), ["scanner:event", "ui:open-settings"]);
  });

  test("a page opened over HTTP without injected objects talks to the server", async () => {
    const { win } = fakeWindow({ hash: "#token=abc123" });
    let sent;
    win.fetch = async (url, init) => {
      sent = init.headers["X-Locator-Token"];
      return answer(200, '{"result":"from http"}');
    };
    const transport = detectTransport(win);
    assert.equal(transport.kind, "http");
    assert.equal(await createScannerAPI(transport).getAppInfo(), "from http");
    assert.equal(sent, "abc123");
  });

  test("over HTTP an export is a browser download, never a backend call", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    const { win, clicked, blobs, body } = fakeWindow();
    let backendCalls = 0;
    win.fetch = async () => {
      backendCalls++;
      return answer(200, '{"result":false}');
    };
    const api = createScannerAPI(detectTransport(win));
    for (const [filename, saved] of [["devices.csv", "devices.csv"], ["   ", "export.txt"], [undefined, "export.txt"]]) {
      clicked.length = 0;
      assert.equal(await api.saveExportFile({ filename, content: "ip,name\n10.0.0.2,cam", mimeType: "text/csv" }), true);
      assert.equal(clicked.length, 1);
      assert.equal(clicked[0].download, saved);
      const blob = blobs.get(clicked[0].href);
      assert.equal(blob.type, "text/csv");
      assert.equal(await blob.text(), "ip,name\n10.0.0.2,cam");
      assert.equal(body.children.length, 0, "the link does not stay in the page");
      t.mock.timers.tick(5000);
      assert.equal(blobs.has(clicked[0].href), false, "the object URL is revoked");
    }
    await assert.rejects(api.saveExportFile({ filename: "x.json", content: { not: "text" } }), /not text/);
    assert.equal(backendCalls, 0);
  });

  test("in the application's own window an export goes to the backend's save dialog", async () => {
    const { win, clicked } = fakeWindow({ hash: "#token=abc123&save=dialog" });
    const sent = [];
    win.fetch = async (url, init) => {
      sent.push({ url, token: init.headers["X-Locator-Token"], body: JSON.parse(init.body) });
      return answer(200, '{"result":true}');
    };
    const api = createScannerAPI(detectTransport(win));
    const request = { filename: "devices.csv", content: "ip\n10.0.0.2", mimeType: "text/csv" };
    assert.equal(await api.saveExportFile(request), true);
    assert.equal(sent.length, 1);
    assert.match(sent[0].url, /\/api\/call\/SaveExportFile$/);
    assert.equal(sent[0].token, "abc123");
    assert.deepEqual(sent[0].body, [request]);
    assert.equal(clicked.length, 0, "no download besides the dialog");
  });
});
