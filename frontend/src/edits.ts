// The undoable edits of the library, each with its menu label. An undo calls the
// opposite command with the values read before the change; batch commands undo only
// the items they reported as changed. Run them with `UndoHistory.perform`.
import { call, type Args } from "./api";
import type { UndoEntry } from "./undo";

type Caller = <T>(cmd: string, args: Args) => Promise<T>;

interface FolderSnapshot {
  uid?: string | null;
  name: string;
  parent_id?: number | null;
  icon?: string | null;
  color?: string | null;
  members: number[];
  children: number[];
}

interface TagSnapshot {
  name: string;
  members: number[];
}

export function editText(assetId: number, before: { title: string; description: string }, after: { title: string; description: string }, run: Caller = call): UndoEntry {
  return {
    label: "Edit Text",
    redo: () => run("update_asset_text", { assetId, ...after }),
    undo: () => run("update_asset_text", { assetId, ...before }),
    items: [assetId],
  };
}

export function addTag(assetIds: number[], name: string, run: Caller = call): UndoEntry {
  if (assetIds.length === 1) {
    const assetId = assetIds[0];
    return {
      label: "Add Tag",
      redo: () => run("add_tag", { assetId, name }),
      undo: () => run("remove_tag_many", { assetIds: [assetId], name }),
    };
  }
  let changed: number[] = [];
  return {
    label: "Add Tag",
    redo: async () => void (changed = (await run<number[]>("add_tag_many", { assetIds, name })) ?? []),
    undo: () => run("remove_tag_many", { assetIds: changed, name }),
  };
}

export function removeTag(assetIds: number[], tag: { id: number; name: string }, run: Caller = call): UndoEntry {
  if (assetIds.length === 1) {
    const assetId = assetIds[0];
    return {
      label: "Remove Tag",
      redo: () => run("remove_tag", { assetId, tagId: tag.id }),
      undo: () => run("add_tag", { assetId, name: tag.name }),
    };
  }
  let changed: number[] = [];
  return {
    label: "Remove Tag",
    redo: async () => void (changed = (await run<number[]>("remove_tag_many", { assetIds, name: tag.name })) ?? []),
    undo: () => run("add_tag_many", { assetIds: changed, name: tag.name }),
  };
}

// `before` holds each item's former rating (null or absent counts as 0).
export function rate(before: { id: number; rating?: number | null }[], rating: number, run: Caller = call): UndoEntry {
  const ids = before.map((b) => b.id);
  return {
    label: "Rate",
    items: ids,
    redo: () => (ids.length === 1 ? run("set_rating", { assetId: ids[0], rating }) : run("set_rating_many", { assetIds: ids, rating })),
    undo: async () => {
      const byRating = new Map<number, number[]>();
      for (const b of before) {
        const r = b.rating ?? 0;
        byRating.set(r, [...(byRating.get(r) ?? []), b.id]);
      }
      for (const [r, group] of byRating) {
        if (group.length === 1) await run("set_rating", { assetId: group[0], rating: r });
        else await run("set_rating_many", { assetIds: group, rating: r });
      }
    },
  };
}

export function setMembership(assetIds: number[], folderId: number, member: boolean, run: Caller = call): UndoEntry {
  const label = member ? "Add to Collection" : "Remove from Collection";
  if (assetIds.length === 1) {
    const assetId = assetIds[0];
    return {
      label,
      redo: () => run("set_folder_membership", { assetId, folderId, member }),
      undo: () => run("set_folder_membership", { assetId, folderId, member: !member }),
    };
  }
  let changed: number[] = [];
  return {
    label,
    redo: async () => void (changed = (await run<number[]>("set_folder_membership_many", { assetIds, folderId, member })) ?? []),
    undo: () => run("set_folder_membership_many", { assetIds: changed, folderId, member: !member }),
  };
}

// A new collection, optionally filled with items. Its undo deletes it; a redo after
// that restores it from the deletion's snapshot, so it keeps its identity.
export function newCollection(name: string, parentId: number | null, assetIds: number[] = [], run: Caller = call, onCreated?: (id: number) => void): UndoEntry {
  let id: number | null = null;
  let snap: FolderSnapshot | null = null;
  return {
    label: "New Collection",
    redo: async () => {
      if (snap) id = await run<number>("restore_folder", { snap });
      else {
        id = await run<number>("create_folder", parentId == null ? { name } : { name, parentId });
        if (assetIds.length === 1) await run("set_folder_membership", { assetId: assetIds[0], folderId: id, member: true });
        else if (assetIds.length) await run("set_folder_membership_many", { assetIds, folderId: id, member: true });
      }
      onCreated?.(id);
    },
    undo: async () => {
      snap = await run<FolderSnapshot>("delete_folder", { id });
    },
  };
}

