// The sidebar: views with their counts, the collection tree (open, collapse,
// rename in place, restyle, subcollection, delete, drag to move, drop items into)
// and the tags (filter, open, rename, delete), then the chips at the bottom.
import { useMemo, useState, type DragEvent } from "react";
import { Book, Bookmark, Camera, ChevronDown, ChevronRight, Flag, Folder, Hash, Heart, Palette, Plus, Star, Trash2, type LucideIcon } from "lucide-react";
import { confirmInPage } from "../dialogs/Confirm";
import { deleteCollection, deleteTag, moveCollection, newCollection, renameCollection, renameTag, styleCollection } from "../edits";
import type { View } from "../gridQuery";
import { readCollapsedFolders, writeCollapsedFolders } from "../prefs";
import { dropIntoCollection } from "./collectionDrops";
import { parseDragIds } from "./selection";
import { hasChildren, initialCollapsed, subtree, viewRows, visibleFolders } from "./sidebarLogic";
import { mainStore, perform, setGrid, toast, useMain, windowActions, type FolderRow } from "./state";
import { SIDEBAR_NAMES } from "./texts";
import { SyncChip } from "../sync/SyncChip";

export const FOLDER_DRAG_TYPE = "application/x-corvane-folder";
export const FOLDER_COLORS = ["#d2564b", "#dd8a3e", "#caa23f", "#5a9e63", "#3da3a0", "#4a82cf", "#7b66c9", "#c25b9e", "#7c7c76"];
export const FOLDER_ICONS: Record<string, LucideIcon> = { folder: Folder, star: Star, heart: Heart, bookmark: Bookmark, camera: Camera, palette: Palette, book: Book, flag: Flag };

export function openView(view: View): void {
  setGrid({ view, folder: null, tag: null, similarTo: null, site: null, broken: false });
}

export function openFolder(id: number): void {
  setGrid({ folder: id, tag: null, similarTo: null, site: null, broken: false });
}

export function openTag(id: number): void {
  setGrid({ tag: id, folder: null, similarTo: null, site: null, broken: false });
}

function Views() {
  const counts = useMain((s) => s.counts);
  const addons = useMain((s) => s.grid.addons);
  const g = useMain((s) => s.grid);
  const active = g.folder == null && g.tag == null ? g.view : null;
  return (
    <nav className="side-section" data-qa="views">
      {viewRows(counts, addons).map((r) => (
        <button
          key={r.view}
          className={"side-row" + (active === r.view ? " active" : "")}
          data-qa={`view-${r.view}`}
          onClick={() => openView(r.view)}
        >
          <span className="side-label">{SIDEBAR_NAMES[r.view]}</span>
          <span className="side-count">{r.count.toLocaleString("en-US")}</span>
        </button>
      ))}
    </nav>
  );
}

function carriesItems(e: DragEvent): boolean {
  return Array.from(e.dataTransfer.types).includes("text/plain") && !Array.from(e.dataTransfer.types).includes("Files");
}

function carriesFolder(e: DragEvent): boolean {
  return Array.from(e.dataTransfer.types).includes(FOLDER_DRAG_TYPE);
}

async function dropOnFolder(e: DragEvent, target: FolderRow | null, rows: FolderRow[]): Promise<void> {
  if (carriesFolder(e)) {
    const id = Number(e.dataTransfer.getData(FOLDER_DRAG_TYPE));
    const moved = rows.find((r) => r.id === id);
    if (!moved) return;
    const to = target ? target.id : null;
    if (to != null && subtree(rows, id).has(to)) {
      toast("A folder cannot be moved into itself or one of its subfolders.");
      return;
    }
    if (moved.parent_id === to) return;
    await perform(moveCollection(id, moved.parent_id, to));
    return;
  }
  if (!target) return;
  const ids = parseDragIds(e.dataTransfer.getData("text/plain"));
  if (ids.length === 0) return;
  if (await perform(dropIntoCollection(ids, target.id))) {
    toast(`Added to ${target.name}`);
  }
}

