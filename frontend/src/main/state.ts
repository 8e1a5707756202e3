// The main window's shared state: the grid query, its answer, the selection, the
// panels and the lists of the sidebar. Every view of the window reads it through
// `useMain` and changes it through the functions below, so that the toolbar, the
// grid, the sidebar and the side panels always agree.
import { useSyncExternalStore } from "react";
import type { AssetDto } from "../api";
import type { LibraryCounts, NamedCount, UpdateInfo, VaultDto } from "../boot";
import { canReloadInPlace, reloadItems, type GridResult, type GridState } from "../gridQuery";
import { sendAddons } from "../boot";
import { prefs, readUi, writeAddons, type Addons, type ViewMode } from "../prefs";
import type { Progress } from "../reactions";
import { UndoHistory, type UndoEntry } from "../undo";
import { toast } from "./toasts";

export interface FolderRow {
  id: number;
  name: string;
  count: number;
  parent_id: number | null;
  icon: string | null;
  color: string | null;
  depth: number;
}

export interface FormatCount {
  format: string;
  count: number;
}

export interface MainState {
  grid: GridState;
  layout: ViewMode;
  linksLayout: "grid" | "list";
  result: GridResult;
  // True from a query's start until its answer is shown.
  searching: boolean;
  // Selected item ids, and the index (in result.items) of the last plain or
  // Command click, from which Shift-click ranges start.
  selection: ReadonlySet<number>;
  anchor: number | null;
  // The item whose similar items are shown (for the similarity chip's name).
  similarItem: AssetDto | null;
  // The item under the pointer (for the panel's short summary).
  hover: number | null;
  // The item shown in the in-window viewer.
  openItem: number | null;
  // The open item is shown in full screen (F).
  fullscreen: boolean;
  // The wall fills the window, without the bars and panels (F in the wall).
  wallFull: boolean;
  sidebarOpen: boolean;
  panelOpen: boolean;
  // Bumped when the details panel's tag field should take the focus (T).
  tagFocus: number;
  cellTarget: number;
  // Cells show their type badge ("Type badge" in Settings).
  typeBadge: boolean;
  // Bumped to reload the grid, the counts and the sidebar lists.
  reloads: number;
  // Bumped when items were refetched in place instead: the details panel reloads
  // as it does after a reload of the grid.
  recordEdits: number;
  // The reload counter as of the grid answer shown (-1 before the first answer).
  // Loads the grid does not need follow this one, so that on the back end's serial
  // command thread they queue behind the grid query rather than ahead of it.
  answeredReloads: number;
  // The grid state of the answer shown (null before the first answer).
  answeredGrid: GridState | null;
  // The key of the query whose result is shown, reloads left out: a result of
  // another query starts at the top, a reload keeps the view where it is.
  shownQuery: string | null;
  vault: VaultDto | null;
  counts: LibraryCounts | null;
  folders: FolderRow[];
  tags: NamedCount[];
  formats: FormatCount[];
  engineOn: boolean;
  // A waiting software update, and the last sync status (null: none known).
  update: UpdateInfo | null;
  sync: unknown;
  // Progress of a running import and of the search index build, and the Curator
  // card's text, for the status cards.
  importProgress: Progress | null;
  indexProgress: Progress | null;
  curator: string | null;
  status: string | null;
}

type Listener = () => void;

const EMPTY_RESULT: GridResult = { items: [], wordCount: null, source: "words" };

// "Side panels at launch": as they were left, or always open, or always hidden.
function panelAtLaunch(remembered: boolean): boolean {
  const launch = readUi().panelsLaunch;
  return launch === "remember" ? remembered : launch === "open";
}

export function initialMainState(grid: GridState): MainState {
  return {
    grid,
    layout: prefs.viewMode(),
    linksLayout: prefs.linksLayout(),
    result: EMPTY_RESULT,
    searching: false,
    selection: new Set(),
    anchor: null,
    similarItem: null,
    hover: null,
    openItem: null,
    fullscreen: false,
    wallFull: false,
    sidebarOpen: panelAtLaunch(prefs.sidebarOpen()),
    panelOpen: panelAtLaunch(prefs.panelOpen()),
    tagFocus: 0,
    cellTarget: prefs.cellTarget(),
    typeBadge: prefs.typeBadge(),
    reloads: 0,
    recordEdits: 0,
    answeredReloads: -1,
    answeredGrid: null,
    shownQuery: null,
    vault: null,
    counts: null,
    folders: [],
    tags: [],
    formats: [],
    engineOn: false,
    update: null,
    sync: null,
    importProgress: null,
    indexProgress: null,
    curator: null,
    status: null,
  };
}

class Store {
  private state: MainState | null = null;
  private listeners = new Set<Listener>();

  init(s: MainState): void {
    this.state = s;
    this.emit();
  }

  get(): MainState {
    if (!this.state) throw new Error("main state used before the window started");
    return this.state;
  }

  has(): boolean {
    return this.state !== null;
  }

  set(patch: Partial<MainState> | ((s: MainState) => Partial<MainState>)): void {
    const cur = this.get();
    const p = typeof patch === "function" ? patch(cur) : patch;
    this.state = { ...cur, ...p };
    this.emit();
  }

  subscribe = (fn: Listener): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private emit(): void {
    for (const l of [...this.listeners]) l();
  }
}

export const mainStore = new Store();

