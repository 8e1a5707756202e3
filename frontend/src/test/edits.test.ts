import { addTag, deleteCollection, newCollection, rate } from "../edits";
import { UndoHistory } from "../undo";
import type { Args } from "../api";

function backend(answers: Record<string, unknown> = {}) {
  const calls: [string, Args][] = [];
  const run = async <T,>(cmd: string, args: Args): Promise<T> => {
    calls.push([cmd, args]);
    return (answers[cmd] ?? null) as T;
  };
  return { calls, run };
}

test("undoing a rating restores each item's former rating, 0 for none", async () => {
  const b = backend();
  const h = new UndoHistory(() => {});
  await h.perform(rate([{ id: 1, rating: 3 }, { id: 2 }, { id: 3, rating: 3 }], 5, b.run));
  await h.undo();
  expect(b.calls).toEqual([
    ["set_rating_many", { assetIds: [1, 2, 3], rating: 5 }],
    ["set_rating_many", { assetIds: [1, 3], rating: 3 }],
    ["set_rating", { assetId: 2, rating: 0 }],
  ]);
});

test("a batch tag is undone only on the items that gained it", async () => {
  const b = backend({ add_tag_many: [2] });
  const h = new UndoHistory(() => {});
  await h.perform(addTag([1, 2], "sky", b.run));
  await h.undo();
  expect(b.calls.at(-1)).toEqual(["remove_tag_many", { assetIds: [2], name: "sky" }]);
});

test("a deleted collection comes back from its snapshot, and can be deleted again", async () => {
  const snap = { uid: "u1", name: "Boats", parent_id: null, icon: null, color: null, members: [1], children: [] };
  const b = backend({ delete_folder: snap, restore_folder: 12 });
  const h = new UndoHistory(() => {});
  await h.perform(deleteCollection(5, b.run));
  await h.undo();
  await h.redo();
  expect(b.calls).toEqual([
    ["delete_folder", { id: 5 }],
    ["restore_folder", { snap }],
    ["delete_folder", { id: 12 }],
  ]);
});

test("a new collection with items is undone by deleting it and redone from the snapshot", async () => {
  const snap = { uid: "u2", name: "New", members: [1, 2], children: [] };
  const b = backend({ create_folder: 30, delete_folder: snap, restore_folder: 31 });
  const h = new UndoHistory(() => {});
  await h.perform(newCollection("New", null, [1, 2], b.run));
  await h.undo();
  await h.redo();
  expect(b.calls.map((c) => c[0])).toEqual(["create_folder", "set_folder_membership_many", "delete_folder", "restore_folder"]);
  expect(b.calls[2][1]).toEqual({ id: 30 });
});