function FolderStyleMenu({ row, onClose }: { row: FolderRow; onClose: () => void }) {
  const restyle = (icon: string | null, color: string | null) => {
    onClose();
    void perform(styleCollection(row.id, { icon: row.icon, color: row.color }, { icon, color }));
  };
  return (
    <div className="folder-menu" data-qa="folder-menu" onMouseLeave={onClose}>
      <div className="folder-colors">
        {FOLDER_COLORS.map((c) => (
          <button key={c} className="swatch" style={{ background: c }} title={c} onClick={() => restyle(row.icon, c)} />
        ))}
        <button className="swatch swatch-none" title="No colour" onClick={() => restyle(row.icon, null)} />
      </div>
      <div className="folder-icons">
        {Object.entries(FOLDER_ICONS).map(([name, Icon]) => (
          <button key={name} title={name} className={row.icon === name ? "active" : ""} onClick={() => restyle(name, row.color)}>
            <Icon size={14} />
          </button>
        ))}
      </div>
    </div>
  );
}

function FolderRowView({ row, rows, collapsed, onToggle }: { row: FolderRow; rows: FolderRow[]; collapsed: boolean; onToggle: () => void }) {
  const open = useMain((s) => s.grid.folder === row.id);
  const [editing, setEditing] = useState(false);
  const [menu, setMenu] = useState(false);
  const [over, setOver] = useState(false);
  const parent = hasChildren(rows, row.id);
  const RowIcon = FOLDER_ICONS[row.icon ?? "folder"] ?? Folder;
  const commit = (name: string) => {
    setEditing(false);
    const n = name.trim();
    if (n && n !== row.name) void perform(renameCollection(row.id, row.name, n));
  };
  return (
    <div
      className={"side-row folder-row" + (open ? " active" : "") + (over ? " drop-over" : "")}
      style={{ paddingLeft: 10 + row.depth * 14 }}
      data-folder-id={row.id}
      data-folder-name={row.name}
      data-qa="folder-row"
      draggable={!editing}
      onDragStart={(e) => {
        e.stopPropagation();
        e.dataTransfer.setData(FOLDER_DRAG_TYPE, String(row.id));
        e.dataTransfer.effectAllowed = "move";
      }}
      onDragOver={(e) => {
        if (carriesFolder(e) || carriesItems(e)) {
          e.preventDefault();
          e.stopPropagation();
          setOver(true);
        }
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        if (!carriesFolder(e) && !carriesItems(e)) return; // files: the window's drop handler
        e.preventDefault();
        e.stopPropagation();
        void dropOnFolder(e, row, rows);
      }}
      onClick={() => !editing && openFolder(row.id)}
      onDoubleClick={() => setEditing(true)}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu(true);
      }}
    >
      <span
        className="twisty"
        onClick={(e) => {
          e.stopPropagation();
          if (parent) onToggle();
        }}
      >
        {parent ? collapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} /> : null}
      </span>
      <RowIcon size={14} color={row.color ?? undefined} className="folder-icon" />
      {editing ? (
        <input
          className="rename"
          autoFocus
          defaultValue={row.name}
          data-qa="rename"
          onClick={(e) => e.stopPropagation()}
          onBlur={(e) => commit(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit(e.currentTarget.value);
            if (e.key === "Escape") setEditing(false);
          }}
        />
      ) : (
        <span className="side-label">{row.name}</span>
      )}
      <span className="side-count">{row.count.toLocaleString("en-US")}</span>
      <span className="row-actions">
        <button
          title="New subcollection"
          onClick={(e) => {
            e.stopPropagation();
            void perform(newCollection("New Collection", row.id));
          }}
        >
          <Plus size={12} />
        </button>
        <button
          title="Delete collection"
          onClick={async (e) => {
            e.stopPropagation();
            if (await confirmInPage({ title: "Delete collection", body: "Delete this collection? The images inside are not deleted.", confirm: "Delete", danger: true })) {
              if (mainStore.get().grid.folder === row.id) setGrid({ folder: null });
              void perform(deleteCollection(row.id));
            }
          }}
        >
          <Trash2 size={12} />
        </button>
      </span>
      {menu ? <FolderStyleMenu row={row} onClose={() => setMenu(false)} /> : null}
    </div>
  );
}

