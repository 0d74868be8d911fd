import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  CHOICE_FIELDS,
  INDICATOR_MIGRATION_KEY,
  LEGACY_SETTINGS_KEY,
  PORTS_FIELD,
  PROFILE_ITEMS,
  SETTINGS_KEY,
  STORED_MODE_KEYS,
  WHOLE_NUMBER_FIELDS,
  adminToolsEnabled,
  createEffectiveProfileRequester,
  currentMode,
  diagnosticSettings,
  forgetStoredModes,
  loadStoredDeveloperScanSettings,
  parsePortField,
  positiveIntegerAtLeast,
  saveDeveloperScanSettings,
  setOfficeSafeModeSetting,
  storedSettingsObject,
} from "../scan-settings.js";
import { createPageState, defaultSettings } from "../page-state.js";
import { STORED_MEMBERS, setSettingValue } from "../scan-setting-members.js";
import { deferred } from "./deferred.mjs";

// What window.localStorage offers, backed by a Map.
function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => void map.set(key, String(value)),
    removeItem: (key) => void map.delete(key),
  };
}

// A web view with storage switched off: every access throws.
const forbiddenStorage = {
  getItem() {
    throw new Error("SecurityError");
  },
  setItem() {
    throw new Error("SecurityError");
  },
  removeItem() {
    throw new Error("SecurityError");
  },
};

const field = (id) => WHOLE_NUMBER_FIELDS.find((f) => f.id === id);
const loadFrom = (stored) => loadStoredDeveloperScanSettings(memoryStorage({ [SETTINGS_KEY]: JSON.stringify(stored) }));

describe("field acceptance", () => {
  test("whole numbers: integers at or above the minimum, nothing else", () => {
    const cases = [
      ["750", 100, 750],
      [" 100 ", 100, 100],
      [250, 250, 250],
      ["99", 100, null],
      ["0", 1, null],
      ["-5", 1, null],
      ["7.5", 1, null],
      ["", 1, null],
      ["   ", 1, null],
      ["12abc", 1, null],
      ["Infinity", 1, null],
      [null, 1, null],
      [undefined, 1, null],
      [true, 1, null],
      [[750], 1, null],
    ];
    for (const [input, minimum, expected] of cases) {
      assert.equal(positiveIntegerAtLeast(input, minimum), expected, `${JSON.stringify(input)} ≥ ${minimum}`);
    }
  });

  test("ports: any separators, invalid parts left out, unique and ascending", () => {
    const cases = [
      ["80, 443", [80, 443]],
      ["443 80 443", [80, 443]],
      ["  8080,,, 22\t\n443 ", [22, 443, 8080]],
      ["0, 65535, 65536, -1, 1", [1, 65535]],
      ["http, https, 8.5", []],
      [", ,  ", []],
      ["", []],
      [undefined, []],
    ];
    for (const [input, expected] of cases) assert.deepEqual(parsePortField(input), expected, JSON.stringify(input));
  });

  test("applying a whole number caps the host limit and the probe passes; the DNS-SD timeout lands in advancedDnsSd", () => {
    const settings = defaultSettings();
    field("targetHostLimit").apply(settings, 100000);
    field("rangeProbePasses").apply(settings, 25);
    field("concurrency").apply(settings, 500);
    field("serviceDiscoveryTimeoutMs").apply(settings, 3000);
    assert.equal(settings.targetHostLimit, 65536);
    assert.equal(settings.rangeProbePasses, 20);
    assert.equal(settings.concurrency, 500);
    assert.equal(settings.advancedDnsSd.timeoutMs, 3000);
    assert.equal(field("serviceDiscoveryTimeoutMs").read(settings), 3000);
    assert.equal(settings.serviceDiscoveryTimeoutMs, undefined);
  });

  test("an empty port list puts 80 and 443 back; the field shows ports joined by commas", () => {
    const settings = defaultSettings();
    PORTS_FIELD.apply(settings, parsePortField("22 8080"));
    assert.equal(PORTS_FIELD.read(settings), "22,8080");
    PORTS_FIELD.apply(settings, parsePortField("only words"));
    assert.deepEqual(settings.ports, [80, 443]);
    settings.ports.push(1);
    assert.deepEqual(PORTS_FIELD.defaultValue, [80, 443], "the default is not shared with the settings");
  });

  test("choices narrow what they are given to the allowed values", () => {
    const state = createPageState();
    const [indicator, identity, listener] = CHOICE_FIELDS;
    indicator.apply(state, "anything");
    assert.equal(state.scanCompletionDisplay, "spinner");
    indicator.apply(state, "progress");
    assert.equal(state.scanCompletionDisplay, "progress");
    listener.apply(state, "WILDCARD");
    assert.equal(state.settings.mdnsListenerMode, "legacy");
    listener.apply(state, "wildcard");
    assert.equal(listener.read(state), "wildcard");
    identity.apply(state, false);
    assert.equal(state.settings.teskIdentityRulesEnabled, false);
  });
});

