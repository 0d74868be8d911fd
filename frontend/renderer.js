// The page's entry point: the main window over the bridge that scanner-api.js set up, once
// the stored settings are at hand.
import { scannerAPI as bridge } from "./scanner-api.js";
import { startMainWindow } from "./main-window.js";
import { openStoredSettings, webStorage } from "./stored-settings.js";

const api = window.scannerAPI ?? bridge;
openStoredSettings({ api, local: webStorage(window) }).then((storage) =>
  startMainWindow({ win: window, doc: document, api, storage }),
);
