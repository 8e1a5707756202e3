// The main window: start-up calls, the grid query, the library views (title bar,
// toolbar, sidebar, grid area, details panel) and the page-wide flows (drops,
// pastes, undo, event reactions, keyboard).
import { useEffect, useMemo, useRef, useState } from "react";
import type { AssetDto } from "../api";
import { call, quiet } from "../api";
import { startMain, type VaultDto, type LibraryCounts, type MainStart, type NamedCount, type UpdateInfo } from "../boot";
import { message } from "../dialogs";
import { ConfirmLayer, confirmInPage } from "../dialogs/Confirm";
import { openSheet } from "../dialogs/overlays";
import { exportTarget } from "../export/exportLogic";
import { SheetLayer } from "../dialogs/SheetLayer";
import { GridQueryRunner, gridQueryKey, showsHead, type GridState } from "../gridQuery";
import { handlePaste, pasteAddress, type PasteSurface } from "../paste";
import { getItem, isQaMode, prefs, readAddons, removeItem } from "../prefs";
import { Welcome } from "../welcome/Welcome";
import { finish, opensByItself, readResume, type WelcomeAction } from "../welcome/flow";
import { installMainReactions, type MainSurface } from "../reactions";
import { dropSummary, dropTarget, firstWebAddress, sendDroppedFiles } from "../transfers";
import { textFieldFocused } from "../undo";
import { startWindowDrag } from "./ViewerWindow";
import { DetailsPanel } from "../main/details/DetailsPanel";
import { CuratorDeskLayer } from "../curator/CuratorDeskLayer";
import { setFramePath } from "../studio/frame";
import { FrameSheetLayer } from "../studio/FrameSheetLayer";
import { ConstellationLayer } from "../constellation/ConstellationLayer";
import { openConstellation } from "../constellation/constellation";
import { setDeskOpen } from "../curator/curator";
import "../curator/CuratorPage";
import { GridArea, windowSurface } from "../main/GridArea";
import { Sidebar } from "../main/Sidebar";
import { TitleBar } from "../main/TitleBar";
import { Toolbar } from "../main/Toolbar";
import { useMainKeys } from "../main/keyboard";
import { openItem } from "../main/cellEvents";
import { ItemViewer } from "../main/ItemViewer";
import { noteReload } from "../main/cells";
import { peekClosed } from "../main/actions";
import { ContextMenuLayer, type MenuHost } from "../main/ContextMenu";
import { StatusCards } from "../main/statusCards";
import { ToastLayer } from "../main/toasts";
import {
  history,
  initialMainState,
  mainStore,
  focusTagInput,
  refresh,
  select,
  setAddons,
  setGrid,
  showStatus,
  toast,
  useMain,
  windowActions,
  type FolderRow,
  type FormatCount,
} from "../main/state";

export function initialGridState(): GridState {
  return {
    view: "all",
    folder: null,
    tag: null,
    text: "",
    mode: "auto",
    similarTo: null,
    colors: [],
    colorTolerance: prefs.colorTol(),
    createdFrom: null,
    createdTo: null,
    minRating: null,
    site: null,
    format: null,
    broken: false,
    sort: prefs.sort(),
    dir: prefs.sortDir(),
    articleSort: prefs.articleSort(),
    articleDir: prefs.articleDir(),
    linkSort: prefs.linkSort(),
    linkDir: prefs.linkDir(),
    shuffleSeed: null,
    addons: readAddons(),
    engineOn: false,
  };
}

interface Choice {
  title: string;
  options: { value: string; label: string }[];
  resolve: (v: string | null) => void;
}