describe("office-safe preset", () => {
  test("switching on from off restores the safe TCP values and keeps the host limit", () => {
    const settings = defaultSettings();
    setOfficeSafeModeSetting(settings, false);
    settings.ports = [8080];
    settings.timeoutMs = 3000;
    settings.concurrency = 64;
    settings.requestsPerSecond = 200;
    settings.targetHostLimit = 30000;
    assert.deepEqual(settings.ports, [8080], "switching off changes nothing but the flag");
    setOfficeSafeModeSetting(settings, true);
    assert.equal(settings.officeSafeMode, true);
    assert.deepEqual(
      [settings.ports, settings.timeoutMs, settings.concurrency, settings.requestsPerSecond, settings.targetHostLimit],
      [[80, 443], 750, 16, 16, 30000],
    );
  });

  test("pressing Enabled while enabled keeps tuned values", () => {
    const settings = defaultSettings();
    settings.ports = [8443];
    settings.timeoutMs = 2000;
    setOfficeSafeModeSetting(settings, true);
    assert.deepEqual([settings.ports, settings.timeoutMs], [[8443], 2000]);
  });
});

describe("storing settings", () => {
  test("the stored object has its members in the fixed order and only those", () => {
    const storage = memoryStorage();
    const settings = defaultSettings();
    settings.advancedDnsSd.timeoutMs = 2500;
    assert.equal(saveDeveloperScanSettings(storage, settings, "spinner"), true);
    const stored = JSON.parse(storage.map.get(SETTINGS_KEY));
    assert.deepEqual(Object.keys(stored), [
      "officeSafeMode", "teskIdentityRulesEnabled", "mdnsListenerMode", "ports", "timeoutMs", "concurrency",
      "requestsPerSecond", "targetHostLimit", "initialScanDurationSeconds", "mdnsDiscoveryWaitSeconds",
      "initialScanQuietSeconds", "rangeProbePasses", "neighbourDiscoveryRate", "scanCompletionDisplay",
      "serviceDiscoveryTimeoutMs",
    ]);
    assert.equal(stored.scanCompletionDisplay, "spinner");
    assert.equal(stored.serviceDiscoveryTimeoutMs, 2500);
  });

  test("a storage that is missing or refuses reports false instead of throwing", () => {
    assert.equal(saveDeveloperScanSettings(null, defaultSettings(), "progress"), false);
    assert.equal(saveDeveloperScanSettings(forbiddenStorage, defaultSettings(), "progress"), false);
    const full = { ...memoryStorage(), setItem() { throw new Error("QuotaExceededError"); } };
    assert.equal(saveDeveloperScanSettings(full, defaultSettings(), "progress"), false);
  });

  test("what is saved loads back unchanged", () => {
    const storage = memoryStorage({ [INDICATOR_MIGRATION_KEY]: "true" });
    const settings = defaultSettings();
    Object.assign(settings, {
      officeSafeMode: false, teskIdentityRulesEnabled: false, mdnsListenerMode: "wildcard", ports: [22, 8080],
      timeoutMs: 1200, concurrency: 4, requestsPerSecond: 9, targetHostLimit: 40000, initialScanDurationSeconds: 45,
      mdnsDiscoveryWaitSeconds: 3, initialScanQuietSeconds: 7, rangeProbePasses: 5,
    });
    settings.advancedDnsSd.timeoutMs = 4000;
    saveDeveloperScanSettings(storage, settings, "spinner");
    const loaded = loadStoredDeveloperScanSettings(storage);
    assert.deepEqual(loaded, { settings, scanCompletionDisplay: "spinner" });
  });

  // Every stored member set to a value other than its default, by its kind.
  function everyMemberChanged() {
    const otherValue = {
      flag: (setting) => !setting.defaultValue,
      choice: (setting) => setting.kind.options.find((option) => option !== setting.defaultValue),
      ports: () => [22, 8080],
      wholeNumber: (setting) => setting.defaultValue + 1,
    };
    const changed = { settings: defaultSettings(), scanCompletionDisplay: "progress" };
    for (const setting of STORED_MEMBERS) {
      const other = otherValue[setting.kind.type];
      assert.ok(other, `${setting.storedAs}: no changed value for a ${setting.kind.type}`);
      if (setting.beside) changed[setting.key] = other(setting);
      else setSettingValue(changed.settings, setting, other(setting));
    }
    return changed;
  }

  const storageAfterMigration = (stored) =>
    memoryStorage({ [INDICATOR_MIGRATION_KEY]: "true", [SETTINGS_KEY]: JSON.stringify(stored) });

  test("every stored member is written under its name and loads back", () => {
    const changed = everyMemberChanged();
    const storage = storageAfterMigration({});
    saveDeveloperScanSettings(storage, changed.settings, changed.scanCompletionDisplay);
    const stored = JSON.parse(storage.map.get(SETTINGS_KEY));
    assert.deepEqual(Object.keys(stored), STORED_MEMBERS.map((setting) => setting.storedAs));
    assert.deepEqual(loadStoredDeveloperScanSettings(storage), changed);
  });

  test("a stored member of the wrong type gets its default and leaves the others loaded", () => {
    const changed = everyMemberChanged();
    const stored = JSON.parse(JSON.stringify(storedSettingsObject(changed.settings, changed.scanCompletionDisplay)));
    for (const setting of STORED_MEMBERS) {
      const expected = everyMemberChanged();
      if (setting.beside) expected[setting.key] = setting.defaultValue;
      else setSettingValue(expected.settings, setting, setting.defaultValue);
      for (const wrong of [null, {}, [], "text", 0.5]) {
        const loaded = loadStoredDeveloperScanSettings(storageAfterMigration({ ...stored, [setting.storedAs]: wrong }));
        assert.deepEqual(loaded, expected, `${setting.storedAs}: ${JSON.stringify(wrong)}`);
      }
    }
  });
});

