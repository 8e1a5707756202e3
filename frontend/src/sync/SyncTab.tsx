// Settings → Sync: the server setup while sync is off, the iCloud Drive note,
// otherwise the state with its actions and the two sheets of the phone (pairing
// code, the address away from home).
import { useEffect, useState } from "react";
import { call } from "../api";
import { confirmInPage } from "../dialogs/Confirm";
import { showError } from "../dialogs";
import { record } from "../journal";
import { Row } from "../settings/controls";
import { asStatus, fingerprintPairs, foundAddress, nextcloudAddress, serverName, stateLines, type FoundServer, type SyncProbe, type SyncStatus } from "./status";
import { setSyncStatus, useSyncStatus } from "./store";
import "./sync.css";

const ICLOUD_TEXT =
  "This library is in iCloud Drive, which already keeps it in sync across your devices. To keep it on your own server or NAS instead, move the library to a folder outside iCloud Drive.";

// Ages in the tab move on by themselves.
function useClock(ms = 30_000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(t);
  }, [ms]);
  return now;
}

type Preset = "webdav" | "nextcloud" | "synology" | "qnap";

const PRESETS: readonly (readonly [Preset, string, string])[] = [
  ["webdav", "WebDAV server", "Any server that speaks WebDAV: enter the address of an empty folder, or of one Corvane will create."],
  ["nextcloud", "Nextcloud", "Enter your Nextcloud address, your user name and a folder: Corvane builds the WebDAV address."],
  ["synology", "Synology NAS", "In Package Center install WebDAV Server and turn on HTTPS (port 5006). Then use https://<nas>:5006/<shared folder>/Corvane."],
  ["qnap", "QNAP NAS", "In Control Panel → Network & File Services → Win/Mac/NFS/WebDAV turn on WebDAV. Then use https://<nas>/<shared folder>/Corvane."],
];

