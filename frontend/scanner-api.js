// The page's bridge to the backend. Loaded before the rest of the page, and the only
// module that knows how the backend is reached: the desktop window injects
// `window.tdlBackend` / `window.tdlRuntime`, while a page served by `--serve` talks
// HTTP and server-sent events on loopback. Everything else uses `window.scannerAPI`.

export const BINDINGS_NOT_READY = "Backend bindings are not ready.";
export const SCAN_CANCELLED = "Scan cancelled";
export const FIND_FAILED = "Find Devices failed.";
export const SCANNER_EVENT = "scanner:event";
export const OPEN_SETTINGS_EVENT = "ui:open-settings";

const NO_SCAN_IDENTIFIER = "The backend did not return a scan identifier.";

// Backend failures reach the page as Error objects whose message is the plain backend
// text, whatever shape the transport rejected with.
export function toError(reason, fallback) {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string" && reason !== "") return new Error(reason);
  if (reason && typeof reason === "object" && typeof reason.message === "string" && reason.message !== "") {
    return new Error(reason.message);
  }
  return new Error(fallback);
}

function isScanIdentifier(value) {
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0;
}

function reportCallbackError(what, err) {
  // A faulty subscriber must neither stop the others nor break the bridge's bookkeeping.
  console.error(`scannerAPI: ${what} subscriber failed`, err);
}