describe("loading stored settings", () => {
  test("each member is judged on its own: a bad value gets its default, the others load", () => {
    const defaults = defaultSettings();
    const cases = [
      // [what, stored members, expected settings members]
      ["wrong type flag", { officeSafeMode: "false", teskIdentityRulesEnabled: false },
        { officeSafeMode: true, teskIdentityRulesEnabled: false }],
      ["listener mode other than wildcard", { mdnsListenerMode: "Wildcard" }, { mdnsListenerMode: "legacy" }],
      ["listener mode wildcard", { mdnsListenerMode: "wildcard" }, { mdnsListenerMode: "wildcard" }],
      ["zero", { concurrency: 0, requestsPerSecond: 5 }, { concurrency: 16, requestsPerSecond: 5 }],
      ["below the minimum", { timeoutMs: 50 }, { timeoutMs: 750 }],
      ["a fraction", { initialScanDurationSeconds: 2.5 }, { initialScanDurationSeconds: 30 }],
      ["a numeric text", { initialScanQuietSeconds: "12" }, { initialScanQuietSeconds: 12 }],
      ["a wrong type number", { mdnsDiscoveryWaitSeconds: true, targetHostLimit: [9] },
        { mdnsDiscoveryWaitSeconds: 10, targetHostLimit: 8192 }],
      ["host limit above the cap", { targetHostLimit: 100000 }, { targetHostLimit: 65536 }],
      ["probe passes above the cap", { rangeProbePasses: 25 }, { rangeProbePasses: 20 }],
      ["ports of only words", { ports: ["http", "https"] }, { ports: [80, 443] }],
      ["ports repeated and unordered", { ports: [443, 80, 443] }, { ports: [80, 443] }],
      ["ports with some invalid", { ports: [0, "8080", 70000, 22] }, { ports: [22, 8080] }],
      ["ports not a list", { ports: "8080" }, { ports: [80, 443] }],
      ["empty ports list", { ports: [] }, { ports: [80, 443] }],
    ];
    for (const [what, stored, expected] of cases) {
      const { settings } = loadFrom(stored);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(settings[key], value, `${what}: ${key}`);
      assert.equal(settings.scope, defaults.scope, what);
    }
  });

  test("the DNS-SD timeout goes to advancedDnsSd and the unstored members keep their defaults", () => {
    const { settings } = loadFrom({ serviceDiscoveryTimeoutMs: 3000, scope: "16", filters: { enabled: true } });
    assert.equal(settings.advancedDnsSd.timeoutMs, 3000);
    assert.deepEqual({ ...settings, advancedDnsSd: undefined }, { ...defaultSettings(), advancedDnsSd: undefined });
    assert.equal(loadFrom({ serviceDiscoveryTimeoutMs: 200 }).settings.advancedDnsSd.timeoutMs, 1500);
  });

  test("unusable stored text leaves every default in force", () => {
    const texts = ["not json", "[1,2]", "42", "null", '"text"', "{"];
    for (const raw of texts) {
      const loaded = loadStoredDeveloperScanSettings(memoryStorage({ [SETTINGS_KEY]: raw }));
      assert.deepEqual(loaded, { settings: defaultSettings(), scanCompletionDisplay: "progress" }, raw);
    }
    for (const storage of [null, forbiddenStorage, memoryStorage()]) {
      assert.deepEqual(loadStoredDeveloperScanSettings(storage).settings, defaultSettings());
    }
  });

  test("the older key is read only when the current one is missing or empty", () => {
    const legacy = JSON.stringify({ concurrency: 3 });
    const current = JSON.stringify({ concurrency: 8 });
    const cases = [
      [{ [LEGACY_SETTINGS_KEY]: legacy }, 3],
      [{ [SETTINGS_KEY]: "", [LEGACY_SETTINGS_KEY]: legacy }, 3],
      [{ [SETTINGS_KEY]: current, [LEGACY_SETTINGS_KEY]: legacy }, 8],
      [{ [SETTINGS_KEY]: "{}", [LEGACY_SETTINGS_KEY]: legacy }, 16],
    ];
    for (const [entries, expected] of cases) {
      const { settings } = loadStoredDeveloperScanSettings(memoryStorage(entries));
      assert.equal(settings.concurrency, expected, JSON.stringify(entries));
    }
  });

  test("loading never applies the office-safe preset", () => {
    const { settings } = loadFrom({ officeSafeMode: true, ports: [8080], timeoutMs: 5000 });
    assert.deepEqual([settings.ports, settings.timeoutMs], [[8080], 5000]);
  });
});

