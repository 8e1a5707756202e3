// The article desk's pure rules: the dated groups of the list, reading time,
// the page kind, the text with its stored media, and the reading progress.
import type { AssetDto } from "../api";

export const WORDS_PER_MINUTE = 220;

export function readingMinutes(words: number): number {
  return Math.max(1, Math.round(words / WORDS_PER_MINUTE));
}

export function countWords(text: string | null | undefined): number {
  const t = (text ?? "").trim();
  return t === "" ? 0 : t.split(/\s+/u).length;
}

// The kind of page its structured data names, in the desk's words.
const KINDS: [RegExp, string][] = [
  [/LiveBlog/i, "Live blog"],
  [/Opinion/i, "Opinion"],
  [/Analysis/i, "Analysis"],
  [/News/i, "News"],
  [/Blog/i, "Blog post"],
  [/TechArticle|Documentation|HowTo/i, "Documentation"],
  [/Scholarly|Paper/i, "Paper"],
  [/Report/i, "Report"],
  [/Review/i, "Review"],
  [/Video/i, "Video"],
  [/Posting|SocialMedia/i, "Post"],
  [/Article/i, "Article"],
  [/WebPage/i, "Web page"],
];

export function pageKind(contentType: string | null | undefined): string | null {
  if (!contentType) return null;
  for (const [re, label] of KINDS) if (re.test(contentType)) return label;
  return null;
}

export interface DayGroup {
  label: string;
  items: AssetDto[];
  unread: number;
}

function dayKey(secs: number): string {
  const d = new Date(secs * 1000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export function dayLabel(secs: number, now = Date.now()): string {
  const key = dayKey(secs);
  if (key === dayKey(now / 1000)) return "Today";
  if (key === dayKey(now / 1000 - 86400)) return "Yesterday";
  return new Date(secs * 1000).toLocaleDateString("en", { day: "numeric", month: "long", year: "numeric" });
}

// The list in its order, cut where the saving day changes.
export function groupByDay(items: AssetDto[], isRead: (a: AssetDto) => boolean, now = Date.now()): DayGroup[] {
  const groups: DayGroup[] = [];
  let last: string | null = null;
  for (const a of items) {
    const secs = a.created_at ?? 0;
    const key = dayKey(secs);
    if (key !== last) {
      groups.push({ label: dayLabel(secs, now), items: [], unread: 0 });
      last = key;
    }
    const g = groups[groups.length - 1];
    g.items.push(a);
    if (!isRead(a)) g.unread++;
  }
  return groups;
}

export function deskHeader(total: number, unread: number): string {
  return `${total} saved, ${unread} you have not read yet. Use ↑ ↓ to move through the list.`;
}

// True when the text opens with a picture: the cover would show it twice.
export function startsWithImage(markdown: string): boolean {
  return /^\s*(?:\[\s*)?!\[/.test(markdown);
}

// The sanitised text with every stored picture pointed at its file in the
// vault. The swap happens in an inert template, after the sanitiser (which
// keeps only web addresses), so no remote copy is ever requested first.
export function withStoredMedia(html: string, media: Record<string, string> | null | undefined, toUrl: (path: string) => string): string {
  if (!media || Object.keys(media).length === 0) return html;
  const t = document.createElement("template");
  t.innerHTML = html;
  for (const img of Array.from(t.content.querySelectorAll("img"))) {
    const stored = media[img.getAttribute("src") ?? ""];
    if (stored) img.setAttribute("src", toUrl(stored));
  }
  return t.innerHTML;
}

// Reading progress: scroll position over scrollable height, three decimals.
export function scrollProgress(scrollTop: number, scrollHeight: number, clientHeight: number): number {
  const room = scrollHeight - clientHeight;
  if (room <= 0) return 1;
  return Math.round(Math.min(1, Math.max(0, scrollTop / room)) * 1000) / 1000;
}

export const OPEN_PROGRESS = 0.05;
export const RESUME_MAX = 0.97;
export const FITS_SPARE_PX = 48;
export const FITS_READ_MS = 1500;
export const STORE_DELAY_MS = 300;
