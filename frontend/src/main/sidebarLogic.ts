// Pure parts of the sidebar: which views it lists with which counts, and the
// collection tree's visible rows under the collapse state.
import type { LibraryCounts } from "../boot";
import type { View } from "../gridQuery";
import type { Addons } from "../prefs";
import type { FolderRow } from "./state";

export interface ViewRow {
  view: View;
  count: number;
}

export function viewRows(c: LibraryCounts | null, addons: Addons): ViewRow[] {
  const n = (k: keyof LibraryCounts) => (c ? c[k] ?? 0 : 0);
  const all = n("media") + (addons.links ? n("bookmarks") : 0) + (addons.articles ? n("articles") : 0);
  const rows: ViewRow[] = [{ view: "all", count: all }];
  if (addons.links || addons.articles) rows.push({ view: "media", count: n("media") });
  rows.push({ view: "captures", count: n("captures") });
  if (addons.links) rows.push({ view: "bookmarks", count: n("bookmarks") });
  if (addons.articles) rows.push({ view: "articles", count: n("articles") });
  rows.push({ view: "uncategorized", count: n("uncategorized") }, { view: "trash", count: n("trash") });
  return rows;
}

// Rows of the tree that are shown: a row is hidden while any of its ancestors is
// collapsed. `list_folders` answers the tree in display order with depths.
export function visibleFolders(rows: FolderRow[], collapsed: ReadonlySet<number>): FolderRow[] {
  const out: FolderRow[] = [];
  let hideBelow: number | null = null;
  for (const r of rows) {
    if (hideBelow != null && r.depth > hideBelow) continue;
    hideBelow = null;
    out.push(r);
    if (collapsed.has(r.id)) hideBelow = r.depth;
  }
  return out;
}

export function hasChildren(rows: FolderRow[], id: number): boolean {
  return rows.some((r) => r.parent_id === id);
}

// The ids of a collection and every collection below it (a collection cannot be
// moved into one of these).
export function subtree(rows: FolderRow[], id: number): Set<number> {
  const out = new Set<number>([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const r of rows) {
      if (r.parent_id != null && out.has(r.parent_id) && !out.has(r.id)) {
        out.add(r.id);
        grew = true;
      }
    }
  }
  return out;
}

// On first load of a vault (nothing saved), every parent starts collapsed.
export function initialCollapsed(rows: FolderRow[], saved: number[] | null): Set<number> {
  if (saved) return new Set(saved);
  return new Set(rows.filter((r) => hasChildren(rows, r.id)).map((r) => r.id));
}
