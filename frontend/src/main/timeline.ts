// The timeline: items grouped by local calendar day and, within a day, by session
// (a run of items at most an hour apart), laid out in justified rows under day and
// session headers; a long session shows one row and a stack tile for the rest.
import type { AssetDto } from "../api";
import { itemRatio } from "./masonry";

export const SESSION_GAP_S = 3600;
export const DAY_HEADER = 52;
export const SESSION_HEADER = 30;
export const ROW_GAP = 10;
export const LEFT_MARGIN = 46;
export const SESSION_AFTER = 18;
export const DAY_AFTER = 10;
export const MAX_STRETCH = 1.6;

export interface Session {
  key: string; // day key and index of the first item
  start: number; // seconds (oldest item)
  end: number; // seconds (newest item)
  items: number[]; // indices into the item list, newest first
}

export interface Day {
  key: string; // "YYYY-MM-DD", or "earlier" for undated items
  label: string;
  month: string; // "YYYY-MM" for the scrubber ("" for undated)
  count: number;
  sessions: Session[];
}

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

export function dayKey(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// "Today", "Yesterday", the weekday, day and month in the current year, else day,
// month and year, told against `nowMs`.
export function dayLabel(sec: number, nowMs: number): string {
  const d = new Date(sec * 1000);
  const now = new Date(nowMs);
  if (dayKey(d) === dayKey(now)) return "Today";
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(d) === dayKey(y)) return "Yesterday";
  if (d.getFullYear() === now.getFullYear()) return d.toLocaleDateString("en-GB", { weekday: "long", day: "numeric", month: "long" });
  return d.toLocaleDateString("en-GB", { day: "numeric", month: "long", year: "numeric" });
}

