// The page's entry point: the main window over the bridge that scanner-api.js set up.
import { scannerAPI as bridge } from "./scanner-api.js";
import { startMainWindow } from "./main-window.js";

startMainWindow({ win: window, doc: document, api: window.scannerAPI ?? bridge });
