// The PDF viewer's arithmetic: the scale steps and which pages are near enough
// to the view to be drawn.

export const MIN_SCALE = 0.4;
export const MAX_SCALE = 4;
export const SCALE_STEP = 0.25;
// Pages start drawing this far before they scroll into view, so that a steady
// scroll meets finished pages.
export const NEAR_PX = 400;
// Sharper than twice the CSS pixel costs memory without a visible gain.
export const MAX_DENSITY = 2;

export function stepScale(scale: number, dir: 1 | -1): number {
  const next = Math.round((scale + dir * SCALE_STEP) * 100) / 100;
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, next));
}

export function density(devicePixelRatio: number): number {
  return Math.min(MAX_DENSITY, devicePixelRatio > 0 ? devicePixelRatio : 1);
}

// Indexes of the pages (tops and heights in CSS px, in order) that come within
// NEAR_PX of the visible band [top, top + height].
export function pagesNear(tops: number[], heights: number[], top: number, height: number): number[] {
  const lo = top - NEAR_PX;
  const hi = top + height + NEAR_PX;
  const out: number[] = [];
  for (let i = 0; i < tops.length; i++) if (tops[i] + heights[i] >= lo && tops[i] <= hi) out.push(i);
  return out;
}

// The page (0-based) whose area holds the middle of the view.
export function currentPage(tops: number[], top: number, height: number): number {
  const mid = top + height / 3;
  let cur = 0;
  for (let i = 0; i < tops.length; i++) if (tops[i] <= mid) cur = i;
  return cur;
}
