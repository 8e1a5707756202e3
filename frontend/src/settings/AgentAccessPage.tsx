// The Agent access page of the Add-ons tab: "Allow changes" (the write tools'
// switch, springing back when it cannot be stored), the address and token in the
// three ways agents are connected, and the journal of recent agent calls.
import { useCallback, useEffect, useState } from "react";
import { call } from "../api";
import { useEvent } from "../events";
import { errorText } from "../ipc";
import { ADDON_PAGES } from "./AddonsTab";
import { activityRow, readConfig, readLog, snippets, type AgentConfig, type LogEntry } from "./agentAccess";
import { Row, Switch } from "./controls";
import "./agent.css";

const COPIED_MS = 1500;

function CopyButton({ text, label, qa }: { text: string; label: string; qa: string }) {
  const [copied, setCopied] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(t);
  }, [copied]);
  const copy = () => {
    setFailed(false);
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      () => setFailed(true),
    );
  };
  return (
    <button className="agent-copy" data-qa={qa} onClick={copy}>
      {copied ? "Copied ✓" : failed ? "Copy failed" : label}
    </button>
  );
}

function Activity() {
  const [log, setLog] = useState<LogEntry[] | null>(null);
  const load = useCallback(() => {
    call("agent_log").then(
      (v) => setLog(readLog(v)),
      () => setLog([]),
    );
  }, []);
  useEffect(load, [load]);
  useEvent("agent-call", load);
  const now = Date.now();
  return (
    <section className="agent-activity" data-qa="agent-activity">
      <h4 className="set-head">Activity</h4>
      {log && log.length === 0 ? <p className="set-lead" data-qa="agent-activity-empty">No calls yet.</p> : null}
      <ul className="agent-log">
        {(log ?? []).map((e, i) => {
          const row = activityRow(e, now);
          return (
            <li key={`${e.at}-${i}`} className={"agent-call" + (row.mark ? ` ${row.mark}` : "")} data-qa="agent-call" data-mark={row.mark ?? ""}>
              <span className="agent-tool">{row.tool}</span>
              <span className="agent-summary">{row.summary}</span>
              {row.mark === "failed" ? <span className="agent-badge failed">failed</span> : null}
              {row.mark === "write" ? <span className="agent-badge write">changed</span> : null}
              <span className="agent-age">{row.age}</span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function AgentAccessPage() {
  const [config, setConfig] = useState<AgentConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    call("agent_config").then(
      (v) => live && setConfig(readConfig(v)),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  const allow = (next: boolean) => {
    if (!config) return;
    const before = config.write;
    setConfig({ ...config, write: next });
    setError(null);
    call("set_agent_write", { allowed: next }).catch((e) => {
      // The switch shows what agents are really allowed, not what was asked.
      setConfig((c) => (c ? { ...c, write: before } : c));
      setError(errorText(e));
    });
  };
  return (
    <div className="agent-page" data-qa="agent-page">
      <Row
        label="Allow changes"
        qa="agent-write-row"
        hint={
          error ? (
            <span className="set-error" data-qa="agent-error">
              {error}
            </span>
          ) : (
            "Off: agents can only read. On: they can edit tags, collections, titles and ratings, never delete."
          )
        }
      >
        <Switch on={config?.write === true} disabled={!config} onChange={allow} qa="agent-write" label="Allow changes" />
      </Row>
      <h4 className="set-head">Connect an agent</h4>
      {config ? (
        <div className="agent-snippets">
          {snippets(config).map((s, i) => (
            <div key={s.id} className="agent-snippet" data-qa={`agent-snippet-${s.id}`}>
              <div className="agent-snippet-head">
                <span>{s.title}</span>
                <CopyButton text={s.text} label="Copy" qa={`agent-copy-${s.id}`} />
                <CopyButton text={config.token} label="Copy token only" qa={`agent-copy-token-${s.id}`} />
              </div>
              <pre className="agent-code" data-qa="agent-code">
                {snippets(config, true)[i].text}
              </pre>
            </div>
          ))}
        </div>
      ) : null}
      <Activity />
    </div>
  );
}

ADDON_PAGES.agent = AgentAccessPage;
