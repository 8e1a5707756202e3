import { buildHeatMap, level, WEEKS } from "../main/details/heatmap";
import { cameraName, dayRange, exposureLine, formatBytes, formatLabel, grouped, linkStatusText, checkResultText, viewNoun } from "../main/details/format";
import { commonRating, contactSheetName, removeLabel, selectionNoun, splitByCoverage, untaggedText } from "../main/details/selection";
import { isPicture, menuEntries, menuTargets, menuVariant, placeMenu, type MenuLine } from "../main/menus";
import { fixedClockMs } from "../qa";

test.each([
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1.0 KB"],
  [1536, "1.5 KB"],
  [5 * 1024 * 1024 * 1024, "5.0 GB"],
  [3 * 1024 ** 4, "3.0 TB"],
  [2 * 1024 ** 5, "2048.0 TB"],
])("bytes %d read %s", (n, text) => expect(formatBytes(n)).toBe(text));

test("numbers, format names, nouns and link texts", () => {
  expect(grouped(1234567)).toBe("1,234,567");
  expect(["photo", "bookmark", "png", "raw", "Video", "mp4"].map(formatLabel)).toEqual(["Photo", "Bookmark", "PNG", "RAW", "Video", "MP4"]);
  expect(["bookmarks", "articles", "all", "trash"].map(viewNoun)).toEqual(["links", "articles", "images", "images"]);
  expect([null, 0, 404, 200].map(linkStatusText)).toEqual(["Not checked yet", "Unreachable", "Broken (HTTP 404)", "Reachable"]);
  expect([0, 500, 204].map(checkResultText)).toEqual(["Unreachable", "Broken link (HTTP 500)", "Link is fine (HTTP 204)"]);
});

test("camera facts", () => {
  expect(exposureLine({ exposure: "1/250", f_number: "2.8", iso: "100", focal: "50" })).toBe("1/250 s · f/2.8 · ISO 100 · 50 mm");
  expect(exposureLine({ iso: 400 })).toBe("ISO 400");
  expect(exposureLine({})).toBeNull();
  expect(cameraName({ make: "Canon", model: "Canon EOS R5" })).toBe("Canon EOS R5");
  expect(cameraName({ make: "FUJIFILM", model: "X-T4" })).toBe("FUJIFILM X-T4");
  expect(cameraName({})).toBeNull();
});

test("a day filter runs from the first to the last second of the local day", () => {
  const r = dayRange("2026-09-12");
  expect(r.from).toBe(new Date(2026, 8, 12).getTime() / 1000);
  expect(r.to - r.from).toBe(86399);
});

test("shade levels by share of the busiest day", () => {
  expect([0, 1, 2, 3, 5, 6, 8].map((c) => level(c, 8))).toEqual([0, 1, 2, 2, 3, 4, 4]);
});

test("the heat map on the test clock: 15 Monday weeks, today's week last, blanks around", () => {
  const now = new Date(fixedClockMs()); // Saturday 12 September 2026
  const hm = buildHeatMap(
    [
      { day: "2026-06-20", count: 1 }, // oldest day with items
      { day: "2026-09-07", count: 4 }, // Monday of this week
      { day: "2026-09-12", count: 8 }, // today
      { day: "2026-09-02", count: 2 }, // last week
      { day: "2026-09-13", count: 9 }, // tomorrow: never shown
      { day: "2025-01-01", count: 0 },
    ],
    now,
  );
  expect(hm.columns).toHaveLength(WEEKS);
  expect(hm.columns.every((c) => c.length === 7)).toBe(true);
  const last = hm.columns[WEEKS - 1];
  expect(last[0].day).toBe("2026-09-07");
  expect(last.map((d) => d.blank)).toEqual([false, false, false, false, false, false, true]);
  expect(last[5]).toMatchObject({ day: "2026-09-12", count: 8, level: 4 });
  expect(hm.columns[0][0].day).toBe("2026-06-01");
  // Before the oldest day with items: blank.
  const flat = hm.columns.flat();
  expect(flat.filter((d) => d.day < "2026-06-20").every((d) => d.blank)).toBe(true);
  expect(flat.find((d) => d.day === "2026-06-20")).toMatchObject({ blank: false, level: 1 });
  expect(flat.find((d) => d.day === "2026-06-21")).toMatchObject({ blank: false, level: 0 });
  expect([hm.thisWeek, hm.lastWeek, hm.total]).toEqual([12, 2, 15]);
  expect(hm.months).toEqual([
    { column: 0, label: "Jun" },
    { column: 4, label: "Jul" },
    { column: 8, label: "Aug" },
    { column: 13, label: "Sep" },
  ]);
});