function ServerSetup() {
  const [found, setFound] = useState<FoundServer[] | null>(null);
  const [preset, setPreset] = useState<Preset>("webdav");
  const [url, setUrl] = useState("");
  const [ncServer, setNcServer] = useState("");
  const [ncFolder, setNcFolder] = useState("Corvane");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [name, setName] = useState("");
  const [pin, setPin] = useState<string | null>(null);
  const [probe, setProbe] = useState<SyncProbe | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    call<FoundServer[]>("sync_discover").then(
      (list) => live && setFound(Array.isArray(list) ? list : []),
      (e) => {
        record("quiet", `sync_discover: ${e}`);
        if (live) setFound([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const address = preset === "nextcloud" ? nextcloudAddress(ncServer, user, ncFolder) : url;
  const form = (p: string | null) => ({ url: address, user, password, pin: p });
  // A changed field makes the last answer stale.
  const edit = <T,>(set: (v: T) => void) => (v: T) => {
    set(v);
    setProbe(null);
    setError(null);
  };

  const test = async (p: string | null): Promise<SyncProbe | null> => {
    setBusy("test");
    setError(null);
    try {
      const answer = await call<SyncProbe>("sync_test", form(p));
      setProbe(answer);
      return answer;
    } catch (e) {
      setProbe(null);
      setError(String(e));
      return null;
    } finally {
      setBusy(null);
    }
  };

  const trust = async () => {
    if (!probe?.certificate) return;
    const sha = probe.certificate.sha256;
    setPin(sha);
    await test(sha);
  };

  const connect = async () => {
    const answer = await test(pin);
    if (!answer || answer.certificate || answer.adopt) return;
    setBusy("connect");
    try {
      const st = await call<SyncStatus>("sync_connect", { ...form(pin), name });
      setSyncStatus(asStatus(st));
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(null);
    }
  };

  const adopt = async () => {
    setBusy("adopt");
    setError(null);
    try {
      // The application starts again on the adopted library.
      await call("sync_adopt", { ...form(pin), name });
    } catch (e) {
      setError(String(e));
      setBusy(null);
    }
  };

  const help = PRESETS.find((p) => p[0] === preset)?.[2] ?? "";
  return (
    <div className="sync-setup" data-qa="sync-setup">
      <section className="sync-found" data-qa="sync-found">
        <h4>On your network</h4>
        {found === null ? <small>Looking for servers…</small> : null}
        {found !== null && found.length === 0 ? <small data-qa="sync-found-none">No server found on the local network.</small> : null}
        {found?.map((s, i) => (
          <button
            key={`${s.host}-${s.port}-${i}`}
            className="sync-found-server"
            data-qa="sync-found-server"
            onClick={() => {
              setPreset("webdav");
              edit(setUrl)(foundAddress(s));
              if (!name) setName(s.name);
            }}
          >
            <strong>{s.name || s.host}</strong>
            <small>
              {[s.kind === "synology" ? "Synology" : s.kind === "qnap" ? "QNAP" : "WebDAV", s.model, `${s.host}:${s.port}`].filter(Boolean).join(" · ")}
            </small>
          </button>
        ))}
      </section>

      <div className="segmented sync-presets" data-qa="sync-preset">
        {PRESETS.map(([id, label]) => (
          <button key={id} className={"seg" + (preset === id ? " active" : "")} aria-pressed={preset === id} data-qa={`sync-preset-${id}`} onClick={() => edit(setPreset)(id)}>
            {label}
          </button>
        ))}
      </div>
      <p className="sync-help">{help}</p>

      <div className="sync-form">
        {preset === "nextcloud" ? (
          <>
            <label>
              Nextcloud address
              <input data-qa="sync-nc-server" value={ncServer} placeholder="https://cloud.example.com" onChange={(e) => edit(setNcServer)(e.target.value)} />
            </label>
            <label>
              Folder
              <input data-qa="sync-nc-folder" value={ncFolder} onChange={(e) => edit(setNcFolder)(e.target.value)} />
            </label>
          </>
        ) : (
          <label>
            Address
            <input data-qa="sync-url" value={url} placeholder="https://nas.local:5006/home/Corvane" spellCheck={false} onChange={(e) => edit(setUrl)(e.target.value)} />
          </label>
        )}
        <label>
          User
          <input data-qa="sync-user" value={user} autoComplete="off" onChange={(e) => edit(setUser)(e.target.value)} />
        </label>
        <label>
          Password
          <input data-qa="sync-password" type="password" value={password} autoComplete="off" onChange={(e) => edit(setPassword)(e.target.value)} />
          <small>The password stays in this computer's keyring.</small>
        </label>
        <label>
          Name
          <input data-qa="sync-name" value={name} placeholder="Optional, for example Home NAS" onChange={(e) => setName(e.target.value)} />
        </label>
      </div>

      {probe ? (
        <div className={"sync-answer" + (probe.certificate ? " warn" : "")} data-qa="sync-answer">
          <p data-qa="sync-answer-message">{probe.message}</p>
          {probe.certificate ? (
            <div className="sync-cert" data-qa="sync-cert">
              <div>
                <small>Issued to</small> <strong data-qa="sync-cert-subject">{probe.certificate.subject || "(no name)"}</strong>
              </div>
              <div>
                <small>SHA-256</small> <code data-qa="sync-cert-sha">{fingerprintPairs(probe.certificate.sha256)}</code>
              </div>
              <button data-qa="sync-trust" disabled={busy !== null} onClick={() => void trust()}>
                Trust this certificate
              </button>
              <small>If the certificate ever changes, Corvane stops syncing and asks you again.</small>
            </div>
          ) : null}
        </div>
      ) : null}
      {error ? (
        <p className="set-error" data-qa="sync-error">
          {error}
        </p>
      ) : null}

      <div className="sync-actions">
        <button data-qa="sync-test" disabled={busy !== null || !address} onClick={() => void test(pin)}>
          {busy === "test" ? "Testing…" : "Test"}
        </button>
        {probe?.adopt ? (
          <button className="primary" data-qa="sync-adopt" disabled={busy !== null} onClick={() => void adopt()}>
            {busy === "adopt" ? "Downloading…" : `Use \u201c${probe.adopt}\u201d`}
          </button>
        ) : (
          <button className="primary" data-qa="sync-connect" disabled={busy !== null || !address} onClick={() => void connect()}>
            {busy === "connect" ? "Connecting…" : "Connect"}
          </button>
        )}
      </div>
    </div>
  );
}

function PairingSheet({ status, onClose }: { status: SyncStatus; onClose: () => void }) {
  const [code, setCode] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    call<string>("sync_pairing_code").then(
      (c) => live && setCode(c),
      (e) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="sync-sheet" data-qa="sync-pairing">
      <h4>Connect a device</h4>
      <div className="sync-pair">
        <div className="sync-code">
          {code ? <img src={code} alt="Pairing code" data-qa="sync-pairing-code" /> : null}
          {!code && !error ? <small>Drawing the code…</small> : null}
          {error ? <p className="set-error" data-qa="sync-pairing-error">{error}</p> : null}
        </div>
        <ol>
          <li>
            Install <strong>Corvane for iPhone</strong>.
          </li>
          <li>Scan this code with the phone's camera.</li>
          <li>Done: the phone signs in to {serverName(status)} and shows this library.</li>
        </ol>
      </div>
      <small>{status.remote ? `Away from home the phone uses ${status.remote}.` : "No address away from home is set: the phone syncs only at home."}</small>
      <div className="sync-actions">
        <button data-qa="sync-pairing-close" onClick={onClose}>
          Done
        </button>
      </div>
    </div>
  );
}

function RemoteSheet({ status, onClose }: { status: SyncStatus; onClose: () => void }) {
  const [way, setWay] = useState<"tailscale" | "own">("tailscale");
  const [url, setUrl] = useState(status.remote);
  const [answer, setAnswer] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const port = (() => {
    try {
      const u = new URL(status.url);
      return u.port || (u.protocol === "https:" ? "443" : "80");
    } catch {
      return "5005";
    }
  })();
  const run = async (address: string, save: boolean) => {
    setBusy(true);
    setError(null);
    setAnswer(null);
    try {
      setAnswer(await call<string>("sync_set_remote", { url: address, save }));
      if (save && !address) setUrl("");
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="sync-sheet" data-qa="sync-remote">
      <h4>Use your library away from home</h4>
      <div className="segmented">
        <button className={"seg" + (way === "tailscale" ? " active" : "")} onClick={() => setWay("tailscale")}>
          Tailscale (recommended)
        </button>
        <button className={"seg" + (way === "own" ? " active" : "")} data-qa="sync-remote-own" onClick={() => setWay("own")}>
          My own address
        </button>
      </div>
      {way === "tailscale" ? (
        <div className="sync-help">
          <p>On the server, run once; it publishes its WebDAV port over HTTPS on port 8451 in the background:</p>
          <code className="sync-cmd">{`tailscale serve --bg --https=8451 http://localhost:${port}`}</code>
          <p>Then use an address such as https://nas.your-tailnet.ts.net:8451/ followed by the library's folder.</p>
        </div>
      ) : (
        <p className="sync-help">Use your NAS's own remote access, with a valid certificate (for example a Let's Encrypt one).</p>
      )}
      <label className="sync-form">
        Address away from home
        <input data-qa="sync-remote-url" value={url} spellCheck={false} onChange={(e) => setUrl(e.target.value)} />
      </label>
      {answer ? <p data-qa="sync-remote-answer">{answer}</p> : null}
      {error ? <p className="set-error" data-qa="sync-remote-error">{error}</p> : null}
      <div className="sync-actions">
        <button data-qa="sync-remote-check" disabled={busy || !url.trim()} onClick={() => void run(url, false)}>
          Check
        </button>
        <button className="primary" data-qa="sync-remote-save" disabled={busy || !url.trim()} onClick={() => void run(url, true)}>
          Save
        </button>
        {status.remote ? (
          <button data-qa="sync-remote-remove" disabled={busy} onClick={() => void run("", true)}>
            Remove
          </button>
        ) : null}
        <button data-qa="sync-remote-close" onClick={onClose}>
          Done
        </button>
      </div>
    </div>
  );
}

function Connected({ status }: { status: SyncStatus }) {
  const now = useClock();
  const [sheet, setSheet] = useState<"pairing" | "remote" | null>(null);
  const { title, line } = stateLines(status, now);
  const act = async (cmd: string, args: Record<string, unknown> = {}) => {
    try {
      const answer = await call<unknown>(cmd, args);
      const st = asStatus(answer);
      if (st) setSyncStatus(st);
    } catch (e) {
      await showError("Sync", String(e));
    }
  };
  const allow = async () => {
    if (await confirmInPage({ title: `Delete ${status.held} files?`, body: "They are deleted here and on the server, as on the device where they were deleted.", confirm: "Delete", danger: true }))
      await act("sync_allow_deletes");
  };
  const disconnect = async () => {
    if (await confirmInPage({ title: "Disconnect from " + serverName(status) + "?", body: "Your files stay here and on the server. This computer stops syncing and forgets the password.", confirm: "Disconnect", danger: true }))
      await act("sync_disconnect");
  };
  const paused = status.state === "paused";
  return (
    <>
      <div className={`sync-state state-${status.state}`} data-qa="sync-state" data-state={status.state}>
        <strong data-qa="sync-state-title">{title}</strong>
        <small data-qa="sync-state-line">{line}</small>
        {status.state !== "offline" && status.state !== "error" && status.state !== "held" && status.message ? <small>{status.message}</small> : null}
      </div>
      <Row label="Server" hint={status.url}>
        <span>{serverName(status)}</span>
      </Row>
      <div className="sync-actions">
        <button data-qa="sync-now" disabled={paused} onClick={() => void act("sync_now")}>
          Sync now
        </button>
        <button data-qa="sync-pause" onClick={() => void act("sync_pause", { paused: !paused })}>
          {paused ? "Resume" : "Pause"}
        </button>
        {status.state === "held" && status.held > 0 ? (
          <button className="danger" data-qa="sync-allow-deletes" onClick={() => void allow()}>
            Allow deletions
          </button>
        ) : null}
        <button data-qa="sync-pairing-open" onClick={() => setSheet("pairing")}>
          Connect a device…
        </button>
        <button data-qa="sync-remote-open" onClick={() => setSheet("remote")}>
          Away from home
        </button>
        <button className="danger" data-qa="sync-disconnect" onClick={() => void disconnect()}>
          Disconnect…
        </button>
      </div>
      {sheet === "pairing" ? <PairingSheet status={status} onClose={() => setSheet(null)} /> : null}
      {sheet === "remote" ? <RemoteSheet status={status} onClose={() => setSheet(null)} /> : null}
    </>
  );
}

export function SyncTab() {
  const status = useSyncStatus();
  // Nothing until the status is known: the setup form would flash for a connected library.
  const state = status?.state ?? "";
  return (
    <div className="set-page" data-qa="tab-sync" data-state={state}>
      {state === "off" ? (
        <>
          <p className="sync-intro" data-qa="sync-intro">
            Keep this library on your own server or NAS. Corvane copies it there over WebDAV and keeps both sides in step; your phone and other computers can join the same folder.
          </p>
          <ServerSetup />
        </>
      ) : state === "icloud" ? (
        <p className="sync-intro" data-qa="sync-icloud">
          {ICLOUD_TEXT}
        </p>
      ) : status ? (
        <Connected status={status} />
      ) : null}
    </div>
  );
}
