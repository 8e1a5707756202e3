// The Agent access page's rules without the page: what `agent_config` and
// `agent_log` answer, the three ways to connect an agent, and the activity rows.
import { age } from "../sync/status";

export interface AgentConfig {
  url: string;
  token: string;
  write: boolean;
}

export interface LogEntry {
  at: number;
  tool: string;
  summary: string;
  write: boolean;
  ok: boolean;
}

// The page lists the newest calls only; the journal keeps more.
export const ACTIVITY_ROWS = 40;

export function readConfig(v: unknown): AgentConfig | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.url !== "string" || typeof o.token !== "string") return null;
  return { url: o.url, token: o.token, write: o.write === true };
}

export function readLog(v: unknown): LogEntry[] {
  if (!Array.isArray(v)) return [];
  const out: LogEntry[] = [];
  for (const e of v) {
    if (!e || typeof e !== "object") continue;
    const o = e as Record<string, unknown>;
    if (typeof o.tool !== "string") continue;
    out.push({ at: Number(o.at) || 0, tool: o.tool, summary: typeof o.summary === "string" ? o.summary : "", write: o.write === true, ok: o.ok === true });
  }
  return out.slice(0, ACTIVITY_ROWS);
}

export interface Snippet {
  id: "claude" | "raycast" | "other";
  title: string;
  text: string;
}

// What the page shows in place of the token: the snippets are on screen for
// anyone looking over a shoulder, while Copy hands over the real one.
export const TOKEN_SHOWN = "••••••••";

export function snippets(c: AgentConfig, shown = false): Snippet[] {
  const bearer = `Bearer ${shown ? TOKEN_SHOWN : c.token}`;
  const server = (typed: boolean) => ({ ...(typed ? { type: "http" } : {}), url: c.url, headers: { Authorization: bearer } });
  const config = (typed: boolean) => JSON.stringify({ mcpServers: { corvane: server(typed) } }, null, 2);
  return [
    { id: "claude", title: "Claude Code", text: `claude mcp add --transport http corvane ${c.url} --header "Authorization: ${bearer}"` },
    { id: "raycast", title: "Raycast", text: config(false) },
    { id: "other", title: "Other clients", text: config(true) },
  ];
}

export interface ActivityRow {
  tool: string;
  summary: string;
  age: string;
  // "failed" wins over "write": a refused write is shown as what it was, a failure.
  mark: "failed" | "write" | null;
}

export function activityRow(e: LogEntry, nowMs: number = Date.now()): ActivityRow {
  return { tool: e.tool, summary: e.summary, age: age(e.at, nowMs), mark: !e.ok ? "failed" : e.write ? "write" : null };
}
