// The grid area: the layout for the view (grid, timeline, links list, wall,
// article desk), or the empty library and no-result states, with the search
// status line above.
import { lazy, Suspense } from "react";
import { capture } from "../reactions";
import { runMenu } from "../reactions";
import { GridView } from "./GridView";
import { LinksList } from "./LinksList";
import { TimelineView } from "./TimelineView";
import { mainStore, useMain } from "./state";
import { searchStatus } from "./texts";

// The wall and its three.js load only when the wall is chosen.
const Wall = lazy(() => import("./Wall"));
// The article desk and its reader load when the Articles view opens.
const ArticlesDesk = lazy(() => import("../articles/ArticlesDesk"));

function EmptyLibrary() {
  const name = useMain((s) => s.vault?.name ?? "Corvane");
  const addons = useMain((s) => s.grid.addons);
  const ui = uiSurface();
  return (
    <div className="empty-state" data-qa="empty-library">
      <h2>{name} is empty</h2>
      <div className="empty-ways">
        <button onClick={() => void runMenu("import", ui)}>Import a folder</button>
        <button onClick={() => void capture("area", ui)}>
          Capture your screen <kbd>⌘⇧M</kbd>
        </button>
        <button disabled>Paste anything</button>
      </div>
      {addons.links || addons.articles ? <p className="hint"> Browsing? The Corvane Zedorad extension saves pages from Chrome in one click.</p> : null}
    </div>
  );
}

function NoResult() {
  const indexing = useMain((s) => s.engineOn && s.grid.text.trim() !== "" && s.indexProgress != null && s.indexProgress.done < s.indexProgress.total);
  return (
    <div className="empty-state" data-qa="no-result">
      <p>Nothing matches. Try clearing search or filters.</p>
      {indexing ? <p className="hint">Still indexing your images, results by meaning will improve in a moment.</p> : null}
    </div>
  );
}

function SearchLine() {
  const text = useMain((s) => s.grid.text);
  const searching = useMain((s) => s.searching);
  const result = useMain((s) => s.result);
  const engineOn = useMain((s) => s.engineOn);
  const line = searchStatus(searching, text, result, engineOn);
  return line ? (
    <div className="search-line" data-qa="search-line">
      {line}
    </div>
  ) : null;
}

// The surface the empty state's actions report through.
function uiSurface() {
  return windowSurface.current!;
}
export const windowSurface: { current: import("../reactions").MainSurface | null } = { current: null };

export function GridArea() {
  const count = useMain((s) => s.result.items.length);
  const searching = useMain((s) => s.searching);
  const empty = useMain((s) => s.counts != null && s.counts.all === 0 && s.counts.trash >= 0 && s.grid.view !== "trash" && s.grid.folder == null && s.grid.tag == null);
  const layout = useMain((s) => s.layout);
  const view = useMain((s) => (s.grid.folder == null && s.grid.tag == null ? s.grid.view : "all"));
  const linksList = useMain((s) => s.linksLayout === "list");
  let body: JSX.Element;
  if (count === 0 && empty && windowSurface.current) body = <EmptyLibrary />;
  else if (count === 0 && !searching) body = <NoResult />;
  else if (view === "bookmarks" && linksList) body = <LinksList />;
  else if (view === "articles")
    body = (
      <Suspense fallback={null}>
        <ArticlesDesk />
      </Suspense>
    );
  else if (layout === "timeline") body = <TimelineView />;
  else if (layout === "wall")
    body = (
      <Suspense fallback={null}>
        <Wall />
      </Suspense>
    );
  else body = <GridView />;
  return (
    <main className="grid-area" data-qa="grid" data-busy={searching ? "1" : "0"} data-layout={view === "bookmarks" && linksList ? "list" : (layout === "timeline" || layout === "wall") && view !== "bookmarks" && view !== "articles" ? layout : "grid"}>
      <SearchLine />
      {body}
    </main>
  );
}

export { mainStore };
