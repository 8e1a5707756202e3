// The Links view as a list: one row per link, grouped by the day it was saved when
// sorted by date saved, with Peek, Copy link and Open in browser. Virtual: rows
// have fixed heights, so the visible ones are found by arithmetic.
import { useEffect, useMemo, useRef } from "react";
import type { AssetDto } from "../api";
import { assetUrl } from "../ipc";
import { nowMs } from "../qa";
import { togglePeek } from "./actions";
import { copyLink, openInBrowser as openLink } from "./itemActions";
import { cellEvents } from "./cellEvents";
import { shownGeometry } from "./GridView";
import { OVERSCAN } from "./masonry";
import { useMain } from "./state";
import { dayKey, dayLabel } from "./timeline";
import { useViewport, window600 } from "./viewport";
import { cleanLinkTitle, siteLabel } from "../articles/networks";

export const LIST_ROW = 56;
export const LIST_HEAD = 34;

export type ListBlock = { type: "head"; y: number; label: string } | { type: "row"; y: number; index: number };

export function listLayout(items: Pick<AssetDto, "created_at">[], grouped: boolean, now: number): { blocks: ListBlock[]; height: number } {
  const blocks: ListBlock[] = [];
  let y = 0;
  let last: string | null = null;
  items.forEach((a, i) => {
    if (grouped) {
      const t = typeof a.created_at === "number" ? a.created_at : null;
      const key = t == null ? "earlier" : dayKey(new Date(t * 1000));
      if (key !== last) {
        blocks.push({ type: "head", y, label: t == null ? "Earlier" : dayLabel(t, now) });
        y += LIST_HEAD;
        last = key;
      }
    }
    blocks.push({ type: "row", y, index: i });
    y += LIST_ROW;
  });
  return { blocks, height: y };
}

export function LinksList() {
  const items = useMain((s) => s.result.items);
  const selection = useMain((s) => s.selection);
  const grouped = useMain((s) => s.grid.linkSort === "saved");
  const scroller = useRef<HTMLDivElement>(null);
  const vp = useViewport(scroller);
  const layout = useMemo(() => listLayout(items, grouped, nowMs()), [items, grouped]);
  const rects = useMemo(() => {
    const r = new Float64Array(items.length * 4);
    for (const b of layout.blocks) if (b.type === "row") r.set([0, b.y, 100, LIST_ROW], b.index * 4);
    return r;
  }, [layout, items.length]);

  useEffect(() => {
    shownGeometry.current = { rects };
    shownGeometry.scrollTo = (i: number) => {
      const el = scroller.current;
      if (!el) return;
      const y = rects[i * 4 + 1];
      if (y < el.scrollTop) el.scrollTop = y;
      else if (y + LIST_ROW > el.scrollTop + el.clientHeight) el.scrollTop = y + LIST_ROW - el.clientHeight + 16;
    };
    return () => {
      shownGeometry.current = null;
      shownGeometry.scrollTo = null;
    };
  }, [rects]);

  const win = window600(vp, OVERSCAN);
  const shown = useMemo(() => {
    const b = layout.blocks;
    let lo = 0;
    let hi = b.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (b[mid].y + LIST_ROW < win.top) lo = mid + 1;
      else hi = mid;
    }
    const out: ListBlock[] = [];
    for (let k = lo; k < b.length && b[k].y <= win.bottom; k++) out.push(b[k]);
    return out;
  }, [layout, win.top, win.bottom]);

  return (
    <div className="grid-scroll" ref={scroller} data-qa="grid-scroll">
      <div
        className="links-list"
        style={{ height: layout.height + 16 }}
        onClick={cellEvents.onClick}
        onDoubleClick={cellEvents.onDoubleClick}
        onContextMenu={cellEvents.onContextMenu}
        onMouseOver={cellEvents.onMouseOver}
        onMouseLeave={cellEvents.onMouseLeave}
        onDragStart={cellEvents.onDragStart}
      >
        {shown.map((b) => {
          if (b.type === "head")
            return (
              <h3 key={"h" + b.y} className="list-head" style={{ transform: `translateY(${b.y}px)` }}>
                {b.label}
              </h3>
            );
          const a = items[b.index];
          const broken = typeof a.link_status === "number" && a.link_status >= 400;
          return (
            <div
              key={a.id}
              className={"list-row" + (selection.has(a.id) ? " selected" : "")}
              data-qa="cell"
              data-index={b.index}
              data-id={a.id}
              draggable
              style={{ transform: `translateY(${b.y}px)` }}
            >
              {a.favicon_path ? <img className="list-icon" src={assetUrl(a.favicon_path)} alt="" draggable={false} /> : <span className="list-icon">{(a.site_name ?? "?").slice(0, 1).toUpperCase()}</span>}
              <div className="list-text">
                <strong>{a.title ? cleanLinkTitle(a.title) : a.name}</strong>
                <span>
                  {siteLabel(a)}
                  {broken ? <em className="cell-http"> · HTTP {a.link_status}</em> : null}
                </span>
              </div>
              <div className="list-actions">
                <button title="Peek (Space)" onClick={(e) => (e.stopPropagation(), void togglePeek(a))}>
                  Peek
                </button>
                <button title="Copy link" onClick={(e) => (e.stopPropagation(), void copyLink(a))}>
                  Copy link
                </button>
                <button title="Open in browser (Enter)" onClick={(e) => (e.stopPropagation(), void openLink(a))}>
                  Open
                </button>
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