// The one grid query runner of the page: its answers go to the store.
let runner: GridQueryRunner | null = null;
function mainRunner(): GridQueryRunner {
  runner ??= new GridQueryRunner((r, s) => {
    // The head of a long answer is only shown: the query is still running, and the
    // selection is checked against the whole result.
    const shownQuery = gridQueryKey(s, 0);
    if (r.partial) {
      const cur = mainStore.get();
      if (showsHead(shownQuery, cur.shownQuery, cur.result)) mainStore.set({ result: r, shownQuery });
      return;
    }
    const cur = mainStore.get();
    // The similarity chip names the picked item; the result usually holds it.
    const similarItem = s.similarTo == null ? null : r.items.find((a) => a.id === s.similarTo) ?? cur.similarItem;
    // Items that left the result (trashed, filtered out) leave the selection.
    let selection = cur.selection;
    if (selection.size > 0) {
      const shown = new Set(r.items.map((a) => a.id));
      const kept = [...selection].filter((id) => shown.has(id));
      if (kept.length !== selection.size) selection = new Set(kept);
    }
    const anchor = selection === cur.selection ? cur.anchor : null;
    mainStore.set({ result: r, searching: false, similarItem, selection, anchor, answeredReloads: cur.reloads, answeredGrid: s, shownQuery });
  });
  return runner;
}

interface Opening {
  start: Promise<MainStart>;
  // The key and text of the grid query sent with the start-up calls.
  firstQuery: string | null;
  firstText: string | null;
}

let opening: Opening | null = null;

// Sends the start-up calls and the first grid query; resolves once they are on
// their way (or the start failed). The page's script calls it before React first
// renders the window and renders after: the first render and its effects took the
// page's thread for tens of milliseconds, and held the calls back by as much, all
// of it added to the moment the grid first shows. The window takes the start over
// when it mounts.
export function openMainWindow(): Promise<void> {
  if (opening) return Promise.resolve();
  if (!mainStore.has()) mainStore.init(initialMainState(initialGridState()));
  const o = { firstQuery: null, firstText: null } as Opening;
  let sent: () => void = () => {};
  const callsSent = new Promise<void>((resolve) => (sent = resolve));
  o.start = startMain((boot) => {
    sent();
    if (boot.first_run) return;
    const cur = mainStore.get();
    o.firstQuery = gridQueryKey(cur.grid, cur.reloads);
    o.firstText = cur.grid.text;
    mainStore.set({ searching: true });
    mainRunner().request(cur.grid, false);
  });
  o.start.then(sent, sent);
  opening = o;
  return callsSent;
}

function takeOpening(): Opening {
  if (!opening) openMainWindow();
  const o = opening as Opening;
  opening = null;
  return o;
}

// The sidebar's lists and counts, loaded at start and after every reload.
async function loadLists(): Promise<void> {
  const [counts, folders, tags, formats] = await Promise.all([
    quiet<LibraryCounts>("library_counts"),
    quiet<FolderRow[]>("list_folders"),
    quiet<NamedCount[]>("list_tags"),
    quiet<FormatCount[]>("list_formats"),
  ]);
  if (!mainStore.has()) return;
  mainStore.set((s) => ({
    counts: counts ?? s.counts,
    folders: folders ?? s.folders,
    tags: tags ?? s.tags,
    formats: formats ?? s.formats,
  }));
}


function StatusLine() {
  const status = useMain((s) => s.status);
  return status ? (
    <div className="status-line" data-qa="status-line">
      {status}
    </div>
  ) : null;
}

function Cards() {
  const files = useMain((s) => s.importProgress);
  const index = useMain((s) => s.indexProgress);
  const curator = useMain((s) => s.curator);
  return <StatusCards files={files} index={index} curator={curator} />;
}

function DemoBanner({ onCreate }: { onCreate: () => void }) {
  const demo = useMain((s) => s.vault?.demo === true);
  const mixed = useMain((s) => (s.vault?.demo_items ?? 0) > 0);
  if (!demo && !mixed) return null;
  return (
    <div className="demo-banner" data-qa="demo-banner">
      {demo ? (
        <span>You are exploring the demo library. Your own library is one click away, and removing this one leaves nothing behind.</span>
      ) : (
        <span>The demo library is mixed into this vault. Taking it out again leaves your own items as they are.</span>
      )}
      <button onClick={onCreate}>{demo ? "Create my library" : "Manage"}</button>
    </div>
  );
}