// Reads one part of the state; the component renders again only when that part
// changes (compared with Object.is, so select a stable value or a primitive).
export function useMain<T>(select: (s: MainState) => T): T {
  return useSyncExternalStore(mainStore.subscribe, () => select(mainStore.get()));
}

// ---- the grid query ---------------------------------------------------------------

// Changes the query. A change of view, collection, tag or search text clears the
// selection, because the selected items may no longer be shown.
export function setGrid(patch: Partial<GridState>): void {
  mainStore.set((s) => {
    const grid = { ...s.grid, ...patch };
    const scopeChanged =
      grid.view !== s.grid.view || grid.folder !== s.grid.folder || grid.tag !== s.grid.tag || grid.similarTo !== s.grid.similarTo;
    return scopeChanged ? { grid, selection: new Set<number>(), anchor: null } : { grid };
  });
}

// Reloads the grid, the counts and the sidebar lists after a change. A change that
// edited only the records of a few items (`items`) refetches just those where that
// cannot move them or take them out of the grid: the view stays where it is and a
// long answer is not fetched again.
export function refresh(items?: readonly number[] | null): void {
  if (Array.isArray(items) && items.length > 0) void refreshInPlace(items);
  else mainStore.set((s) => ({ reloads: s.reloads + 1 }));
}

async function refreshInPlace(ids: readonly number[]): Promise<void> {
  const before = mainStore.get();
  if (before.result.partial || before.searching || !canReloadInPlace(before.grid, ids.length)) return refresh();
  const items = await reloadItems(ids, before.result.items);
  // A result that changed meanwhile may predate the edit: the whole grid reloads.
  if (items === null || mainStore.get().result !== before.result) return refresh();
  mainStore.set((s) => ({ result: { ...before.result, items }, recordEdits: s.recordEdits + 1 }));
}

export function visibleItems(): AssetDto[] {
  return mainStore.get().result.items;
}

// ---- selection --------------------------------------------------------------------

export function select(ids: Iterable<number>, anchor: number | null = null): void {
  mainStore.set({ selection: new Set(ids), anchor });
}

export function toggleSelect(id: number, anchor: number | null = null): void {
  mainStore.set((s) => {
    const next = new Set(s.selection);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return { selection: next, anchor };
  });
}

export function clearSelection(): void {
  const s = mainStore.get();
  if (s.selection.size === 0 && s.anchor === null) return;
  mainStore.set({ selection: new Set(), anchor: null });
}

// The selected items in grid order (items of the selection no longer shown are left out).
export function selectedItems(): AssetDto[] {
  const { selection, result } = mainStore.get();
  if (selection.size === 0) return [];
  return result.items.filter((a) => selection.has(a.id));
}

// What an action on "the item or the selection" acts on: the open item, else the
// selection.
export function targetItems(): AssetDto[] {
  const s = mainStore.get();
  if (s.openItem != null) {
    const open = s.result.items.find((a) => a.id === s.openItem);
    if (open) return [open];
  }
  return selectedItems();
}

export function setHover(id: number | null): void {
  if (mainStore.get().hover !== id) mainStore.set({ hover: id });
}

// ---- panels -----------------------------------------------------------------------

export function setPanelOpen(on: boolean): void {
  prefs.setPanelOpen(on);
  mainStore.set({ panelOpen: on });
}

// Opens the details panel and asks its tag field to take the focus.
export function focusTagInput(): void {
  setPanelOpen(true);
  mainStore.set((s) => ({ tagFocus: s.tagFocus + 1 }));
}

export function setSidebarOpen(on: boolean): void {
  prefs.setSidebarOpen(on);
  mainStore.set({ sidebarOpen: on });
}

// The add-on switches: kept in the page, sent to the back end, applied to the grid.
export function setAddons(a: Addons): void {
  writeAddons(a);
  void sendAddons(a);
  mainStore.set((s) => {
    const g = { ...s.grid, addons: a };
    // A view whose add-on went off returns to All.
    if ((g.view === "articles" && !a.articles) || (g.view === "bookmarks" && !a.links) || (g.view === "media" && !a.links && !a.articles)) g.view = "all";
    return { grid: g };
  });
}

// ---- window-wide actions -----------------------------------------------------------

// Dialogs and sheets that other parts of the window own, filled in when the window
// starts: open("settings", tab), open("addon", id) for an add-on's page in Settings,
// open("vaults"), open("update", the update found), and the page's confirmation.
export const windowActions = {
  open: (_panel: string, _arg?: unknown): void => {},
  confirm: async (_title: string, _text: string, _ok: string): Promise<boolean> => false,
};

// ---- toasts, status line, undo ---------------------------------------------------

// Toasts go to the page-wide toast layer.
export { toast, dismissToast } from "./toasts";

let statusTimer: ReturnType<typeof setTimeout> | null = null;

export function showStatus(text: string | null, ms?: number): void {
  if (statusTimer) clearTimeout(statusTimer);
  statusTimer = null;
  mainStore.set({ status: text });
  if (text !== null && ms) statusTimer = setTimeout(() => mainStore.set({ status: null }), ms);
}

// The window's one undo history (menu bar, keyboard and every view share it).
export const history = new UndoHistory();

// Makes an undoable change and reloads; a failure is shown as a toast and answers false.
export async function perform(entry: UndoEntry): Promise<boolean> {
  try {
    await history.perform(entry);
    return true;
  } catch (e) {
    toast(`${entry.label} failed: ${e}`);
    return false;
  } finally {
    refresh(entry.items);
  }
}
