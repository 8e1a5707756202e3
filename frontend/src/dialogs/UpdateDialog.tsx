// The software update dialog: the release notes of the versions newer than the one
// running, and "Install and restart" with its progress bar. Links in the notes open
// in the browser, never in this window: the notes come from the network.
import { useEffect, useMemo, useState, type MouseEvent } from "react";
import { X } from "lucide-react";
import { call } from "../api";
import type { UpdateInfo } from "../boot";
import { builtin, listen } from "../ipc";
import { record } from "../journal";
import { closeSheet } from "./overlays";
import { installPercent, notesHtml } from "./updateNotes";

export const INSTALL_FAILED = "Couldn't download the update. Check your internet connection and click Install again.";

type Phase = { kind: "idle" } | { kind: "installing"; downloaded: number; total: number | null } | { kind: "done" } | { kind: "failed" };

function openLink(e: MouseEvent<HTMLDivElement>): void {
  const a = (e.target as Element).closest?.("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (/^https?:\/\//i.test(href)) void call("open_external", { url: href }).catch((err) => record("quiet", `open_external: ${err}`));
}

export function UpdateDialog({ info }: { info: UpdateInfo }) {
  const [running, setRunning] = useState(info.currentVersion ?? "");
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  useEffect(() => {
    if (info.currentVersion) return;
    builtin<string>("app.version").then(
      (v) => setRunning(v ?? ""),
      (e) => record("quiet", `app.version: ${e}`),
    );
  }, [info.currentVersion]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && phase.kind !== "installing") closeSheet();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [phase.kind]);
  const html = useMemo(() => notesHtml(info.notes, running), [info.notes, running]);

  const install = async () => {
    setPhase({ kind: "installing", downloaded: 0, total: null });
    const stop = listen("updater-progress", (p) => {
      const o = (p ?? {}) as { downloaded?: unknown; total?: unknown };
      const downloaded = Number(o.downloaded) || 0;
      const total = typeof o.total === "number" && o.total > 0 ? o.total : null;
      setPhase((cur) => (cur.kind === "installing" ? { kind: "installing", downloaded, total } : cur));
    });
    try {
      await builtin("updater.download_and_install");
      setPhase({ kind: "done" });
      await call("relaunch_app");
    } catch (e) {
      record("quiet", `updater.download_and_install: ${e}`);
      setPhase({ kind: "failed" });
    } finally {
      stop();
    }
  };

  const pct = phase.kind === "installing" ? installPercent(phase.downloaded, phase.total) : phase.kind === "done" ? 100 : null;
  return (
    <div className="sheet-veil" data-qa="update-veil">
      <div className="sheet update" role="dialog" aria-modal="true" aria-labelledby="update-title" data-qa="update-dialog">
        <header className="set-top">
          <h2 id="update-title">{`Corvane ${info.version} is available`}</h2>
          <button className="sheet-close" title="Close" data-qa="update-close" disabled={phase.kind === "installing"} onClick={closeSheet}>
            <X size={15} />
          </button>
        </header>
        <div className="update-notes" data-qa="update-notes" onClick={openLink} dangerouslySetInnerHTML={{ __html: html }} />
        {phase.kind === "installing" || phase.kind === "done" ? (
          <div className="update-progress" data-qa="update-progress" data-pct={pct ?? ""}>
            <div className={"bar" + (pct === null ? " indeterminate" : "")}>
              <span style={pct === null ? undefined : { width: `${pct}%` }} />
            </div>
            <small>{pct === null ? "Downloading…" : `${pct} %`}</small>
          </div>
        ) : null}
        {phase.kind === "failed" ? (
          <p className="set-error" data-qa="update-error">
            {INSTALL_FAILED}
          </p>
        ) : null}
        <footer className="update-foot">
          <button data-qa="update-later" disabled={phase.kind === "installing"} onClick={closeSheet}>
            Later
          </button>
          <button className="primary" data-qa="update-install" disabled={phase.kind === "installing" || phase.kind === "done"} onClick={() => void install()}>
            {phase.kind === "failed" ? "Install" : "Install and restart"}
          </button>
        </footer>
      </div>
    </div>
  );
}
