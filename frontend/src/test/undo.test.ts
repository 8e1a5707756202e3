import { UndoHistory, type UndoEntry } from "../undo";
import { clearJournal, recentErrors } from "../journal";

function entry(label: string, log: string[], failUndo = false): UndoEntry {
  return {
    label,
    redo: async () => void log.push(`redo ${label}`),
    undo: async () => {
      if (failUndo) throw "gone";
      log.push(`undo ${label}`);
    },
  };
}

function history() {
  const labels: [string | null, string | null][] = [];
  const calls: { cmd: string; args: unknown }[] = [];
  const h = new UndoHistory(
    (u, r) => labels.push([u, r]),
    async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "set_rating" && (args as { rating: number }).rating === 99) throw "boom";
    },
  );
  return { h, labels, calls };
}

describe("undo history", () => {
  test("the 51st entry drops the oldest and undo then goes back 50 steps", async () => {
    const { h } = history();
    const log: string[] = [];
    for (let i = 1; i <= 51; i++) await h.perform(entry(`e${i}`, log));
    expect(h.undoDepth).toBe(50);
    let steps = 0;
    while (await h.undo()) steps++;
    expect(steps).toBe(50);
    expect(log).not.toContain("undo e1");
    expect(log.filter((l) => l.startsWith("undo")).at(-1)).toBe("undo e2");
  });

  test("labels follow every change of either list", async () => {
    const { h, labels } = history();
    const log: string[] = [];
    await h.perform(entry("Rate", log));
    await h.perform(entry("Add Tag", log));
    await h.undo();
    await h.redo();
    expect(labels).toEqual([
      ["Rate", null],
      ["Add Tag", null],
      ["Rate", "Add Tag"],
      ["Add Tag", null],
    ]);
  });

  test("a failing undo drops its entry and still updates the labels", async () => {
    const { h, labels } = history();
    const log: string[] = [];
    await h.perform(entry("Rate", log));
    await h.perform(entry("Move to Trash", log, true));
    const r = await h.undo();
    expect(r).toMatchObject({ label: "Move to Trash", ok: false });
    expect(h.redoDepth).toBe(0);
    expect(h.undoLabel).toBe("Rate");
    expect(labels.at(-1)).toEqual(["Rate", null]);
  });

  test("a change that fails is not recorded", async () => {
    const { h } = history();
    await expect(h.perform({ label: "Rate", redo: async () => Promise.reject("no"), undo: async () => {} })).rejects.toBe("no");
    expect(h.undoDepth).toBe(0);
  });

  test("a new change empties the redo list; a vault change empties both", async () => {
    const { h } = history();
    const log: string[] = [];
    h.setVault("/v1");
    await h.perform(entry("A", log));
    await h.perform(entry("B", log));
    await h.undo();
    expect(h.redoDepth).toBe(1);
    await h.perform(entry("C", log));
    expect(h.redoDepth).toBe(0);
    h.setVault("/v1");
    expect(h.undoDepth).toBe(2);
    h.setVault("/v2");
    expect([h.undoDepth, h.redoDepth]).toEqual([0, 0]);
  });

  test("undos pressed quickly take entries one after the other", async () => {
    const { h } = history();
    const log: string[] = [];
    await h.perform(entry("A", log));
    await h.perform(entry("B", log));
    const [b, a] = await Promise.all([h.undo(), h.undo()]);
    expect([b?.label, a?.label]).toEqual(["B", "A"]);
  });
});

describe("agent entries", () => {
  beforeEach(() => clearJournal());

  test("are pushed without running and replay their lists in order", async () => {
    const { h, calls } = history();
    const ok = h.pushAgent({
      label: "Agent: Edit Tags",
      redo: [{ cmd: "add_tag", args: { assetId: 1, name: "sky" } }],
      undo: [
        { cmd: "remove_tag", args: { assetId: 1, tagId: 7 } },
        { cmd: "set_rating", args: { assetId: 1, rating: 0 } },
      ],
    });
    expect(ok).toBe(true);
    expect(calls).toEqual([]);
    await h.undo();
    expect(calls.map((c) => c.cmd)).toEqual(["remove_tag", "set_rating"]);
    await h.redo();
    expect(calls.map((c) => c.cmd)).toEqual(["remove_tag", "set_rating", "add_tag"]);
  });

  test("a failing command in the undo list drops the entry", async () => {
    const { h, calls } = history();
    h.pushAgent({
      label: "Agent: Rate",
      redo: [],
      undo: [
        { cmd: "set_rating", args: { assetId: 1, rating: 99 } },
        { cmd: "set_rating", args: { assetId: 2, rating: 0 } },
      ],
    });
    expect((await h.undo())?.ok).toBe(false);
    expect(calls).toHaveLength(1);
    expect([h.undoDepth, h.redoDepth]).toEqual([0, 0]);
  });

  test.each([
    ["empty_trash in the undo list", { label: "x", redo: [], undo: [{ cmd: "empty_trash", args: {} }] }],
    ["a permanent deletion in the redo list", { label: "x", redo: [{ cmd: "delete_asset_permanent", args: { id: 1 } }], undo: [] }],
    ["a vault switch", { label: "x", redo: [], undo: [{ cmd: "switch_vault", args: { path: "/" } }] }],
    ["no label", { redo: [], undo: [] }],
    ["a list that is not a list", { label: "x", redo: {}, undo: [] }],
  ])("refuses %s and journals it", (_name, payload) => {
    const { h, labels } = history();
    expect(h.pushAgent(payload)).toBe(false);
    expect(h.undoDepth).toBe(0);
    expect(labels).toEqual([]);
    expect(recentErrors().at(-1)).toMatch(/^\S+Z error agent-action refused: /);
  });
});