test("an empty library leaves every day blank", () => {
  const hm = buildHeatMap([], new Date(fixedClockMs()));
  expect(hm.columns.flat().every((d) => d.blank && d.level === 0)).toBe(true);
  expect(hm.total).toBe(0);
});

test("selection summaries", () => {
  const rows = [
    { id: 1, name: "blue", count: 3 },
    { id: 2, name: "red", count: 1 },
    { id: 3, name: "grey", count: 2 },
  ];
  const s = splitByCoverage(rows, 3);
  expect(s.shared.map((r) => r.name)).toEqual(["blue"]);
  expect(s.partial.map((r) => r.name)).toEqual(["grey", "red"]);
  expect(removeLabel(rows[0], 3)).toBe("Remove from all");
  expect(removeLabel(rows[2], 3)).toBe("Remove from 2");
  expect(commonRating([{ rating: 3 }, { rating: 3 }])).toBe(3);
  expect(commonRating([{ rating: null }, { rating: 0 }])).toBe(0);
  expect(commonRating([{ rating: 3 }, { rating: 2 }])).toBeNull();
  expect(untaggedText(4, 4)).toBe("None of the 4 has tags");
  expect(untaggedText(1, 4)).toBe("1 of 4 have no tags");
  expect(selectionNoun([{ kind: "image" }, { kind: "image" }])).toBe("images");
  expect(selectionNoun([{ kind: "video", is_video: true }])).toBe("videos");
  expect(selectionNoun([{ kind: "image" }, { kind: "video" }])).toBe("items");
  expect(contactSheetName(12, "images")).toBe("Contact sheet, 12 images.png");
});

const labels = (lines: MenuLine[]) => lines.filter((l) => l !== "separator").map((l) => (l as { label: string }).label);

test("the four menu variants", () => {
  expect(menuVariant({ kind: "bookmark" }, "trash")).toBe("trash");
  expect(menuVariant({ kind: "bookmark" }, "all")).toBe("link");
  expect(menuVariant({ kind: "article" }, "articles")).toBe("article");
  expect(menuVariant({ kind: "image" }, "all")).toBe("file");
  const one = { count: 1, folder: null, pinned: false, picture: true };
  expect(labels(menuEntries("trash", { ...one, count: 3 }))).toEqual(["Restore (3)", "Show in File Manager", "Delete permanently (3)"]);
  expect(labels(menuEntries("link", one))).toEqual([
    "Open in Browser", "Peek", "Read as Article", "Copy Link", "Refresh from Source", "Check Link", "Collections", "Add Tag…", "Move to Trash",
  ]);
  expect(labels(menuEntries("article", { ...one, folder: { id: 4, name: "Moodboard" }, pinned: true }))).toEqual([
    "Read", "Open Original in Browser", "Keep as Link", "Copy Link", "Refresh from Source", "Unpin from Top", "Collections", "Remove from Moodboard", "Move to Trash",
  ]);
  expect(labels(menuEntries("file", one))).toEqual([
    "Open", "Open in New Window", "Copy Image", "Export…", "Share…", "Set as Wallpaper", "Find Similar", "Constellation", "Collections", "Show in File Manager", "Move to Trash",
  ]);
  expect(labels(menuEntries("file", { ...one, picture: false }))).not.toContain("Copy Image");
  expect(isPicture({ kind: "image", rel: "originals/a.pdf", name: "a.pdf" })).toBe(false);
  expect(isPicture({ kind: "image", rel: "originals/a.nef", name: "a.nef" })).toBe(true);
  expect(isPicture({ kind: "video", is_video: true, rel: "v.mp4", name: "v.mp4" })).toBe(false);
});

test("menu targets and placement", () => {
  expect(menuTargets(5, [3, 5, 9])).toEqual([3, 5, 9]);
  expect(menuTargets(7, new Set([3, 5]))).toEqual([7]);
  expect(placeMenu(1000, 700, 200, 300, 1100, 760)).toEqual({ left: 890, top: 450 });
  expect(placeMenu(2, 3, 200, 300, 1100, 760)).toEqual({ left: 10, top: 10 });
});
