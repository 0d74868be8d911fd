// The page's stored settings. Where the application keeps them (in the user's data
// folder) they are read from it once as the page starts and written back whole on every
// change: a browser keeps a page's storage per address and port, and the window's page
// is served on a new port each start. Without that backend (an older one, or a stand-in)
// the web view's own storage serves, as it always did.

export const STORED_KEY_PREFIX = "lanFinder.";
// A backend that does not answer this soon is left out, so the page never waits on it.
export const STORED_SETTINGS_WAIT_MS = 3000;

// The web view's storage, or null where it refuses it (reading it may throw).
export function webStorage(win) {
  try {
    return win.localStorage ?? null;
  } catch {
    return null;
  }
}

// Set in the web view's storage once its settings went to the backend: settings the user
// later cleared there must not come back from the web view's old copy.
export const HANDED_OVER_KEY = "lanFinder.storedSettingsHandedOver";

function handedOver(local) {
  try {
    return local?.getItem(HANDED_OVER_KEY) === "true";
  } catch {
    return false;
  }
}

function markHandedOver(local) {
  try {
    local?.setItem(HANDED_OVER_KEY, "true");
  } catch {
    // A web view without storage has nothing to hand over again either.
  }
}

function pageEntries(local) {
  const out = {};
  if (!local) return out;
  try {
    for (let i = 0; i < local.length; i += 1) {
      const key = local.key(i);
      if (typeof key === "string" && key.startsWith(STORED_KEY_PREFIX) && key !== HANDED_OVER_KEY) {
        out[key] = String(local.getItem(key));
      }
    }
  } catch {
    // Storage that cannot be listed has nothing to hand over.
  }
  return out;
}

function textEntries(value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const out = new Map();
  for (const [key, text] of Object.entries(value)) {
    if (typeof text === "string") out.set(key, text);
  }
  return out;
}

// Storage with the web view's getItem/setItem/removeItem over the backend's entries.
// Saves run one at a time, and changes made during a save go out in the next one.
function backendStorage(entries, save) {
  let saving = null;
  let again = false;
  function write() {
    if (saving) {
      again = true;
      return saving;
    }
    const snapshot = Object.fromEntries(entries);
    saving = Promise.resolve()
      .then(() => save(snapshot))
      .catch((err) => console.error("The settings could not be stored:", err))
      .finally(() => {
        saving = null;
        if (again) {
          again = false;
          write();
        }
      });
    return saving;
  }
  return {
    getItem: (key) => (entries.has(String(key)) ? entries.get(String(key)) : null),
    setItem(key, value) {
      entries.set(String(key), String(value));
      write();
    },
    removeItem(key) {
      if (entries.delete(String(key))) write();
    },
    // Resolves once everything set so far is stored (for the page's tests).
    async flush() {
      while (saving) await saving;
    },
  };
}

// The storage the page keeps its settings in: the backend's where it has them, else
// local. Settings the web view kept before the backend did are handed over once.
export async function openStoredSettings({ api, local, waitMs = STORED_SETTINGS_WAIT_MS }) {
  if (!api || typeof api.getStoredSettings !== "function" || typeof api.saveStoredSettings !== "function") {
    return local;
  }
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), waitMs);
  });
  let stored;
  try {
    stored = await Promise.race([Promise.resolve(api.getStoredSettings()).catch(() => null), late]);
  } finally {
    clearTimeout(timer);
  }
  const entries = textEntries(stored);
  if (!entries) return local;
  const storage = backendStorage(entries, (all) => api.saveStoredSettings(all));
  if (entries.size === 0 && !handedOver(local)) {
    for (const [key, value] of Object.entries(pageEntries(local))) storage.setItem(key, value);
    markHandedOver(local);
  }
  return storage;
}
