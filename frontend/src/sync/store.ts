// The sync status shared by the Sync tab and the sidebar chip: the main store's
// `sync` slot, filled by "sync-status" events (reactions.ts) and, once per
// page, by `sync_status`.
import { useEffect, useMemo } from "react";
import { call } from "../api";
import { record } from "../journal";
import { mainStore, useMain } from "../main/state";
import { asStatus, type SyncStatus } from "./status";

let asked = false;

export function setSyncStatus(s: SyncStatus | null): void {
  if (mainStore.has()) mainStore.set({ sync: s });
}

export function useSyncStatus(): SyncStatus | null {
  const raw = useMain((s) => s.sync);
  const status = useMemo(() => asStatus(raw), [raw]);
  useEffect(() => {
    if (asked) return;
    asked = true;
    call<unknown>("sync_status").then(
      (v) => {
        // An event that came meanwhile is newer than this answer.
        if (!asStatus(mainStore.get().sync)) setSyncStatus(asStatus(v));
      },
      (e) => record("quiet", `sync_status: ${e}`),
    );
  }, []);
  return status;
}
