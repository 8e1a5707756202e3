// What the Studio sheet keeps besides its view: the capture it is open on, the
// marks and the rules that turn pointer positions into marks. Positions are
// fractions of the captured window, so marks stay put when the backdrop or the
// padding changes the framed picture around it.
import { useSyncExternalStore } from "react";

export type Tool = "arrow" | "box" | "text" | "badge" | "redact" | "select";
export type MarkKind = Exclude<Tool, "select">;

export interface Mark {
  kind: MarkKind;
  x0: number;
  y0: number;
  x1: number;
  y1: number;
  color: string;
  text?: string;
}

// The capture's place in the framed preview, as fractions of the preview.
export interface CaptureWindow {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const BACKDROPS: readonly { bg: string; label: string }[] = [
  { bg: "auto", label: "Auto" },
  { bg: "blur", label: "Blur" },
  { bg: "transparent", label: "Transparent" },
];
export const BACKDROP_COLORS = ["#F4F1EA", "#171613", "#232B38", "#2F3D33", "#4A2430", "#C9C0B2"] as const;
export const MARK_COLORS = ["#B84A2E", "#1C1A17", "#FFFFFF"] as const;
export const TOOLS: readonly { tool: Tool; label: string }[] = [
  { tool: "arrow", label: "Arrow" },
  { tool: "box", label: "Box" },
  { tool: "text", label: "Text" },
  { tool: "badge", label: "Badge" },
  { tool: "redact", label: "Redact" },
  { tool: "select", label: "Select" },
];

export const PAD_MIN = 0;
export const PAD_MAX = 0.18;
export const PAD_STEP = 0.01;
export const PAD_DEFAULT = 0.07;
// Marks may reach a quarter of the capture beyond each edge.
export const REACH = 0.25;

export function padLabel(pad: number): string {
  return `${Math.round(pad * 100)}%`;
}

// A pointer position (fractions of the preview picture) as a fraction of the capture.
export function toCapture(px: number, py: number, win: CaptureWindow): { x: number; y: number } {
  const clamp = (v: number) => Math.min(1 + REACH, Math.max(-REACH, v));
  return { x: clamp((px - win.x) / win.w), y: clamp((py - win.y) / win.h) };
}

// A fraction of the capture as a fraction of the preview picture.
export function toPreview(x: number, y: number, win: CaptureWindow): { x: number; y: number } {
  return { x: win.x + x * win.w, y: win.y + y * win.h };
}

// Each new badge takes the number of badges present plus one.
export function nextBadge(marks: readonly Mark[]): string {
  return String(marks.filter((m) => m.kind === "badge").length + 1);
}

// The `annotations` argument: the list as JSON text, null when there is none.
export function annotationsArg(marks: readonly Mark[]): string | null {
  if (marks.length === 0) return null;
  return JSON.stringify(
    marks.map((m) =>
      m.kind === "text" || m.kind === "badge"
        ? { kind: m.kind, x0: m.x0, y0: m.y0, x1: m.x1, y1: m.y1, color: m.color, text: m.text ?? "" }
        : { kind: m.kind, x0: m.x0, y0: m.y0, x1: m.x1, y1: m.y1, color: m.color },
    ),
  );
}

// The mark under a point (fractions of the capture), the newest first; `slack`
// widens thin marks so that they can be caught.
export function markAt(marks: readonly Mark[], x: number, y: number, slack: number): number | null {
  for (let i = marks.length - 1; i >= 0; i--) {
    const m = marks[i];
    const left = Math.min(m.x0, m.x1) - slack;
    const right = Math.max(m.x0, m.x1) + slack;
    const top = Math.min(m.y0, m.y1) - slack;
    const bottom = Math.max(m.y0, m.y1) + slack;
    if (x >= left && x <= right && y >= top && y <= bottom) return i;
  }
  return null;
}

export function moved(m: Mark, dx: number, dy: number): Mark {
  const c = (v: number) => Math.min(1 + REACH, Math.max(-REACH, v));
  return { ...m, x0: c(m.x0 + dx), y0: c(m.y0 + dy), x1: c(m.x1 + dx), y1: c(m.y1 + dy) };
}

// Whether a typed colour is one the sheet sends ("#" and six hexadecimal digits).
export function isColor(text: string): boolean {
  return /^#[0-9a-fA-F]{6}$/.test(text);
}

// The sheet is open on one Studio file at a time; a new capture replaces it.
let openPath: string | null = null;
const watchers = new Set<() => void>();

export function setFramePath(path: string | null): void {
  openPath = path;
  watchers.forEach((w) => w());
}

// Whether the sheet is up (it then takes the window's keys).
export function frameSheetOpen(): boolean {
  return openPath !== null;
}

export function useFramePath(): string | null {
  return useSyncExternalStore(
    (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    () => openPath,
  );
}
