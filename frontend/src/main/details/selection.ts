// What the selection panel computes from the summaries of several items.
import type { AssetDto } from "../../api";
import { grouped } from "./format";

export interface NamedCount {
  id: number;
  name: string;
  count: number;
}

export interface SplitTags {
  shared: NamedCount[]; // on every selected item
  partial: NamedCount[]; // on some of them, most used first
}

export function splitByCoverage(rows: readonly NamedCount[], n: number): SplitTags {
  const shared = rows.filter((r) => r.count >= n);
  const partial = rows.filter((r) => r.count < n && r.count > 0).sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
  return { shared, partial };
}

export function removeLabel(row: NamedCount, n: number): string {
  return row.count >= n ? "Remove from all" : `Remove from ${grouped(row.count)}`;
}

// The noun of a contact sheet and of the tag field: "images" when all are pictures,
// "videos" when all are videos, else "items".
export function selectionNoun(items: readonly Pick<AssetDto, "kind" | "is_video">[]): string {
  if (items.length === 0) return "items";
  const video = (a: Pick<AssetDto, "kind" | "is_video">) => a.kind === "video" || a.is_video === true;
  const picture = (a: Pick<AssetDto, "kind" | "is_video">) => !video(a) && (a.kind == null || a.kind === "image");
  if (items.every(video)) return "videos";
  if (items.every(picture)) return "images";
  return "items";
}

export function contactSheetName(n: number, noun: string): string {
  return `Contact sheet, ${n} ${noun}.png`;
}

// The rating every item shares, or null when they differ.
export function commonRating(items: readonly Pick<AssetDto, "rating">[]): number | null {
  if (items.length === 0) return null;
  const r = items[0].rating ?? 0;
  return items.every((a) => (a.rating ?? 0) === r) ? r : null;
}

export function untaggedText(untagged: number, n: number): string {
  return untagged >= n ? `None of the ${grouped(n)} has tags` : `${grouped(untagged)} of ${grouped(n)} have no tags`;
}

export function curateScope(ids: readonly number[]): string {
  return "ids:" + ids.join(",");
}
