// Browser: the browsers the clipper extension exists for, which are installed
// and connected (their extension reached Corvane within a week), the way to get
// the extension for the default browser, and the pairing token it asks for.
import { useEffect, useState } from "react";
import { call } from "../api";
import { record } from "../journal";
import { openSheet } from "../dialogs/overlays";
import { useMain } from "../main/state";
import "./browser.css";

export interface BrowserRow {
  id: string;
  name: string;
  family: string;
  installed: boolean;
  app_path: string | null;
  icon: string | null;
  last_seen: number | null;
  store_url: string | null;
  is_default: boolean;
}

const POLL_MS = 5000;
const CONNECTED_SECONDS = 7 * 24 * 3600;
const COPIED_MS = 1500;

export function shortName(name: string): string {
  return name.replace(/^Google /, "").replace(/^Microsoft /, "");
}

export function connected(row: BrowserRow, nowSeconds: number): boolean {
  return row.last_seen !== null && nowSeconds - row.last_seen <= CONNECTED_SECONDS;
}

// The browser the header speaks of: the default one, else the first installed
// that is not Safari, else the first installed, else the first of the list.
export function featured(rows: readonly BrowserRow[]): BrowserRow | undefined {
  const installed = rows.filter((r) => r.installed);
  return (
    installed.find((r) => r.is_default) ??
    installed.find((r) => r.id !== "safari") ??
    installed[0] ??
    rows[0]
  );
}

function status(row: BrowserRow, now: number): string {
  if (connected(row, now)) return "Connected";
  if (row.id === "safari") return "Built in";
  return "Install";
}

function openStore(row: BrowserRow) {
  if (row.store_url) void call("open_external", { url: row.store_url }).catch((e) => record("quiet", `open_external: ${e}`));
}

export function BrowserTab() {
  const [rows, setRows] = useState<BrowserRow[] | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const addons = useMain((s) => s.grid.addons);
  useEffect(() => {
    let alive = true;
    const load = () =>
      call<BrowserRow[]>("browsers_status").then(
        (r) => alive && setRows(r),
        (e) => record("quiet", `browsers_status: ${e}`),
      );
    void load();
    const timer = window.setInterval(load, POLL_MS);
    call<string>("get_clip_token").then(
      (t) => alive && setToken(t),
      (e) => record("quiet", `get_clip_token: ${e}`),
    );
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);
  useEffect(() => {
    if (!copied) return;
    const t = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(t);
  }, [copied]);

  const now = Date.now() / 1000;
  const list = rows ?? [];
  const main = featured(list);
  const installed = list.filter((r) => r.installed);
  const others = list.filter((r) => !r.installed).map((r) => shortName(r.name));
  const clipping = addons.links || addons.articles;

  const copy = async () => {
    setError(null);
    try {
      await navigator.clipboard.writeText(token ?? (await call<string>("get_clip_token")));
      setCopied(true);
    } catch (e) {
      setError(String(e));
    }
  };
  const get = () => {
    if (!main) return;
    if (main.id === "safari") {
      if (main.app_path) void call("open_app", { path: main.app_path }).catch((e) => setError(String(e)));
    } else {
      openStore(main);
    }
  };

  return (
    <div className="set-page browser-tab" data-qa="tab-browser">
      <div className="browser-head">
        <p>Save pages, articles, pictures and videos from your browser into Corvane with the Corvane Clipper extension.</p>
        <div className="browser-actions">
          {!clipping ? (
            <button className="primary" data-qa="browser-turn-on" onClick={() => openSheet({ kind: "settings", tab: "addons" })}>
              Turn on Links or Articles
            </button>
          ) : (
            <>
              {main ? (
                <button className="primary" data-qa="browser-get" onClick={get}>
                  {main.id === "safari" ? "Turn on in Safari" : `Get for ${shortName(main.name)}`}
                </button>
              ) : null}
              <button data-qa="browser-copy-token" onClick={() => void copy()} disabled={token === null}>
                {copied ? "Copied ✓" : "Copy pairing token"}
              </button>
            </>
          )}
        </div>
        {error ? <span className="set-error" data-qa="browser-error">{error}</span> : null}
      </div>
      <div className="browser-tiles" data-qa="browser-tiles">
        {installed.map((r) => {
          const s = status(r, now);
          return (
            <div key={r.id} className={"browser-tile" + (r.is_default ? " default" : "")} data-qa={`browser-${r.id}`} data-status={s}>
              {r.icon ? <img src={r.icon} alt="" width={40} height={40} /> : <span className="browser-icon-blank" />}
              <span className="browser-name">{shortName(r.name)}</span>
              {r.is_default ? <small className="browser-default">Default</small> : null}
              {s === "Install" ? (
                <button className="browser-status" data-qa={`browser-${r.id}-install`} onClick={() => openStore(r)}>
                  Install
                </button>
              ) : (
                <small className={"browser-status" + (s === "Connected" ? " on" : "")}>{s}</small>
              )}
            </div>
          );
        })}
      </div>
      {rows !== null && others.length > 0 ? (
        <p className="browser-others" data-qa="browser-others">
          Also works in {others.join(", ")}.
        </p>
      ) : null}
    </div>
  );
}
