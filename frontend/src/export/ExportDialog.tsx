// The export dialog (its own chunk, loaded when first opened): format, quality
// and an optional longest side, remembered in "exportPrefs"; one item asks for
// a file, several for a folder; progress while `export_assets` runs, then the
// count in a toast and the result shown in the file manager.
import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { call } from "../api";
import { openDialog, saveDialog } from "../dialogs";
import { closeSheet } from "../dialogs/overlays";
import { listen } from "../ipc";
import { toast } from "../main/toasts";
import {
  FORMATS,
  MAX_QUALITY,
  MIN_QUALITY,
  clampQuality,
  exportArgs,
  exportSummary,
  hasQuality,
  proposedName,
  readExportPrefs,
  writeExportPrefs,
  type Destination,
  type ExportFormat,
  type ExportPrefs,
  type ExportReport,
  type ExportTarget,
} from "./exportLogic";
import "./export.css";

export default function ExportDialog({ ids, item }: ExportTarget) {
  const [p, setP] = useState<ExportPrefs>(readExportPrefs);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [failures, setFailures] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // From the latest choices, not the rendered ones: two changes in one tick both count.
  const change = (patch: Partial<ExportPrefs>) =>
    setP((prev) => {
      const next = { ...prev, ...patch };
      writeExportPrefs(next);
      return next;
    });

  useEffect(() => {
    if (!busy) return;
    return listen("export-progress", (payload) => {
      const v = payload as { done?: number; total?: number };
      if (typeof v?.done === "number" && typeof v?.total === "number") setProgress({ done: v.done, total: v.total });
    });
  }, [busy]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !busy) {
        e.preventDefault();
        closeSheet();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [busy]);

  const run = async () => {
    let dest: Destination;
    if (ids.length === 1) {
      const path = await saveDialog({ title: "Export", defaultPath: proposedName(item ?? { name: "Untitled" }, p.format) });
      if (!path) return;
      dest = { file: path };
    } else {
      const dirs = await openDialog({ title: "Export into folder", directory: true });
      if (!dirs || !dirs[0]) return;
      dest = { dir: dirs[0] };
    }
    setBusy(true);
    setError(null);
    setFailures(null);
    setProgress({ done: 0, total: ids.length });
    try {
      const report = await call<ExportReport>("export_assets", exportArgs(ids, dest, p));
      if (report.done === 0 && report.failed.length > 0) {
        setFailures(report.failed);
        return;
      }
      void toast(exportSummary(report));
      closeSheet();
      await call("reveal_in_finder", { path: "file" in dest ? dest.file : dest.dir }).catch(() => undefined);
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };

  const n = ids.length;
  return (
    <div className="sheet-veil" data-qa="export-veil" onClick={(e) => e.target === e.currentTarget && !busy && closeSheet()}>
      <div className="sheet export-dialog" role="dialog" aria-modal="true" aria-label="Export" data-qa="export-dialog">
        <header className="set-top">
          <h2>{n === 1 ? "Export 1 item" : `Export ${n} items`}</h2>
          <button className="sheet-close" title="Close" disabled={busy} onClick={closeSheet}>
            <X size={15} />
          </button>
        </header>
        <div className="export-body">
          <div className="export-formats" role="radiogroup" aria-label="Format">
            {FORMATS.map((f) => (
              <button
                key={f.id}
                role="radio"
                aria-checked={p.format === f.id}
                className={p.format === f.id ? "export-format on" : "export-format"}
                data-qa={`export-format-${f.id}`}
                disabled={busy}
                onClick={() => change({ format: f.id as ExportFormat })}
              >
                {f.label}
              </button>
            ))}
          </div>
          {hasQuality(p.format) ? (
            <label className="export-row">
              <span>Quality</span>
              <input
                type="range"
                min={MIN_QUALITY}
                max={MAX_QUALITY}
                value={p.quality}
                disabled={busy}
                data-qa="export-quality"
                onChange={(e) => change({ quality: clampQuality(Number(e.target.value)) })}
              />
              <output>{p.quality}</output>
            </label>
          ) : null}
          <label className="export-row">
            <input type="checkbox" checked={p.resize} disabled={busy} data-qa="export-resize" onChange={(e) => change({ resize: e.target.checked })} />
            <span>Resize to a longest side of</span>
            <input
              type="number"
              min={1}
              className="export-side"
              value={p.maxSide}
              disabled={busy || !p.resize}
              data-qa="export-side"
              onChange={(e) => {
                const v = Math.round(Number(e.target.value));
                if (Number.isFinite(v) && v >= 1) change({ maxSide: v });
              }}
            />
            <span>px</span>
          </label>
          {p.resize ? <p className="set-lead">Smaller images are left at their original size.</p> : null}
          {busy && progress ? (
            <div className="export-progress" data-qa="export-progress">
              <progress max={Math.max(1, progress.total)} value={progress.done} />
              <span>
                {progress.done} of {progress.total}
              </span>
            </div>
          ) : null}
          {error ? <p className="set-error" data-qa="export-error">{error}</p> : null}
          {failures ? (
            <div className="export-failures" data-qa="export-failures">
              <p className="set-error">Nothing was exported.</p>
              <ul>
                {failures.map((f, i) => (
                  <li key={i}>{f}</li>
                ))}
              </ul>
            </div>
          ) : null}
        </div>
        <footer className="export-actions">
          <button disabled={busy} onClick={closeSheet}>
            Cancel
          </button>
          <button className="primary" disabled={busy} data-qa="export-run" onClick={() => void run()}>
            {n === 1 ? "Export…" : "Export into folder…"}
          </button>
        </footer>
      </div>
    </div>
  );
}
