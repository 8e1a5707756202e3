// The screen picker: a full-screen capture with more than one display asks which
// one. Each display shows its preview and number; a click or its number key (1
// to 9) captures it, Escape cancels.
import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { call } from "../api";
import { closeSheet } from "./overlays";

export interface ScreenPreview {
  index: number;
  name: string;
  width: number;
  height: number;
  x: number;
  y: number;
  data: string;
}

// The display a number key picks, or null when no display has that number.
export function displayForKey(key: string, displays: readonly ScreenPreview[]): ScreenPreview | null {
  if (!/^[1-9]$/.test(key)) return null;
  return displays.find((d) => d.index === Number(key)) ?? null;
}

export function ScreenPicker() {
  const [displays, setDisplays] = useState<ScreenPreview[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call<ScreenPreview[]>("screen_previews").then(
      (d) => setDisplays(Array.isArray(d) ? d : []),
      (e) => setError(String(e)),
    );
  }, []);
  const pick = (d: ScreenPreview) => {
    closeSheet();
    void call("capture_screenshot", { mode: `screen:${d.index}` }).catch(() => undefined);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        closeSheet();
        return;
      }
      const d = displayForKey(e.key, displays ?? []);
      if (d) {
        e.preventDefault();
        pick(d);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [displays]);
  return (
    <div className="sheet-veil" data-qa="screen-picker-veil" onClick={(e) => e.target === e.currentTarget && closeSheet()}>
      <div className="sheet screen-picker" role="dialog" aria-modal="true" aria-label="Choose a display" data-qa="screen-picker">
        <header className="set-top">
          <h2>Capture which display?</h2>
          <button className="sheet-close" title="Close" onClick={closeSheet}>
            <X size={15} />
          </button>
        </header>
        <div className="screen-list">
          {error ? <p className="set-error">{error}</p> : null}
          {displays === null && !error ? <p className="set-lead">Looking at your displays…</p> : null}
          {(displays ?? []).map((d) => (
            <button key={d.index} className="screen-choice" data-qa={`screen-${d.index}`} onClick={() => pick(d)}>
              {d.data ? <img alt="" src={`data:image/jpeg;base64,${d.data}`} /> : <span className="screen-blank" />}
              <span className="screen-name">
                <kbd>{d.index}</kbd> {d.name || `Display ${d.index}`} · {d.width}×{d.height}
              </span>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
