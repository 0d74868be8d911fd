import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  advanceInitialScanProgress, applyProgressEvent, createScanProgress, finishScanProgress, progressLabel,
  restartQuietPeriod, unavailableInterfacesLine,
} from "../scan-progress.js";
import { defaultSettings } from "../page-state.js";

const T0 = 1_700_000_000_000;
const settings = defaultSettings(); // 30 s planned, 10 s quiet

function fresh(targetRange = "") {
  return createScanProgress({ now: T0, settings, targetRange });
}

describe("initial scan progress", () => {
  test("initial record", () => {
    const p = fresh();
    assert.equal(p.estimated, true);
    assert.equal(p.plannedDurationMs, 30000);
    assert.equal(p.displayPercent, 0);
    assert.equal(p.quietProgressBasePercent, 85);
    assert.equal(fresh(" 10.0.0.0/24 ").estimated, false);
  });

  test("the default timeline: 85 % over 30 s, hold for TCP, 10 s quiet, 10 s fill", () => {
    const p = fresh();
    const at = (ms) => advanceInitialScanProgress(p, T0 + ms, settings);
    const steps = [
      // [ms after start, answer, displayPercent]
      [0, false, 0],
      [15000, false, 42],
      [29999, false, 84],
      [30000, false, 85],
      [60000, false, 85], // still waiting for the TCP probe
    ];
    for (const [ms, done, percent] of steps) {
      assert.equal(at(ms), done, `answer at ${ms}`);
      assert.equal(p.displayPercent, percent, `percent at ${ms}`);
    }
    applyProgressEvent(p, { tcpProbeComplete: true });
    assert.equal(at(61000), false);
    assert.equal(p.quietPeriodStartedAt, T0 + 61000, "the quiet wait starts at the first advance after TCP");
    assert.equal(at(70999), false);
    assert.equal(p.quietProgressStartedAt, 0);
    assert.equal(at(71000), false);
    assert.equal(p.quietProgressStartedAt, T0 + 71000, "the final fill starts");
    assert.equal(at(76000), false);
    assert.equal(p.displayPercent, 92, "85 + floor(0.5 × 15)");
    assert.equal(at(81000), true);
    assert.equal(p.displayPercent, 100);
  });

  test("the backend's phases lead the bar and the label, and end the period without the planned duration", () => {
    const p = fresh();
    const at = (ms) => advanceInitialScanProgress(p, T0 + ms, settings);
    applyProgressEvent(p, { phase: "neighbours", completed: 0, total: 253 });
    at(0);
    assert.equal(progressLabel(p), "0% Finding devices... asked 0 of 253 addresses");
    applyProgressEvent(p, { phase: "neighbours", completed: 253, total: 253 });
    at(2600);
    assert.equal(p.displayPercent, 35);
    applyProgressEvent(p, { phase: "identity", completed: 30, total: 60 });
    applyProgressEvent(p, { phase: "neighbours", completed: 100, total: 1000 }); // late: left out
    at(3000);
    assert.equal(p.displayPercent, 60);
    assert.equal(progressLabel(p), "60% Identifying the devices that answered (30/60)...");
    applyProgressEvent(p, { phase: "identity", completed: 60, total: 60, tcpProbeComplete: true });
    assert.equal(at(4000), false);
    assert.equal(p.displayPercent, 85);
    assert.equal(p.quietPeriodStartedAt, T0 + 4000, "the quiet wait starts long before the planned 30 s");
    at(14000);
    assert.equal(at(24000), true);
    assert.equal(finishScanProgress(p), "Initial scan finished. App listening for devices");
  });

  test("a new device restarts the quiet wait from where the bar stands, also during the fill", () => {
    const p = fresh();
    applyProgressEvent(p, { tcpProbeComplete: true });
    advanceInitialScanProgress(p, T0 + 30000, settings); // quiet wait starts
    advanceInitialScanProgress(p, T0 + 40000, settings); // fill starts
    advanceInitialScanProgress(p, T0 + 45000, settings);
    assert.equal(p.displayPercent, 92);
    restartQuietPeriod(p, T0 + 45000);
    assert.deepEqual([p.quietPeriodStartedAt, p.quietProgressStartedAt, p.quietProgressBasePercent],
      [T0 + 45000, 0, 92]);
    assert.equal(advanceInitialScanProgress(p, T0 + 50000, settings), false);
    assert.equal(p.displayPercent, 92, "never moves back");
    advanceInitialScanProgress(p, T0 + 55000, settings); // fill restarts at 92
    assert.equal(advanceInitialScanProgress(p, T0 + 60000, settings), false);
    assert.equal(p.displayPercent, 96, "92 + floor(0.5 × 8)");
    assert.equal(advanceInitialScanProgress(p, T0 + 65000, settings), true);
  });

  test("no restart before the quiet wait began", () => {
    const p = fresh();
    restartQuietPeriod(p, T0 + 1000);
    assert.equal(p.quietPeriodStartedAt, 0);
  });

  test("quiet time is read from the settings at every advance", () => {
    const p = fresh();
    applyProgressEvent(p, { tcpProbeComplete: true });
    const short = { ...settings, initialScanQuietSeconds: 2 };
    advanceInitialScanProgress(p, T0 + 30000, settings);
    advanceInitialScanProgress(p, T0 + 32000, short);
    assert.equal(p.quietProgressStartedAt, T0 + 32000);
    assert.equal(advanceInitialScanProgress(p, T0 + 34000, short), true);
  });

  test("range progress: not estimated any more, the planned duration only grows", () => {
    const p = fresh();
    applyProgressEvent(p, { rangeProbe: true, plannedDurationMs: 60000 });
    assert.equal(p.estimated, false);
    assert.equal(p.plannedDurationMs, 60000);
    applyProgressEvent(p, { rangeProbe: true, plannedDurationMs: 1000 });
    assert.equal(p.plannedDurationMs, 60000);
    advanceInitialScanProgress(p, T0 + 30000, settings);
    assert.equal(p.displayPercent, 42);
    applyProgressEvent(p, { plannedDurationMs: 90000 });
    assert.equal(p.plannedDurationMs, 60000, "only a range probe may lengthen it");
    applyProgressEvent(p, { tcpProbeComplete: false, descriptionEnrichmentComplete: "yes" });
    assert.equal(p.tcpProbeComplete, false);
    assert.equal(p.descriptionEnrichmentComplete, false);
  });

  test("labels and closing messages", () => {
    const p = fresh();
    p.displayPercent = 42;
    assert.equal(progressLabel(p), "42% of initial scanning...");
    applyProgressEvent(p, { descriptionTotal: 7, descriptionCompleted: 3 });
    assert.equal(progressLabel(p), "42% of initial scanning... Checking device details (3/7)...");
    applyProgressEvent(p, { descriptionTotal: 8 });
    assert.equal(progressLabel(p), "42% of initial scanning... Checking device details (0/8)...");
    applyProgressEvent(p, { descriptionEnrichmentComplete: true });
    assert.equal(progressLabel(p), "42% of initial scanning...");

    assert.equal(finishScanProgress(fresh()), "Initial scan finished. App listening for devices");
    const ranged = fresh("10.0.0.1");
    assert.equal(finishScanProgress(ranged), "Initial range probes complete. App listening for devices");
    assert.deepEqual([ranged.finished, ranged.displayPercent], [true, 100]);
  });

  test("the interfaces the find waits for: each report replaces the last, other progress keeps it", () => {
    const p = fresh();
    assert.equal(unavailableInterfacesLine(p), "");
    const steps = [
      [{ unavailableInterfaces: ["lab0"] }, "The network interface lab0 is not available; the find goes on when it is back."],
      [{ phase: "neighbours", completed: 3, total: 9 }, "The network interface lab0 is not available; the find goes on when it is back."],
      [{ unavailableInterfaces: ["lab0", "", 7, "lab1"] },
        "The network interfaces lab0 and lab1 are not available; the find goes on when they are back."],
      [{ unavailableInterfaces: ["a", "b", "c"] },
        "The network interfaces a, b and c are not available; the find goes on when they are back."],
      [{ unavailableInterfaces: "lab0" }, "The network interfaces a, b and c are not available; the find goes on when they are back."],
      [{ unavailableInterfaces: [] }, ""],
    ];
    for (const [payload, line] of steps) {
      applyProgressEvent(p, payload);
      assert.equal(unavailableInterfacesLine(p), line, JSON.stringify(payload));
    }
    assert.equal(p.phase, "neighbours");
  });

  test("odd payloads and settings do not break the arithmetic", () => {
    const p = createScanProgress({ now: T0, settings: { initialScanDurationSeconds: "x" }, targetRange: undefined });
    assert.equal(p.plannedDurationMs, 30000);
    for (const payload of [null, undefined, 7, "x", { descriptionTotal: "3" }]) applyProgressEvent(p, payload);
    assert.equal(p.descriptionTotal, undefined);
    assert.equal(advanceInitialScanProgress(p, T0 + 15000, null), false);
    assert.equal(p.displayPercent, 42);
  });
});
