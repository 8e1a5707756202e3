import { constellationName, layout, memberIds, savedLine, sheetFileName, sheetSvg, textForAi, withRecordPaths, type ConstellationResult } from "../constellation/constellation";
import { saveConstellation } from "../edits";
import { UndoHistory } from "../undo";
import type { Args, AssetDto } from "../api";

const asset = (id: number, ratio = 1): AssetDto => ({ id, hash: `h${id}`, rel: `originals/${id}.png`, name: `p${id}.png`, ratio });
const star = (id: number, near: number, look = 0.5) => ({ asset: asset(id), look, near, words: [], palette_match: false, collection: null });

const result: ConstellationResult = {
  seeds: [asset(1), asset(2)],
  items: [star(7, 1, 0.9), star(8, 2, 0.2), star(2, 1)],
  surprise: [star(9, 1)],
  style: [
    { word: "neon", weight: 0.46 },
    { word: "dark", weight: 0.13 },
    { word: "glow", weight: 0.1 },
  ],
  palette: [
    { hex: "#101010", role: "background" },
    { hex: "#ff3366", role: "accent" },
    { hex: "#f4f1ea", role: "light" },
  ],
  collections: ["Brand"],
};

test("names, the saved line and the text for an AI", () => {
  expect(constellationName(result.style)).toBe("Neon Dark");
  expect(sheetFileName(result.style)).toBe("Constellation, Neon Dark.png");
  expect(sheetFileName([])).toBe("Constellation, Constellation.png");
  expect(savedLine("Neon Dark", 4)).toBe("Saved as “Neon Dark”, 4 items");
  expect(textForAi(result)).toBe(
    "Style: neon, dark, glow\nPalette: #101010, #ff3366, #f4f1ea\nReferences (Corvane item ids): 1, 2, 7, 8, 2",
  );
  expect(memberIds(result)).toEqual([1, 2, 7, 8]);
  const full = withRecordPaths(result, "/vault");
  expect(full.seeds[0].thumb_path).toBe("/vault/thumbs/h1_grid.jpg");
  expect(full.items[0].asset.path).toBe("/vault/originals/7.png");
  expect(full.surprise[0].asset.thumb_path).toBe("/vault/thumbs/h9_grid.jpg");
});

test("the map keeps every star inside it and closer looks nearer the seeds", () => {
  const placed = layout(result);
  for (const p of placed) {
    expect(p.x).toBeGreaterThan(0);
    expect(p.x).toBeLessThan(1);
    expect(p.y).toBeGreaterThan(0);
    expect(p.y).toBeLessThan(1);
  }
  const dist = (id: number) => {
    const p = placed.find((q) => q.id === id && q.kind === "star")!;
    return Math.hypot((p.x - 0.5) * 1.3, p.y - 0.5);
  };
  expect(dist(7)).toBeLessThan(dist(8));
});

test("the sheet names preview thumbnails and escapes what it writes", () => {
  const odd = { ...result, style: [{ word: "<script>&", weight: 1 }] };
  const svg = sheetSvg(odd, "/vault");
  expect(svg).toContain('width="1600" height="1000"');
  expect(svg).toContain('href="/vault/thumbs/h7_preview.jpg"');
  expect(svg).toContain("&lt;script&gt;&amp;");
  expect(svg).not.toContain("<script>");
  expect(new DOMParser().parseFromString(svg, "image/svg+xml").querySelector("parsererror")).toBeNull();
});

test("saving as a collection is undone by deleting it and redone from its snapshot", async () => {
  const calls: [string, Args][] = [];
  const snap = { name: "Neon Dark", members: [1, 7], children: [] };
  const answers: Record<string, unknown> = { create_folder: 40, delete_folder: snap, restore_folder: 40 };
  const run = async <T,>(cmd: string, args: Args): Promise<T> => {
    calls.push([cmd, args]);
    return (answers[cmd] ?? null) as T;
  };
  const h = new UndoHistory(() => {});
  await h.perform(saveConstellation("Neon Dark", [1, 7], run));
  await h.undo();
  await h.redo();
  expect(calls).toEqual([
    ["create_folder", { name: "Neon Dark" }],
    ["set_folder_membership_many", { assetIds: [1, 7], folderId: 40, member: true }],
    ["delete_folder", { id: 40 }],
    ["restore_folder", { snap }],
  ]);
});
