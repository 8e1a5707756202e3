// The Curator desk: how much of the library is cataloged, the runs that catalog
// the rest, automatic curation, the embedding index, ideas for new collections
// and a feed of the items cataloged while it is open.
import { useCallback, useEffect, useState } from "react";
import { call, quiet } from "../api";
import { showError } from "../dialogs";
import { useEvent } from "../events";
import { windowActions } from "../main/state";
import { Switch } from "../settings/controls";
import { appliedLine, catalogLabel, catalogedLine, pushFeed, setDeskOpen, type AiConfig, type CuratedItem, type CuratorReport, type Suggestion } from "./curator";

type Progress = { done: number; total: number };

export default function CuratorDesk() {
  const [report, setReport] = useState<CuratorReport | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [feed, setFeed] = useState<CuratedItem[]>([]);
  const [ideas, setIdeas] = useState<Suggestion[] | null>(null);
  const [asking, setAsking] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  const load = useCallback(() => void quiet<CuratorReport>("curator_report").then((r) => r && setReport(r)), []);
  useEffect(load, [load]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setDeskOpen(false);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEvent("ai-progress", (p) => {
    const pr = p as Progress;
    setProgress(pr);
    if (pr.total > 0 && pr.done >= pr.total) load();
  });
  useEvent("curator-item", (p) => setFeed((f) => pushFeed(f, p as CuratedItem)));

  const run = async (scope: string) => {
    setRunning(true);
    setFeed([]);
    try {
      await call<number>("curate", { scope });
    } catch (e) {
      void showError("Curator", String(e));
    } finally {
      setRunning(false);
      load();
    }
  };
  const recatalog = async () => {
    if (await windowActions.confirm("Re-catalog everything", "Every item is described again. Titles, tags and descriptions you wrote by hand may be replaced.", "Re-catalog")) void run("all");
  };
  const setAuto = async (on: boolean) => {
    const c = await quiet<AiConfig>("get_ai_config");
    if (!c) return;
    try {
      await call("save_ai_config", { apiKey: c.api_key, baseUrl: c.base_url, model: c.model, auto: on });
    } catch (e) {
      void showError("Curator", String(e));
    }
    load();
  };
  const indexNow = async () => {
    try {
      await call("build_embeddings");
    } catch (e) {
      void showError("Curator", String(e));
    }
    load();
  };
  const askIdeas = async () => {
    setAsking(true);
    setNote(null);
    try {
      setIdeas(await call<Suggestion[]>("curator_suggest"));
    } catch (e) {
      void showError("Curator", String(e));
    } finally {
      setAsking(false);
    }
  };
  const applyIdea = async (s: Suggestion) => {
    try {
      const n = await call<number>("apply_suggestion", { name: s.name, tags: s.tags });
      setIdeas((list) => (list ?? []).filter((x) => x.name !== s.name));
      setNote(appliedLine(s.name, n));
    } catch (e) {
      void showError("Curator", String(e));
    }
  };
  const addKey = () => {
    setDeskOpen(false);
    windowActions.open("addon", "curator");
  };

  return (
    <div className="sheet-veil" data-qa="curator-desk-veil" onMouseDown={(e) => e.target === e.currentTarget && setDeskOpen(false)}>
      <section className="sheet curator-desk" data-qa="curator-desk" role="dialog" aria-label="Curator">
        <header className="set-top">
          <h2>Curator</h2>
          <button className="sheet-close" data-qa="curator-close" aria-label="Close" onClick={() => setDeskOpen(false)}>
            ✕
          </button>
        </header>
        <div className="curator-body">
          {report ? <p className="curator-count" data-qa="curator-count">{catalogedLine(report)}</p> : null}
          {report && !report.key_present ? (
            <div className="curator-nokey" data-qa="curator-nokey">
              <p>The Curator needs your AI key to work.</p>
              <button className="primary" data-qa="curator-add-key" onClick={addKey}>
                Add key in Settings
              </button>
            </div>
          ) : null}
          {report && report.key_present ? (
            <>
              <div className="curator-actions">
                <button className="primary" data-qa="curator-catalog" disabled={running || report.to_catalog === 0} onClick={() => void run("new")}>
                  {catalogLabel(report.to_catalog)}
                </button>
                <button data-qa="curator-all" disabled={running} onClick={() => void recatalog()}>
                  Re-catalog everything
                </button>
              </div>
              {progress && running ? <progress data-qa="curator-progress" max={Math.max(progress.total, 1)} value={progress.done} /> : null}
              <div className="curator-rows">
                <FixRow label="Untitled" n={report.untitled} qa="untitled" disabled={running} onFix={() => void run("untitled")} />
                <FixRow label="Untagged" n={report.untagged} qa="untagged" disabled={running} onFix={() => void run("untagged")} />
                <div className="curator-row" data-qa="curator-indexed">
                  <span>Indexed for search by meaning</span>
                  <b>{report.indexed}</b>
                  <button disabled={running} onClick={() => void indexNow()}>
                    Index now
                  </button>
                </div>
                <div className="curator-row">
                  <span>Curate automatically</span>
                  <Switch qa="curator-desk-auto" on={report.auto} label="Curate automatically" onChange={(on) => void setAuto(on)} />
                </div>
              </div>
              <div className="curator-ideas">
                <button data-qa="curator-ideas" disabled={asking || running} onClick={() => void askIdeas()}>
                  Ideas from the Curator
                </button>
                {note ? <p className="set-result" data-qa="curator-note">{note}</p> : null}
                {ideas && ideas.length === 0 ? <p className="set-result" data-qa="curator-no-ideas">Nothing to suggest yet. Catalog more items first.</p> : null}
                {(ideas ?? []).map((s, i) => (
                  <article key={`${s.name}-${i}`} className="curator-idea" data-qa="curator-idea">
                    <div>
                      <h4>{s.name}</h4>
                      <p>{s.description}</p>
                      <small>
                        {s.tags.join(", ")} · {s.items} {s.items === 1 ? "item" : "items"}
                      </small>
                    </div>
                    <button data-qa="curator-idea-apply" onClick={() => void applyIdea(s)}>
                      Create
                    </button>
                  </article>
                ))}
              </div>
              {feed.length > 0 ? (
                <ul className="curator-feed" data-qa="curator-feed">
                  {feed.map((it) => (
                    <li key={it.id} data-qa="curator-feed-item">
                      <b>{it.title || "Untitled"}</b>
                      <span>{it.tags.join(", ")}</span>
                    </li>
                  ))}
                </ul>
              ) : null}
            </>
          ) : null}
        </div>
      </section>
    </div>
  );
}

function FixRow({ label, n, qa, disabled, onFix }: { label: string; n: number; qa: string; disabled: boolean; onFix: () => void }) {
  return (
    <div className="curator-row" data-qa={`curator-${qa}`}>
      <span>{label}</span>
      <b>{n}</b>
      <button disabled={disabled || n === 0} onClick={onFix}>
        Fix
      </button>
    </div>
  );
}
