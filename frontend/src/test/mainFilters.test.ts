import { describe, expect, it } from "vitest";
import {
  dayRange,
  formatName,
  monthGrid,
  naturalDir,
  normalizeHex,
  paletteOf,
  presetRange,
  rangeLabel,
  shadeLevel,
  shadeThresholds,
  toleranceLabel,
  typeGroups,
  FALLBACK_COLORS,
} from "../main/filterLogic";
import { ratingToast } from "../main/actions";
import { countLine, scopeName, searchStatus } from "../main/texts";
import { viewRows, visibleFolders } from "../main/sidebarLogic";
import { clickSelect } from "../main/selection";
import { fixedClockMs } from "../qa";

describe("calendar shading", () => {
  // Non-zero counts 1..20: nearest-rank quantiles 30 % = 6, 55 % = 11, 80 % = 16, 95 % = 19.
  const counts = [0, 0, ...Array.from({ length: 20 }, (_, i) => i + 1)];
  const t = shadeThresholds(counts);
  it("takes the quantiles of the non-zero counts", () => {
    expect(t).toEqual([6, 11, 16, 19]);
  });
  it.each([
    [0, 0],
    [1, 1],
    [6, 1],
    [11, 1],
    [12, 2],
    [16, 2],
    [17, 3],
    [19, 3],
    [20, 4],
  ])("a day with %i items has level %i", (c, level) => {
    expect(shadeLevel(c, t)).toBe(level);
  });
  it("a library of equal days shades every busy day alike", () => {
    const e = shadeThresholds([3, 3, 3]);
    expect([0, 3].map((c) => shadeLevel(c, e))).toEqual([0, 1]);
  });
  it("weeks start on Monday", () => {
    // 1 September 2026 is a Tuesday.
    const w = monthGrid(2026, 8);
    expect(w[0]).toEqual([null, "2026-09-01", "2026-09-02", "2026-09-03", "2026-09-04", "2026-09-05", "2026-09-06"]);
    expect(w[w.length - 1].filter(Boolean).pop()).toBe("2026-09-30");
  });
  it("ranges run from the start of the first day to the last second of the last, either click order", () => {
    const r = dayRange("2026-09-10", "2026-09-08")!;
    expect(new Date(r.from * 1000)).toEqual(new Date(2026, 8, 8, 0, 0, 0));
    expect(new Date(r.to * 1000)).toEqual(new Date(2026, 8, 10, 23, 59, 59));
    expect(rangeLabel("2026-09-10", "2026-09-08")).toBe("8 Sept 2026 – 10 Sept 2026");
    const week = presetRange(7, fixedClockMs());
    expect(new Date(week.from * 1000)).toEqual(new Date(2026, 8, 6, 0, 0, 0));
    expect(new Date(week.to * 1000)).toEqual(new Date(2026, 8, 12, 23, 59, 59));
  });
});

describe("toolbar texts and menus", () => {
  it.each([
    [0.08, "Exact shade"],
    [0.14, "Exact shade"],
    [0.16, "Balanced"],
    [0.22, "Balanced"],
    [0.3, "Any similar"],
    [0.4, "Any similar"],
  ])("tolerance %d is %s", (t, l) => expect(toleranceLabel(t)).toBe(l));

  it("palette: saved colours, then unsaved dominant ones (at most 12), else the eight defaults", () => {
    expect(paletteOf([], [])).toEqual(FALLBACK_COLORS);
    const dom = Array.from({ length: 14 }, (_, i) => `#0000${String(i).padStart(2, "0")}`);
    const p = paletteOf(["#000001"], dom);
    expect(p[0]).toBe("#000001");
    expect(p.filter((c) => c === "#000001")).toHaveLength(1);
    expect(p).toHaveLength(13);
    expect(normalizeHex("A1B2C3")).toBe("#a1b2c3");
    expect(normalizeHex("#12345")).toBeNull();
  });

  it("type menu groups formats, hides links and articles whose add-on is off, largest first", () => {
    const f = [
      { format: "png", count: 5 },
      { format: "jpg", count: 9 },
      { format: "bookmark", count: 3 },
      { format: "article", count: 2 },
      { format: "mp4", count: 1 },
      { format: "xyz", count: 4 },
      { format: "photo", count: 1 },
    ];
    expect(typeGroups(f, false, true).map((g) => g.map((x) => x.format))).toEqual([["photo"], ["jpg", "png"], ["mp4"], ["article"], ["xyz"]]);
    expect(["photo", "bookmark", "png", "heic"].map(formatName)).toEqual(["Photo", "Link", "PNG", "HEIC"]);
  });

  it.each([
    ["import", "desc"],
    ["recent", "desc"],
    ["size", "desc"],
    ["saved", "desc"],
    ["published", "desc"],
    ["name", "asc"],
    ["ratio", "asc"],
    ["color", "asc"],
    ["title", "asc"],
    ["site", "asc"],
  ])("sort %s starts %s", (s, d) => expect(naturalDir(s)).toBe(d));

  it("rating toasts", () => {
    expect(ratingToast(3, 1)).toBe("★★★☆☆");
    expect(ratingToast(0, 1)).toBe("Rating removed");
    expect(ratingToast(5, 4)).toBe("★★★★★ · 4 images");
  });
});

