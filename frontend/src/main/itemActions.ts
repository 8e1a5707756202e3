// What the context menu and the panels do to items: each action through the
// commands named for it, undoable ones through the history.
import { call, quiet, type AssetDto } from "../api";
import { message } from "../dialogs";
import { confirmInPage } from "../dialogs/Confirm";
import { moveToTrash, pin, restoreFromTrash, setKind, setMembership } from "../edits";
import { writeVisited } from "../prefs";
import { undoFromUi, type UndoEntry } from "../undo";
import { checkResultText } from "./details/format";
import type { DetailsHost } from "./details/host";
import { toast } from "./toasts";

export const TRASH_TOAST_MS = 6000;

type ActionHost = Pick<DetailsHost, "history" | "reload">;

async function perform(host: ActionHost, entry: UndoEntry): Promise<boolean> {
  try {
    await host.history.perform(entry);
    host.reload();
    return true;
  } catch (e) {
    toast(String(e));
    host.reload();
    return false;
  }
}

export async function trashItems(ids: number[], host: ActionHost): Promise<void> {
  if (!ids.length) return;
  if (!(await perform(host, moveToTrash(ids)))) return;
  toast(`${ids.length} moved to trash`, { label: "Undo", run: () => void undoFromUi(host.history, { toast, reload: host.reload }) }, TRASH_TOAST_MS);
}

export async function restoreItems(ids: number[], host: ActionHost): Promise<void> {
  await perform(host, restoreFromTrash(ids));
}

// Permanent deletion is not undoable; one failing item does not stop the others.
export async function deletePermanently(ids: number[], host: ActionHost): Promise<void> {
  let failure: string | null = null;
  for (const id of ids) await call("delete_asset_permanent", { id }).catch((e) => (failure = String(e)));
  host.reload();
  if (failure) toast(failure);
}

export async function openInBrowser(item: AssetDto): Promise<void> {
  if (!item.source_url) return;
  writeVisited(item.hash, Date.now());
  await call("open_external", { url: item.source_url }).catch((e) => toast(String(e)));
}

export async function peek(item: AssetDto): Promise<void> {
  if (!item.source_url) return;
  try {
    await call("peek_url", { url: item.source_url, title: item.title || item.name });
  } catch {
    await openInBrowser(item);
  }
}

export async function copyLink(item: AssetDto): Promise<void> {
  if (!item.source_url) return;
  try {
    await navigator.clipboard.writeText(item.source_url);
    toast("Link copied");
  } catch {
    toast("Copy failed");
  }
}

export async function copyImage(item: AssetDto): Promise<void> {
  try {
    await call("copy_image_to_clipboard", { path: item.path });
    toast("Image copied");
  } catch {
    toast("Copy failed");
  }
}

export async function refetch(ids: number[], host: ActionHost): Promise<void> {
  let failure: string | null = null;
  for (const assetId of ids) await call("refetch_bookmark", { assetId }).catch((e) => (failure = String(e)));
  host.reload();
  if (failure) toast(failure);
}

export async function checkLinks(ids: number[], host: ActionHost): Promise<void> {
  let last = "";
  for (const assetId of ids) {
    try {
      last = checkResultText(Number(await call<number>("check_link", { assetId })));
    } catch {
      last = "Could not check this link";
    }
  }
  host.reload();
  if (last) toast(ids.length > 1 ? `${last} · ${ids.length} links checked` : last);
}

export async function convert(item: AssetDto, kind: "article" | "bookmark", host: ActionHost): Promise<void> {
  await perform(host, setKind(item.id, kind));
}

export async function setPinned(ids: number[], folderId: number, pinned: boolean, host: ActionHost): Promise<void> {
  await perform(host, pin(ids, folderId, pinned));
}

// Adds the targets to the collection unless all are members already; then removes them.
export async function toggleMembership(ids: number[], folderId: number, allMembers: boolean, host: ActionHost): Promise<void> {
  await perform(host, setMembership(ids, folderId, !allMembers));
}

export async function reveal(item: AssetDto): Promise<void> {
  await call("reveal_in_finder", { path: item.path }).catch((e) => void message("Show in File Manager", String(e), "error"));
}

export async function share(item: AssetDto): Promise<void> {
  await call("share_airdrop", { path: item.path }).catch((e) => void message("Share", String(e), "error"));
}

export async function setWallpaper(item: AssetDto): Promise<void> {
  await call("set_wallpaper", { path: item.path }).catch((e) => void message("Wallpaper", String(e), "error"));
}

export async function openWindow(item: AssetDto): Promise<void> {
  await quiet("open_viewer", { assetId: item.id });
}

// "Find Similar": the grid shows the items similar to this one; an item without a
// vector gets the offer to set up visual search or the Curator.
export async function findSimilar(item: AssetDto, pick: (id: number) => void, openCurator?: () => void): Promise<void> {
  try {
    await call("similar_assets", { assetId: item.id, limit: 1 });
    pick(item.id);
  } catch (e) {
    const text = String(e);
    if (/not indexed/i.test(text)) {
      const setUp = await confirmInPage({ title: "Not indexed yet", body: text, confirm: "Open Curator" });
      if (setUp) openCurator?.();
    } else toast(text);
  }
}
