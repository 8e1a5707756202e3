// The context menu of grid items: which variant an item gets, the entries of each,
// and where the menu sits in the window.
import type { AssetDto } from "../api";
import { isPdf } from "../kinds";

export type MenuVariant = "trash" | "link" | "article" | "file";

export function menuVariant(item: Pick<AssetDto, "kind">, view: string): MenuVariant {
  if (view === "trash") return "trash";
  if (item.kind === "bookmark") return "link";
  if (item.kind === "article") return "article";
  return "file";
}

// Entries an action takes: `id` names the action, `label` is shown, `key` is the
// shortcut hint.
export interface MenuEntry {
  id: string;
  label: string;
  key?: string;
  submenu?: boolean;
  danger?: boolean;
}

export type MenuLine = MenuEntry | "separator";

export interface MenuContext {
  count: number; // targets: the selection when the item is in it, else the item
  folder: { id: number; name: string } | null; // the collection open in the grid
  pinned: boolean; // the clicked item inside the open collection
  picture: boolean; // the clicked item is a still or animated picture
}

// A picture in the sense of the menu: something whose pixels can be copied or put
// on the desktop (not a video, a PDF, a font or a web item).
export function isPicture(item: Pick<AssetDto, "kind" | "is_video" | "rel" | "name">): boolean {
  if (item.is_video || item.kind === "video" || item.kind === "font" || item.kind === "bookmark" || item.kind === "article") return false;
  const file = item.rel || item.name || "";
  return !isPdf(file);
}

export function menuEntries(variant: MenuVariant, ctx: MenuContext): MenuLine[] {
  const all = (label: string) => (ctx.count > 1 ? `${label} (${ctx.count})` : label);
  const pinEntry: MenuLine[] = ctx.folder
    ? [ctx.pinned ? { id: "unpin", label: all("Unpin from Top") } : { id: "pin", label: all("Pin to Top") }]
    : [];
  const collections: MenuLine[] = [
    { id: "collections", label: "Collections", submenu: true },
    ...(ctx.folder ? [{ id: "remove-from-folder", label: all(`Remove from ${ctx.folder.name}`) }] : []),
  ];
  const trash: MenuEntry = { id: "trash", label: all("Move to Trash"), danger: true };
  switch (variant) {
    case "trash":
      return [
        { id: "restore", label: all("Restore") },
        { id: "reveal", label: "Show in File Manager" },
        "separator",
        { id: "delete-permanent", label: all("Delete permanently"), danger: true },
      ];
    case "link":
      return [
        { id: "open-browser", label: "Open in Browser", key: "⏎" },
        { id: "peek", label: "Peek", key: "␣" },
        { id: "read-as-article", label: "Read as Article" },
        { id: "copy-link", label: "Copy Link" },
        { id: "refetch", label: all("Refresh from Source") },
        { id: "check-link", label: all("Check Link") },
        ...pinEntry,
        "separator",
        ...collections,
        { id: "add-tag", label: "Add Tag…" },
        "separator",
        trash,
      ];
    case "article":
      return [
        { id: "read", label: "Read" },
        { id: "open-browser", label: "Open Original in Browser" },
        { id: "keep-as-link", label: "Keep as Link" },
        { id: "copy-link", label: "Copy Link" },
        { id: "refetch", label: all("Refresh from Source") },
        ...pinEntry,
        "separator",
        ...collections,
        "separator",
        trash,
      ];
    case "file":
      return [
        { id: "open", label: "Open" },
        { id: "open-window", label: "Open in New Window", key: "O" },
        ...(ctx.picture ? [{ id: "copy-image", label: "Copy Image", key: "Ctrl+C" }] : []),
        { id: "export", label: all("Export…"), key: "Ctrl+E" },
        { id: "share", label: "Share…" },
        ...(ctx.picture ? [{ id: "wallpaper", label: "Set as Wallpaper" }] : []),
        "separator",
        { id: "find-similar", label: "Find Similar" },
        { id: "constellation", label: "Constellation" },
        ...pinEntry,
        "separator",
        ...collections,
        { id: "reveal", label: "Show in File Manager" },
        "separator",
        trash,
      ];
  }
}

export const MENU_MARGIN = 10;

// Keeps a menu of the given size inside the window with a 10 px margin.
export function placeMenu(x: number, y: number, w: number, h: number, vw: number, vh: number): { left: number; top: number } {
  const left = Math.max(MENU_MARGIN, Math.min(x, vw - w - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, vh - h - MENU_MARGIN));
  return { left, top };
}

// The ids a menu acts on: the whole selection when the clicked item is in it.
export function menuTargets(clicked: number, selection: ReadonlySet<number> | readonly number[]): number[] {
  const sel = Array.isArray(selection) ? selection : Array.from(selection as ReadonlySet<number>);
  return sel.includes(clicked) ? sel.slice() : [clicked];
}
