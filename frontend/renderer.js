// The first page: application identity and the interface list. Every value from the
// backend is written with textContent, so device or interface text can never become markup.
import { scannerAPI as bridge } from "./scanner-api.js";

const api = window.scannerAPI ?? bridge;
const errors = [];

function byId(id) {
  return document.getElementById(id);
}

function text(value) {
  return typeof value === "string" ? value.trim() : "";
}

function showError(err) {
  const message = text(err?.message) || "Something went wrong.";
  if (!errors.includes(message)) errors.push(message);
  const line = byId("error-message");
  line.textContent = errors.join("\n");
  line.hidden = false;
}

function renderAppInfo(info) {
  if (!info || typeof info !== "object") throw new Error("The application information could not be read.");
  const name = text(info.name) || "TESK Device Locator";
  const version = text(info.version);
  const platform = text(info.platform).toLowerCase();
  const arch = text(info.arch);

  byId("app-name").textContent = name;
  byId("app-details").textContent = [version && `version ${version}`, [platform, arch].filter(Boolean).join("/")]
    .filter(Boolean)
    .join(" · ");
  byId("app-version").textContent = version;
  // Layout may differ per platform; the stylesheet keys off this attribute.
  if (platform) document.documentElement.dataset.platform = platform;
}

function interfaceItem(entry) {
  const item = document.createElement("li");
  item.className = "interface";
  const name = document.createElement("span");
  name.className = "interface-name";
  name.textContent = text(entry.name) || "(unnamed)";
  const address = document.createElement("span");
  address.className = "interface-address";
  address.textContent = text(entry.ip);
  const network = document.createElement("span");
  network.className = "interface-network";
  network.textContent = text(entry.cidr);
  // Spaces between the parts keep the copied or spoken text readable; the grid ignores them.
  item.append(name, " ", address, " ", network);
  return item;
}

function renderInterfaces(result) {
  const entries = result && typeof result === "object" ? result.interfaces : undefined;
  if (!Array.isArray(entries)) throw new Error("The interface list could not be read.");
  const usable = entries.filter((entry) => entry && typeof entry === "object");
  byId("interface-list").replaceChildren(...usable.map(interfaceItem));
  byId("interface-status").textContent = usable.length === 0 ? "No active IPv4 interface was found." : "";
  byId("interface-status").hidden = usable.length !== 0;
}

async function loadAppInfo() {
  try {
    renderAppInfo(await api.getAppInfo());
  } catch (err) {
    showError(err);
  }
}

async function loadInterfaces() {
  const list = byId("interface-list");
  try {
    renderInterfaces(await api.getInterfaces());
  } catch (err) {
    byId("interface-status").textContent = "Interfaces are not available.";
    showError(err);
  } finally {
    list.setAttribute("aria-busy", "false");
  }
}

if (!api) {
  showError(new Error("Backend bindings are not ready."));
} else {
  loadAppInfo();
  loadInterfaces();
}
