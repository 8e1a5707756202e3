// Items dropped onto a collection join it one by one; the undo takes out only the
// items that were not members before the drop.
import { call, type Args } from "../api";
import type { NamedCount } from "../boot";
import type { UndoEntry } from "../undo";

type Caller = <T>(cmd: string, args: Args) => Promise<T>;

async function nonMembers(ids: number[], folderId: number, run: Caller): Promise<number[]> {
  const all = (await run<NamedCount[]>("folders_for_assets", { assetIds: ids }).catch(() => null)) ?? null;
  if (all === null) return ids; // unknown: treat every item as new
  const row = all.find((f) => f.id === folderId);
  if (!row || row.count === 0) return ids;
  if (row.count >= ids.length) return [];
  const out: number[] = [];
  for (const id of ids) {
    const one = (await run<NamedCount[]>("folders_for_assets", { assetIds: [id] }).catch(() => null)) ?? [];
    if (!one.some((f) => f.id === folderId)) out.push(id);
  }
  return out;
}

export function dropIntoCollection(ids: number[], folderId: number, run: Caller = call): UndoEntry {
  let added: number[] = [];
  return {
    label: "Add to Collection",
    redo: async () => {
      added = await nonMembers(ids, folderId, run);
      for (const assetId of added) await run("set_folder_membership", { assetId, folderId, member: true });
    },
    undo: async () => {
      for (const assetId of added) await run("set_folder_membership", { assetId, folderId, member: false });
    },
  };
}
