// What the Constellation view shares: the records `constellation_run` answers,
// the four modes, the open state, and the texts, layout and sheet made from a
// result (pure, so that they are tested without a window).
import { useSyncExternalStore } from "react";
import { withPaths, type AssetDto } from "../api";

export interface Star {
  asset: AssetDto;
  look: number;
  near: number;
  words: string[];
  palette_match: boolean;
  collection: string | null;
}

export interface Swatch {
  hex: string;
  role: "background" | "accent" | "light";
}

export interface StyleWord {
  word: string;
  weight: number;
}

export interface ConstellationResult {
  seeds: AssetDto[];
  items: Star[];
  surprise: Star[];
  style: StyleWord[];
  palette: Swatch[];
  collections: string[];
}

export type Keep = "close" | "colors" | "light" | "style";

export const MODES: { keep: Keep; label: string; hint: string }[] = [
  { keep: "close", label: "Everything", hint: "What belongs with the seeds." },
  { keep: "colors", label: "Colours", hint: "Same colours, everything else changes. Experimental." },
  { keep: "light", label: "Light", hint: "Same light, everything else changes. Experimental." },
  { keep: "style", label: "Style", hint: "Same style words, different pictures. Experimental." },
];

export const MAX_SEEDS = 5;
export const LIMIT = 16;
export const SHEET_WIDTH = 1600;
export const SHEET_HEIGHT = 1000;
export const SHEET_PIXELS = 2400;

// The view is one overlay of the main window, open on its seeds or closed.
let seeds: number[] | null = null;
const watchers = new Set<() => void>();

export function openConstellation(ids: number[]): void {
  seeds = ids.slice(0, MAX_SEEDS);
  watchers.forEach((w) => w());
}

export function closeConstellation(): void {
  seeds = null;
  watchers.forEach((w) => w());
}

export function useConstellationSeeds(): number[] | null {
  return useSyncExternalStore(
    (w) => (watchers.add(w), () => watchers.delete(w)),
    () => seeds,
    () => seeds,
  );
}

// The answer's records with their file paths, as the grid's records have them.
export function withRecordPaths(r: ConstellationResult, root: string): ConstellationResult {
  const star = (s: Star): Star => ({ ...s, asset: withPaths(s.asset, root) });
  return { ...r, seeds: r.seeds.map((a) => withPaths(a, root)), items: r.items.map(star), surprise: r.surprise.map(star) };
}

const capital = (w: string) => (w ? w[0].toUpperCase() + w.slice(1) : w);

// The first two style words with a capital initial, or "Constellation".
export function constellationName(style: readonly StyleWord[]): string {
  if (style.length === 0) return "Constellation";
  return style
    .slice(0, 2)
    .map((s) => capital(s.word))
    .join(" ");
}

export function sheetFileName(style: readonly StyleWord[]): string {
  return `Constellation, ${constellationName(style)}.png`;
}

export function savedLine(name: string, n: number): string {
  return `Saved as “${name}”, ${n} items`;
}

// The text "Copy for AI" puts on the clipboard.
export function textForAi(r: ConstellationResult): string {
  const ids = [...r.seeds.map((a) => a.id), ...r.items.map((s) => s.asset.id)];
  return [
    `Style: ${r.style.map((s) => s.word).join(", ")}`,
    `Palette: ${r.palette.map((s) => s.hex).join(", ")}`,
    `References (Corvane item ids): ${ids.join(", ")}`,
  ].join("\n");
}

// The ids a saved collection holds: the seeds, then the stars, once each.
export function memberIds(r: ConstellationResult): number[] {
  return [...new Set([...r.seeds.map((a) => a.id), ...r.items.map((s) => s.asset.id)])];
}

export interface Placed {
  id: number;
  x: number; // fraction of the map's width, 0..1
  y: number; // fraction of the map's height, 0..1
  size: number; // fraction of the map's height
  kind: "seed" | "star" | "surprise";
  near: number | null;
}

// Seeds in the middle, stars on rings around them in pick order (8 on the
// first ring, 16 on the next: far enough apart that no two pictures overlap),
// each nudged inwards the closer it looks; surprises in the bottom corners.
export const RING_FIRST = 8;

