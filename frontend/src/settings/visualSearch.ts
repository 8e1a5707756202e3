// The texts and the progress of the Visual search page: what the model costs to
// download and to index, and the state of an install followed by an index build.

export interface ModelStatus {
  installed: boolean;
  download_bytes: number;
  indexed: number;
  total: number;
}

// Indexing takes about this long per item on a laptop's CPU; the estimate only
// sets expectations, so it is rounded and never shown below one second.
export const MS_PER_ITEM = 15;

export function readStatus(v: unknown): ModelStatus | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.installed !== "boolean") return null;
  const n = (x: unknown) => (typeof x === "number" && Number.isFinite(x) && x >= 0 ? x : 0);
  return { installed: o.installed, download_bytes: n(o.download_bytes), indexed: n(o.indexed), total: n(o.total) };
}

export function megabytes(bytes: number): string {
  return `${Math.round(bytes / 1_048_576)} MB`;
}

export function missing(s: ModelStatus): number {
  return Math.max(0, s.total - s.indexed);
}

export function indexEstimate(items: number): string {
  const seconds = Math.max(1, Math.round((items * MS_PER_ITEM) / 1000));
  return `${seconds.toLocaleString("en-US")} s to index ${items.toLocaleString("en-US")} ${items === 1 ? "item" : "items"}`;
}

export function indexedLine(s: ModelStatus): string {
  return `${s.indexed.toLocaleString("en-US")} of ${s.total.toLocaleString("en-US")} images indexed`;
}

// What the page is doing: nothing, downloading (with its share), indexing.
export type Work = { kind: "idle" } | { kind: "download"; percent: number } | { kind: "index"; done: number; total: number };

export function downloadPercent(payload: unknown): number | null {
  if (!payload || typeof payload !== "object") return null;
  const { received, total } = payload as { received?: unknown; total?: unknown };
  if (typeof received !== "number" || typeof total !== "number" || total <= 0) return null;
  return Math.min(100, Math.floor((received * 100) / total));
}

export function indexProgress(payload: unknown): { done: number; total: number } | null {
  if (!payload || typeof payload !== "object") return null;
  const { done, total } = payload as { done?: unknown; total?: unknown };
  if (typeof done !== "number" || typeof total !== "number") return null;
  return { done, total };
}

export function workLine(w: Work): string | null {
  switch (w.kind) {
    case "download":
      return `Downloading ${w.percent}%`;
    case "index":
      return `Indexing ${w.done.toLocaleString("en-US")} of ${w.total.toLocaleString("en-US")}`;
    default:
      return null;
  }
}
