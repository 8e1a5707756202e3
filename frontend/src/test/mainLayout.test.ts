import { describe, expect, it } from "vitest";
import { arrowTarget, cellsIn, columnCount, GAP, itemRatio, placeMasonry, placeSplit } from "../main/masonry";
import { baseRowHeight, dayLabel, groupTimeline, layoutTimeline, ratiosFor, stackCut } from "../main/timeline";
import { fixedClockMs } from "../qa";

const rect = (m: { rects: Float64Array }, i: number) => Array.from(m.rects.slice(i * 4, i * 4 + 4));

describe("masonry placement", () => {
  it.each([
    [1000, 260, 4],
    [1040, 260, 4],
    [1100, 260, 4],
    [1180, 260, 5],
    [200, 260, 1],
    [100, 440, 1],
    [0, 260, 1],
    [1400, 140, 10],
  ])("width %i with target %i gives %i columns", (w, t, cols) => {
    expect(columnCount(w, t)).toBe(cols);
  });

  it.each([
    [{ kind: "article", ratio: 2 }, 0.82],
    [{ kind: "bookmark", thumb_path: "/v/thumbs/x_grid.jpg" }, 1.27],
    [{ kind: "bookmark", thumb_path: null }, 1.6],
    [{ kind: "image", ratio: 1.5 }, 1.5],
    [{ kind: "image", ratio: null }, 1],
    [{ kind: null, ratio: 0 }, 1],
  ])("ratio of %o is %d", (a, r) => {
    expect(itemRatio(a as never)).toBe(r);
  });

  it("puts each item into the shortest column, the leftmost of equals", () => {
    // 3 columns of (332 - 32) / 3 = 100 px.
    const m = placeMasonry([1, 0.5, 2, 1, 1], 332, 110);
    expect(m.columns).toBe(3);
    expect(m.colWidth).toBe(100);
    expect(rect(m, 0)).toEqual([0, 0, 100, 100]);
    expect(rect(m, 1)).toEqual([116, 0, 100, 200]);
    expect(rect(m, 2)).toEqual([232, 0, 100, 50]);
    // Column 3 (50 high) is the shortest.
    expect(rect(m, 3)).toEqual([232, 66, 100, 100]);
    // Columns 1 and 3 now end at 100 and 166: column 1.
    expect(rect(m, 4)).toEqual([0, 116, 100, 100]);
    expect(m.height).toBe(216);
  });

  it("with one column every item is full width, below the previous one", () => {
    const m = placeMasonry([1, 2, 0.5], 150, 260);
    expect(m.columns).toBe(1);
    expect(rect(m, 0)).toEqual([0, 0, 150, 150]);
    expect(rect(m, 1)).toEqual([0, 150 + GAP, 150, 75]);
    expect(rect(m, 2)).toEqual([0, 150 + GAP + 75 + GAP, 150, 300]);
  });

  it("finds only the cells that meet the window, in item order", () => {
    const ratios = new Float64Array(10000).fill(1);
    const m = placeMasonry(ratios, 1100, 260); // 4 columns of 263 px
    const shown = cellsIn(m, 5000, 6000);
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.length).toBeLessThan(40);
    for (const i of shown) {
      const y = m.rects[i * 4 + 1];
      expect(y + m.rects[i * 4 + 3]).toBeGreaterThanOrEqual(5000);
      expect(y).toBeLessThanOrEqual(6000);
    }
    expect([...shown].sort((a, b) => a - b)).toEqual(shown);
  });

  it("split grid: two headed sections of justified rows, the last row capped", () => {
    const s = placeSplit([1, 1, 1, 1, 1, 1], 3, 1000, 250);
    expect(s.headers.map((h) => h.title)).toEqual(["In names, tags and text", "Found in the pictures"]);
    // target row height = (1000 / 4) / 1.15 ≈ 217; three squares fill 1000 px at 322 px, capped at 1.35 × target.
    const target = 1000 / 4 / 1.15;
    expect(s.rects[3]).toBeCloseTo(1.35 * target);
    expect(s.rects[1]).toBe(26);
    expect(s.headers[1].y).toBeCloseTo(26 + 1.35 * target + 22);
  });
});

describe("arrow keys", () => {
  // Two rows of three 100 px cells, 16 px apart; a lower wide cell under the middle.
  const rects = new Float64Array([0, 0, 100, 100, 116, 0, 100, 100, 232, 0, 100, 100, 0, 116, 100, 100, 116, 116, 216, 100]);
  it.each([
    [null, "left", 4],
    [null, "up", 4],
    [null, "right", 0],
    [null, "down", 0],
    [1, "left", 0],
    [1, "right", 2],
    [4, "right", 4],
    [0, "left", 0],
    [0, "down", 3],
    // From cell 2 (centre x 282): cell 4's centre is 58 px across, cell 3's 232.
    [2, "down", 4],
    [4, "up", 1],
    // The lowest row has nothing below: the selection stays.
    [3, "down", 3],
  ] as const)("from %s, %s goes to %i", (cur, key, want) => {
    expect(arrowTarget(rects, cur, key)).toBe(want);
  });

  it("needs at least 8 px of height difference for up and down", () => {
    const r = new Float64Array([0, 0, 100, 100, 116, 7, 100, 100]);
    expect(arrowTarget(r, 0, "down")).toBe(0);
  });
});