export function layout(r: ConstellationResult): Placed[] {
  const out: Placed[] = [];
  const n = r.seeds.length;
  // The map is wider than high: x spreads by this much more than y.
  const wide = 1.3;
  r.seeds.forEach((a, i) => {
    const angle = (2 * Math.PI * i) / Math.max(n, 1) - Math.PI / 2;
    const rad = n > 1 ? 0.1 : 0;
    out.push({ id: a.id, x: 0.5 + (rad * Math.cos(angle)) / wide, y: 0.5 + rad * Math.sin(angle), size: n > 1 ? 0.15 : 0.2, kind: "seed", near: null });
  });
  let ring = 0;
  let first = 0;
  while (first < r.items.length) {
    const count = Math.min(RING_FIRST * (ring + 1), r.items.length - first);
    for (let k = 0; k < count; k++) {
      const s = r.items[first + k];
      const angle = (2 * Math.PI * k) / count + ring * 0.4 - Math.PI / 2;
      const closeness = Math.max(0, Math.min(1, s.look));
      const rad = 0.3 + ring * 0.14 - closeness * 0.03;
      out.push({ id: s.asset.id, x: 0.5 + (rad * Math.cos(angle)) / wide, y: 0.5 + rad * Math.sin(angle), size: 0.12, kind: "star", near: s.near });
    }
    first += count;
    ring++;
  }
  r.surprise.forEach((s, i) => {
    out.push({ id: s.asset.id, x: i === 0 ? 0.07 : 0.93, y: 0.9, size: 0.11, kind: "surprise", near: null });
  });
  return out;
}

const esc = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

// The preview thumbnail of an item: the sheet is drawn at 2,400 pixels, more
// than the grid thumbnails hold.
export function previewPath(a: AssetDto, root: string): string {
  return `${root}/thumbs/${a.hash}_preview.jpg`;
}

// The 1600 × 1000 sheet of a result: lines to the nearest seed, the pictures, the
// swatches with their hex codes and the first style words.
export function sheetSvg(r: ConstellationResult, root: string): string {
  const W = SHEET_WIDTH;
  const H = SHEET_HEIGHT;
  const mapW = 1200;
  // Paper, whatever the palette: the swatches must stand out from it.
  const bg = "#FAF7F2";
  const ink = "#1C1A17";
  const placed = layout(r);
  const at = new Map(placed.map((p) => [p.id, p]));
  const assets = new Map<number, AssetDto>([...r.seeds.map((a) => [a.id, a] as const), ...r.items.map((s) => [s.asset.id, s.asset] as const), ...r.surprise.map((s) => [s.asset.id, s.asset] as const)]);
  const parts: string[] = [];
  parts.push(`<rect x="0" y="0" width="${W}" height="${H}" fill="${esc(bg)}"/>`);
  for (const p of placed) {
    if (p.near == null) continue;
    const s = at.get(p.near);
    if (!s) continue;
    parts.push(`<line x1="${(p.x * mapW).toFixed(1)}" y1="${(p.y * H).toFixed(1)}" x2="${(s.x * mapW).toFixed(1)}" y2="${(s.y * H).toFixed(1)}" stroke="${ink}" stroke-opacity="0.25" stroke-width="1.5"/>`);
  }
  for (const p of placed) {
    const a = assets.get(p.id);
    if (!a) continue;
    const side = p.size * H;
    const ratio = a.ratio && a.ratio > 0 ? a.ratio : 1;
    const w = ratio >= 1 ? side : side * ratio;
    const h = ratio >= 1 ? side / ratio : side;
    const x = p.x * mapW - w / 2;
    const y = p.y * H - h / 2;
    if (p.kind === "seed") parts.push(`<rect x="${(x - 4).toFixed(1)}" y="${(y - 4).toFixed(1)}" width="${(w + 8).toFixed(1)}" height="${(h + 8).toFixed(1)}" fill="none" stroke="${ink}" stroke-width="2"/>`);
    parts.push(`<image x="${x.toFixed(1)}" y="${y.toFixed(1)}" width="${w.toFixed(1)}" height="${h.toFixed(1)}" preserveAspectRatio="xMidYMid slice" href="${esc(previewPath(a, root))}"/>`);
  }
  const sx = mapW + 40;
  parts.push(`<text x="${sx}" y="80" font-family="sans-serif" font-size="34" fill="${ink}">${esc(constellationName(r.style))}</text>`);
  r.palette.forEach((s, i) => {
    const y = 130 + i * 70;
    parts.push(`<rect x="${sx}" y="${y}" width="56" height="56" rx="6" fill="${esc(s.hex)}" stroke="${ink}" stroke-opacity="0.2"/>`);
    parts.push(`<text x="${sx + 72}" y="${y + 35}" font-family="monospace" font-size="20" fill="${ink}">${esc(s.hex)}</text>`);
  });
  const wy = 130 + r.palette.length * 70 + 40;
  r.style.slice(0, 6).forEach((s, i) => {
    parts.push(`<text x="${sx}" y="${wy + i * 36}" font-family="sans-serif" font-size="22" fill="${ink}">${esc(s.word)}</text>`);
  });
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">${parts.join("")}</svg>`;
}
