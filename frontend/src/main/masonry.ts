// Placement of the grid's cells: a masonry of equal-width columns, each item going
// into the shortest column, and the lookup of the cells near the visible area. Pure
// arithmetic over typed arrays, so that 100,000 items lay out in a few milliseconds.
import type { AssetDto } from "../api";

export const GAP = 16;
// Cells are built while they are within this distance of the visible area.
export const OVERSCAN = 600;

export function columnCount(width: number, target: number): number {
  if (!(width > 0) || !(target > 0)) return 1;
  return Math.max(1, Math.round(width / target));
}

// Width over height of a cell.
export function itemRatio(a: Pick<AssetDto, "kind" | "ratio" | "thumb_path"> & { has_preview?: boolean }): number {
  if (a.kind === "article") return 0.82;
  if (a.kind === "bookmark") return linkHasPreview(a) ? 1.27 : 1.6;
  const r = a.ratio;
  return typeof r === "number" && Number.isFinite(r) && r > 0 ? r : 1;
}

// A link has a preview image when the back end named a thumbnail for it (links
// without one have only their site icon).
export function linkHasPreview(a: { thumb_path?: string | null; has_preview?: boolean }): boolean {
  if (typeof a.has_preview === "boolean") return a.has_preview;
  return !!a.thumb_path;
}

export interface Masonry {
  columns: number;
  colWidth: number;
  height: number;
  // x, y, width, height of item i at 4i .. 4i+3.
  rects: Float64Array;
  // The item indices of each column, top to bottom.
  byColumn: Int32Array[];
}

export function placeMasonry(ratios: ArrayLike<number>, width: number, target: number): Masonry {
  const columns = columnCount(width, target);
  const colWidth = Math.max(0, (width - GAP * (columns - 1)) / columns);
  const n = ratios.length;
  const rects = new Float64Array(n * 4);
  const heights = new Float64Array(columns);
  const counts = new Int32Array(columns);
  const colOf = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    let c = 0;
    for (let k = 1; k < columns; k++) if (heights[k] < heights[c]) c = k;
    const r = ratios[i] > 0 ? ratios[i] : 1;
    const h = colWidth / r;
    const y = heights[c] === 0 && counts[c] === 0 ? 0 : heights[c] + GAP;
    rects[i * 4] = c * (colWidth + GAP);
    rects[i * 4 + 1] = y;
    rects[i * 4 + 2] = colWidth;
    rects[i * 4 + 3] = h;
    heights[c] = y + h;
    counts[c]++;
    colOf[i] = c;
  }
  const byColumn = Array.from({ length: columns }, (_, c) => new Int32Array(counts[c]));
  const fill = new Int32Array(columns);
  for (let i = 0; i < n; i++) byColumn[colOf[i]][fill[colOf[i]]++] = i;
  let height = 0;
  for (let c = 0; c < columns; c++) height = Math.max(height, heights[c]);
  return { columns, colWidth, height, rects, byColumn };
}

// Indices of the items whose cells intersect [top, bottom], in item order. Each
// column is sorted by position, so two binary searches per column suffice.
export function cellsIn(m: Masonry, top: number, bottom: number): number[] {
  const out: number[] = [];
  for (const col of m.byColumn) {
    let lo = 0;
    let hi = col.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const i = col[mid];
      if (m.rects[i * 4 + 1] + m.rects[i * 4 + 3] < top) lo = mid + 1;
      else hi = mid;
    }
    for (let k = lo; k < col.length; k++) {
      const i = col[k];
      if (m.rects[i * 4 + 1] > bottom) break;
      out.push(i);
    }
  }
  return out.sort((a, b) => a - b);
}

// ---- split grid (word and picture results) ---------------------------------------

export const SECTION_HEADER = 26;
export const SECTION_SPACING = 22;

export interface SplitLayout {
  height: number;
  rects: Float64Array;
  headers: { y: number; title: string }[];
}