function Collections() {
  const rows = useMain((s) => s.folders);
  const vault = useMain((s) => s.vault?.path ?? "");
  const [collapsed, setCollapsed] = useState<Set<number> | null>(null);
  const shownCollapsed = useMemo(() => collapsed ?? initialCollapsed(rows, readCollapsedFolders(vault)), [collapsed, rows, vault]);
  const [sectionOver, setSectionOver] = useState(false);
  const toggle = (id: number) => {
    const next = new Set(shownCollapsed);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setCollapsed(next);
    writeCollapsedFolders(vault, [...next]);
  };
  return (
    <section className="side-section" data-qa="collections">
      <div
        className={"side-head" + (sectionOver ? " drop-over" : "")}
        onDragOver={(e) => {
          if (carriesFolder(e)) {
            e.preventDefault();
            setSectionOver(true);
          }
        }}
        onDragLeave={() => setSectionOver(false)}
        onDrop={(e) => {
          setSectionOver(false);
          if (!carriesFolder(e)) return;
          e.preventDefault();
          void dropOnFolder(e, null, rows);
        }}
      >
        <span>Collections</span>
        <button title="New collection" data-qa="new-collection" onClick={() => void perform(newCollection("New Collection", null))}>
          <Plus size={13} />
        </button>
      </div>
      {visibleFolders(rows, shownCollapsed).map((r) => (
        <FolderRowView key={r.id} row={r} rows={rows} collapsed={shownCollapsed.has(r.id)} onToggle={() => toggle(r.id)} />
      ))}
    </section>
  );
}

function Tags() {
  const tags = useMain((s) => s.tags);
  const openId = useMain((s) => s.grid.tag);
  const [filter, setFilter] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  const f = filter.trim().toLowerCase();
  const shown = f ? tags.filter((t) => t.name.toLowerCase().includes(f)) : tags;
  return (
    <section className="side-section" data-qa="tags">
      <div className="side-head">
        <span>Tags</span>
      </div>
      {tags.length > 8 ? <input className="tag-filter" placeholder="Filter tags" value={filter} onChange={(e) => setFilter(e.target.value)} /> : null}
      {shown.map((t) => (
        <div
          key={t.id}
          className={"side-row" + (openId === t.id ? " active" : "")}
          data-qa="tag-row"
          onClick={() => t.id != null && openTag(t.id)}
          onDoubleClick={() => setEditing(t.id ?? null)}
        >
          <Hash size={12} />
          {editing === t.id ? (
            <input
              className="rename"
              autoFocus
              defaultValue={t.name}
              onBlur={(e) => {
                setEditing(null);
                const n = e.currentTarget.value.trim();
                if (n && n !== t.name && t.id != null) void perform(renameTag(t.id, t.name, n));
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
                if (e.key === "Escape") setEditing(null);
              }}
            />
          ) : (
            <span className="side-label">{t.name}</span>
          )}
          <span className="side-count">{t.count}</span>
          <span className="row-actions">
            <button
              title="Delete tag"
              onClick={async (e) => {
                e.stopPropagation();
                if (t.id == null) return;
                if (await confirmInPage({ title: "Delete tag", body: "Delete this tag? It is removed from every item.", confirm: "Delete", danger: true })) {
                  if (mainStore.get().grid.tag === t.id) setGrid({ tag: null });
                  void perform(deleteTag(t.id));
                }
              }}
            >
              <Trash2 size={12} />
            </button>
          </span>
        </div>
      ))}
    </section>
  );
}

function Chips({ onVaults }: { onVaults: () => void }) {
  const vault = useMain((s) => s.vault);
  const update = useMain((s) => s.update);
  return (
    <div className="side-chips">
      <SyncChip />
      {update ? (
        <button className="chip" data-qa="update-chip" onClick={() => windowActions.open("update", update)}>
          Update available
        </button>
      ) : null}
      <button className="chip vault-chip" data-qa="vault-chip" onClick={onVaults}>
        {vault?.name ?? "Vault"}
        {vault?.demo ? <span className="demo-mark">Demo</span> : null}
      </button>
    </div>
  );
}

export function Sidebar({ onVaults }: { onVaults: () => void }) {
  return (
    <aside className="sidebar" data-qa="sidebar">
      <div className="side-scroll">
        <Views />
        <Collections />
        <Tags />
      </div>
      <Chips onVaults={onVaults} />
    </aside>
  );
}