export function createScannerAPI({ backend, runtime, keyTarget, hasCommandKey, saveExport } = {}) {
  const backendObject = typeof backend === "function" ? backend : () => null;
  const runtimeObject = typeof runtime === "function" ? runtime : () => null;
  const commandKey = typeof hasCommandKey === "function" ? hasCommandKey : () => Boolean(hasCommandKey);

  const state = {
    openSettingsCallbacks: new Set(),
    scanEventCallbacks: new Set(),
    // undefined: no filtering; 0: a find is starting and its identifier is not known yet;
    // otherwise only events of that scan pass. The backend numbers scans from 1.
    activeScanId: undefined,
    activeUnifiedScan: null,
    pendingScanEvents: [],
    runtimeEventsBound: false,
    keyListenerBound: false,
  };

  function call(method, ...args) {
    let target;
    try {
      target = backendObject();
    } catch (err) {
      return Promise.reject(toError(err, BINDINGS_NOT_READY));
    }
    if (target === null || target === undefined || (typeof target !== "object" && typeof target !== "function")) {
      return Promise.reject(new Error(BINDINGS_NOT_READY));
    }
    let fn;
    try {
      fn = target[method];
    } catch {
      fn = undefined;
    }
    // Names every object inherits (toString, constructor, ...) are not backend methods.
    if (typeof fn !== "function" || fn === Object.prototype[method]) {
      return Promise.reject(new Error("Missing backend method: " + String(method)));
    }
    const failed = `Backend call ${String(method)} failed.`;
    try {
      return Promise.resolve(fn.apply(target, args)).catch((err) => {
        throw toError(err, failed);
      });
    } catch (err) {
      return Promise.reject(toError(err, failed));
    }
  }

  function deliverScanEvent(event) {
    for (const callback of [...state.scanEventCallbacks]) {
      try {
        callback(event);
      } catch (err) {
        reportCallbackError("scan event", err);
      }
    }
    if (event.type === "error" && state.activeUnifiedScan) {
      const find = state.activeUnifiedScan;
      state.activeUnifiedScan = null;
      state.activeScanId = undefined;
      find.fail(typeof event.error === "string" && event.error !== "" ? event.error : FIND_FAILED);
    }
  }

  function receiveScanEvent(event) {
    if (event === null || typeof event !== "object" || Array.isArray(event)) {
      console.warn("scannerAPI: ignored a scan event that is not an object", event);
      return;
    }
    if (state.activeScanId === 0) {
      state.pendingScanEvents.push(event);
      return;
    }
    if (state.activeScanId !== undefined && event.scanId !== state.activeScanId) return;
    deliverScanEvent(event);
  }

  function openSettings() {
    for (const callback of [...state.openSettingsCallbacks]) {
      try {
        callback();
      } catch (err) {
        reportCallbackError("open-settings", err);
      }
    }
  }

  function bindRuntimeEventsOnce() {
    if (state.runtimeEventsBound) return;
    let events;
    try {
      events = runtimeObject();
    } catch {
      events = null;
    }
    if (!events || typeof events.on !== "function") return;
    state.runtimeEventsBound = true;
    try {
      events.on(SCANNER_EVENT, (payload) => receiveScanEvent(payload));
      events.on(OPEN_SETTINGS_EVENT, () => openSettings());
    } catch (err) {
      // The facility is there but refused us; a later registration tries again.
      state.runtimeEventsBound = false;
      console.error("scannerAPI: cannot subscribe to backend events", err);
    }
  }

  function onKeyDown(event) {
    if (!event || event.key !== "," || event.shiftKey || event.altKey) return;
    // Ctrl everywhere; Cmd as well where the keyboard has a Command key.
    if (!(event.ctrlKey || (event.metaKey && commandKey()))) return;
    if (typeof event.preventDefault === "function") event.preventDefault();
    openSettings();
  }

  function bindKeyListenerOnce() {
    if (state.keyListenerBound || !keyTarget || typeof keyTarget.addEventListener !== "function") return;
    state.keyListenerBound = true;
    keyTarget.addEventListener("keydown", onKeyDown);
  }

  function subscribe(set, callback) {
    if (typeof callback !== "function") throw new TypeError("callback must be a function");
    set.add(callback);
    return () => {
      set.delete(callback);
    };
  }

  function stopQuietly() {
    call("StopStreamingScan").catch((err) => console.warn("scannerAPI: stopping the scan failed", err));
  }

  function unifiedScan(options) {
    state.activeScanId = 0;
    state.pendingScanEvents = [];
    let reject;
    const result = new Promise((_, rejectResult) => {
      reject = rejectResult;
    });
    const find = { fail: (message) => reject(new Error(message)) };
    state.activeUnifiedScan = find;

    call("StartUnifiedScan", options).then(
      (scanId) => {
        if (state.activeUnifiedScan !== find) {
          // A stop came in while the start was under way: the find has failed already,
          // but the scan just started in the backend must not go on.
          stopQuietly();
          return;
        }
        if (!isScanIdentifier(scanId)) {
          state.activeUnifiedScan = null;
          state.activeScanId = undefined;
          state.pendingScanEvents = [];
          stopQuietly();
          find.fail(NO_SCAN_IDENTIFIER);
          return;
        }
        state.activeScanId = scanId;
        const buffered = state.pendingScanEvents;
        state.pendingScanEvents = [];
        for (const event of buffered) {
          if (event.scanId === scanId) deliverScanEvent(event);
        }
      },
      (err) => {
        if (state.activeUnifiedScan === find) {
          state.activeUnifiedScan = null;
          state.activeScanId = undefined;
          state.pendingScanEvents = [];
        }
        find.fail(err.message);
      },
    );
    // Never completes with a value: a find runs until it is stopped or fails.
    return result;
  }

  function stopStreamingScan() {
    const find = state.activeUnifiedScan;
    state.activeUnifiedScan = null;
    state.activeScanId = undefined;
    state.pendingScanEvents = [];
    if (find) find.fail(SCAN_CANCELLED);
    return call("StopStreamingScan");
  }

  function startStreamingScan(interfaceNames, options) {
    return call("StartStreamingScan", interfaceNames, options).then((scanId) => {
      if (!isScanIdentifier(scanId)) throw new Error(NO_SCAN_IDENTIFIER);
      state.activeScanId = scanId;
      return scanId;
    });
  }

  function saveExportFile(request) {
    if (typeof saveExport !== "function") return call("SaveExportFile", request);
    // Without a native save dialog the transport saves on its own (a browser download).
    return new Promise((resolve) => resolve(saveExport(request))).catch((err) => {
      throw toError(err, "The export could not be saved.");
    });
  }

  const api = Object.freeze({
    call,
    getAppInfo: () => call("GetAppInfo"),
    getEffectiveScanProfile: (settings) => call("GetEffectiveScanProfile", settings),
    validateScanTargets: (options) => call("ValidateScanTargets", options),
    getInterfaces: () => call("GetInterfaces"),
    scan: (interfaceNames) => call("Scan", interfaceNames),
    unifiedScan,
    runAdvancedDnsSd: (request) => call("RunAdvancedDnsSd", request),
    startStreamingScan,
    stopStreamingScan,
    openDevicePage: (ip) => call("OpenDevicePage", ip),
    getStoredSettings: () => call("GetStoredSettings"),
    saveStoredSettings: (entries) => call("SaveStoredSettings", entries),
    saveExportFile,
    onScanEvent(callback) {
      const unsubscribe = subscribe(state.scanEventCallbacks, callback);
      bindRuntimeEventsOnce();
      return unsubscribe;
    },
    onOpenSettings(callback) {
      const unsubscribe = subscribe(state.openSettingsCallbacks, callback);
      bindRuntimeEventsOnce();
      bindKeyListenerOnce();
      return unsubscribe;
    },
  });

  bindRuntimeEventsOnce();
  bindKeyListenerOnce();
  return api;
}

