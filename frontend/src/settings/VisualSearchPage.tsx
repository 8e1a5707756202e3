// The Visual search page of the Add-ons tab: the model's size and the time to
// index the library, "Download and turn on" (install, then index), the index's
// state and "Index the rest". The welcome flow shows the same content with a
// title and its own way on.
import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../api";
import { useEvent } from "../events";
import { errorText } from "../ipc";
import { mainStore, setAddons } from "../main/state";
import { ADDON_PAGES } from "./AddonsTab";
import {
  downloadPercent,
  indexedLine,
  indexEstimate,
  indexProgress,
  megabytes,
  missing,
  readStatus,
  workLine,
  type ModelStatus,
  type Work,
} from "./visualSearch";

export function VisualSearchSetup({ welcome, onDone }: { welcome?: boolean; onDone?: () => void }) {
  const [status, setStatus] = useState<ModelStatus | null>(null);
  const [work, setWork] = useState<Work>({ kind: "idle" });
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const s = readStatus(await call("visual_model_status"));
      if (live.current) setStatus(s);
      return s;
    } catch (e) {
      if (live.current) setError(errorText(e));
      return null;
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);

  useEvent("model-progress", (p) => {
    const percent = downloadPercent(p);
    if (percent !== null) setWork((w) => (w.kind === "download" ? { kind: "download", percent } : w));
  });
  useEvent("clip-index", (p) => {
    const progress = indexProgress(p);
    if (progress) setWork((w) => (w.kind === "index" ? { kind: "index", ...progress } : w));
  });

  const index = async (before: ModelStatus | null) => {
    setWork({ kind: "index", done: 0, total: before ? missing(before) : 0 });
    await call("clip_index_build");
  };

  const run = async (install: boolean) => {
    setError(null);
    try {
      if (install) {
        setWork({ kind: "download", percent: 0 });
        await call("visual_model_install");
        if (mainStore.has()) {
          const addons = mainStore.get().grid.addons;
          if (!addons.visual) setAddons({ ...addons, visual: true });
        }
      }
      await index(install ? await load() : status);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setWork({ kind: "idle" });
      await load();
    }
  };

  const busy = work.kind !== "idle";
  const line = workLine(work);
  return (
    <div className="visual-setup" data-qa="visual-setup">
      {welcome ? <h2 className="visual-title">Search your images by describing them</h2> : null}
      <p className="set-lead">Find images by describing them. A small model runs on your computer, nothing leaves it.</p>
      {status && !status.installed ? (
        <div className="visual-facts" data-qa="visual-facts">
          <span data-qa="visual-size">{megabytes(status.download_bytes)}</span>
          <span data-qa="visual-estimate">{indexEstimate(missing(status))}</span>
        </div>
      ) : null}
      {status && status.installed ? (
        <p className="visual-indexed" data-qa="visual-indexed">
          {indexedLine(status)}
        </p>
      ) : null}
      {line ? (
        <p className="visual-work" data-qa="visual-work">
          {line}
        </p>
      ) : null}
      {error ? (
        <p className="set-error" data-qa="visual-error">
          {error}
        </p>
      ) : null}
      <div className="visual-actions">
        {status && !status.installed ? (
          <button className="primary" data-qa="visual-install" disabled={busy} onClick={() => void run(true)}>
            Download and turn on
          </button>
        ) : null}
        {status && status.installed && missing(status) > 0 ? (
          <button data-qa="visual-index-rest" disabled={busy} onClick={() => void run(false)}>
            Index the rest
          </button>
        ) : null}
        {welcome ? (
          <button data-qa="visual-welcome-next" disabled={busy} onClick={onDone}>
            {status?.installed ? "Continue" : "Skip for now"}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function VisualSearchPage() {
  return <VisualSearchSetup />;
}

ADDON_PAGES.visual = VisualSearchPage;