describe("title bar and sidebar", () => {
  const folders = [{ id: 1, name: "Moodboard", count: 2, parent_id: null, icon: null, color: null, depth: 0 }];
  it.each([
    [{ folder: 1, tag: null, view: "all" }, "Moodboard"],
    [{ folder: 9, tag: null, view: "all" }, "Collection"],
    [{ folder: null, tag: 2, view: "all" }, "#poster"],
    [{ folder: null, tag: null, view: "bookmarks" }, "Bookmarks"],
    [{ folder: null, tag: null, view: "captures" }, "Library"],
    [{ folder: null, tag: null, view: "trash" }, "Library"],
  ] as const)("scope of %o is %s", (g, name) => {
    expect(scopeName(g as never, folders, [{ id: 2, name: "poster", count: 1 }])).toBe(name);
  });

  const r = (n: number, source: "words" | "meaning" | "mixed", wordCount: number | null = null) => ({ items: Array.from({ length: n }, (_, i) => ({ id: i })) as never, wordCount, source });
  it.each([
    [r(1, "words"), 0, false, false, "1 item"],
    [r(5, "words"), 0, false, false, "5 items"],
    [r(5, "words"), 2, false, false, "2 selected"],
    [r(5, "mixed", 3), 0, true, true, "5 matches · 3 on the words, 2 on the pictures"],
    [r(1, "words"), 0, true, true, "1 match · on the words"],
    [r(4, "meaning"), 0, true, true, "4 matches · found on this Mac"],
    [r(1, "meaning"), 0, true, false, "1 match · found with your API key"],
    [{ ...r(1100, "words"), partial: true }, 0, false, false, ""],
  ])("count line %#", (res, sel, meaning, engine, text) => {
    expect(countLine(res as never, sel, meaning, engine)).toBe(text);
  });

  it("search status lines", () => {
    expect(searchStatus(true, "cat", r(0, "words") as never, true)).toBe("Looking through your pictures…");
    expect(searchStatus(true, "cat", r(0, "words") as never, false)).toBe("Looking through your library…");
    expect(searchStatus(false, " cat ", r(1, "words") as never, false)).toBe("1 result for “cat”");
    expect(searchStatus(false, "cat", r(5, "mixed", 2) as never, true)).toBe("5 results for “cat” · 2 by name · 3 by image");
  });

  it("views follow the add-ons", () => {
    const c = { all: 0, media: 10, captures: 2, bookmarks: 3, articles: 4, uncategorized: 5, untagged: 0, trash: 1 };
    expect(viewRows(c, { links: true, articles: true, visual: true, curator: true, agent: false })[0]).toEqual({ view: "all", count: 17 });
    const off = viewRows(c, { links: false, articles: false, visual: true, curator: true, agent: false });
    expect(off.map((v) => v.view)).toEqual(["all", "captures", "uncategorized", "trash"]);
    expect(off[0].count).toBe(10);
  });

  it("collapsed collections hide their subtrees", () => {
    const rows = [
      { id: 1, name: "a", count: 0, parent_id: null, icon: null, color: null, depth: 0 },
      { id: 2, name: "b", count: 0, parent_id: 1, icon: null, color: null, depth: 1 },
      { id: 3, name: "c", count: 0, parent_id: 2, icon: null, color: null, depth: 2 },
      { id: 4, name: "d", count: 0, parent_id: null, icon: null, color: null, depth: 0 },
    ];
    expect(visibleFolders(rows, new Set([1])).map((r) => r.id)).toEqual([1, 4]);
    expect(visibleFolders(rows, new Set([2])).map((r) => r.id)).toEqual([1, 2, 4]);
  });

  it.each([
    [{ toggle: false, range: false }, 2, [12], 2],
    [{ toggle: true, range: false }, 2, [10, 12], 2],
    [{ toggle: false, range: true }, 3, [10, 11, 12, 13], 0],
    [{ toggle: true, range: false }, 0, [], 0],
  ])("click with %o on index %i", (mods, i, want, anchor) => {
    const s = clickSelect([10, 11, 12, 13], new Set([10]), 0, i, mods);
    expect([...s.ids].sort()).toEqual(want);
    expect(s.anchor).toBe(anchor);
  });
});
