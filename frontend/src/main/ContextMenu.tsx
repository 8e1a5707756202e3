// The context menu of grid items. A cell calls `showContextMenu` on the secondary
// click; the window renders <ContextMenuLayer/> once with its details host.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { AssetDto } from "../api";
import { quiet } from "../api";
import type { FolderRow } from "./details/common";
import type { DetailsHost } from "./details/host";
import type { NamedCount } from "./details/selection";
import * as act from "./itemActions";
import { isPicture, menuEntries, menuTargets, menuVariant, placeMenu, type MenuEntry } from "./menus";
import "./panels.css";

export interface MenuRequest {
  x: number;
  y: number;
  item: AssetDto;
}

let request: MenuRequest | null = null;
const watchers = new Set<() => void>();
const set = (r: MenuRequest | null) => {
  request = r;
  watchers.forEach((w) => w());
};

export function showContextMenu(x: number, y: number, item: AssetDto): void {
  set({ x, y, item });
}

export function closeContextMenu(): void {
  set(null);
}

export interface MenuHost extends DetailsHost {
  // The open collection's name, when a collection is open.
  folderName?: string | null;
  // Makes the item the single selection (so that the inspector shows it).
  select?(ids: number[]): void;
  focusTagInput?(): void;
  openCurator?(): void;
}

export function ContextMenuLayer({ host }: { host: MenuHost }) {
  const req = useSyncExternalStore(
    (w) => (watchers.add(w), () => watchers.delete(w)),
    () => request,
    () => request,
  );
  if (!req) return null;
  return <ContextMenu key={`${req.item.id}|${req.x}|${req.y}`} req={req} host={host} onClose={closeContextMenu} />;
}

export function ContextMenu({ req, host, onClose }: { req: MenuRequest; host: MenuHost; onClose: () => void }) {
  const close = useRef(onClose);
  close.current = onClose;
  const closeContextMenu = () => close.current();
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: req.x, top: req.y });
  const [sub, setSub] = useState<{ folders: FolderRow[]; full: Set<number> } | null>(null);
  const item = req.item;
  const targets = menuTargets(item.id, host.selection);
  const folderId = host.grid.folder;
  const variant = menuVariant(item, folderId != null || host.grid.tag != null ? "all" : host.grid.view);
  const entries = menuEntries(variant, {
    count: targets.length,
    folder: folderId != null ? { id: folderId, name: host.folderName || "this collection" } : null,
    pinned: item.pinned === true,
    picture: isPicture(item),
  });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setPos(placeMenu(req.x, req.y, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight));
  }, [req, sub]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        closeContextMenu();
      }
    };
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) closeContextMenu();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("blur", closeContextMenu);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("blur", closeContextMenu);
    };
  }, []);

  const openCollections = async () => {
    const [folders, held] = await Promise.all([quiet<FolderRow[]>("list_folders"), quiet<NamedCount[]>("folders_for_assets", { assetIds: targets })]);
    const full = new Set((held ?? []).filter((f) => f.count >= targets.length).map((f) => f.id));
    setSub({ folders: folders ?? [], full });
  };

  const run = (e: MenuEntry) => {
    if (e.id === "collections") {
      void openCollections();
      return;
    }
    closeContextMenu();
    switch (e.id) {
      case "restore":
        return void act.restoreItems(targets, host);
      case "delete-permanent":
        return void act.deletePermanently(targets, host);
      case "reveal":
        return void act.reveal(item);
      case "open-browser":
        return void act.openInBrowser(item);
      case "peek":
        return void act.peek(item);
      case "read-as-article":
        return void act.convert(item, "article", host);
      case "keep-as-link":
        return void act.convert(item, "bookmark", host);
      case "copy-link":
        return void act.copyLink(item);
      case "refetch":
        return void act.refetch(targets, host);
      case "check-link":
        return void act.checkLinks(targets, host);
      case "pin":
      case "unpin":
        if (folderId != null) void act.setPinned(targets, folderId, e.id === "pin", host);
        return;
      case "remove-from-folder":
        if (folderId != null) void act.toggleMembership(targets, folderId, true, host);
        return;
      case "add-tag":
        host.select?.(targets);
        setTimeout(() => host.focusTagInput?.(), 0);
        return;
      case "trash":
        return void act.trashItems(targets, host);
      case "read":
      case "open":
        return host.openItem?.(item.id);
      case "open-window":
        return void act.openWindow(item);
      case "copy-image":
        return void act.copyImage(item);
      case "export":
        return host.openExport?.(targets);
      case "share":
        return void act.share(item);
      case "wallpaper":
        return void act.setWallpaper(item);
      case "find-similar":
        return void act.findSimilar(item, (id) => host.setGrid({ similarTo: id }), host.openCurator);
      case "constellation":
        return host.openConstellation?.(targets);
    }
  };

  const unavailable = (e: MenuEntry) =>
    (e.id === "export" && !host.openExport) ||
    (e.id === "constellation" && !host.openConstellation) ||
    ((e.id === "open" || e.id === "read") && !host.openItem) ||
    ((e.id === "open-browser" || e.id === "peek" || e.id === "copy-link") && !item.source_url);

  return (
    <div ref={ref} className="context-menu" data-qa="context-menu" data-variant={variant} style={pos} role="menu" onContextMenu={(e) => e.preventDefault()}>
      {sub ? (
        <>
          <button className="menu-item back" onClick={() => setSub(null)}>
            ‹ Collections
          </button>
          {sub.folders.length === 0 && <div className="menu-note">No collections yet</div>}
          {sub.folders.map((f) => (
            <button
              key={f.id}
              className="menu-item"
              role="menuitemcheckbox"
              aria-checked={sub.full.has(f.id)}
              style={{ paddingLeft: 12 + 12 * (f.depth ?? 0) }}
              onClick={() => {
                closeContextMenu();
                void act.toggleMembership(targets, f.id, sub.full.has(f.id), host);
              }}
            >
              <span className="mark">{sub.full.has(f.id) ? "✓" : ""}</span>
              {f.name}
            </button>
          ))}
        </>
      ) : (
        entries.map((e, i) =>
          e === "separator" ? (
            <div key={`s${i}`} className="menu-separator" />
          ) : (
            <button key={e.id} className={`menu-item${e.danger ? " danger" : ""}`} role="menuitem" data-id={e.id} disabled={unavailable(e)} onClick={() => run(e)}>
              <span>{e.label}</span>
              {e.submenu && <span className="key">›</span>}
              {e.key && <kbd className="key">{e.key}</kbd>}
            </button>
          ),
        )
      )}
    </div>
  );
}
