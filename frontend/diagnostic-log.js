// The page's in-memory diagnostic log: what the page did and when, for support. The
// developer log view and the log download read it.

export const MAX_DIAGNOSTIC_EVENTS = 300;

function copyDetails(details) {
  if (details === undefined) return {};
  try {
    return structuredClone(details);
  } catch {
    // Not cloneable (a function, a DOM node...): try the JSON form instead.
  }
  try {
    const json = JSON.stringify(details);
    if (json !== undefined) return JSON.parse(json);
  } catch {
    // Cyclic or otherwise unwritable.
  }
  return { serializationError: "Unable to serialize diagnostic details." };
}

// Appends one entry; the details are copied now, so later changes to them do not show.
export function recordDiagnosticEvent(state, type, details, now = Date.now()) {
  const entry = { timestamp: new Date(now).toISOString(), type: String(type), details: copyDetails(details) };
  state.diagnosticEvents.push(entry);
  if (state.diagnosticEvents.length > MAX_DIAGNOSTIC_EVENTS) {
    state.diagnosticEvents.splice(0, state.diagnosticEvents.length - MAX_DIAGNOSTIC_EVENTS);
  }
  return entry;
}
