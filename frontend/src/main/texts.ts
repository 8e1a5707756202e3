// The window's own texts that depend on the state: the scope name and count line of
// the title bar, the search status line, and the names of views.
import type { NamedCount } from "../boot";
import type { GridResult, GridState, View } from "../gridQuery";
import type { FolderRow } from "./state";

export const VIEW_NAMES: Record<View, string> = {
  all: "All",
  media: "Media",
  captures: "Library",
  bookmarks: "Bookmarks",
  articles: "Articles",
  uncategorized: "Uncategorized",
  trash: "Library",
};

// Names in the sidebar (the Links view is called Links there).
export const SIDEBAR_NAMES: Record<View, string> = {
  all: "All",
  media: "Media",
  captures: "Captures",
  bookmarks: "Links",
  articles: "Articles",
  uncategorized: "Uncategorized",
  trash: "Trash",
};

export function scopeName(g: Pick<GridState, "folder" | "tag" | "view">, folders: FolderRow[], tags: NamedCount[]): string {
  if (g.folder != null) return folders.find((f) => f.id === g.folder)?.name ?? "Collection";
  if (g.tag != null) {
    const t = tags.find((x) => x.id === g.tag);
    return t ? `#${t.name}` : "#";
  }
  return VIEW_NAMES[g.view];
}

const s = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function countLine(r: GridResult, selected: number, meaningSearch: boolean, engineOn: boolean): string {
  const n = r.items.length;
  if (selected > 0) return `${selected} selected`;
  // Only the head of the result is in: its length is not the count.
  if (r.partial) return "";
  if (meaningSearch && (r.source === "mixed" || r.source === "meaning")) {
    const m = s(n, "match", "matches");
    if (r.source === "mixed" && r.wordCount != null) return `${n} ${m} · ${r.wordCount} on the words, ${n - r.wordCount} on the pictures`;
    return `${n} ${m} · ${engineOn ? "found on this Mac" : "found with your API key"}`;
  }
  if (meaningSearch && r.source === "words" && n > 0) return `${n} ${s(n, "match", "matches")} · on the words`;
  return `${n} ${s(n, "item", "items")}`;
}

export function searchStatus(searching: boolean, text: string, r: GridResult, engineOn: boolean): string | null {
  const t = text.trim();
  if (t === "") return null;
  if (searching) return engineOn ? "Looking through your pictures…" : "Looking through your library…";
  const n = r.items.length;
  let line = `${n} ${s(n, "result", "results")} for “${t}”`;
  if (r.source === "mixed" && r.wordCount != null) line += ` · ${r.wordCount} by name · ${n - r.wordCount} by image`;
  return line;
}
