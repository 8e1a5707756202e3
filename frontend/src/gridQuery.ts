// The grid query of the main window: which arguments `search_assets` gets for the
// current view, filters and sort; how word and meaning results are combined; and the
// runner that waits 90 ms after typing, drops a query that a newer one overtook and
// never shows a stale answer.
import { call, type Args, type AssetDto } from "./api";
import type { Addons } from "./prefs";

export type View = "all" | "media" | "captures" | "bookmarks" | "articles" | "uncategorized" | "trash";
export type SearchMode = "auto" | "text" | "meaning";

export interface GridState {
  view: View;
  folder: number | null; // open collection (then no view applies)
  tag: number | null; // open tag (then no view applies)
  text: string;
  mode: SearchMode;
  similarTo: number | null; // "Find Similar" pick
  colors: string[];
  colorTolerance: number;
  createdFrom: number | null;
  createdTo: number | null;
  minRating: number | null;
  site: string | null;
  format: string | null;
  broken: boolean; // Links view only
  sort: string;
  dir: string;
  articleSort: string;
  articleDir: string;
  linkSort: string;
  linkDir: string;
  shuffleSeed: number | null; // shuffling while set
  addons: Addons;
  engineOn: boolean; // the local visual search engine
}

export interface GridResult {
  items: AssetDto[];
  // Word results at the head of a mixed result (the grid then shows two sections);
  // null when the result is not mixed.
  wordCount: number | null;
  source: "words" | "meaning" | "mixed" | "similar";
  // The first records of a long answer still arriving; the whole result follows.
  partial?: boolean;
}

// Whether the head of a long answer to `query` goes on screen. Not when it
// reloads the query already shown whole (an import or a repair pass reloads the
// grid as it ends): the head alone would cut the grid short, and the view would
// fall back to the head's end and stay there. The shown result stays until the
// new one is whole.
export function showsHead(query: string, shownQuery: string | null, shown: GridResult): boolean {
  return !(query === shownQuery && !shown.partial && shown.items.length > 0);
}

export const SEARCH_DEBOUNCE_MS = 90;
// Word and meaning results together, for a mixed result.
export const MIXED_LIMIT = 80;

export function kindsFor(view: View, addons: Addons): string[] | null {
  if (view === "trash") return null;
  if (addons.links && addons.articles) return null;
  const kinds = ["image", "video"];
  if (addons.links) kinds.push("bookmark");
  if (addons.articles) kinds.push("article");
  return kinds;
}

// The arguments shared by every `search_assets` call of one query: all but the
// text and the semantic ids (see `searchArgs`).
export function filterArgs(s: GridState): Args {
  const scoped = s.folder != null || s.tag != null;
  let sort = s.sort;
  let dir = s.dir;
  if (!scoped && s.view === "articles") {
    sort = s.articleSort;
    dir = s.articleDir;
  } else if (!scoped && s.view === "bookmarks") {
    sort = s.linkSort;
    dir = s.linkDir;
  } else if (s.shuffleSeed != null) {
    sort = "random";
  }
  return {
    colors: s.colors.length ? s.colors : null,
    colorTolerance: s.colorTolerance,
    folder: s.folder,
    tag: s.tag,
    sort,
    dir,
    view: scoped ? null : s.view,
    minRating: s.minRating && s.minRating > 0 ? s.minRating : null,
    site: s.site,
    format: s.format,
    shuffleSeed: sort === "random" ? s.shuffleSeed : null,
    broken: !scoped && s.view === "bookmarks" ? s.broken : null,
    kinds: kindsFor(scoped ? "all" : s.view, s.addons),
    createdFrom: s.createdFrom,
    createdTo: s.createdTo,
  };
}

// The one arguments object of a `search_assets` call, by name; the back end
// reads each key into the field of the same name.
export function searchArgs(s: GridState, query: string, semanticIds: number[] | null): Args {
  return { ...filterArgs(s), query, semanticIds };
}

// The arguments of the word query: the search text trimmed, no semantic ids.
// The statistics panel sends `library_stats` this very object, so that it
// describes the items the grid lists.
export function wordQueryArgs(s: GridState): Args {
  return searchArgs(s, s.text.trim(), null);
}

type Caller = <T>(cmd: string, args: Args, onHead?: (head: AssetDto[]) => void) => Promise<T>;

// Everything a grid query's answer depends on, with the reload counter: two states
// with the same key get the same answer. The local engine matters only for search
// texts of two characters or more (the only ones that may ask for meaning).
export function gridQueryKey(s: GridState, reloads: number): string {
  const text = s.text.trim();
  return JSON.stringify([filterArgs(s), text, s.mode, s.similarTo, text.length >= 2 ? s.engineOn : null, reloads]);
}

function words(text: string): number {
  return text.split(/\s+/).filter(Boolean).length;
}

