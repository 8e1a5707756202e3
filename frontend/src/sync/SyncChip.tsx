// The sidebar's sync chip: the state in a few words. A paused sync resumes on
// click; the bad states open a small menu (review or settings, try again);
// every other click opens Settings on Sync.
import { useEffect, useState } from "react";
import { call } from "../api";
import { record } from "../journal";
import { openSheet } from "../dialogs/overlays";
import { asStatus, BAD_STATES, chipLabel } from "./status";
import { setSyncStatus, useSyncStatus } from "./store";

export function SyncChip() {
  const status = useSyncStatus();
  const [now, setNow] = useState(Date.now());
  const [menu, setMenu] = useState(false);
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(t);
  }, []);
  if (!status) return null;
  const label = chipLabel(status, now);
  if (!label) return null;
  const settings = () => {
    setMenu(false);
    openSheet({ kind: "settings", tab: "sync" });
  };
  const click = () => {
    if (status.state === "paused") {
      call<unknown>("sync_pause", { paused: false }).then(
        (st) => setSyncStatus(asStatus(st)),
        (e) => record("quiet", `sync_pause: ${e}`),
      );
    } else if (BAD_STATES.has(status.state)) setMenu((m) => !m);
    else settings();
  };
  const pct = status.state === "syncing" && status.total > 0 ? Math.min(100, (status.done * 100) / status.total) : null;
  return (
    <div className="sync-chip-wrap">
      <button className={`chip sync-chip state-${status.state}`} data-qa="sync-chip" data-state={status.state} onClick={click}>
        <span className="sync-dot" />
        {label}
        {pct !== null ? <span className="sync-bar" style={{ width: `${pct}%` }} /> : null}
      </button>
      {menu ? (
        <div className="sync-chip-menu" role="menu" data-qa="sync-chip-menu">
          <button role="menuitem" data-qa="sync-chip-review" onClick={settings}>
            {status.state === "held" ? "Review" : "Open settings"}
          </button>
          <button
            role="menuitem"
            data-qa="sync-chip-retry"
            onClick={() => {
              setMenu(false);
              call("sync_now").catch((e) => record("quiet", `sync_now: ${e}`));
            }}
          >
            Try again
          </button>
        </div>
      ) : null}
    </div>
  );
}
