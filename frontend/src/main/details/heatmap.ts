// The activity heat map of the statistics panel: the last 15 weeks, one column per
// week starting on Monday, the current week last. Days after today and days before
// the oldest day with items stay blank; the others are shaded in four levels by
// their share of the busiest day shown.
import { dayKey } from "./format";

export const WEEKS = 15;

export interface DayCount {
  day: string; // "YYYY-MM-DD", local
  count: number;
}

export interface HeatDay {
  day: string;
  count: number;
  level: 0 | 1 | 2 | 3 | 4; // 0: no items that day
  blank: boolean;
}

export interface HeatMap {
  columns: HeatDay[][]; // WEEKS columns of 7 days, Monday first
  months: { column: number; label: string }[];
  thisWeek: number;
  lastWeek: number;
  total: number;
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function level(count: number, busiest: number): HeatDay["level"] {
  if (count <= 0 || busiest <= 0) return 0;
  const share = count / busiest;
  if (share >= 0.75) return 4;
  if (share >= 0.5) return 3;
  if (share >= 0.25) return 2;
  return 1;
}

// `activity` lists days with their item counts (any order, days outside the 15
// weeks allowed); `now` is the page's clock.
export function buildHeatMap(activity: readonly DayCount[], now: Date): HeatMap {
  const counts = new Map<string, number>();
  let oldest: string | null = null;
  for (const a of activity) {
    if (!a || typeof a.day !== "string" || !(a.count > 0)) continue;
    counts.set(a.day, (counts.get(a.day) ?? 0) + a.count);
    if (oldest === null || a.day < oldest) oldest = a.day;
  }
  const today = dayKey(now);
  const weekday = (now.getDay() + 6) % 7; // Monday 0
  const first = new Date(now.getFullYear(), now.getMonth(), now.getDate() - weekday - 7 * (WEEKS - 1));

  const columns: HeatDay[][] = [];
  const months: HeatMap["months"] = [];
  let busiest = 0;
  for (let w = 0; w < WEEKS; w++) {
    const col: HeatDay[] = [];
    for (let d = 0; d < 7; d++) {
      // Built from the calendar date, so a change to or from summer time keeps the days.
      const date = new Date(first.getFullYear(), first.getMonth(), first.getDate() + 7 * w + d);
      const key = dayKey(date);
      const blank = key > today || oldest === null || key < oldest;
      const count = blank ? 0 : counts.get(key) ?? 0;
      if (count > busiest) busiest = count;
      if (date.getDate() === 1) months.push({ column: w, label: MONTHS[date.getMonth()] });
      col.push({ day: key, count, level: 0, blank });
    }
    columns.push(col);
  }
  let total = 0;
  for (const col of columns)
    for (const day of col) {
      day.level = level(day.count, busiest);
      total += day.count;
    }
  const sum = (col: HeatDay[]) => col.reduce((s, d) => s + d.count, 0);
  return { columns, months, thisWeek: sum(columns[WEEKS - 1]), lastWeek: sum(columns[WEEKS - 2]), total };
}
