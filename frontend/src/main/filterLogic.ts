// Pure parts of the toolbar's filters: colour tolerance labels and palettes, the
// date calendar (ranges, month grid, quantile shading), the Type menu's groups and
// the sorts with their natural directions.
import type { FormatCount } from "./state";

// ---- colour ------------------------------------------------------------------------

export const TOL_MIN = 0.08;
export const TOL_MAX = 0.4;
export const TOL_STEP = 0.02;
export const FALLBACK_COLORS = ["#c25248", "#cf8a49", "#d3b354", "#5d8a63", "#5677a8", "#8568a8", "#1c1a17", "#8f8b83"];

export function toleranceLabel(t: number): string {
  if (t <= 0.14 + 1e-9) return "Exact shade";
  if (t >= 0.3 - 1e-9) return "Any similar";
  return "Balanced";
}

// The palette: saved colours, then up to 12 of the library's dominant colours that
// are not saved; the eight fallback colours when both are empty.
export function paletteOf(saved: string[], dominant: string[]): string[] {
  const s = saved.map((c) => c.toLowerCase());
  const d = dominant.map((c) => c.toLowerCase()).filter((c) => !s.includes(c)).slice(0, 12);
  if (s.length === 0 && d.length === 0) return [...FALLBACK_COLORS];
  return [...s, ...d];
}

// "#" and six lower-case hex digits, from what the user typed (with or without "#").
export function normalizeHex(text: string): string | null {
  const t = text.trim().toLowerCase().replace(/^#/, "");
  return /^[0-9a-f]{6}$/.test(t) ? "#" + t : null;
}

// ---- dates -------------------------------------------------------------------------

export interface Range {
  from: number; // Unix seconds, start of the first day
  to: number; // Unix seconds, last second of the last day
}

function startOfDay(y: number, m: number, d: number): number {
  return Math.floor(new Date(y, m, d, 0, 0, 0, 0).getTime() / 1000);
}

function endOfDay(y: number, m: number, d: number): number {
  return Math.floor(new Date(y, m, d, 23, 59, 59, 0).getTime() / 1000);
}

// "Today", "Last 7 days", "Last 30 days": from the start of the first day to the
// last second of today, in local time.
export function presetRange(days: 1 | 7 | 30, nowMs: number): Range {
  const n = new Date(nowMs);
  return { from: startOfDay(n.getFullYear(), n.getMonth(), n.getDate() - (days - 1)), to: endOfDay(n.getFullYear(), n.getMonth(), n.getDate()) };
}

export function parseDay(day: string): [number, number, number] | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  return m ? [Number(m[1]), Number(m[2]) - 1, Number(m[3])] : null;
}

export function dayRange(a: string, b: string): Range | null {
  const [x, y] = a <= b ? [a, b] : [b, a];
  const p = parseDay(x);
  const q = parseDay(y);
  if (!p || !q) return null;
  return { from: startOfDay(...p), to: endOfDay(...q) };
}

export function rangeLabel(a: string, b: string | null): string {
  const fmt = (d: string) => {
    const p = parseDay(d);
    return p ? new Date(p[0], p[1], p[2]).toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric" }) : d;
  };
  if (!b || a === b) return fmt(a);
  const [x, y] = a <= b ? [a, b] : [b, a];
  return `${fmt(x)} – ${fmt(y)}`;
}

// The weeks of a month, Monday first; each cell a "YYYY-MM-DD" or null outside it.
export function monthGrid(year: number, month: number): (string | null)[][] {
  const first = new Date(year, month, 1);
  const lead = (first.getDay() + 6) % 7;
  const days = new Date(year, month + 1, 0).getDate();
  const cells: (string | null)[] = Array(lead).fill(null);
  for (let d = 1; d <= days; d++) cells.push(`${year}-${String(month + 1).padStart(2, "0")}-${String(d).padStart(2, "0")}`);
  while (cells.length % 7) cells.push(null);
  const weeks: (string | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}

// Nearest-rank quantile of sorted values.
function quantile(sorted: number[], p: number): number {
  if (sorted.length === 0) return 0;
  const k = Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1));
  return sorted[k];
}

// The quantile thresholds of the non-zero day counts.
export function shadeThresholds(counts: number[]): number[] {
  const nz = counts.filter((c) => c > 0).sort((a, b) => a - b);
  return [0.3, 0.55, 0.8, 0.95].map((p) => quantile(nz, p));
}

// Five levels: 0 for a day without items; otherwise 1 up to the 55 % quantile,
// 2 up to the 80 %, 3 up to the 95 %, 4 above (days at or below the 30 % quantile
// are the faintest non-empty shade).
export function shadeLevel(count: number, t: number[]): number {
  if (count <= 0) return 0;
  if (count > t[3]) return 4;
  if (count > t[2]) return 3;
  if (count > t[1]) return 2;
  return 1;
}

// ---- type menu ---------------------------------------------------------------------

export const TYPE_GROUPS: string[][] = [
  ["photo", "clipped"],
  ["png", "jpg", "webp", "gif", "tiff", "tif", "bmp", "heic", "heif", "avif", "raw"],
  ["svg", "pdf"],
  ["font", "fonts", "ttf", "otf", "woff", "woff2"],
  ["mp4", "mov", "m4v", "webm", "mkv"],
  ["bookmark", "article"],
];

const CAPITALISED = new Set(["photo", "clipped", "link", "bookmark", "article", "image", "video", "font"]);

export function formatName(f: string): string {
  const l = f.toLowerCase();
  if (l === "bookmark") return "Link";
  if (CAPITALISED.has(l)) return l[0].toUpperCase() + l.slice(1);
  return f.toUpperCase();
}

export function typeGroups(formats: FormatCount[], links: boolean, articles: boolean): FormatCount[][] {
  const shown = formats.filter((f) => (links || f.format !== "bookmark") && (articles || f.format !== "article"));
  const groups: FormatCount[][] = TYPE_GROUPS.map(() => []);
  const others: FormatCount[] = [];
  for (const f of shown) {
    const g = TYPE_GROUPS.findIndex((names) => names.includes(f.format.toLowerCase()));
    (g >= 0 ? groups[g] : others).push(f);
  }
  return [...groups, others].map((g) => g.sort((a, b) => b.count - a.count)).filter((g) => g.length > 0);
}

// ---- sorts -------------------------------------------------------------------------

export const GRID_SORTS: [string, string][] = [
  ["import", "Import order"],
  ["recent", "Recent"],
  ["name", "Name"],
  ["size", "Size"],
  ["ratio", "Ratio"],
  ["color", "Color"],
];
export const ARTICLE_SORTS: [string, string][] = [
  ["saved", "Date saved"],
  ["published", "Publication date"],
  ["title", "Title"],
  ["length", "Reading time"],
];
export const LINK_SORTS: [string, string][] = [
  ["saved", "Date saved"],
  ["published", "Publication date"],
  ["title", "Title"],
  ["site", "Site"],
];

const DESCENDING = new Set(["import", "recent", "size", "saved", "published"]);

export function naturalDir(sort: string): "asc" | "desc" {
  return DESCENDING.has(sort) ? "desc" : "asc";
}