export function moveCollection(id: number, from: number | null, to: number | null, run: Caller = call): UndoEntry {
  const args = (p: number | null) => (p == null ? { id } : { id, newParentId: p });
  return {
    label: "Move Collection",
    redo: () => run("move_folder", args(to)),
    undo: () => run("move_folder", args(from)),
  };
}

export function deleteCollection(id: number, run: Caller = call): UndoEntry {
  let current = id;
  let snap: FolderSnapshot | null = null;
  return {
    label: "Delete Collection",
    redo: async () => {
      snap = await run<FolderSnapshot>("delete_folder", { id: current });
    },
    undo: async () => {
      current = await run<number>("restore_folder", { snap });
    },
  };
}

export function deleteTag(id: number, run: Caller = call): UndoEntry {
  let current = id;
  let snap: TagSnapshot | null = null;
  return {
    label: "Delete Tag",
    redo: async () => {
      snap = await run<TagSnapshot>("delete_tag", { id: current });
    },
    undo: async () => {
      current = await run<number>("restore_tag", { snap });
    },
  };
}

export function styleCollection(id: number, before: { icon: string | null; color: string | null }, after: { icon: string | null; color: string | null }, run: Caller = call): UndoEntry {
  return {
    label: "Change Collection Style",
    redo: () => run("set_folder_style", { id, ...after }),
    undo: () => run("set_folder_style", { id, ...before }),
  };
}

export function renameCollection(id: number, before: string, after: string, run: Caller = call): UndoEntry {
  return {
    label: "Rename Collection",
    redo: () => run("rename_folder", { id, name: after }),
    undo: () => run("rename_folder", { id, name: before }),
  };
}

export function renameTag(id: number, before: string, after: string, run: Caller = call): UndoEntry {
  return {
    label: "Rename Tag",
    redo: () => run("rename_tag", { id, name: after }),
    undo: () => run("rename_tag", { id, name: before }),
  };
}

async function each(ids: number[], cmd: string, run: Caller): Promise<void> {
  for (const id of ids) await run(cmd, { id });
}

export function moveToTrash(ids: number[], run: Caller = call): UndoEntry {
  return {
    label: "Move to Trash",
    redo: () => each(ids, "delete_asset", run),
    undo: () => each(ids, "restore_asset", run),
  };
}

export function restoreFromTrash(ids: number[], run: Caller = call): UndoEntry {
  return {
    label: "Restore from Trash",
    redo: () => each(ids, "restore_asset", run),
    undo: () => each(ids, "delete_asset", run),
  };
}

export function pin(assetIds: number[], folderId: number, pinned: boolean, run: Caller = call): UndoEntry {
  const set = async (p: boolean) => {
    for (const assetId of assetIds) await run("set_pinned", { assetId, folderId, pinned: p });
  };
  return { label: pinned ? "Pin" : "Unpin", redo: () => set(pinned), undo: () => set(!pinned) };
}

export function setKind(assetId: number, kind: "article" | "bookmark", run: Caller = call): UndoEntry {
  return {
    label: kind === "article" ? "Read as Article" : "Keep as Link",
    redo: () => run("set_kind", { assetId, kind }),
    undo: () => run("set_kind", { assetId, kind: kind === "article" ? "bookmark" : "article" }),
  };
}

// A constellation kept as a new collection of its items. Its undo deletes it; a
// redo after that restores it from the deletion's snapshot.
export function saveConstellation(name: string, assetIds: number[], run: Caller = call): UndoEntry {
  let id: number | null = null;
  let snap: FolderSnapshot | null = null;
  return {
    label: "Save Constellation",
    redo: async () => {
      if (snap) id = await run<number>("restore_folder", { snap });
      else {
        id = await run<number>("create_folder", { name });
        await run("set_folder_membership_many", { assetIds, folderId: id, member: true });
      }
    },
    undo: async () => {
      snap = await run<FolderSnapshot>("delete_folder", { id });
    },
  };
}
