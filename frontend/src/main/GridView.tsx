// The grid layout: a virtual masonry, or with a mixed word and picture result two
// headed sections of justified rows. Only the cells within 600 px of the visible
// area are in the page; the layout is recomputed when the items, the width or the
// thumbnail size change, and the visible cells at most once per animation frame.
import { useEffect, useMemo, useRef } from "react";
import type { AssetDto } from "../api";
import { Cell } from "./cells";
import { cellEvents } from "./cellEvents";
import { cellsIn, itemRatio, OVERSCAN, placeMasonry, placeSplit, rectsIn } from "./masonry";
import { useMain } from "./state";
import { useViewport, window600 } from "./viewport";

export interface GridGeometry {
  rects: Float64Array;
}

// The rectangles of the shown layout, for the arrow keys and scrolling into view.
export const shownGeometry: { current: GridGeometry | null; scrollTo: ((i: number) => void) | null } = { current: null, scrollTo: null };

export function ratiosOf(items: AssetDto[]): Float64Array {
  const r = new Float64Array(items.length);
  for (let i = 0; i < items.length; i++) r[i] = itemRatio(items[i]);
  return r;
}

export function GridView() {
  const items = useMain((s) => s.result.items);
  const wordCount = useMain((s) => s.result.wordCount);
  const shownQuery = useMain((s) => s.shownQuery);
  const selection = useMain((s) => s.selection);
  const target = useMain((s) => s.cellTarget);
  const inCollection = useMain((s) => s.grid.folder != null);
  const scroller = useRef<HTMLDivElement>(null);
  const vp = useViewport(scroller);
  const width = Math.max(0, vp.width - 40);
  const badge = useMain((s) => s.typeBadge);

  const ratios = useMemo(() => ratiosOf(items), [items]);
  const layout = useMemo(() => {
    if (wordCount != null && wordCount > 0 && wordCount < items.length) {
      const s = placeSplit(ratios, wordCount, width, target);
      return { kind: "split" as const, height: s.height, rects: s.rects, headers: s.headers, masonry: null };
    }
    const m = placeMasonry(ratios, width, target);
    return { kind: "masonry" as const, height: m.height, rects: m.rects, headers: [], masonry: m };
  }, [ratios, wordCount, width, target, items.length]);

  useEffect(() => {
    shownGeometry.current = { rects: layout.rects };
    shownGeometry.scrollTo = (i: number) => {
      const el = scroller.current;
      if (!el) return;
      const y = layout.rects[i * 4 + 1] + 16;
      const h = layout.rects[i * 4 + 3];
      if (y < el.scrollTop) el.scrollTop = y - 8;
      else if (y + h > el.scrollTop + el.clientHeight) el.scrollTop = y + h - el.clientHeight + 8;
    };
    return () => {
      shownGeometry.current = null;
      shownGeometry.scrollTo = null;
    };
  }, [layout]);

  // The result of another query starts at the top; a reload, items refetched in
  // place and the whole result after its head keep the view where it is.
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [shownQuery]);

  const win = window600(vp, OVERSCAN);
  const top = win.top - 16;
  const bottom = win.bottom - 16;
  const shown = useMemo(
    () => (layout.masonry ? cellsIn(layout.masonry, top, bottom) : rectsIn(layout.rects, top, bottom)),
    [layout, top, bottom],
  );

  return (
    <div className="grid-scroll" ref={scroller} data-qa="grid-scroll">
      <div
        className="grid-canvas"
        data-qa="grid-canvas"
        style={{ height: layout.height + 32, width }}
        onClick={cellEvents.onClick}
        onDoubleClick={cellEvents.onDoubleClick}
        onContextMenu={cellEvents.onContextMenu}
        onMouseOver={cellEvents.onMouseOver}
        onMouseLeave={cellEvents.onMouseLeave}
        onDragStart={cellEvents.onDragStart}
      >
        {layout.headers.map((h) => (
          <h3 key={h.title} className="section-head" style={{ transform: `translate(0px, ${h.y}px)` }}>
            {h.title}
          </h3>
        ))}
        {shown.map((i) => {
          const a = items[i];
          const r = layout.rects;
          return (
            <Cell
              key={a.id}
              item={a}
              index={i}
              x={r[i * 4]}
              y={r[i * 4 + 1]}
              w={r[i * 4 + 2]}
              h={r[i * 4 + 3]}
              selected={selection.has(a.id)}
              badge={badge}
              inCollection={inCollection}
            />
          );
        })}
      </div>
    </div>
  );
}