export function timeText(sec: number): string {
  const d = new Date(sec * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function sessionLabel(s: Session, undated: boolean): string {
  if (undated) return "Undated";
  const a = timeText(s.start);
  const b = timeText(s.end);
  return a === b ? a : `${a} – ${b}`;
}

export function groupTimeline(items: Pick<AssetDto, "created_at">[], nowMs: number): Day[] {
  const dated: number[] = [];
  const undated: number[] = [];
  items.forEach((a, i) => (typeof a.created_at === "number" && Number.isFinite(a.created_at) ? dated : undated).push(i));
  dated.sort((x, y) => (items[y].created_at as number) - (items[x].created_at as number) || x - y);
  const days: Day[] = [];
  let day: Day | null = null;
  let session: Session | null = null;
  let prev = 0;
  for (const i of dated) {
    const t = items[i].created_at as number;
    const d = new Date(t * 1000);
    const key = dayKey(d);
    if (!day || day.key !== key) {
      day = { key, label: dayLabel(t, nowMs), month: key.slice(0, 7), count: 0, sessions: [] };
      days.push(day);
      session = null;
    }
    if (!session || prev - t > SESSION_GAP_S) {
      session = { key: `${key}/${i}`, start: t, end: t, items: [] };
      day.sessions.push(session);
    }
    session.items.push(i);
    session.start = t;
    day.count++;
    prev = t;
  }
  if (undated.length) {
    days.push({ key: "earlier", label: "Earlier", month: "", count: undated.length, sessions: [{ key: "earlier", start: 0, end: 0, items: undated }] });
  }
  return days;
}

export function baseRowHeight(cellTarget: number): number {
  return Math.min(220, Math.max(96, Math.round(0.55 * cellTarget)));
}

export type Block =
  | { type: "day"; y: number; h: number; day: Day }
  | { type: "session"; y: number; h: number; label: string; count: number }
  | { type: "cell"; y: number; h: number; x: number; w: number; index: number }
  | { type: "stack"; y: number; h: number; x: number; w: number; covers: number[]; more: number; session: string };

export interface TimelineLayout {
  height: number;
  blocks: Block[]; // ordered by y
  // x, y, w, h of each laid-out item (NaN for items hidden behind a stack).
  rects: Float64Array;
  months: { month: string; y: number }[];
}

// Justified rows of one session starting at y; answers the new y.
function rows(idx: number[], ratios: ArrayLike<number>, width: number, H: number, y: number, out: Block[], rects: Float64Array): number {
  let row: number[] = [];
  let sum = 0; // sum of ratios
  const place = (r: number[], h: number) => {
    let x = LEFT_MARGIN;
    for (const i of r) {
      const w = ratios[i] * h;
      out.push({ type: "cell", y, h, x, w, index: i });
      rects.set([x, y, w, h], i * 4);
      x += w + ROW_GAP;
    }
    y += h + ROW_GAP;
  };
  for (const i of idx) {
    const natural = (sum + ratios[i]) * H + ROW_GAP * row.length;
    if (row.length > 0 && natural > width) {
      // Close the row either before this item (stretched, at most 1.6×) or with it
      // (shrunk), whichever keeps the height nearer the base.
      const hBefore = (width - ROW_GAP * (row.length - 1)) / sum;
      const hWith = (width - ROW_GAP * row.length) / (sum + ratios[i]);
      if (hBefore / H <= MAX_STRETCH && Math.abs(Math.log(hBefore / H)) <= Math.abs(Math.log(hWith / H))) {
        place(row, hBefore);
        row = [i];
        sum = ratios[i];
      } else {
        place([...row, i], hWith);
        row = [];
        sum = 0;
      }
      continue;
    }
    row.push(i);
    sum += ratios[i];
  }
  if (row.length) place(row, H); // the last row keeps the base height
  return y;
}

// How many of a session's items fit in one row at the base height beside a stack
// tile; null when the whole session fits in one row or fewer than 2 would fit.
export function stackCut(idx: number[], ratios: ArrayLike<number>, width: number, H: number): number | null {
  let w = 0;
  for (let k = 0; k < idx.length; k++) w += ratios[idx[k]] * H + (k ? ROW_GAP : 0);
  if (w <= width) return null;
  const room = width - (0.9 * H + ROW_GAP);
  let used = 0;
  let n = 0;
  for (const i of idx) {
    const next = used + (n ? ROW_GAP : 0) + ratios[i] * H;
    if (next > room) break;
    used = next;
    n++;
  }
  return n >= 2 ? n : null;
}

export function layoutTimeline(days: Day[], ratios: ArrayLike<number>, width: number, cellTarget: number, expanded: ReadonlySet<string>): TimelineLayout {
  const H = baseRowHeight(cellTarget);
  const usable = Math.max(120, width - 54);
  const blocks: Block[] = [];
  const rects = new Float64Array(ratios.length * 4).fill(NaN);
  const months: TimelineLayout["months"] = [];
  let y = 0;
  for (const day of days) {
    blocks.push({ type: "day", y, h: DAY_HEADER, day });
    if (day.month && (months.length === 0 || months[months.length - 1].month !== day.month)) months.push({ month: day.month, y });
    y += DAY_HEADER;
    for (const s of day.sessions) {
      blocks.push({ type: "session", y, h: SESSION_HEADER, label: sessionLabel(s, day.key === "earlier"), count: s.items.length });
      y += SESSION_HEADER;
      const cut = expanded.has(s.key) ? null : stackCut(s.items, ratios, usable, H);
      if (cut != null) {
        const shown = s.items.slice(0, cut);
        let x = LEFT_MARGIN;
        for (const i of shown) {
          const w = ratios[i] * H;
          blocks.push({ type: "cell", y, h: H, x, w, index: i });
          rects.set([x, y, w, H], i * 4);
          x += w + ROW_GAP;
        }
        blocks.push({ type: "stack", y, h: H, x, w: 0.9 * H, covers: s.items.slice(cut, cut + 3), more: s.items.length - cut, session: s.key });
        y += H + ROW_GAP;
      } else {
        y = rows(s.items, ratios, usable, H, y, blocks, rects);
      }
      y += SESSION_AFTER - ROW_GAP;
    }
    y += DAY_AFTER;
  }
  return { height: y, blocks, rects, months };
}

// Blocks that intersect [top, bottom]; blocks are ordered by y, rows share theirs.
export function blocksIn(l: TimelineLayout, top: number, bottom: number): Block[] {
  const b = l.blocks;
  // The tallest block is a row of cells at most 1.6 × 220 px high.
  const reach = 400;
  let lo = 0;
  let hi = b.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (b[mid].y + reach < top) lo = mid + 1;
    else hi = mid;
  }
  const out: Block[] = [];
  for (let k = lo; k < b.length && b[k].y <= bottom; k++) if (b[k].y + b[k].h >= top) out.push(b[k]);
  return out;
}

export function ratiosFor(items: AssetDto[]): Float64Array {
  const r = new Float64Array(items.length);
  for (let i = 0; i < items.length; i++) r[i] = itemRatio(items[i]);
  return r;
}

export function monthLabel(month: string): string {
  const [y, m] = month.split("-").map(Number);
  return new Date(y, m - 1, 1).toLocaleDateString("en-GB", { month: "long", year: "numeric" });
}
