// Keyboard actions on items that the item actions of the context menu do not
// cover: rating with its toast, and Space's page preview that opens and closes.
import { quiet, type AssetDto } from "../api";
import { rate } from "../edits";
import { stars } from "./cells";
import { peek } from "./itemActions";
import { perform, toast } from "./state";

export function ratingToast(rating: number, count: number): string {
  const head = rating === 0 ? "Rating removed" : stars(rating);
  return count > 1 ? `${head} · ${count} images` : head;
}

export async function rateItems(items: AssetDto[], rating: number): Promise<void> {
  if (items.length === 0) return;
  const ok = await perform(rate(items.map((a) => ({ id: a.id, rating: a.rating ?? 0 })), rating));
  if (ok) toast(ratingToast(rating, items.length));
}

let peeking = false;
export function peekClosed(): void {
  peeking = false;
}

// Space on a link: the page preview opens, or closes when it is open; a preview
// that fails opens the browser instead.
export async function togglePeek(item: AssetDto): Promise<void> {
  if (peeking) {
    peeking = false;
    await quiet("peek_close");
    return;
  }
  if (!item.source_url) return;
  peeking = true;
  await peek(item);
}
