// The sync status as the back end publishes it ("sync-status", `sync_status`)
// and the words the Sync tab and the sidebar chip make of it.
export interface SyncStatus {
  state: string;
  name: string;
  url: string;
  remote: string;
  user: string;
  last_sync: number | null;
  message: string | null;
  done: number;
  total: number;
  held: number;
  files: number;
}

export interface CertInfo {
  sha256: string;
  subject: string;
}

export interface SyncProbe {
  message: string;
  adopt: string | null;
  certificate: CertInfo | null;
}

export interface FoundServer {
  kind: string;
  name: string;
  host: string;
  port: string;
  model: string;
}

export function asStatus(p: unknown): SyncStatus | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (typeof o.state !== "string") return null;
  const text = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  const num = (k: string) => (typeof o[k] === "number" ? (o[k] as number) : 0);
  return {
    state: o.state,
    name: text("name"),
    url: text("url"),
    remote: text("remote"),
    user: text("user"),
    last_sync: typeof o.last_sync === "number" ? o.last_sync : null,
    message: typeof o.message === "string" ? o.message : null,
    done: num("done"),
    total: num("total"),
    held: num("held"),
    files: num("files"),
  };
}

export const serverName = (s: SyncStatus): string => s.name || "your server";

// "just now", "5 min ago", "3 h ago", "2 days ago".
export function age(lastSync: number, nowMs: number = Date.now()): string {
  const secs = Math.max(0, Math.floor(nowMs / 1000) - lastSync);
  if (secs < 60) return "just now";
  const mins = Math.floor(secs / 60);
  if (mins < 60) return `${mins} min ago`;
  const hours = Math.floor(mins / 60);
  if (hours < 24) return `${hours} h ago`;
  const days = Math.floor(hours / 24);
  return days === 1 ? "1 day ago" : `${days} days ago`;
}

// The states in which something went wrong and the chip offers a way out.
export const BAD_STATES = new Set(["offline", "held", "error"]);

// The chip's label; null for the states it is not shown in.
export function chipLabel(s: SyncStatus, nowMs: number = Date.now()): string | null {
  switch (s.state) {
    case "idle":
      return s.last_sync === null ? "Up to date" : `Up to date · ${age(s.last_sync, nowMs)}`;
    case "syncing": {
      if (s.total <= 0) return "Syncing…";
      const pct = Math.min(100, Math.floor((s.done * 100) / s.total));
      return `Syncing ${s.total} ${s.total === 1 ? "item" : "items"} · ${pct}%`;
    }
    case "paused":
      return "Sync paused";
    case "offline":
      return `Can't reach ${serverName(s)}`;
    case "held":
      return "Sync needs you";
    case "error":
      return "Sync stopped";
    default:
      return null;
  }
}

// The Sync tab's headline and the line under it.
export function stateLines(s: SyncStatus, nowMs: number = Date.now()): { title: string; line: string } {
  const server = serverName(s);
  switch (s.state) {
    case "idle":
      return {
        title: "Up to date",
        line:
          s.last_sync === null
            ? "Waiting for the first sync"
            : `${s.files} ${s.files === 1 ? "file" : "files"} on ${server} · last sync ${age(s.last_sync, nowMs)}`,
      };
    case "syncing":
      return {
        title: "Syncing…",
        line: s.total > 0 ? `${s.done} of ${s.total}` : `Looking for changes on this computer and on ${server}`,
      };
    case "paused":
      return { title: "Paused", line: "Changes stay on this computer until you resume." };
    case "offline":
      return { title: `Can't reach ${server}`, line: s.message ?? "" };
    case "error":
      return { title: "Sync stopped", line: s.message ?? "" };
    case "held":
      return { title: "Waiting for you", line: s.message ?? "" };
    default:
      return { title: "", line: "" };
  }
}

// A fingerprint as people compare it: upper-case pairs separated by spaces.
export function fingerprintPairs(sha256: string): string {
  return (sha256.toUpperCase().match(/[0-9A-F]{2}/g) ?? []).join(" ");
}

// The WebDAV folder of a Nextcloud user: "<server>/remote.php/dav/files/<user>/<folder>".
export function nextcloudAddress(server: string, user: string, folder: string): string {
  const base = server.trim().replace(/\/+$/, "");
  const withScheme = /^https?:\/\//i.test(base) ? base : `https://${base}`;
  const dir = folder.trim().replace(/^\/+|\/+$/g, "") || "Corvane";
  return `${withScheme}/remote.php/dav/files/${encodeURIComponent(user.trim())}/${dir}`;
}

// The address a found server suggests for the form.
export function foundAddress(s: FoundServer): string {
  const secure = s.port === "443" || s.port === "5006" || s.port === "8443";
  const host = s.host.includes(":") && !s.host.startsWith("[") ? `[${s.host}]` : s.host.replace(/\.$/, "");
  return `${secure ? "https" : "http"}://${host}:${s.port}/Corvane`;
}
