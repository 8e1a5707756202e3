// The tray panel: the newest item, the capture actions and the ways into the app.
// Every row hands its id to the back end (`tray_action`), which hides the panel.
import { useCallback, useEffect, useState } from "react";
import { AppWindow, Camera, Crop, Download, Frame, Monitor, Power, Settings } from "lucide-react";
import { call, quiet, type AssetDto } from "../api";
import { assetUrl } from "../ipc";
import { useEvent } from "../events";
import { nowMs } from "../qa";
import { ageText, DEFAULT_CAPTURE_SHORTCUT, shortcutLabel } from "../tray";

interface Counts {
  all: number;
}

interface PanelData {
  last: AssetDto | null;
  count: number | null;
  shortcut: string;
}

const ROWS: { id: string; label: string; keys?: string; icon: typeof Camera }[] = [
  { id: "capture-area", label: "Capture Area", icon: Crop },
  { id: "capture-window", label: "Capture Window", keys: "Ctrl+Shift+W", icon: AppWindow },
  { id: "capture-window-framed", label: "Studio Capture", keys: "Ctrl+Shift+S", icon: Frame },
  { id: "capture-screen", label: "Capture Screen", keys: "Ctrl+Shift+F", icon: Monitor },
  { id: "open", label: "Open Corvane", icon: Camera },
  { id: "settings", label: "Settings…", keys: "Ctrl+,", icon: Settings },
  { id: "check-updates", label: "Check for Updates…", icon: Download },
  { id: "quit", label: "Quit Corvane", keys: "Ctrl+Q", icon: Power },
];

function action(id: string) {
  void quiet("tray_action", { id });
}

export function TrayPanel() {
  const [data, setData] = useState<PanelData>({ last: null, count: null, shortcut: DEFAULT_CAPTURE_SHORTCUT });

  const load = useCallback(async () => {
    const [last, counts, shortcut] = await Promise.all([
      quiet<AssetDto | null>("last_added"),
      quiet<Counts>("library_counts"),
      call<string>("get_capture_shortcut").catch(() => DEFAULT_CAPTURE_SHORTCUT),
    ]);
    setData({ last: last ?? null, count: counts?.all ?? null, shortcut: shortcut || DEFAULT_CAPTURE_SHORTCUT });
  }, []);

  useEffect(() => {
    void load();
    const onFocus = () => void load();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") action("hide");
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("keydown", onKey);
    };
  }, [load]);
  useEvent("capture-done", () => void load());
  useEvent("import-progress", () => void load());

  const { last, count } = data;
  return (
    <div className="tray-panel">
      <button className="tray-card" data-qa="tray-card" onClick={() => action("open")}>
        {last ? (
          <>
            <img className="tray-thumb" src={assetUrl(last.thumb_path ?? "")} alt="" />
            <span className="tray-card-text">
              <span className="tray-card-title">Last added</span>
              <span className="tray-card-name">{last.title || last.name}</span>
              <span className="tray-card-age" data-qa="tray-age">
                {last.created_at != null ? ageText(last.created_at, nowMs()) : ""}
              </span>
            </span>
          </>
        ) : (
          <span className="tray-card-text">
            <span className="tray-card-title">Corvane</span>
            <span className="tray-card-age" data-qa="tray-count">
              {count ?? 0} {count === 1 ? "item" : "items"} in your library
            </span>
          </span>
        )}
      </button>
      <ul className="tray-rows">
        {ROWS.map((r) => {
          const Icon = r.icon;
          const keys = r.id === "capture-area" ? shortcutLabel(data.shortcut) : r.keys;
          return (
            <li key={r.id}>
              <button className="tray-row" data-qa={`tray-${r.id}`} onClick={() => action(r.id)}>
                <Icon size={16} aria-hidden />
                <span className="tray-row-label">{r.label}</span>
                {keys && <kbd>{keys}</kbd>}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
