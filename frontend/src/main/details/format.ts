// Texts of the details panel: numbers, sizes, format names, nouns, dates and the
// camera facts line.
import { extension } from "../../kinds";

// Numbers grouped the English way ("12,480").
export function grouped(n: number): string {
  return Math.round(n).toLocaleString("en-US");
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// Bytes by powers of 1024, one decimal above bytes ("512 B", "1.5 KB").
export function formatBytes(bytes: number): string {
  let v = Math.max(0, bytes);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${UNITS[u]}`;
}

const CAPITALISED = new Set(["photo", "clipped", "link", "bookmark", "article", "image", "video", "font"]);

// Format names: a capital initial for the kinds of item, upper case for file formats.
export function formatLabel(format: string): string {
  const f = format.toLowerCase();
  if (CAPITALISED.has(f)) return f[0].toUpperCase() + f.slice(1);
  return format.toUpperCase();
}

// What the panel counts in a view.
export function viewNoun(view: string): string {
  if (view === "bookmarks") return "links";
  if (view === "articles") return "articles";
  return "images";
}

export function plural(n: number, one: string, many = one + "s"): string {
  return `${grouped(n)} ${n === 1 ? one : many}`;
}

const pad = (n: number) => String(n).padStart(2, "0");

// A local calendar day as "YYYY-MM-DD".
export function dayKey(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The first and last second of a local day given as "YYYY-MM-DD" (Unix seconds).
export function dayRange(day: string): { from: number; to: number } {
  const [y, m, d] = day.split("-").map(Number);
  const start = new Date(y, m - 1, d, 0, 0, 0, 0).getTime();
  const end = new Date(y, m - 1, d, 23, 59, 59, 0).getTime();
  return { from: Math.floor(start / 1000), to: Math.floor(end / 1000) };
}

export function formatDate(unixSeconds: number | null | undefined): string | null {
  if (unixSeconds == null || !Number.isFinite(unixSeconds)) return null;
  const d = new Date(unixSeconds * 1000);
  return d.toLocaleString("en-GB", { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

export interface CameraFacts {
  make?: string | null;
  model?: string | null;
  lens?: string | null;
  exposure?: string | null;
  f_number?: string | number | null;
  iso?: string | number | null;
  focal?: string | number | null;
  taken?: number | null;
  taken_str?: string | null;
  lat?: number | null;
  lon?: number | null;
}

// The stored EXIF facts (a JSON object text); nothing when absent or unreadable.
export function parseExif(text: string | null | undefined): CameraFacts | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as CameraFacts) : null;
  } catch {
    return null;
  }
}

// "Canon EOS R5": the model alone when it already names the maker.
export function cameraName(f: CameraFacts): string | null {
  const make = (f.make ?? "").trim();
  const model = (f.model ?? "").trim();
  if (!make && !model) return null;
  if (!model) return make;
  if (!make || model.toLowerCase().startsWith(make.toLowerCase().split(" ")[0])) return model;
  return `${make} ${model}`;
}

const present = (v: unknown) => v !== null && v !== undefined && String(v).trim() !== "";

// "<s> s · f/<n> · ISO <n> · <mm> mm", with only the parts that are known.
export function exposureLine(f: CameraFacts): string | null {
  const parts: string[] = [];
  if (present(f.exposure)) parts.push(`${f.exposure} s`);
  if (present(f.f_number)) parts.push(`f/${f.f_number}`);
  if (present(f.iso)) parts.push(`ISO ${f.iso}`);
  if (present(f.focal)) parts.push(`${f.focal} mm`);
  return parts.length ? parts.join(" · ") : null;
}

// The maps web address for a position (OpenStreetMap, which every desktop opens).
export function mapUrl(lat: number, lon: number): string {
  const la = lat.toFixed(6);
  const lo = lon.toFixed(6);
  return `https://www.openstreetmap.org/?mlat=${la}&mlon=${lo}#map=15/${la}/${lo}`;
}

// The link status as the inspector tells it.
export function linkStatusText(status: number | null | undefined): string {
  if (status == null) return "Not checked yet";
  if (status === 0) return "Unreachable";
  if (status >= 400) return `Broken (HTTP ${status})`;
  return "Reachable";
}

// The answer of a link check as the context menu tells it.
export function checkResultText(status: number): string {
  if (status === 0) return "Unreachable";
  if (status >= 400) return `Broken link (HTTP ${status})`;
  return `Link is fine (HTTP ${status})`;
}

// The type of one item as the panel names it: Link, Article, else its file format.
export function itemType(item: { kind?: string | null; format?: string | null; rel?: string; name?: string }): string {
  if (item.kind === "bookmark") return "Link";
  if (item.kind === "article") return "Article";
  const f = item.format || extension(item.rel || item.name || "") || item.kind || "";
  return f ? formatLabel(f) : "";
}