describe("timeline grouping", () => {
  const at = (y: number, mo: number, d: number, h: number, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;
  const now = fixedClockMs();

  it("groups by day and by sessions of items at most 3600 s apart, undated last", () => {
    const t0 = at(2026, 9, 12, 10);
    const items = [
      { created_at: t0 },
      { created_at: t0 - 3600 }, // exactly an hour: same session
      { created_at: t0 - 3600 - 3601 }, // more than an hour: new session
      { created_at: null },
      { created_at: at(2026, 9, 11, 23, 59) },
    ];
    const days = groupTimeline(items, now);
    expect(days.map((d) => [d.label, d.count, d.sessions.map((s) => s.items)])).toEqual([
      ["Today", 3, [[0, 1], [2]]],
      ["Yesterday", 1, [[4]]],
      ["Earlier", 1, [[3]]],
    ]);
    expect(days[0].month).toBe("2026-09");
  });

  it.each([
    [at(2026, 9, 12, 0, 0, 1), "Today"],
    [at(2026, 9, 11, 12), "Yesterday"],
    [at(2026, 9, 7, 9), "Monday 7 September"],
    [at(2025, 12, 31, 9), "31 December 2025"],
  ])("day label of %i in test mode is %s", (t, label) => {
    expect(dayLabel(t, now)).toBe(label);
  });

  it.each([
    [100, 96],
    [260, 143],
    [440, 220],
  ])("base row height for thumbnails of %i px is %i", (t, h) => {
    expect(baseRowHeight(t)).toBe(h);
  });

  it("a session of 25 screenshots shows one row and a stack with the rest", () => {
    const t0 = at(2026, 9, 12, 9);
    const items = Array.from({ length: 25 }, (_, i) => ({ created_at: t0 - i * 60, ratio: 1.6, kind: "image" }));
    const days = groupTimeline(items, now);
    expect(days[0].sessions).toHaveLength(1);
    const l = layoutTimeline(days, ratiosFor(items as never), 1000, 260, new Set());
    const cells = l.blocks.filter((b) => b.type === "cell");
    const stack = l.blocks.find((b) => b.type === "stack");
    // H = 143, usable 946: room beside the tile 946 - 128.7 - 10 = 807; each item 228.8 + 10.
    expect(cells).toHaveLength(3);
    expect(stack).toMatchObject({ more: 22, covers: [3, 4, 5] });
    expect(new Set(cells.map((c) => c.y)).size).toBe(1);
    // Opening the stack lays out the whole session.
    const open = layoutTimeline(days, ratiosFor(items as never), 1000, 260, new Set([days[0].sessions[0].key]));
    expect(open.blocks.filter((b) => b.type === "cell")).toHaveLength(25);
    expect(open.blocks.some((b) => b.type === "stack")).toBe(false);
  });

  it.each([
    // [ratios, width, H, cut]
    [[1, 1, 1], 1000, 100, null], // all fit in one row
    [[5, 5, 5], 1000, 100, null], // only 1 fits beside the 90 px tile: no stack
    [[4, 4, 4], 1000, 100, 2],
    [[2, 2, 2, 2, 2, 2], 1000, 100, 4],
  ])("stack rule for ratios %j at width %i", (r, w, h, cut) => {
    expect(stackCut(r.map((_, i) => i), r, w, h)).toBe(cut);
  });

  it("rows are justified with a 46 px margin; the last row keeps the base height", () => {
    const t0 = at(2026, 9, 12, 9);
    const items = Array.from({ length: 7 }, (_, i) => ({ created_at: t0 - i, ratio: 1, kind: "image" }));
    // Wide enough that 7 squares never trigger a stack (fits in 2 rows, stack needs not-one-row: forced expanded).
    const days = groupTimeline(items, now);
    const l = layoutTimeline(days, ratiosFor(items as never), 700, 260, new Set([days[0].sessions[0].key]));
    const cells = l.blocks.filter((b): b is Extract<typeof b, { type: "cell" }> => b.type === "cell");
    expect(cells[0].x).toBe(46);
    const last = cells[cells.length - 1];
    expect(last.h).toBe(143);
    for (const c of cells.filter((c) => c.y === cells[0].y)) expect(c.h).toBeLessThanOrEqual(143 * 1.6);
    const firstRow = cells.filter((c) => c.y === cells[0].y);
    const end = firstRow[firstRow.length - 1];
    expect(end.x + end.w).toBeCloseTo(46 + 700 - 54);
  });
});

describe("thumbnails of cells that settled", () => {
  it("load after a few frames in the page, never for a cell gone before, at once for a new address", async () => {
    const { loadWhenSettled, SETTLE_FRAMES } = await import("../main/cells");
    const frames: FrameRequestCallback[] = [];
    const realRaf = globalThis.requestAnimationFrame;
    globalThis.requestAnimationFrame = ((cb: FrameRequestCallback) => frames.push(cb)) as typeof requestAnimationFrame;
    const frame = () => frames.splice(0).forEach((cb) => cb(0));
    try {
      const stays = document.body.appendChild(document.createElement("img"));
      const passes = document.body.appendChild(document.createElement("img"));
      loadWhenSettled(stays, "/asset/a.jpg");
      loadWhenSettled(passes, "/asset/b.jpg");
      frame();
      passes.remove();
      for (let i = 1; i < SETTLE_FRAMES - 1; i++) frame();
      expect(stays.getAttribute("src")).toBeNull();
      frame();
      expect(stays.getAttribute("src")).toBe("/asset/a.jpg");
      expect(passes.getAttribute("src")).toBeNull();
      expect(frames).toHaveLength(0);
      loadWhenSettled(stays, "/asset/a.jpg?v=2");
      expect(stays.getAttribute("src")).toBe("/asset/a.jpg?v=2");
    } finally {
      globalThis.requestAnimationFrame = realRaf;
    }
  });
});
