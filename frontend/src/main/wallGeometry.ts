// The wall's geometry: item sizes, their places along the looped walkway, the
// camera's field of view and the timings of its moves. World units are CSS
// pixels at the wall: the camera stands CAMERA_DISTANCE away with a field of
// view that shows exactly the view's height there.

export const ITEM_MAX_W = 0.58;
export const ITEM_MAX_H = 0.74;
export const GAP_RATIO = 0.08;
// At this distance a vertical field of view of 2·atan(h / 4000) spans h units.
export const CAMERA_DISTANCE = 2000;
export const MAX_DENSITY = 2;
// Quiet time after the last wheel step (and after a drag) before the walk
// settles on the nearest item.
export const WHEEL_SETTLE_MS = 80;
export const DRAG_SETTLE_MS = 400;
// Pointer travel under which a press counts as a click.
export const CLICK_SLOP_PX = 4;
export const PICK_MIN_MS = 1200;
export const PICK_MAX_MS = 2600;
export const ENTRY_ITEMS = 6;
export const ENTRY_MS = 2400;
export const ENTRY_DELAY_MS = 120;
// With more items than this, textures of items far from view are released.
export const KEEP_ALL_TEXTURES = 80;

export interface Size {
  w: number;
  h: number;
}

// Vertical field of view in degrees for a view `height` px high.
export function fieldOfView(height: number): number {
  return (2 * Math.atan(height / 4000) * 180) / Math.PI;
}

export function itemSize(ratio: number, width: number, height: number): Size {
  const r = Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  const maxW = ITEM_MAX_W * width;
  const maxH = ITEM_MAX_H * height;
  return r >= maxW / maxH ? { w: maxW, h: maxW / r } : { w: maxH * r, h: maxH };
}

export interface Walk {
  // Distance along the loop of each item's centre.
  centres: number[];
  sizes: Size[];
  length: number;
  gap: number;
}

export function layoutWalk(ratios: number[], width: number, height: number): Walk {
  const sizes = ratios.map((r) => itemSize(r, width, height));
  const mean = sizes.length ? sizes.reduce((s, x) => s + x.w, 0) / sizes.length : 0;
  const gap = GAP_RATIO * mean;
  const centres: number[] = [];
  let at = 0;
  for (const s of sizes) {
    centres.push(at + s.w / 2);
    at += s.w + gap;
  }
  return { centres, sizes, length: Math.max(at, 1), gap };
}

export function wrap(s: number, length: number): number {
  return ((s % length) + length) % length;
}

// The shortest signed move along the loop from `from` to `to`.
export function loopDelta(from: number, to: number, length: number): number {
  let d = wrap(to - from, length);
  if (d > length / 2) d -= length;
  return d;
}

// The index of the item whose centre is nearest to `s` along the loop.
export function nearestItem(centres: number[], s: number, length: number): number {
  if (!centres.length) return -1;
  const x = wrap(s, length);
  let lo = 0;
  let hi = centres.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (centres[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  const cands = [lo % centres.length, (lo - 1 + centres.length) % centres.length];
  return cands.reduce((best, i) => (Math.abs(loopDelta(x, centres[i], length)) < Math.abs(loopDelta(x, centres[best], length)) ? i : best), cands[0]);
}

// A random jump lasts longer the farther it goes, half the loop taking longest.
export function pickDuration(distance: number, length: number): number {
  const f = length > 0 ? Math.min(1, Math.abs(distance) / (length / 2)) : 0;
  return PICK_MIN_MS + (PICK_MAX_MS - PICK_MIN_MS) * f;
}

export interface PathPoint {
  x: number;
  z: number;
  // Heading of the walk; the wall faces the inside of the loop.
  angle: number;
}

// The walkway: a long straight side, a corner, a short side, the back wall
// (parallel to the first side), a corner and the short side back, with rounded
// corners so that the camera turns rather than jumps.
function segments(length: number): { len: number; turn: number }[] {
  const r = Math.min(0.03 * length, 1200);
  const arc = (Math.PI / 2) * r;
  const long = 0.35 * length;
  const short = Math.max(0, (length - 2 * long - 4 * arc) / 2);
  return [
    { len: long, turn: 0 },
    { len: arc, turn: Math.PI / 2 },
    { len: short, turn: 0 },
    { len: arc, turn: Math.PI / 2 },
    { len: long, turn: 0 },
    { len: arc, turn: Math.PI / 2 },
    { len: short, turn: 0 },
    { len: arc, turn: Math.PI / 2 },
  ];
}

export function pathPoint(s: number, length: number): PathPoint {
  let rest = wrap(s, length);
  let x = 0;
  let z = 0;
  let angle = 0;
  for (const seg of segments(length)) {
    const step = Math.min(rest, seg.len);
    if (seg.turn === 0 || seg.len === 0) {
      x += step * Math.cos(angle);
      z += step * Math.sin(angle);
    } else {
      const r = seg.len / seg.turn;
      // The arc bends toward the inside normal (-sin, cos).
      const cx = x - r * Math.sin(angle);
      const cz = z + r * Math.cos(angle);
      const a = angle + (step / seg.len) * seg.turn;
      x = cx + r * Math.sin(a);
      z = cz - r * Math.cos(a);
      angle = a;
    }
    rest -= step;
    if (rest <= 0) break;
  }
  return { x, z, angle };
}
