// Which sheet covers the main window: Settings on a tab, the vaults dialog or the
// update dialog. One at a time; opening one replaces the other. Menu choices,
// sidebar chips and views open them through `openSheet` without knowing who
// draws them.
import { useSyncExternalStore } from "react";
import type { UpdateInfo } from "../boot";
import type { ExportTarget } from "../export/exportLogic";

export type Sheet =
  | { kind: "settings"; tab: string; addon?: string | null }
  | { kind: "vaults" }
  | { kind: "update"; info: UpdateInfo }
  | { kind: "screen-picker" }
  | { kind: "capture-permission" }
  | ({ kind: "export" } & ExportTarget);

let current: Sheet | null = null;
const watchers = new Set<() => void>();

export function openSheet(s: Sheet | null): void {
  current = s;
  watchers.forEach((w) => w());
}

export const closeSheet = () => openSheet(null);

export function shownSheet(): Sheet | null {
  return current;
}

export function useSheet(): Sheet | null {
  return useSyncExternalStore(
    (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    () => current,
  );
}