describe("initial scan indicator migration", () => {
  test("a spinner stored before the migration comes back as progress once, marked and stored again", () => {
    const storage = memoryStorage({ [SETTINGS_KEY]: JSON.stringify({ scanCompletionDisplay: "spinner", concurrency: 4 }) });
    const first = loadStoredDeveloperScanSettings(storage);
    assert.equal(first.scanCompletionDisplay, "progress");
    assert.equal(storage.map.get(INDICATOR_MIGRATION_KEY), "true");
    const rewritten = JSON.parse(storage.map.get(SETTINGS_KEY));
    assert.equal(rewritten.scanCompletionDisplay, "progress");
    assert.equal(rewritten.concurrency, 4, "the other settings are stored again as loaded");

    // The user picks the spinner again after the migration: it stays.
    saveDeveloperScanSettings(storage, first.settings, "spinner");
    assert.equal(loadStoredDeveloperScanSettings(storage).scanCompletionDisplay, "spinner");
    assert.equal(loadStoredDeveloperScanSettings(storage).scanCompletionDisplay, "spinner");
  });

  test("a legacy spinner is migrated into the current key; other values mean progress without a marker", () => {
    const storage = memoryStorage({ [LEGACY_SETTINGS_KEY]: JSON.stringify({ scanCompletionDisplay: "spinner" }) });
    assert.equal(loadStoredDeveloperScanSettings(storage).scanCompletionDisplay, "progress");
    assert.equal(JSON.parse(storage.map.get(SETTINGS_KEY)).scanCompletionDisplay, "progress");

    const other = memoryStorage({ [SETTINGS_KEY]: JSON.stringify({ scanCompletionDisplay: "bar" }) });
    assert.equal(loadStoredDeveloperScanSettings(other).scanCompletionDisplay, "progress");
    assert.equal(other.map.has(INDICATOR_MIGRATION_KEY), false);
  });

  test("a storage that reads but cannot be written still migrates for this run", () => {
    const storage = memoryStorage({ [SETTINGS_KEY]: JSON.stringify({ scanCompletionDisplay: "spinner" }) });
    storage.setItem = () => {
      throw new Error("QuotaExceededError");
    };
    assert.equal(loadStoredDeveloperScanSettings(storage).scanCompletionDisplay, "progress");
  });
});

