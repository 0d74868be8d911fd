// The progress of a find's initial period. A unified scan has no natural end, so the bar
// is an estimate: it climbs to 85 percent over the planned duration, holds there until the
// backend says the initial TCP probing is done, waits for a quiet spell without new
// devices, then fills to 100 percent. It never moves back. On the local subnets the
// backend tells its phases (every address asked, then the live ones identified) with
// their counts: the bar then follows them instead of the planned duration.
import { defaultSettings } from "./scan-setting-members.js";

export const ESTIMATED_PROGRESS_INTERVAL_MS = 80;
export const INITIAL_SCAN_ACTIVITY_THRESHOLD = 0.85;

const THRESHOLD_PERCENT = 85;
// Where each phase's share of the bar ends: asking is quick, identifying takes longer.
const PHASE_END_PERCENT = Object.freeze({ neighbours: 35, identity: THRESHOLD_PERCENT });
const PHASE_START_PERCENT = Object.freeze({ neighbours: 0, identity: PHASE_END_PERCENT.neighbours });
// Settings without a usable duration or quiet time get the settings' defaults.
const DEFAULTS = defaultSettings();

function positiveSeconds(value, fallback) {
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

export function createScanProgress({ now, settings, targetRange }) {
  const durationSeconds = positiveSeconds(settings?.initialScanDurationSeconds, DEFAULTS.initialScanDurationSeconds);
  return {
    estimated: typeof targetRange !== "string" || targetRange.trim() === "",
    finished: false,
    startedAt: now,
    plannedDurationMs: durationSeconds * 1000,
    tcpProbeComplete: false,
    descriptionEnrichmentComplete: false,
    descriptionTotal: undefined,
    descriptionCompleted: undefined,
    phase: undefined,
    phaseCompleted: 0,
    phaseTotal: 0,
    unavailableInterfaces: [], // selected interfaces the find cannot use now
    quietPeriodStartedAt: 0,
    quietProgressStartedAt: 0,
    quietProgressBasePercent: THRESHOLD_PERCENT,
    displayPercent: 0,
  };
}

function raiseDisplay(progress, percent) {
  if (percent > progress.displayPercent) progress.displayPercent = percent;
}

// Advances the record to `now`; answers whether the initial period is over. The quiet
// time is read from the settings at every advance, so an edit applies at once.
export function advanceInitialScanProgress(progress, now, settings) {
  const elapsed = now - progress.startedAt;
  const planned = Math.max(1, progress.plannedDurationMs);
  const phased = progress.phase !== undefined;
  if (phased) {
    const start = PHASE_START_PERCENT[progress.phase];
    const share = progress.phaseTotal > 0 ? Math.min(1, progress.phaseCompleted / progress.phaseTotal) : 0;
    raiseDisplay(progress, start + Math.floor(share * (PHASE_END_PERCENT[progress.phase] - start)));
  } else {
    const timeShare = Math.min(THRESHOLD_PERCENT, Math.floor((elapsed / planned) * INITIAL_SCAN_ACTIVITY_THRESHOLD * 100));
    raiseDisplay(progress, timeShare);
  }
  // The backend's phases tell when the work is done; without them, time does.
  if ((!phased && elapsed < planned) || !progress.tcpProbeComplete) return false;

  raiseDisplay(progress, THRESHOLD_PERCENT);
  if (progress.quietPeriodStartedAt === 0) {
    progress.quietPeriodStartedAt = now;
    progress.quietProgressBasePercent = progress.displayPercent;
  }
  const quiet = positiveSeconds(settings?.initialScanQuietSeconds, DEFAULTS.initialScanQuietSeconds) * 1000;
  if (progress.quietProgressStartedAt === 0) {
    if (now - progress.quietPeriodStartedAt < quiet) return false;
    progress.quietProgressStartedAt = now;
    progress.quietProgressBasePercent = progress.displayPercent;
    return false;
  }
  const base = progress.quietProgressBasePercent;
  const share = (now - progress.quietProgressStartedAt) / Math.max(1, quiet);
  const fill = Math.min(100 - base, Math.floor(share * (100 - base)));
  raiseDisplay(progress, base + fill);
  return now - progress.quietProgressStartedAt >= quiet;
}

// A new device during the quiet wait (or the final fill) starts the wait again from
// where the bar stands.
export function restartQuietPeriod(progress, now) {
  if (progress.finished || progress.quietPeriodStartedAt <= 0) return;
  progress.quietPeriodStartedAt = now;
  progress.quietProgressStartedAt = 0;
  progress.quietProgressBasePercent = progress.displayPercent;
}

function isTrue(value) {
  return value === true;
}

function count(value) {
  return Number.isFinite(value) ? value : 0;
}

// Folds a "progress" event's payload into the record (not the advance: the caller does).
export function applyProgressEvent(progress, payload) {
  const event = payload !== null && typeof payload === "object" ? payload : {};
  if (isTrue(event.rangeProbe)) {
    progress.estimated = false;
    if (Number.isFinite(event.plannedDurationMs) && event.plannedDurationMs > progress.plannedDurationMs) {
      progress.plannedDurationMs = event.plannedDurationMs;
    }
  }
  if (Object.hasOwn(PHASE_END_PERCENT, event.phase)) {
    // Phases only move on: a late count of an earlier phase is left out.
    const order = Object.keys(PHASE_END_PERCENT);
    if (progress.phase === undefined || order.indexOf(event.phase) >= order.indexOf(progress.phase)) {
      progress.phase = event.phase;
      progress.phaseCompleted = count(event.completed);
      progress.phaseTotal = count(event.total);
    }
  }
  if (isTrue(event.tcpProbeComplete)) progress.tcpProbeComplete = true;
  if (isTrue(event.descriptionEnrichmentComplete)) progress.descriptionEnrichmentComplete = true;
  if (Object.hasOwn(event, "descriptionTotal") && Number.isFinite(event.descriptionTotal)) {
    progress.descriptionTotal = event.descriptionTotal;
    progress.descriptionCompleted = count(event.descriptionCompleted);
  }
  // The whole set each time it changes; an empty list says every interface is back.
  if (Array.isArray(event.unavailableInterfaces)) {
    progress.unavailableInterfaces = event.unavailableInterfaces.filter((name) => typeof name === "string" && name !== "");
  }
}

function listed(names) {
  return names.length === 1 ? names[0] : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

// The sentence for the interfaces the find waits for, or "" when it waits for none.
export function unavailableInterfacesLine(progress) {
  const names = Array.isArray(progress?.unavailableInterfaces) ? progress.unavailableInterfaces : [];
  if (names.length === 0) return "";
  return names.length === 1
    ? `The network interface ${names[0]} is not available; the find goes on when it is back.`
    : `The network interfaces ${listed(names)} are not available; the find goes on when they are back.`;
}

export function finishScanProgress(progress) {
  progress.finished = true;
  progress.displayPercent = 100;
  return progress.estimated
    ? "Initial scan finished. App listening for devices"
    : "Initial range probes complete. App listening for devices";
}

function phaseLabel(progress) {
  const done = count(progress.phaseCompleted);
  const total = count(progress.phaseTotal);
  if (progress.phase === "neighbours") {
    return `${progress.displayPercent}% Finding devices... asked ${done} of ${total} addresses`;
  }
  return `${progress.displayPercent}% Identifying the devices that answered (${done}/${total})...`;
}

export function progressLabel(progress) {
  let label = progress.phase === undefined ? `${progress.displayPercent}% of initial scanning...` : phaseLabel(progress);
  const total = count(progress.descriptionTotal);
  if (!progress.descriptionEnrichmentComplete && total > 0) {
    label += ` Checking device details (${count(progress.descriptionCompleted)}/${total})...`;
  }
  return label;
}