// ---- HTTP transport (page served by --serve) ----

function hashParams(hash) {
  return new URLSearchParams(typeof hash === "string" ? hash.replace(/^#/, "") : "");
}

function tokenFromHash(hash) {
  return hashParams(hash).get("token") ?? "";
}

function snippet(text) {
  const line = String(text).trim().split("\n")[0];
  return line.length > 120 ? line.slice(0, 120) + "…" : line;
}

// Turns one /api/call answer into the operation's value, or an Error with the backend's
// own text; anything else gets a message that says what went wrong.
async function readCallAnswer(method, response) {
  let text;
  try {
    text = await response.text();
  } catch (err) {
    throw new Error(`The backend's answer to ${method} could not be read: ${toError(err, "read failed").message}`);
  }
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (body && typeof body === "object" && !Array.isArray(body)) {
    if (Object.hasOwn(body, "error")) {
      throw new Error(typeof body.error === "string" && body.error !== "" ? body.error : `Backend call ${method} failed.`);
    }
    if (response.ok && Object.hasOwn(body, "result")) return body.result;
  }
  if (!response.ok) {
    const detail = body === undefined && text.trim() !== "" ? ` (${snippet(text)})` : "";
    const reason = response.status === 403 ? "the backend refused the request" : "the backend answered with an error";
    throw new Error(`Backend call ${method} failed: ${reason}, HTTP ${response.status}${detail}.`);
  }
  throw new Error(`Backend call ${method} returned an answer that is not a result.`);
}

// What a browser lets a request that outlives its page carry.
const KEEPALIVE_LIMIT = 60 * 1024;

export function createHttpBackend({ fetch: fetchFn, token }) {
  async function post(method, args) {
    if (!token) {
      throw new Error("The page address carries no access token: open the address that the application printed.");
    }
    let body;
    try {
      body = JSON.stringify(args);
    } catch (err) {
      throw new Error(`The arguments of ${method} cannot be sent: ${toError(err, "not serialisable").message}`);
    }
    let response;
    try {
      response = await fetchFn(`/api/call/${encodeURIComponent(method)}`, {
        method: "POST",
        headers: { "X-Locator-Token": token, "Content-Type": "application/json" },
        body,
        // A setting changed just before the page goes away (closed, reloaded) must still
        // reach the application; the browser lets such a request outlive the page.
        keepalive: method === "SaveStoredSettings" && body.length < KEEPALIVE_LIMIT,
      });
    } catch (err) {
      // The page comes from the application itself: when it cannot be reached, it was
      // closed (or ended). Say so; the browser's own words follow for the diagnostic log.
      throw new Error(
        `TESK Device Locator was closed, so this page cannot reach it: start it again to go on. (${method}: ${toError(err, "network error").message})`,
      );
    }
    return readCallAnswer(method, response);
  }
  // Any name is callable; the server is the one that knows which methods exist and
  // answers an unknown one with its "Missing backend method" message.
  return new Proxy(Object.create(null), {
    get(_, name) {
      if (typeof name !== "string" || name === "then") return undefined;
      return (...args) => post(name, args);
    },
  });
}

export function createEventStreamRuntime({ EventSource: EventSourceClass, token }) {
  let source = null;
  return {
    on(name, callback) {
      // One stream carries every event name; it reconnects by itself after a drop.
      source ??= new EventSourceClass(`/api/events?token=${encodeURIComponent(token)}`);
      source.addEventListener(name, (message) => {
        let payload;
        try {
          payload = JSON.parse(message.data);
        } catch {
          console.warn(`scannerAPI: ignored a "${name}" event whose data is not JSON`);
          return;
        }
        callback(payload);
      });
    },
  };
}

export function downloadExport(doc, urls, request) {
  const req = request && typeof request === "object" ? request : {};
  const filename = typeof req.filename === "string" && req.filename.trim() !== "" ? req.filename.trim() : "export.txt";
  const mimeType = typeof req.mimeType === "string" && req.mimeType.trim() !== "" ? req.mimeType : "text/plain";
  if (req.content !== undefined && req.content !== null && typeof req.content !== "string") {
    throw new Error("The export content is not text.");
  }
  const blob = new Blob([req.content ?? ""], { type: mimeType });
  const url = urls.createObjectURL(blob);
  try {
    const link = doc.createElement("a");
    link.href = url;
    link.download = filename;
    link.style.display = "none";
    doc.body.append(link);
    link.click();
    link.remove();
  } finally {
    // The click has handed the blob to the download; a moment later nothing needs it.
    setTimeout(() => urls.revokeObjectURL(url), 1000);
  }
  return true;
}

export function isCommandKeyPlatform(nav) {
  const platform = nav?.userAgentData?.platform || nav?.platform || "";
  return /mac|iphone|ipad|ipod/i.test(platform);
}

// Chooses how this page reaches the backend. The desktop shell injects its objects before
// any page script runs; without them, a page fetched over HTTP talks to --serve.
export function detectTransport(win) {
  const desktop = () => win.tdlBackend ?? null;
  const desktopRuntime = () => win.tdlRuntime ?? null;
  const protocol = win.location?.protocol ?? "";
  const overHttp = (protocol === "http:" || protocol === "https:") && !win.tdlBackend && !win.tdlRuntime;
  if (!overHttp) {
    return { kind: "desktop", backend: desktop, runtime: desktopRuntime, saveExport: undefined };
  }
  const token = tokenFromHash(win.location.hash);
  const http = typeof win.fetch === "function" ? createHttpBackend({ fetch: win.fetch.bind(win), token }) : null;
  const events =
    typeof win.EventSource === "function" ? createEventStreamRuntime({ EventSource: win.EventSource, token }) : null;
  return {
    kind: "http",
    backend: () => win.tdlBackend ?? http,
    runtime: () => win.tdlRuntime ?? events,
    // In the application's own window the backend shows a native save dialog.
    saveExport:
      hashParams(win.location.hash).get("save") === "dialog"
        ? undefined
        : (request) => downloadExport(win.document, win.URL, request),
  };
}

function createPageBridge(win) {
  const transport = detectTransport(win);
  return createScannerAPI({
    backend: transport.backend,
    runtime: transport.runtime,
    keyTarget: win,
    hasCommandKey: () => isCommandKeyPlatform(win.navigator),
    saveExport: transport.saveExport,
  });
}

export const scannerAPI = typeof globalThis.window === "object" && globalThis.window ? createPageBridge(globalThis.window) : null;
if (scannerAPI) globalThis.window.scannerAPI = scannerAPI;