describe("modes", () => {
  test("stored mode flags are removed, and a storage that refuses is ignored", () => {
    const storage = memoryStorage({ [STORED_MODE_KEYS[0]]: "true", [STORED_MODE_KEYS[1]]: "true", other: "x" });
    forgetStoredModes(storage);
    assert.deepEqual([...storage.map.keys()], ["other"]);
    assert.doesNotThrow(() => forgetStoredModes(forbiddenStorage));
    assert.doesNotThrow(() => forgetStoredModes(null));
  });

  test("developer mode wins over administrator mode; admin tools in every mode but normal", () => {
    const cases = [
      [false, false, "normal", false],
      [false, true, "it_admin", true],
      [true, false, "developer", true],
      [true, true, "developer", true],
    ];
    for (const [developerMode, superUserMode, mode, tools] of cases) {
      const state = { developerMode, superUserMode };
      assert.equal(currentMode(state), mode);
      assert.equal(adminToolsEnabled(state), tools);
    }
  });
});

test("diagnostic settings: a copy in the fixed member order", () => {
  const settings = defaultSettings();
  const copy = diagnosticSettings(settings);
  assert.deepEqual(Object.keys(copy), [
    "scope", "customScope", "officeSafeMode", "teskIdentityRulesEnabled", "mdnsListenerMode", "ports", "timeoutMs",
    "concurrency", "requestsPerSecond", "targetHostLimit", "initialScanDurationSeconds", "mdnsDiscoveryWaitSeconds",
    "initialScanQuietSeconds", "rangeProbePasses", "neighbourDiscoveryRate", "filters", "advancedDnsSd",
  ]);
  copy.ports.push(1);
  copy.advancedDnsSd.serviceTypes.push("_x._tcp");
  copy.filters.enabled = true;
  assert.deepEqual(settings, defaultSettings());
});

test("profile box: Loading until a profile is present, then the formatted values", () => {
  const profile = {
    scope: "24", ports: [80, 443], timeoutMs: 750, concurrency: 16, requestsPerSecond: 16, hostLimit: 256, neighbourDiscoveryRate: 100,
  };
  assert.deepEqual(PROFILE_ITEMS.map((item) => item.label), ["Scope", "Ports", "Timeout", "Concurrency", "Rate", "Neighbour rate", "Host limit"]);
  assert.deepEqual(PROFILE_ITEMS.map((item) => item.value(profile)), ["24", "80,443", "750 ms", "16", "16/s", "100/s", "256"]);
  assert.equal(PROFILE_ITEMS[1].value({ ...profile, ports: [] }), "None");
  assert.ok(PROFILE_ITEMS.every((item) => item.value(undefined) === "Loading"));
});

