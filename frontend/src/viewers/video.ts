// The video player's rules that outlive one play: where a video resumes and the
// order of playback speeds.
import { getItem, setItem } from "../prefs";

// Short clips start over; only videos longer than this remember where they were.
export const REMEMBER_AFTER_S = 60;
// A position this close to the start or the end is not worth resuming at.
const RESUME_HEAD_S = 5;
const RESUME_TAIL_S = 10;

export const SPEEDS = [0.5, 1, 1.25, 1.5, 2];
export const SEEK_S = 10;
export const FRAME_S = 0.04;

export function nextSpeed(rate: number): number {
  const i = SPEEDS.indexOf(rate);
  return SPEEDS[(i + 1) % SPEEDS.length];
}

const key = (id: number) => "vpos:" + id;

export function storePosition(id: number, t: number, duration: number): void {
  if (!(duration > REMEMBER_AFTER_S) || !Number.isFinite(t)) return;
  setItem(key(id), String(Math.round(t * 10) / 10));
}

// The stored position to resume at, or null to start from the beginning.
export function resumePosition(id: number, duration: number): number | null {
  if (!(duration > REMEMBER_AFTER_S)) return null;
  const v = getItem(key(id));
  const t = v == null ? NaN : Number(v);
  if (!Number.isFinite(t)) return null;
  return t > RESUME_HEAD_S && t < duration - RESUME_TAIL_S ? t : null;
}

