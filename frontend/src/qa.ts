// Test mode ("qa" = "1" in local storage): a page that tests can photograph and
// compare. The root element carries data-qa="1" (styles turn every animation off
// under it), relative dates are told against a fixed clock, the first shuffle uses a
// fixed seed and the update check at start is skipped.
import { isQaMode } from "./prefs";

// 12 September 2026, 12:00 local time.
export function fixedClockMs(): number {
  return new Date(2026, 8, 12, 12, 0, 0, 0).getTime();
}

export const QA_FIRST_SHUFFLE_SEED = 12345;

export function nowMs(): number {
  return isQaMode() ? fixedClockMs() : Date.now();
}

// A shuffle seed from 0 to 2^31 - 1; in test mode the first one is fixed.
let seedsDrawn = 0;
export function nextShuffleSeed(): number {
  seedsDrawn += 1;
  if (seedsDrawn === 1 && isQaMode()) return QA_FIRST_SHUFFLE_SEED;
  return Math.floor(Math.random() * 2147483648);
}

export function applyQaMode(root: HTMLElement = document.documentElement): boolean {
  const on = isQaMode();
  if (on) root.dataset.qa = "1";
  else delete root.dataset.qa;
  return on;
}