// Justified rows: items join a row until the row, scaled to the full width, is
// lower than the target height; the last row keeps its full-width height, capped.
function justify(ratios: ArrayLike<number>, from: number, to: number, width: number, target: number, y0: number, rects: Float64Array): number {
  let y = y0;
  let start = from;
  let sum = 0;
  const close = (end: number, last: boolean) => {
    const gaps = GAP * (end - start - 1);
    let h = (width - gaps) / sum;
    if (last) h = Math.min(h, 1.35 * target);
    let x = 0;
    for (let i = start; i < end; i++) {
      const w = h * ratios[i];
      rects.set([x, y, w, h], i * 4);
      x += w + GAP;
    }
    y += h + GAP;
  };
  for (let i = from; i < to; i++) {
    sum += ratios[i] > 0 ? ratios[i] : 1;
    const gaps = GAP * (i - start);
    if ((width - gaps) / sum < target) {
      close(i + 1, false);
      start = i + 1;
      sum = 0;
    }
  }
  if (start < to) close(to, true);
  return to > from ? y - GAP : y;
}

export function placeSplit(ratios: ArrayLike<number>, wordCount: number, width: number, targetCell: number): SplitLayout {
  const columns = columnCount(width, targetCell);
  const target = width / columns / 1.15;
  const rects = new Float64Array(ratios.length * 4);
  const headers: SplitLayout["headers"] = [{ y: 0, title: "In names, tags and text" }];
  let y = justify(ratios, 0, wordCount, width, target, SECTION_HEADER, rects);
  const second = y + SECTION_SPACING;
  headers.push({ y: second, title: "Found in the pictures" });
  y = justify(ratios, wordCount, ratios.length, width, target, second + SECTION_HEADER, rects);
  return { height: y, rects, headers };
}

// Rows of a split layout are ordered by position, so a linear scan from a binary
// search start finds the visible ones.
export function rectsIn(rects: Float64Array, top: number, bottom: number): number[] {
  const n = rects.length / 4;
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rects[mid * 4 + 1] + rects[mid * 4 + 3] < top) lo = mid + 1;
    else hi = mid;
  }
  const out: number[] = [];
  for (let i = lo; i < n; i++) {
    if (rects[i * 4 + 1] > bottom) {
      // Items of the same row share their y; a later row starts lower.
      break;
    }
    out.push(i);
  }
  return out;
}

// ---- arrow keys ------------------------------------------------------------------

export type Arrow = "left" | "right" | "up" | "down";

// The next item for an arrow key, from the cells' rectangles. Without a current
// item, left and up take the last item, right and down the first. Up and down take
// the cell whose centre is at least 8 px above or below, scored by vertical distance
// plus 2.5 times the horizontal distance; no such cell keeps the current one.
export function arrowTarget(rects: ArrayLike<number>, current: number | null, key: Arrow): number | null {
  const n = Math.floor(rects.length / 4);
  if (n === 0) return null;
  if (current == null || current < 0 || current >= n) return key === "left" || key === "up" ? n - 1 : 0;
  if (key === "left") return Math.max(0, current - 1);
  if (key === "right") return Math.min(n - 1, current + 1);
  const cx = rects[current * 4] + rects[current * 4 + 2] / 2;
  const cy = rects[current * 4 + 1] + rects[current * 4 + 3] / 2;
  let best = current;
  let bestScore = Infinity;
  for (let i = 0; i < n; i++) {
    if (i === current) continue;
    const x = rects[i * 4] + rects[i * 4 + 2] / 2;
    const y = rects[i * 4 + 1] + rects[i * 4 + 3] / 2;
    const dy = key === "up" ? cy - y : y - cy;
    if (dy < 8) continue;
    const score = dy + 2.5 * Math.abs(x - cx);
    if (score < bestScore) {
      bestScore = score;
      best = i;
    }
  }
  return best;
}
