// What the update dialog shows of a release: the notes of the versions the user has
// not seen yet, and the progress of the download. The notes come from the network,
// so they reach the page only through the sanitiser (markdown.ts).
import { renderMarkdown } from "../markdown";

export const NO_NOTES = "Bug fixes and improvements.";

// "## 1.4.0", "## v1.4.0 (September)": a section head names its version first.
const SECTION_HEAD = /^## +v?(\d+(?:\.\d+)*)/;

function parts(v: string): number[] {
  return v
    .trim()
    .replace(/^v/, "")
    .split(".")
    .map((p) => parseInt(p, 10))
    .map((n) => (Number.isFinite(n) ? n : 0));
}

// Number by number; a missing part counts as 0, so 1.3.19.0 equals 1.3.19.
export function compareVersions(a: string, b: string): number {
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

// The Markdown to show for `notes` when `running` is the version in use.
export function notesSince(notes: string | null | undefined, running: string): string {
  const text = (notes ?? "").trim();
  if (text === "") return NO_NOTES;
  const sections: { version: string; body: string[] }[] = [];
  for (const line of text.split(/\r?\n/)) {
    const head = SECTION_HEAD.exec(line);
    if (head) sections.push({ version: head[1], body: [] });
    else if (sections.length > 0) sections[sections.length - 1].body.push(line);
  }
  if (sections.length === 0) return text;
  const newer = sections.filter((s) => compareVersions(s.version, running) > 0);
  if (newer.length === 0) return NO_NOTES;
  if (newer.length === 1) return newer[0].body.join("\n").trim() || NO_NOTES;
  return newer.map((s) => `### ${s.version}\n\n${s.body.join("\n").trim()}`).join("\n\n");
}

export function notesHtml(notes: string | null | undefined, running: string): string {
  return renderMarkdown(notesSince(notes, running));
}

// The bar's percentage: null while the size is unknown (an indeterminate bar), at
// most 99 until the install answered, since the bytes still have to be verified
// and put in place.
export function installPercent(downloaded: number, total: number | null | undefined, finished = false): number | null {
  if (finished) return 100;
  if (!total || total <= 0) return null;
  return Math.min(99, Math.max(0, Math.floor((downloaded * 100) / total)));
}
