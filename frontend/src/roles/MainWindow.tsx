// The main window: start-up calls, the grid query, the status line and toasts, and
// the page-wide flows (drops, pastes, undo, event reactions). The library views
// themselves (sidebar, toolbar, virtual grid, panels) build on this frame.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AssetDto } from "../api";
import { assetUrl } from "../ipc";
import { sendAddons, startMain, type MainStart } from "../boot";
import { message } from "../dialogs";
import { GridQueryRunner, type GridResult, type GridState } from "../gridQuery";
import { handlePaste, pasteAddress, type PasteSurface } from "../paste";
import { prefs, readAddons, writeAddons, type Addons } from "../prefs";
import { installMainReactions, type MainSurface, type Progress } from "../reactions";
import { dropSummary, dropTarget, firstWebAddress, sendDroppedFiles } from "../transfers";
import { textFieldFocused, UndoHistory } from "../undo";
import { startWindowDrag } from "./ViewerWindow";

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

function countLine(n: number): string {
  return `${n} ${n === 1 ? "item" : "items"}`;
}

// The frame shows at most this many cells until the virtual grid takes over.
const PREVIEW_CELLS = 200;

interface Toast {
  id: number;
  text: string;
  action?: { label: string; run: () => void };
}

interface Choice {
  title: string;
  options: { value: string; label: string }[];
  resolve: (v: string | null) => void;
}

const TOAST_MS = 3000;

export function MainWindow() {
  const [start, setStart] = useState<MainStart | null>(null);
  const [grid, setGrid] = useState<GridState>(initialGridState);
  const [result, setResult] = useState<GridResult>({ items: [], wordCount: null, source: "words" });
  const [reloads, setReloads] = useState(0);
  const [status, setStatus] = useState<string | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [choice, setChoice] = useState<Choice | null>(null);
  const [dragging, setDragging] = useState(false);
  const [, setProgress] = useState<{ import: Progress | null; index: Progress | null; curator: string | null }>({
    import: null,
    index: null,
    curator: null,
  });
  const lastText = useRef(grid.text);
  const gridRef = useRef(grid);
  gridRef.current = grid;
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const runner = useMemo(() => new GridQueryRunner((r) => setResult(r)), []);
  const history = useMemo(() => new UndoHistory(), []);

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  const showStatus = useCallback((text: string | null, ms?: number) => {
    if (statusTimer.current) clearTimeout(statusTimer.current);
    statusTimer.current = null;
    setStatus(text);
    if (text !== null && ms) statusTimer.current = setTimeout(() => setStatus(null), ms);
  }, []);
  const toast = useCallback((text: string, action?: Toast["action"], ms = TOAST_MS) => {
    const id = Date.now() + Math.random();
    setToasts((t) => [...t, { id, text, action }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), ms);
  }, []);
  const setAddons = useCallback((a: Addons) => {
    writeAddons(a);
    void sendAddons(a);
    setGrid((g) => ({ ...g, addons: a }));
  }, []);

  const surface = useMemo<MainSurface & PasteSurface>(
    () => ({
      reload,
      status: showStatus,
      toast,
      dialog: (title, text, kind) => void message(title, text, kind),
      choose: (title, options) => new Promise((resolve) => setChoice({ title, options, resolve })),
      addons: () => gridRef.current.addons,
      enableAddon: (key) => setAddons({ ...gridRef.current.addons, [key]: true }),
      setImport: (p) => setProgress((s) => ({ ...s, import: p })),
      setIndex: (p) => setProgress((s) => ({ ...s, index: p })),
      setCurator: (text) => setProgress((s) => ({ ...s, curator: text })),
      setSync: () => {},
      // Panels and sheets are built by the views that own them; until then a found
      // update is at least told.
      open: (panel, arg) => {
        if (panel === "update" && arg && typeof arg === "object" && "version" in arg)
          void message("Software Update", `Corvane ${(arg as { version: string }).version} is available`, "info");
      },
      openFrameSheet: () => {},
      peekClosed: () => {},
      openCollection: () => gridRef.current.folder,
      history,
    }),
    [reload, showStatus, toast, setAddons, history],
  );

  useEffect(() => {
    let live = true;
    void startMain().then((s) => {
      if (!live) return;
      setStart(s);
      if (s.vault) history.setVault(s.vault.path);
      setGrid((g) => ({ ...g, addons: s.addons, engineOn: s.engineOn }));
    });
    const stop = installMainReactions(surface);
    return () => {
      live = false;
      stop();
      runner.cancel();
    };
  }, [runner, surface, history]);

  // The grid query follows the start-up calls, then every change of the query, a
  // filter, the view, the sort, the add-ons or the reload counter.
  useEffect(() => {
    if (!start || start.boot.first_run) return;
    const textChanged = grid.text !== lastText.current;
    lastText.current = grid.text;
    runner.request(grid, textChanged);
  }, [start, grid, reloads, runner]);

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
      const target = dropTarget(under, gridRef.current.folder);
      void sendDroppedFiles(files, target.folderId, (t) => showStatus(t)).then((o) => {
        reload();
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
  }, [surface, reload, showStatus]);

  const overlays = (
    <>
      {dragging && <div className="drop-veil" />}
      {status && (
        <div className="status-line" data-qa="status-line">
          {status}
        </div>
      )}
      <div className="toasts">
        {toasts.map((t) => (
          <div className="toast" key={t.id} data-qa="toast">
            <span>{t.text}</span>
            {t.action && (
              <button
                onClick={() => {
                  setToasts((all) => all.filter((x) => x.id !== t.id));
                  t.action!.run();
                }}
              >
                {t.action.label}
              </button>
            )}
          </div>
        ))}
      </div>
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

  if (!start) return <div className="main-window" data-qa="main-window" data-state="starting" />;

  if (start.boot.first_run) {
    return (
      <div className="main-window" data-qa="main-window" data-state="welcome">
        <div className="title-bar" onMouseDown={startWindowDrag} />
        <main className="splash">
          <h1>Corvane</h1>
          <p>Your visual references, in one vault.</p>
        </main>
        {overlays}
      </div>
    );
  }

  const items: AssetDto[] = result.items;
  return (
    <div className="main-window" data-qa="main-window" data-state="ready">
      <div className="title-bar" onMouseDown={startWindowDrag}>
        <span className="scope-name">All</span>
        <span className="count-line" data-qa="count-line">
          {countLine(items.length)}
        </span>
      </div>
      <div className="grid-area" data-qa="grid">
        {items.slice(0, PREVIEW_CELLS).map((a) => (
          <figure key={a.id} className="cell" data-id={a.id}>
            <img src={assetUrl(a.thumb_path ?? "")} alt="" loading="lazy" />
            <figcaption>{a.title || a.name}</figcaption>
          </figure>
        ))}
      </div>
      {overlays}
    </div>
  );
}
