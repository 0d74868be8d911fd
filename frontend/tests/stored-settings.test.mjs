import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { openStoredSettings } from "../stored-settings.js";
import { SETTINGS_KEY, loadStoredDeveloperScanSettings, saveDeveloperScanSettings } from "../scan-settings.js";
import { deferred } from "./deferred.mjs";

// The web view's storage as the page sees it, listable like the real one.
function webStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    get length() {
      return map.size;
    },
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => void map.set(key, String(value)),
    removeItem: (key) => void map.delete(key),
  };
}

// The application's two calls over a file it keeps; each save is recorded.
function backend(stored = {}) {
  const saves = [];
  return {
    saves,
    stored,
    getStoredSettings: async () => ({ ...stored }),
    saveStoredSettings: async (entries) => {
      saves.push(entries);
      stored = entries;
    },
    get file() {
      return stored;
    },
  };
}

describe("stored settings", () => {
  test("a setting stored under one page is there for the next, whatever its address", async () => {
    const api = backend();
    const first = await openStoredSettings({ api, local: webStorage() });
    const settings = loadStoredDeveloperScanSettings(first).settings;
    settings.officeSafeMode = false;
    saveDeveloperScanSettings(first, settings, "progress");
    await first.flush();
    // The next start: a new port, so a web view storage of its own, empty.
    const second = await openStoredSettings({ api: { ...api, getStoredSettings: async () => api.file }, local: webStorage() });
    assert.equal(loadStoredDeveloperScanSettings(second).settings.officeSafeMode, false);
  });

  test("changes made while a save is under way go out in one more save, in order", async () => {
    const gate = deferred();
    const saves = [];
    const api = {
      getStoredSettings: async () => ({}),
      saveStoredSettings: async (entries) => {
        saves.push(entries);
        if (saves.length === 1) await gate.promise;
      },
    };
    const storage = await openStoredSettings({ api, local: null });
    storage.setItem("lanFinder.a", "1");
    storage.setItem("lanFinder.b", 2);
    storage.removeItem("lanFinder.a");
    gate.resolve();
    await storage.flush();
    assert.deepEqual(saves, [{ "lanFinder.a": "1" }, { "lanFinder.b": "2" }]);
    assert.equal(storage.getItem("lanFinder.a"), null);
    assert.equal(storage.getItem("lanFinder.b"), "2");
  });

  test("what the web view kept before is handed over once, and only the page's keys", async () => {
    const local = webStorage({ [SETTINGS_KEY]: '{"officeSafeMode":false}', "other.key": "x" });
    const api = backend();
    const storage = await openStoredSettings({ api, local });
    await storage.flush();
    assert.deepEqual(api.file, { [SETTINGS_KEY]: '{"officeSafeMode":false}' });
    // Entries the backend has win over the web view's.
    const kept = backend({ [SETTINGS_KEY]: "{}" });
    await (await openStoredSettings({ api: kept, local })).flush();
    assert.deepEqual(kept.saves, []);
    // Once handed over, the web view's old copy never comes back, even to an empty store.
    const emptied = backend();
    await (await openStoredSettings({ api: emptied, local })).flush();
    assert.deepEqual(emptied.saves, []);
  });

  test("without the backend's store the web view's storage serves", async () => {
    const local = webStorage();
    const failing = {
      getStoredSettings: async () => {
        throw new Error("Missing backend method: GetStoredSettings");
      },
      saveStoredSettings: async () => {},
    };
    const silent = { getStoredSettings: () => new Promise(() => {}), saveStoredSettings: async () => {} };
    const odd = { getStoredSettings: async () => ["not", "entries"], saveStoredSettings: async () => {} };
    for (const api of [undefined, {}, failing, silent, odd]) {
      assert.equal(await openStoredSettings({ api, local, waitMs: 20 }), local);
    }
  });

  test("a failed save is reported and the page goes on", async () => {
    const errors = [];
    const original = console.error;
    console.error = (...args) => errors.push(args.join(" "));
    try {
      const api = {
        getStoredSettings: async () => ({ "lanFinder.a": "1" }),
        saveStoredSettings: async () => {
          throw new Error("disk full");
        },
      };
      const storage = await openStoredSettings({ api, local: null });
      storage.setItem("lanFinder.a", "2");
      await storage.flush();
      assert.equal(storage.getItem("lanFinder.a"), "2");
      assert.equal(errors.length, 1);
      assert.match(errors[0], /disk full/);
    } finally {
      console.error = original;
    }
  });
});