// What the details panel and the context menu see of the window.
function useHost(): MenuHost {
  const grid = useMain((s) => s.grid);
  const items = useMain((s) => s.result.items);
  const selectionSet = useMain((s) => s.selection);
  const hover = useMain((s) => s.hover);
  const opened = useMain((s) => s.openItem);
  // Records edited in place count as reloads for the panel's own loads.
  const edits = useMain((s) => s.recordEdits);
  const reloads = useMain((s) => s.reloads) + edits;
  const folders = useMain((s) => s.folders);
  const tagFocus = useMain((s) => s.tagFocus);
  const answeredGrid = useMain((s) => s.answeredGrid);
  const answeredReloads = useMain((s) => s.answeredReloads) + edits;
  const answered = useMemo(() => (answeredGrid ? { grid: answeredGrid, reloads: answeredReloads } : null), [answeredGrid, answeredReloads]);
  const selection = useMemo(() => items.filter((a) => selectionSet.has(a.id)).map((a) => a.id), [items, selectionSet]);
  const hovered = useMemo(() => (hover == null || selectionSet.size > 0 ? null : items.find((a) => a.id === hover) ?? null), [hover, items, selectionSet]);
  return useMemo(
    () => ({
      grid,
      items,
      selection,
      hovered,
      opened,
      reloads,
      answered,
      history,
      reload: refresh,
      setGrid,
      openItem: (id: number) => void openItem(id),
      folderName: grid.folder != null ? folders.find((f) => f.id === grid.folder)?.name ?? null : null,
      select: (ids: number[]) => select(ids, null),
      focusTagInput,
      tagFocus,
      openCurator: () => windowActions.open("curator"),
      openExport: (ids: number[]) => {
        if (ids.length) openSheet({ kind: "export", ...exportTarget(ids, items) });
      },
      openConstellation,
    }),
    [grid, items, selection, hovered, opened, reloads, answered, folders, tagFocus],
  );
}

function Library() {
  const sidebarOpen = useMain((s) => s.sidebarOpen);
  // The inspector always stands beside the in-window viewer.
  const panelOpen = useMain((s) => s.panelOpen || s.openItem != null);
  const host = useHost();
  const wallFull = useMain((s) => s.wallFull && s.layout === "wall");
  useMainKeys();
  if (wallFull)
    return (
      <>
        <div className="main-body">
          <GridArea />
          <ItemViewer />
        </div>
        <ContextMenuLayer host={host} />
      </>
    );
  return (
    <>
      <TitleBar />
      <Toolbar />
      <DemoBanner onCreate={() => windowActions.open("vaults")} />
      <div className="main-body">
        {sidebarOpen ? <Sidebar onVaults={() => windowActions.open("vaults")} /> : null}
        <GridArea />
        {panelOpen ? (
          <aside className="details-slot" data-qa="details-slot">
            <DetailsPanel host={host} />
          </aside>
        ) : null}
        <ItemViewer />
      </div>
      <ContextMenuLayer host={host} />
      <CuratorDeskLayer />
      <FrameSheetLayer />
      <ConstellationLayer />
    </>
  );
}

// A model install the welcome began and a restart cut short is finished at the
// next start, then the index is built. Tests never download it.
function completeModel(): void {
  if (getItem("onboarding:model") == null || isQaMode()) return;
  call("visual_model_install")
    .then(() => {
      removeItem("onboarding:model");
      return quiet("clip_index_build");
    })
    .catch(() => {});
}

