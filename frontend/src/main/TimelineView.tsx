// The timeline layout: day and session headers over justified rows, stacks for
// long sessions, and a scrubber of months at the right edge. Virtual like the grid.
import { useEffect, useMemo, useRef, useState } from "react";
import { nowMs } from "../qa";
import { Cell, thumbAddress } from "./cells";
import { cellEvents } from "./cellEvents";
import { shownGeometry } from "./GridView";
import { OVERSCAN } from "./masonry";
import { useMain } from "./state";
import { blocksIn, groupTimeline, layoutTimeline, monthLabel, ratiosFor } from "./timeline";
import { useViewport, window600 } from "./viewport";

const plural = (n: number) => `${n} ${n === 1 ? "item" : "items"}`;

export function TimelineView() {
  const items = useMain((s) => s.result.items);
  const selection = useMain((s) => s.selection);
  const target = useMain((s) => s.cellTarget);
  const inCollection = useMain((s) => s.grid.folder != null);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const scroller = useRef<HTMLDivElement>(null);
  const vp = useViewport(scroller);
  const width = Math.max(0, vp.width - 40);
  const badge = useMain((s) => s.typeBadge);
  const days = useMemo(() => groupTimeline(items, nowMs()), [items]);
  const ratios = useMemo(() => ratiosFor(items), [items]);
  const layout = useMemo(() => layoutTimeline(days, ratios, width, target, expanded), [days, ratios, width, target, expanded]);

  useEffect(() => {
    shownGeometry.current = { rects: layout.rects };
    shownGeometry.scrollTo = (i: number) => {
      const el = scroller.current;
      const y = layout.rects[i * 4 + 1];
      if (!el || Number.isNaN(y)) return;
      const h = layout.rects[i * 4 + 3];
      if (y < el.scrollTop) el.scrollTop = y - 8;
      else if (y + h > el.scrollTop + el.clientHeight) el.scrollTop = y + h - el.clientHeight + 24;
    };
    return () => {
      shownGeometry.current = null;
      shownGeometry.scrollTo = null;
    };
  }, [layout]);

  const win = window600(vp, OVERSCAN);
  const shown = useMemo(() => blocksIn(layout, win.top - 16, win.bottom - 16), [layout, win.top, win.bottom]);
  const current = useMemo(() => {
    let m = layout.months[0]?.month ?? "";
    for (const x of layout.months) if (x.y <= vp.top) m = x.month;
    return m;
  }, [layout, vp.top]);

  return (
    <div className="timeline-wrap">
      <div className="grid-scroll" ref={scroller} data-qa="grid-scroll">
        <div
          className="grid-canvas"
          style={{ height: layout.height + 32, width }}
          onClick={cellEvents.onClick}
          onDoubleClick={cellEvents.onDoubleClick}
          onContextMenu={cellEvents.onContextMenu}
          onMouseOver={cellEvents.onMouseOver}
          onMouseLeave={cellEvents.onMouseLeave}
          onDragStart={cellEvents.onDragStart}
        >
          {shown.map((b) => {
            if (b.type === "day")
              return (
                <h2 key={"d" + b.day.key} className="tl-day" data-qa="tl-day" style={{ transform: `translate(0px, ${b.y}px)` }}>
                  {b.day.label} <span>{plural(b.day.count)}</span>
                </h2>
              );
            if (b.type === "session")
              return (
                <h3 key={"s" + b.y} className="tl-session" data-qa="tl-session" style={{ transform: `translate(46px, ${b.y}px)` }}>
                  {b.label} <span>{plural(b.count)}</span>
                </h3>
              );
            if (b.type === "stack")
              return (
                <button
                  key={"k" + b.session}
                  className="tl-stack"
                  data-qa="tl-stack"
                  style={{ transform: `translate(${b.x}px, ${b.y}px)`, width: b.w, height: b.h }}
                  onClick={(e) => {
                    e.stopPropagation();
                    setExpanded((x) => new Set(x).add(b.session));
                  }}
                >
                  {b.covers.map((i, k) => (
                    <img key={i} src={thumbAddress(items[i], 0)} alt="" style={{ transform: `translate(${k * 6}px, ${k * 6}px)` }} draggable={false} />
                  ))}
                  <span>Show {b.more} more from this session</span>
                </button>
              );
            const a = items[b.index];
            return <Cell key={a.id} item={a} index={b.index} x={b.x} y={b.y} w={b.w} h={b.h} selected={selection.has(a.id)} badge={badge} inCollection={inCollection} />;
          })}
        </div>
      </div>
      {layout.months.length > 1 ? (
        <nav className="tl-scrubber" data-qa="tl-scrubber">
          {layout.months.map((m) => (
            <button
              key={m.month}
              className={m.month === current ? "active" : ""}
              title={`Jump to ${monthLabel(m.month)}`}
              onClick={() => {
                if (scroller.current) scroller.current.scrollTop = m.y;
              }}
            >
              {m.month.slice(5)}/{m.month.slice(2, 4)}
            </button>
          ))}
        </nav>
      ) : null}
    </div>
  );
}
