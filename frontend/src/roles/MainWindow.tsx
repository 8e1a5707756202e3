// The main window: start-up calls, the grid query, the status line and toasts, and
// the page-wide flows (drops, pastes, undo, event reactions). The library views
// themselves (sidebar, toolbar, virtual grid, panels) build on this frame.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AssetDto } from "../api";
import { assetUrl } from "../ipc";
import { startMain, type MainStart } from "../boot";
import { GridQueryRunner, type GridResult, type GridState } from "../gridQuery";
import { prefs, readAddons } from "../prefs";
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

export function MainWindow() {
  const [start, setStart] = useState<MainStart | null>(null);
  const [grid, setGrid] = useState<GridState>(initialGridState);
  const [result, setResult] = useState<GridResult>({ items: [], wordCount: null, source: "words" });
  const [reloads, setReloads] = useState(0);
  const lastText = useRef(grid.text);

  const runner = useMemo(() => new GridQueryRunner((r) => setResult(r)), []);

  useEffect(() => {
    let live = true;
    void startMain().then((s) => {
      if (!live) return;
      setStart(s);
      setGrid((g) => ({ ...g, addons: s.addons, engineOn: s.engineOn }));
    });
    return () => {
      live = false;
      runner.cancel();
    };
  }, [runner]);

  // The grid query follows the start-up calls, then every change of the query, a
  // filter, the view, the sort, the add-ons or the reload counter.
  useEffect(() => {
    if (!start || start.boot.first_run) return;
    const textChanged = grid.text !== lastText.current;
    lastText.current = grid.text;
    runner.request(grid, textChanged);
  }, [start, grid, reloads, runner]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);
  void reload;

  if (!start) return <div className="main-window" data-qa="main-window" data-state="starting" />;

  if (start.boot.first_run) {
    return (
      <div className="main-window" data-qa="main-window" data-state="welcome">
        <div className="title-bar" onMouseDown={startWindowDrag} />
        <main className="splash">
          <h1>Corvane</h1>
          <p>Your visual references, in one vault.</p>
        </main>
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
    </div>
  );
}