export function MainWindow() {
  const [start, setStart] = useState<MainStart | null>(null);
  const [choice, setChoice] = useState<Choice | null>(null);
  const [dragging, setDragging] = useState(false);
  // The welcome over the library: asked for, carrying out an action stored
  // before the restart, or opened by an empty library never welcomed.
  const [welcome, setWelcome] = useState<{ resume: WelcomeAction | null } | null>(null);
  if (!mainStore.has()) mainStore.init(initialMainState(initialGridState()));
  const grid = useMain((s) => s.grid);
  const reloads = useMain((s) => s.reloads);
  const lastText = useRef(grid.text);
  // The key of the grid query sent with the start-up calls, until the window is up.
  const early = useRef<string | null>(null);

  const runner = mainRunner();

  const surface = useMemo<MainSurface & PasteSurface>(
    () => ({
      reload: refresh,
      status: showStatus,
      toast: (text, action, ms) => void toast(text, action, ms),
      dialog: (title, text, kind) => void message(title, text, kind),
      choose: (title, options) => new Promise((resolve) => setChoice({ title, options, resolve })),
      addons: () => mainStore.get().grid.addons,
      enableAddon: (key) => setAddons({ ...mainStore.get().grid.addons, [key]: true }),
      setImport: (p) => mainStore.set({ importProgress: p }),
      setIndex: (p) => mainStore.set({ indexProgress: p }),
      setCurator: (text) => mainStore.set({ curator: text }),
      setSync: (status) => mainStore.set({ sync: status ?? null }),
      // Panels and sheets are built by the views that own them; until then a found
      // update is at least told.
      open: (panel, arg) => windowActions.open(panel, arg),
      openFrameSheet: (path) => setFramePath(path || null),
      peekClosed,
      openCollection: () => mainStore.get().grid.folder,
      history,
    }),
    [],
  );

  useEffect(() => {
    windowActions.open = (panel, arg) => {
      if (panel === "settings") openSheet({ kind: "settings", tab: typeof arg === "string" ? arg : "general" });
      // Settings on one add-on's page (its options, install or key).
      else if (panel === "addon" && typeof arg === "string") openSheet({ kind: "settings", tab: "addons", addon: arg });
      else if (panel === "vaults") openSheet({ kind: "vaults" });
      else if (panel === "welcome") setWelcome({ resume: null });
      else if (panel === "curator") setDeskOpen(true);
      else if (panel === "screen-picker" || panel === "capture-permission") openSheet({ kind: panel });
      else if (panel === "update" && arg && typeof arg === "object" && "version" in arg) openSheet({ kind: "update", info: arg as UpdateInfo });
    };
    windowActions.confirm = (title, text, ok) => confirmInPage({ title, body: text, confirm: ok, danger: true });
    windowSurface.current = surface;
    let live = true;
    const o = takeOpening();
    o.start.then((s) => {
      if (!live) return;
      early.current = o.firstQuery;
      if (o.firstText !== null) lastText.current = o.firstText;
      if (s.vault) history.setVault(s.vault.path);
      mainStore.set((cur) => ({
        vault: s.vault,
        counts: s.counts,
        folders: (s.folders as FolderRow[] | null) ?? [],
        tags: s.tags ?? [],
        formats: ((s.formats as unknown) as FormatCount[] | null) ?? [],
        engineOn: s.engineOn,
        update: s.update,
        grid: { ...cur.grid, addons: s.addons, engineOn: s.engineOn },
      }));
      setStart(s);
      if (s.boot.first_run) return;
      const resume = readResume();
      if (resume === "done") finish(s.vault?.path ?? null);
      else if (opensByItself(s.vault?.path ?? null, s.counts?.all ?? null, isQaMode())) setWelcome({ resume });
      completeModel();
    });
    const stop = installMainReactions(surface);
    return () => {
      live = false;
      stop();
      runner.cancel();
    };
  }, [runner, surface]);

  // The grid query follows every change of the query, a filter, the view, the sort,
  // the add-ons or the reload counter. The first one left with the start-up calls:
  // the start's answers (the engine's state) change nothing in it, unless the user
  // searched meanwhile.
  useEffect(() => {
    if (!start || start.boot.first_run) return;
    const sent = early.current;
    early.current = null;
    if (sent !== null && sent === gridQueryKey(grid, reloads)) return;
    const textChanged = grid.text !== lastText.current;
    lastText.current = grid.text;
    mainStore.set({ searching: true });
    runner.request(grid, textChanged);
  }, [start, grid, reloads, runner]);

  // Counts and lists follow every reload (the first load came with the start).
  useEffect(() => {
    if (!start || start.boot.first_run || reloads === 0) return;
    noteReload();
    void loadLists();
  }, [start, reloads]);

  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      if (textFieldFocused()) return;
      if (handlePaste(e.clipboardData, surface)) e.preventDefault();
    };
    const carries = (e: DragEvent) => {
      const types = Array.from(e.dataTransfer?.types ?? []);
      return types.includes("Files") || types.includes("text/uri-list");
    };
    const onDragOver = (e: DragEvent) => {
      if (!carries(e)) return;
      e.preventDefault();
      setDragging(true);
    };
    const onDragLeave = (e: DragEvent) => {
      if (!e.relatedTarget) setDragging(false);
    };
    const onDrop = (e: DragEvent) => {
      setDragging(false);
      const dt = e.dataTransfer;
      if (!dt || !carries(e)) return;
      e.preventDefault();
      const files = Array.from(dt.files ?? []);
      if (files.length === 0) {
        const url = firstWebAddress(dt.getData("text/uri-list"));
        if (url) void pasteAddress(url, surface);
        return;
      }
      const under = document.elementFromPoint(e.clientX, e.clientY) ?? (e.target as Element | null);
      const target = dropTarget(under, mainStore.get().grid.folder);
      void sendDroppedFiles(files, target.folderId, (t) => showStatus(t)).then((o) => {
        refresh();
        showStatus(dropSummary(o, target.folderId != null, target.name), 4000);
        if (o.lastError) void message("Import error", o.lastError, "error");
      });
    };
    window.addEventListener("paste", onPaste);
    window.addEventListener("dragover", onDragOver);
    window.addEventListener("dragleave", onDragLeave);
    window.addEventListener("drop", onDrop);
    return () => {
      window.removeEventListener("paste", onPaste);
      window.removeEventListener("dragover", onDragOver);
      window.removeEventListener("dragleave", onDragLeave);
      window.removeEventListener("drop", onDrop);
    };
  }, [surface]);

  const overlays = (
    <>
      {dragging && <div className="drop-veil" />}
      <StatusLine />
      <Cards />
      <ToastLayer />
      <SheetLayer />
      <ConfirmLayer />
      {choice && (
        <div className="choice-veil" data-qa="choice">
          <div className="choice">
            <p>{choice.title}</p>
            <div className="choice-buttons">
              {choice.options.map((o) => (
                <button
                  key={o.value}
                  onClick={() => {
                    setChoice(null);
                    choice.resolve(o.value);
                  }}
                >
                  {o.label}
                </button>
              ))}
              <button
                onClick={() => {
                  setChoice(null);
                  choice.resolve(null);
                }}
              >
                Cancel
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );

  // A vault that just arrived is read before the library answers: its progress shows meanwhile.
  if (!start)
    return (
      <div className="main-window" data-qa="main-window" data-state="starting">
        <Cards />
      </div>
    );

  if (start.boot.first_run) {
    return (
      <div className="main-window" data-qa="main-window" data-state="welcome">
        <div className="title-bar" onMouseDown={startWindowDrag} />
        <Welcome boot={start.boot} firstRun vault={null} resume={null} onDone={() => {}} openSettings={(tab) => windowActions.open("settings", tab)} />
        {overlays}
      </div>
    );
  }

  return (
    <div className="main-window" data-qa="main-window" data-state="ready">
      <Library />
      {welcome ? (
        <Welcome
          boot={start.boot}
          firstRun={false}
          vault={start.vault?.path ?? null}
          resume={welcome.resume}
          onDone={() => {
            setWelcome(null);
            refresh();
            void quiet<VaultDto[]>("list_vaults").then((list) => {
              const current = list?.find((v) => v.current);
              if (current) mainStore.set({ vault: current });
            });
          }}
          openSettings={(tab) => windowActions.open("settings", tab)}
        />
      ) : null}
      {overlays}
    </div>
  );
}

export type { AssetDto };