describe("effective profile requests", () => {

  function harness() {
    const state = createPageState();
    state.developerMode = true;
    const asked = [];
    const logged = [];
    let redraws = 0;
    const requester = createEffectiveProfileRequester({
      state,
      getEffectiveScanProfile(settings) {
        const answer = deferred();
        asked.push({ settings, answer });
        return answer.promise;
      },
      log: (type, details) => logged.push([type, details]),
      redraw: () => void redraws++,
    });
    return { state, asked, logged, requester, redraws: () => redraws };
  }

  const profile = (hostLimit) => ({ scope: "24", ports: [80], timeoutMs: 750, concurrency: 16, requestsPerSecond: 16, hostLimit });

  test("asks with a copy of the settings, once per key, and stores the answer", async () => {
    const h = harness();
    const pending = h.requester.schedule();
    h.requester.schedule();
    assert.equal(h.asked.length, 1, "same key asks once");
    h.asked[0].settings.ports.push(9);
    assert.deepEqual(h.state.settings.ports, [80, 443], "the request holds a copy");
    h.asked[0].answer.resolve(profile(256));
    await pending;
    assert.equal(h.state.effectiveScanProfile.hostLimit, 256);
    assert.equal(h.redraws(), 1);

    h.state.settings.targetHostLimit = 999; // not part of the key
    h.requester.schedule();
    assert.equal(h.asked.length, 1);
  });

  test("an outdated answer is dropped, whichever order the answers arrive in", async () => {
    const h = harness();
    const first = h.requester.schedule();
    h.state.settings.timeoutMs = 1000;
    const second = h.requester.schedule();
    assert.equal(h.asked.length, 2);
    assert.equal(h.state.effectiveScanProfile, undefined);
    h.asked[1].answer.resolve(profile(2));
    await second;
    h.asked[0].answer.resolve(profile(1));
    await first;
    assert.equal(h.state.effectiveScanProfile.hostLimit, 2);
    // An outdated failure is not logged either.
    h.state.settings.timeoutMs = 2000;
    const third = h.requester.schedule();
    h.state.settings.timeoutMs = 3000;
    const fourth = h.requester.schedule();
    h.asked[2].answer.reject(new Error("late"));
    h.asked[3].answer.resolve(profile(4));
    await Promise.all([third, fourth]);
    assert.deepEqual(h.logged, []);
    assert.equal(h.state.effectiveScanProfile.hostLimit, 4);
  });

  test("a failure forgets the key and logs, so the next redraw asks again", async () => {
    const h = harness();
    const pending = h.requester.schedule();
    h.asked[0].answer.reject(new Error("backend gone"));
    await pending;
    assert.deepEqual(h.logged, [["effective_scan_profile_failed", { error: "backend gone" }]]);
    assert.equal(h.state.effectiveScanProfile, undefined);
    assert.equal(h.redraws(), 1);
    h.requester.schedule();
    assert.equal(h.asked.length, 2);
  });

  test("a call that throws or answers no record counts as a failure", async () => {
    const state = createPageState();
    state.developerMode = true;
    const logged = [];
    const answers = [() => { throw new Error("not ready"); }, () => Promise.resolve(null)];
    const requester = createEffectiveProfileRequester({
      state,
      getEffectiveScanProfile: () => answers.shift()(),
      log: (type, details) => logged.push(details.error),
      redraw: () => {},
    });
    await requester.schedule();
    await requester.schedule();
    assert.equal(logged.length, 2);
    assert.equal(logged[0], "not ready");
    assert.equal(state.effectiveScanProfile, undefined);
  });

  test("outside developer mode nothing is asked; refresh forgets the profile and asks again", async () => {
    const h = harness();
    h.state.developerMode = false;
    h.requester.schedule();
    h.requester.refresh();
    assert.equal(h.asked.length, 0);

    h.state.developerMode = true;
    const first = h.requester.schedule();
    h.asked[0].answer.resolve(profile(1));
    await first;
    const again = h.requester.refresh();
    assert.equal(h.state.effectiveScanProfile, undefined, "the box shows Loading");
    assert.equal(h.asked.length, 2, "same key, but refresh asks anew");
    h.asked[1].answer.resolve(profile(5));
    await again;
    assert.equal(h.state.effectiveScanProfile.hostLimit, 5);
  });
});
