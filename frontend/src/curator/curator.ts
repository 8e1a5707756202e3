// What the Curator's views share: the records the back end answers, the desk's
// open state, and the texts that depend on numbers.
import { useSyncExternalStore } from "react";

export const DEFAULT_MODEL = "gpt-4o-mini";
export const DEFAULT_BASE = "https://api.openai.com/v1";
export const KEY_PAGE = "https://platform.openai.com/api-keys";

export interface AiConfig {
  api_key: string;
  base_url: string;
  model: string;
  auto: boolean;
}

export interface CuratorReport {
  total: number;
  to_catalog: number;
  untagged: number;
  untitled: number;
  indexed: number;
  key_present: boolean;
  auto: boolean;
}

export interface Suggestion {
  name: string;
  description: string;
  tags: string[];
  items: number;
}

export interface CuratedItem {
  id: number;
  title: string;
  tags: string[];
}

// The feed keeps the newest items first, at most this many.
export const FEED_SIZE = 60;

export function catalogedLine(r: CuratorReport): string {
  return `${r.total - r.to_catalog} of ${r.total} items cataloged`;
}

export function catalogLabel(n: number): string {
  return `Catalog ${n} ${n === 1 ? "item" : "items"}`;
}

export function appliedLine(name: string, n: number): string {
  return `Collection “${name}” created with ${n} ${n === 1 ? "item" : "items"}.`;
}

export function pushFeed(feed: readonly CuratedItem[], item: CuratedItem): CuratedItem[] {
  return [item, ...feed].slice(0, FEED_SIZE);
}

// The desk is one overlay of the main window, open or not.
let open = false;
const watchers = new Set<() => void>();

export function setDeskOpen(on: boolean): void {
  open = on;
  watchers.forEach((w) => w());
}

export function useDeskOpen(): boolean {
  return useSyncExternalStore(
    (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    () => open,
  );
}
