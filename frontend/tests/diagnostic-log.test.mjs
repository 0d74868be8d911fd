import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { MAX_DIAGNOSTIC_EVENTS, recordDiagnosticEvent } from "../diagnostic-log.js";

const T0 = Date.UTC(2024, 0, 2, 3, 4, 5, 678);

describe("diagnostic log", () => {
  test("keeps the newest 300 entries: the 301st drops the oldest", () => {
    const state = { diagnosticEvents: [] };
    for (let i = 0; i <= MAX_DIAGNOSTIC_EVENTS; i++) recordDiagnosticEvent(state, "tick", { i }, T0 + i);
    assert.equal(MAX_DIAGNOSTIC_EVENTS, 300);
    assert.equal(state.diagnosticEvents.length, 300);
    assert.deepEqual(state.diagnosticEvents[0].details, { i: 1 });
    assert.deepEqual(state.diagnosticEvents.at(-1), {
      timestamp: new Date(T0 + 300).toISOString(), type: "tick", details: { i: 300 },
    });
  });

  test("details are copied when recorded, whatever they hold", () => {
    const state = { diagnosticEvents: [] };
    const live = { devices: [{ ip: "10.0.0.5" }] };
    recordDiagnosticEvent(state, "scan_started", live, T0);
    live.devices[0].ip = "changed";
    assert.equal(state.diagnosticEvents[0].details.devices[0].ip, "10.0.0.5");

    // Not cloneable: the JSON form, functions left out.
    recordDiagnosticEvent(state, "with_function", { keep: 1, fn() {} }, T0);
    assert.deepEqual(state.diagnosticEvents[1].details, { keep: 1 });
    // Neither cloneable nor writable as JSON.
    const cyclic = { fn() {} };
    cyclic.self = cyclic;
    recordDiagnosticEvent(state, "cyclic", cyclic, T0);
    assert.deepEqual(state.diagnosticEvents[2].details, { serializationError: "Unable to serialize diagnostic details." });
    // No details at all.
    recordDiagnosticEvent(state, "bare", undefined, T0);
    assert.deepEqual(state.diagnosticEvents[3].details, {});
  });
});