// `onHead` may receive the first records of the result before it is complete; it is
// offered only where they are the head of the grid as it will show, that is
// without search text (no meaning results mixed in) and without a similarity pick.
export async function runGridQuery(s: GridState, run: Caller = call, onHead?: (head: AssetDto[]) => void): Promise<GridResult> {
  const byIds = (ids: number[]) =>
    ids.length === 0 ? Promise.resolve([] as AssetDto[]) : run<AssetDto[]>("search_assets", searchArgs(s, "", ids));

  if (s.similarTo != null) {
    // The answer holds grid records; the grid asks for them again by id so that
    // the view's filters and sort apply.
    const found = await run<AssetDto[]>("similar_assets", { assetId: s.similarTo }).catch(() => [] as AssetDto[]);
    const items = await byIds((found ?? []).map((a) => a.id)).catch(() => [] as AssetDto[]);
    return { items, wordCount: null, source: "similar" };
  }

  const text = s.text.trim();
  const wordsP = run<AssetDto[]>("search_assets", wordQueryArgs(s), text === "" ? onHead : undefined);
  const localMeaning = s.engineOn && s.mode !== "text" && text.length >= 2;
  const meaningP = localMeaning ? run<number[]>("semantic_ids", { query: text }) : null;
  // Both start together; neither failure may surface as an unhandled rejection.
  meaningP?.catch(() => undefined);

  let wordItems: AssetDto[];
  try {
    wordItems = (await wordsP) ?? [];
  } catch {
    return { items: [], wordCount: null, source: "words" };
  }

  const meaningItems = async (idsP: Promise<number[]>): Promise<AssetDto[] | null> => {
    try {
      return await byIds((await idsP) ?? []);
    } catch {
      return null; // the meaning step failed: the word results stand
    }
  };

  if (s.mode === "meaning" && text.length >= 2) {
    const m = await meaningItems(meaningP ?? run<number[]>("semantic_ids", { query: text }));
    return m === null ? { items: wordItems, wordCount: null, source: "words" } : { items: m, wordCount: null, source: "meaning" };
  }

  if (s.mode === "auto" && localMeaning && meaningP) {
    const m = await meaningItems(meaningP);
    if (m === null) return { items: wordItems, wordCount: null, source: "words" };
    const seen = new Set(wordItems.map((a) => a.id));
    const extra = m.filter((a) => !seen.has(a.id)).slice(0, Math.max(0, MIXED_LIMIT - wordItems.length));
    if (extra.length === 0) return { items: wordItems, wordCount: null, source: "words" };
    if (wordItems.length === 0) return { items: extra, wordCount: null, source: "meaning" };
    return { items: [...wordItems, ...extra], wordCount: wordItems.length, source: "mixed" };
  }

  if (s.mode === "auto" && !s.engineOn && text.length >= 4 && (wordItems.length < 3 || words(text) >= 3 || text.length >= 18)) {
    const m = await meaningItems(run<number[]>("semantic_ids", { query: text }));
    if (m !== null && m.length > wordItems.length) return { items: m, wordCount: null, source: "meaning" };
  }
  return { items: wordItems, wordCount: null, source: "words" };
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Runs grid queries so that only the newest one is ever shown: a query waiting for
// its 90 ms after a keystroke is dropped by the next request, and an answer that
// arrives after a newer query started is thrown away. The head of a long answer
// is handed on as a partial result, never after the whole one.
export class GridQueryRunner {
  private seq = 0;
  private pending: unknown = null;

  constructor(
    private readonly onResult: (r: GridResult, s: GridState) => void,
    private readonly run: (s: GridState, onHead: (head: AssetDto[]) => void) => Promise<GridResult> = (s, onHead) =>
      runGridQuery(s, call, onHead),
    private readonly timers: Timers = realTimers,
  ) {}

  request(s: GridState, textChanged: boolean): void {
    const my = ++this.seq;
    if (this.pending !== null) {
      this.timers.clear(this.pending);
      this.pending = null;
    }
    const go = () => {
      this.pending = null;
      let answered = false;
      const head = (items: AssetDto[]) => {
        if (my === this.seq && !answered && items.length > 0) this.onResult({ items, wordCount: null, source: "words", partial: true }, s);
      };
      this.run(s, head).then(
        (r) => {
          answered = true;
          if (my === this.seq) this.onResult(r, s);
        },
        () => {
          answered = true;
          if (my === this.seq) this.onResult({ items: [], wordCount: null, source: "words" }, s);
        },
      );
    };
    if (textChanged) this.pending = this.timers.set(go, SEARCH_DEBOUNCE_MS);
    else go();
  }

  cancel(): void {
    this.seq++;
    if (this.pending !== null) this.timers.clear(this.pending);
    this.pending = null;
  }
}

// ---- reload of single items -----------------------------------------------------

export const SINGLE_RELOAD_LIMIT = 50;

// Whether items edited in place can be refetched one by one instead of reloading
// the grid: only where an edit cannot move an item or take it out of the result.
export function canReloadInPlace(s: GridState, count: number): boolean {
  return (
    count <= SINGLE_RELOAD_LIMIT &&
    s.folder == null &&
    s.tag == null &&
    !(s.minRating && s.minRating > 0) &&
    s.text.trim() === "" &&
    s.similarTo == null &&
    s.shuffleSeed == null &&
    s.sort === "import" &&
    (s.view === "all" || s.view === "media" || s.view === "captures")
  );
}

// Refetches the edited items and replaces them in place, keeping their pin state.
// Answers null when the whole grid must reload instead (an item is gone).
export async function reloadItems(ids: readonly number[], items: AssetDto[], run: Caller = call): Promise<AssetDto[] | null> {
  const fresh = new Map<number, AssetDto>();
  for (const id of ids) {
    try {
      fresh.set(id, await run<AssetDto>("get_asset", { assetId: id }));
    } catch {
      return null;
    }
  }
  return items.map((a) => {
    const f = fresh.get(a.id);
    return f ? { ...f, pinned: a.pinned } : a;
  });
}
