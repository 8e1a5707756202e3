// The image viewer's zoom: a factor over the fitted size, moved by the wheel.

// Past 16 times the fitted size a picture shows single pixels as blocks and the
// pan distance grows past what a drag can cover.
export const MAX_ZOOM = 16;
// A wheel notch of 100 (one line on most mice) scales by e, a smooth exponential
// feel in both directions.
const WHEEL_RATE = 0.01;

// The zoom after a wheel movement of `delta` (negative: towards the user, larger),
// never below the fitted size nor above MAX_ZOOM.
export function wheelZoom(zoom: number, delta: number): number {
  const next = zoom * Math.exp(-WHEEL_RATE * delta);
  return Math.min(MAX_ZOOM, Math.max(1, next));
}
