// Filter, sort and size controls of the toolbar: Color, Dates, Rating, Type, the
// sort menu, shuffle, Reset, Empty trash and the thumbnail size.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ArrowDownUp, Calendar, Palette, Shuffle, Star, X, Filter as FilterIcon } from "lucide-react";
import { call, quiet } from "../api";
import { confirmInPage } from "../dialogs/Confirm";
import { setThumbSize, THUMB_MAX, THUMB_MIN, THUMB_STEP } from "../settings/InterfaceTab";
import { prefs, readSavedColors, writeSavedColors } from "../prefs";
import { nextShuffleSeed, nowMs } from "../qa";
import {
  ARTICLE_SORTS,
  dayRange,
  formatName,
  GRID_SORTS,
  LINK_SORTS,
  monthGrid,
  naturalDir,
  normalizeHex,
  paletteOf,
  parseDay,
  presetRange,
  rangeLabel,
  shadeLevel,
  shadeThresholds,
  TOL_MAX,
  TOL_MIN,
  TOL_STEP,
  toleranceLabel,
  typeGroups,
} from "./filterLogic";
import { mainStore, refresh, setGrid, toast, useMain } from "./state";

// A toolbar button with a drop-down that closes on an outside click or Escape.
function Menu({ label, on, qa, icon, children }: { label: ReactNode; on?: boolean; qa: string; icon?: ReactNode; children: (close: () => void) => ReactNode }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        e.preventDefault();
      }
    };
    window.addEventListener("mousedown", down);
    window.addEventListener("keydown", key, true);
    return () => {
      window.removeEventListener("mousedown", down);
      window.removeEventListener("keydown", key, true);
    };
  }, [open]);
  return (
    <div className="menu" ref={ref}>
      <button className={"menu-button" + (on ? " on" : "")} data-qa={qa} onClick={() => setOpen(!open)}>
        {icon}
        {label}
      </button>
      {open ? (
        <div className="menu-pop" data-qa={`${qa}-menu`}>
          {children(() => setOpen(false))}
        </div>
      ) : null}
    </div>
  );
}

function ColorFilter() {
  const colors = useMain((s) => s.grid.colors);
  const tol = useMain((s) => s.grid.colorTolerance);
  const vault = useMain((s) => s.vault?.path ?? "");
  const count = useMain((s) => s.result.items.length);
  const reloads = useMain((s) => s.answeredReloads);
  const [saved, setSaved] = useState<string[]>(() => readSavedColors(vault));
  const [dominant, setDominant] = useState<string[]>([]);
  const [hex, setHex] = useState("");
  useEffect(() => setSaved(readSavedColors(vault)), [vault]);
  useEffect(() => {
    if (reloads < 0) return;
    void quiet<{ colors?: string[] }>("library_stats", { query: "", folder: null, tag: null, view: null, minRating: null }).then((s) => setDominant(s?.colors ?? []));
  }, [reloads]);
  const palette = paletteOf(saved, dominant);
  const add = (c: string) => {
    const n = normalizeHex(c);
    if (n && !colors.includes(n)) setGrid({ colors: [...colors, n] });
  };
  const saveColor = (c: string) => {
    const next = [...saved.filter((x) => x !== c), c];
    setSaved(next);
    writeSavedColors(vault, next);
  };
  const forget = (c: string) => {
    const next = saved.filter((x) => x !== c);
    setSaved(next);
    writeSavedColors(vault, next);
  };
  const typed = normalizeHex(hex);
  return (
    <div className="filter-color">
      {colors.map((c) => (
        <button key={c} className="color-chip" data-qa="color-chip" title={`Remove ${c}`} onClick={() => setGrid({ colors: colors.filter((x) => x !== c) })}>
          <span className="swatch" style={{ background: c }} /> <X size={10} />
        </button>
      ))}
      <Menu label="Color" qa="color" on={colors.length > 0} icon={<Palette size={13} />}>
        {() => (
          <div className="color-pop">
            <div className="palette">
              {palette.map((c) => (
                <span key={c} className="palette-cell">
                  <button className="swatch" style={{ background: c }} title={c} data-qa="palette-color" onClick={() => add(c)} />
                  {saved.includes(c) ? (
                    <button className="forget" title="Forget this color" onClick={() => forget(c)}>
                      ×
                    </button>
                  ) : null}
                </span>
              ))}
            </div>
            <div className="hex-row">
              <input value={hex} placeholder="#a1b2c3" data-qa="hex" onChange={(e) => setHex(e.target.value)} onKeyDown={(e) => e.key === "Enter" && typed && add(typed)} />
              <input type="color" value={typed ?? "#888888"} onChange={(e) => setHex(e.target.value)} title="Pick a colour" />
              <button disabled={!typed} onClick={() => typed && add(typed)}>
                Add
              </button>
              <button disabled={!typed || saved.includes(typed ?? "")} onClick={() => typed && saveColor(typed)}>
                Save this color
              </button>
            </div>
            <label className="tol">
              <span>{toleranceLabel(tol)}</span>
              <input
                type="range"
                min={TOL_MIN}
                max={TOL_MAX}
                step={TOL_STEP}
                value={tol}
                data-qa="tolerance"
                onChange={(e) => {
                  const v = Math.round(Number(e.target.value) * 100) / 100;
                  prefs.setColorTol(v);
                  setGrid({ colorTolerance: v });
                }}
              />
            </label>
            {colors.length ? <p className="match-count">{count} {count === 1 ? "match" : "matches"}</p> : null}
          </div>
        )}
      </Menu>
    </div>
  );
}

