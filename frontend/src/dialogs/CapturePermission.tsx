// The screen-access dialog (event "capture-permission", and the Capture tab's
// help). On this desktop the capture helper can read the screen whenever Corvane
// runs in an X11 session (under Wayland through XWayland); there is no system
// pane to open, so the dialog says what to change and checks again every 2 s.
import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { call } from "../api";
import { closeSheet, openSheet } from "./overlays";

export const PERMISSION_POLL_MS = 2000;

// Whether the capture helper reaches the screen, asked now and every 2 s while mounted.
export function usePermission(): boolean | null {
  const [allowed, setAllowed] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    const ask = () =>
      call<boolean>("capture_permission_status").then(
        (v) => live && setAllowed(v === true),
        () => live && setAllowed(false),
      );
    void ask();
    const timer = setInterval(ask, PERMISSION_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return allowed;
}

// Asks once more; when the screen still cannot be read, shows what to change.
export async function openScreenSettings(): Promise<void> {
  const ok = await call<boolean>("capture_permission_request").catch(() => false);
  if (ok !== true) openSheet({ kind: "capture-permission" });
}

export function CapturePermissionDialog() {
  const allowed = usePermission();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      closeSheet();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="sheet-veil" data-qa="capture-permission-veil" onClick={(e) => e.target === e.currentTarget && closeSheet()}>
      <div className="sheet capture-permission" role="dialog" aria-modal="true" aria-label="Screen access" data-qa="capture-permission-dialog">
        <header className="set-top">
          <h2>Let Corvane see your screen</h2>
          <button className="sheet-close" title="Close" onClick={closeSheet}>
            <X size={15} />
          </button>
        </header>
        <div className="set-page">
          <p className="set-lead">
            Screenshots are taken from the X11 display. Corvane could not open it, so it cannot capture right now. Log in to an
            X11 session (or a Wayland session with XWayland), make sure <code>DISPLAY</code> is set for Corvane, then relaunch it.
          </p>
          <p className="set-lead" data-qa="capture-permission-state">
            {allowed === null ? "Checking…" : allowed ? "Screen access works now." : "Screen access: not available yet."}
          </p>
          <p className="set-lead">You can come back to this any time in Settings, under Capture.</p>
        </div>
        <footer className="set-top update-foot">
          <button data-qa="capture-permission-retry" onClick={() => void openScreenSettings()}>
            Check again
          </button>
          <button className="primary" data-qa="capture-permission-relaunch" onClick={() => void call("relaunch_app").catch(() => undefined)}>
            Relaunch Corvane
          </button>
        </footer>
      </div>
    </div>
  );
}
