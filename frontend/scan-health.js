// What could not work in a find, from facts the scan reports as it runs, and what to do
// about it: one sentence per fact, shown under the status once the initial period ends.
// Facts come from two events: the helper's note that its mDNS listener could not be
// opened ("serviceDiscoveryDiagnostic"), and the backend's own "scanHealth" events.

export function createScanHealth() {
  return {
    shown: false, // the initial period has ended
    mdnsListener: false,
    noNeighbours: [], // interface names, in arrival order
    officeSafePorts: null, // { requested, probed }
  };
}

const isObject = (value) => value !== null && typeof value === "object";

// Folds one scan event into the facts; answers whether they changed.
export function noteScanHealthEvent(health, event) {
  if (!isObject(health) || !isObject(event)) return false;
  if (event.type === "serviceDiscoveryDiagnostic") {
    if (health.mdnsListener || event.diagnostic?.reason !== "multicast_listener_unavailable") return false;
    health.mdnsListener = true;
    return true;
  }
  if (event.type !== "scanHealth" || !isObject(event.summary)) return false;
  const fact = event.summary;
  if (fact.fact === "no_neighbours") {
    const name = typeof fact.interfaceName === "string" ? fact.interfaceName : "";
    if (name === "" || health.noNeighbours.includes(name)) return false;
    health.noNeighbours.push(name);
    return true;
  }
  if (fact.fact === "office_safe_ports" && Number.isInteger(fact.requestedPorts) && Number.isInteger(fact.probedPorts)) {
    health.officeSafePorts = { requested: fact.requestedPorts, probed: fact.probedPorts };
    return true;
  }
  return false;
}

// The sentences to show: none before the initial period ends, none when all worked.
export function scanHealthLines(health) {
  if (!isObject(health) || !health.shown) return [];
  const lines = [];
  if (health.mdnsListener) {
    lines.push("Devices that announce themselves could not be heard: another program holds UDP port 5353 " +
      "or a firewall blocks it; close that program or allow the port, then find again.");
  }
  for (const name of health.noNeighbours) {
    lines.push(`No device answered on ${name}: check that it is the interface of the devices' network, ` +
      "or connect to a network that does not keep its clients apart.");
  }
  if (health.officeSafePorts) {
    const { requested, probed } = health.officeSafePorts;
    lines.push(`Office Safe Mode probed only ${probed} of the ${requested} ports in the settings; ` +
      "turn it off to probe them all.");
  }
  return lines;
}
