// The export dialog's rules without the dialog: the remembered choices, the file
// name proposed for one item, the arguments of `export_assets` and the report.
import { getItem, setItem } from "../prefs";

export type ExportFormat = "png" | "jpeg" | "webp" | "tiff" | "heic" | "avif";

export interface FormatChoice {
  id: ExportFormat;
  label: string;
  // Whether the encoder takes a quality (WebP is written lossless).
  quality: boolean;
}

export const FORMATS: readonly FormatChoice[] = [
  { id: "png", label: "PNG", quality: false },
  { id: "jpeg", label: "JPEG", quality: true },
  { id: "webp", label: "WebP (lossless)", quality: false },
  { id: "tiff", label: "TIFF", quality: false },
  { id: "heic", label: "HEIC", quality: true },
  { id: "avif", label: "AVIF", quality: true },
];

// What the dialog is opened on.
export interface ExportTarget {
  ids: number[];
  // The one item's title and name, for the proposed file name.
  item?: { title?: string | null; name: string } | null;
}

export interface ExportPrefs {
  format: ExportFormat;
  quality: number;
  resize: boolean;
  maxSide: number;
}

export const DEFAULT_EXPORT: ExportPrefs = { format: "jpeg", quality: 90, resize: false, maxSide: 2000 };
export const MIN_QUALITY = 50;
export const MAX_QUALITY = 100;
const PREF_KEY = "exportPrefs";

export function hasQuality(format: ExportFormat): boolean {
  return FORMATS.find((f) => f.id === format)?.quality ?? false;
}

export function clampQuality(q: number): number {
  return Number.isFinite(q) ? Math.min(MAX_QUALITY, Math.max(MIN_QUALITY, Math.round(q))) : DEFAULT_EXPORT.quality;
}

export function readExportPrefs(): ExportPrefs {
  let saved: unknown = null;
  try {
    saved = JSON.parse(getItem(PREF_KEY) ?? "null");
  } catch {
    saved = null;
  }
  if (!saved || typeof saved !== "object") return { ...DEFAULT_EXPORT };
  const s = saved as Record<string, unknown>;
  const format = FORMATS.some((f) => f.id === s.format) ? (s.format as ExportFormat) : DEFAULT_EXPORT.format;
  const side = typeof s.maxSide === "number" && Number.isFinite(s.maxSide) && s.maxSide >= 1 ? Math.round(s.maxSide) : DEFAULT_EXPORT.maxSide;
  return {
    format,
    quality: typeof s.quality === "number" ? clampQuality(s.quality) : DEFAULT_EXPORT.quality,
    resize: typeof s.resize === "boolean" ? s.resize : DEFAULT_EXPORT.resize,
    maxSide: side,
  };
}

export function writeExportPrefs(p: ExportPrefs): void {
  setItem(PREF_KEY, JSON.stringify(p));
}

export function extensionFor(format: ExportFormat): string {
  return format === "jpeg" ? "jpg" : format;
}

// The name offered for one item: its title, else its name without its
// extension, with the format's extension. A slash would name a folder.
export function proposedName(item: { title?: string | null; name: string }, format: ExportFormat): string {
  const title = item.title?.trim();
  let base = title || item.name.replace(/\.[^./]*$/, "");
  base = base.replace(/[/\\]/g, "-").trim() || "Untitled";
  return `${base}.${extensionFor(format)}`;
}

export type Destination = { file: string } | { dir: string };

export function exportArgs(ids: readonly number[], dest: Destination, p: ExportPrefs): Record<string, unknown> {
  return {
    assetIds: [...ids],
    destDir: "dir" in dest ? dest.dir : null,
    destFile: "file" in dest ? dest.file : null,
    format: p.format,
    quality: hasQuality(p.format) ? clampQuality(p.quality) : null,
    maxSide: p.resize ? Math.max(1, Math.round(p.maxSide)) : null,
  };
}

export interface ExportReport {
  done: number;
  failed: string[];
}

export function exportSummary(r: ExportReport): string {
  return r.failed.length ? `${r.done} exported, ${r.failed.length} skipped` : `${r.done} exported`;
}

// The dialog's target for these ids; the item's names when there is one item.
export function exportTarget(ids: readonly number[], items: readonly { id: number; title?: string | null; name: string }[]): ExportTarget {
  const one = ids.length === 1 ? items.find((a) => a.id === ids[0]) : undefined;
  return { ids: [...ids], item: one ? { title: one.title ?? null, name: one.name } : null };
}