interface DayBucket {
  day: string;
  count: number;
}

function Dates() {
  const from = useMain((s) => s.grid.createdFrom);
  const reloads = useMain((s) => s.answeredReloads);
  const [buckets, setBuckets] = useState<DayBucket[]>([]);
  const [month, setMonth] = useState<[number, number] | null>(null);
  const [first, setFirst] = useState<string | null>(null);
  const [label, setLabel] = useState<string | null>(null);
  useEffect(() => {
    if (reloads < 0) return;
    void quiet<DayBucket[]>("timeline_buckets").then((b) => setBuckets(b ?? []));
  }, [reloads]);
  const byDay = useMemo(() => new Map(buckets.map((b) => [b.day, b.count])), [buckets]);
  const thresholds = useMemo(() => shadeThresholds(buckets.map((b) => b.count)), [buckets]);
  const shown: [number, number] = useMemo(() => {
    if (month) return month;
    const newest = buckets.reduce<string | null>((m, b) => (m === null || b.day > m ? b.day : m), null);
    const p = newest ? parseDay(newest) : null;
    const n = new Date(nowMs());
    return p ? [p[0], p[1]] : [n.getFullYear(), n.getMonth()];
  }, [month, buckets]);
  const apply = (r: { from: number; to: number } | null, text: string | null) => {
    setLabel(text);
    setGrid({ createdFrom: r?.from ?? null, createdTo: r?.to ?? null });
  };
  const pick = (day: string) => {
    if (first === null) {
      setFirst(day);
      apply(dayRange(day, day), rangeLabel(day, null));
    } else {
      apply(dayRange(first, day), rangeLabel(first, day));
      setFirst(null);
    }
  };
  const step = (d: number) => {
    const m = new Date(shown[0], shown[1] + d, 1);
    setMonth([m.getFullYear(), m.getMonth()]);
  };
  return (
    <Menu label={from != null ? label ?? "Dates" : "Dates"} qa="dates" on={from != null} icon={<Calendar size={13} />}>
      {(close) => (
        <div className="dates-pop">
          <div className="presets">
            {(
              [
                [1, "Today", "Today"],
                [7, "7 days", "Last 7 days"],
                [30, "30 days", "Last 30 days"],
              ] as const
            ).map(([n, b, l]) => (
              <button
                key={n}
                onClick={() => {
                  apply(presetRange(n, nowMs()), l);
                  close();
                }}
              >
                {b}
              </button>
            ))}
            {from != null ? <button onClick={() => (apply(null, null), setFirst(null))}>Clear</button> : null}
          </div>
          <div className="cal-head">
            <button onClick={() => step(-1)}>‹</button>
            <span>{new Date(shown[0], shown[1], 1).toLocaleDateString("en-GB", { month: "long", year: "numeric" })}</span>
            <button onClick={() => step(1)}>›</button>
          </div>
          <table className="calendar" data-qa="calendar">
            <thead>
              <tr>
                {["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"].map((d) => (
                  <th key={d}>{d}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {monthGrid(shown[0], shown[1]).map((w, i) => (
                <tr key={i}>
                  {w.map((d, k) => (
                    <td key={k}>
                      {d ? (
                        <button className={`day shade-${shadeLevel(byDay.get(d) ?? 0, thresholds)}` + (first === d ? " first" : "")} data-day={d} title={`${byDay.get(d) ?? 0}`} onClick={() => pick(d)}>
                          {Number(d.slice(8))}
                        </button>
                      ) : null}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Menu>
  );
}

function Rating() {
  const min = useMain((s) => s.grid.minRating);
  return (
    <Menu label={min ? `${min}+` : "Rating"} qa="rating" on={!!min} icon={<Star size={13} />}>
      {(close) => (
        <div className="list-pop">
          <button onClick={() => (setGrid({ minRating: null }), close())}>Any</button>
          {[1, 2, 3, 4, 5].map((r) => (
            <button key={r} data-qa={`rating-${r}`} className={min === r ? "active" : ""} onClick={() => (setGrid({ minRating: r }), close())}>
              {"★".repeat(r)}
              {"☆".repeat(5 - r)}
            </button>
          ))}
        </div>
      )}
    </Menu>
  );
}

function TypeMenu() {
  const format = useMain((s) => s.grid.format);
  const formats = useMain((s) => s.formats);
  const addons = useMain((s) => s.grid.addons);
  const groups = typeGroups(formats, addons.links, addons.articles);
  return (
    <Menu label={format ? formatName(format) : "Type"} qa="type" on={!!format} icon={<FilterIcon size={13} />}>
      {(close) => (
        <div className="list-pop">
          <button onClick={() => (setGrid({ format: null }), close())}>All types</button>
          {groups.map((g, i) => (
            <div key={i} className="menu-group">
              {g.map((f) => (
                <button key={f.format} data-qa={`type-${f.format}`} className={format === f.format ? "active" : ""} onClick={() => (setGrid({ format: f.format }), close())}>
                  <span>{formatName(f.format)}</span>
                  <span className="side-count">{f.count}</span>
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
    </Menu>
  );
}

function SortMenu({ view }: { view: string }) {
  const g = useMain((s) => s.grid);
  const linksLayout = useMain((s) => s.linksLayout);
  const [sorts, key, dirKey, cur, dir] =
    view === "articles"
      ? ([ARTICLE_SORTS, "articleSort", "articleDir", g.articleSort, g.articleDir] as const)
      : view === "bookmarks"
        ? ([LINK_SORTS, "linkSort", "linkDir", g.linkSort, g.linkDir] as const)
        : ([GRID_SORTS, "sort", "dir", g.sort, g.dir] as const);
  const save = (sort: string, d: "asc" | "desc") => {
    if (key === "articleSort") (prefs.setArticleSort(sort), prefs.setArticleDir(d));
    else if (key === "linkSort") (prefs.setLinkSort(sort), prefs.setLinkDir(d));
    else (prefs.setSort(sort), prefs.setSortDir(d));
    setGrid({ [key]: sort, [dirKey]: d, shuffleSeed: null } as never);
  };
  const name = sorts.find(([k]) => k === cur)?.[1] ?? sorts[0][1];
  return (
    <>
      <Menu label={name} qa="sort" icon={<ArrowDownUp size={13} />}>
        {(close) => (
          <div className="list-pop">
            {sorts.map(([k, l]) => (
              <button key={k} data-qa={`sort-${k}`} className={cur === k ? "active" : ""} onClick={() => (save(k, naturalDir(k)), close())}>
                {l}
              </button>
            ))}
            <hr />
            <button className={dir === "asc" ? "active" : ""} data-qa="sort-asc" onClick={() => (save(cur, "asc"), close())}>
              Ascending
            </button>
            <button className={dir === "desc" ? "active" : ""} data-qa="sort-desc" onClick={() => (save(cur, "desc"), close())}>
              Descending
            </button>
          </div>
        )}
      </Menu>
      {view === "bookmarks" ? (
        <div className="segmented" data-qa="links-layout">
          {(["grid", "list"] as const).map((l) => (
            <button
              key={l}
              className={"seg" + (linksLayout === l ? " active" : "")}
              data-qa={`links-${l}`}
              onClick={() => {
                prefs.setLinksLayout(l);
                mainStore.set({ linksLayout: l });
              }}
            >
              {l === "grid" ? "Cards" : "List"}
            </button>
          ))}
        </div>
      ) : null}
    </>
  );
}

function ShuffleButton() {
  const seed = useMain((s) => s.grid.shuffleSeed);
  if (seed == null)
    return (
      <button className="tool" title="Shuffle" data-qa="shuffle" onClick={() => setGrid({ shuffleSeed: nextShuffleSeed() })}>
        <Shuffle size={13} />
      </button>
    );
  return (
    <span className="shuffle-on">
      <button className="tool active" data-qa="roll-again" onClick={() => setGrid({ shuffleSeed: nextShuffleSeed() })}>
        <Shuffle size={13} /> Roll again
      </button>
      <button className="tool" title="Back to the sort" data-qa="unshuffle" onClick={() => setGrid({ shuffleSeed: null })}>
        <X size={12} />
      </button>
    </span>
  );
}

async function emptyTrash(): Promise<void> {
  if (!(await confirmInPage({ title: "Empty trash", body: "Permanently delete all items in the trash? This cannot be undone.", confirm: "Delete forever", danger: true })))
    return;
  try {
    await call("empty_trash");
  } catch (e) {
    toast(String(e));
  }
  refresh();
}

export function Filters() {
  const g = useMain((s) => s.grid);
  const layout = useMain((s) => s.layout);
  const linksList = useMain((s) => s.linksLayout === "list");
  const target = useMain((s) => s.cellTarget);
  const view = g.folder == null && g.tag == null ? g.view : "all";
  const pages = view === "articles" || view === "bookmarks";
  const filtered = g.colors.length > 0 || !!g.minRating || !!g.format || g.createdFrom != null;
  const gridLayout = layout === "grid" || pages;
  return (
    <>
      {!pages ? <ColorFilter /> : null}
      {view !== "bookmarks" ? <Dates /> : null}
      {view !== "bookmarks" ? <Rating /> : null}
      <TypeMenu />
      {gridLayout ? <SortMenu view={view} /> : null}
      {gridLayout && view !== "articles" ? <ShuffleButton /> : null}
      {filtered ? (
        <button className="tool" data-qa="reset" onClick={() => setGrid({ colors: [], minRating: null, format: null, createdFrom: null, createdTo: null })}>
          Reset
        </button>
      ) : null}
      {view === "trash" ? (
        <button className="tool danger" data-qa="empty-trash" onClick={() => void emptyTrash()}>
          Empty trash
        </button>
      ) : null}
      {view !== "articles" && layout !== "wall" && !(view === "bookmarks" && linksList) ? (
        <input
          className="size-slider"
          type="range"
          min={THUMB_MIN}
          max={THUMB_MAX}
          step={THUMB_STEP}
          value={target}
          title="Thumbnail size"
          data-qa="thumb-size"
          onChange={(e) => setThumbSize(Number(e.target.value))}
        />
      ) : null}
    </>
  );
}
