// General: launch at startup, the version with a quiet update check, and the
// rebuild of the library database from the items' metadata files.
import { useEffect, useState } from "react";
import { call } from "../api";
import { showError } from "../dialogs";
import type { UpdateInfo } from "../boot";
import { builtin } from "../ipc";
import { record } from "../journal";
import { updateCheckFailure } from "../reactions";
import { mainStore } from "../main/state";
import { Row, Switch } from "./controls";

function clock(d: Date): string {
  return d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
}

function Autostart() {
  const [on, setOn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    call<boolean>("autostart_enabled").then(
      (v) => setOn(v === true),
      (e) => {
        record("quiet", `autostart_enabled: ${e}`);
        setOn(false);
      },
    );
  }, []);
  const change = (next: boolean) => {
    const before = on === true;
    setOn(next);
    setError(null);
    call("set_autostart", { enabled: next }).catch((e) => {
      // The switch shows what is true on disk, not what was asked.
      setOn(before);
      setError(String(e));
    });
  };
  return (
    <Row label="Launch at startup" hint={error ? <span className="set-error" data-qa="autostart-error">{error}</span> : "Open Corvane when you log in."}>
      <Switch on={on === true} disabled={on === null} onChange={change} qa="autostart" label="Launch at startup" />
    </Row>
  );
}

function Version() {
  const [version, setVersion] = useState("");
  const [result, setResult] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    builtin<string>("app.version").then(
      (v) => setVersion(v ?? ""),
      (e) => record("quiet", `app.version: ${e}`),
    );
  }, []);
  const check = async () => {
    setChecking(true);
    try {
      const found = await builtin<UpdateInfo | null>("updater.check");
      if (found) {
        // The chip in the sidebar offers the install from here on.
        if (mainStore.has()) mainStore.set({ update: found });
        setResult(`Corvane ${found.version} is available.`);
      } else setResult(`Up to date, checked at ${clock(new Date())}.`);
    } catch (e) {
      setResult(updateCheckFailure(String(e)));
    } finally {
      setChecking(false);
    }
  };
  return (
    <Row label="Version" hint={<span data-qa="version-line">{`Corvane ${version}. Updates are checked at launch.`}</span>}>
      <div className="set-stack">
        <button data-qa="check-updates" disabled={checking} onClick={() => void check()}>
          {checking ? "Checking…" : result === null ? "Check for updates" : "Check again"}
        </button>
        {result ? (
          <small className="set-result" data-qa="update-result">
            {result}
          </small>
        ) : null}
      </div>
    </Row>
  );
}

function Rebuild() {
  const [busy, setBusy] = useState(false);
  const rebuild = async () => {
    setBusy(true);
    try {
      // The application restarts on the rebuilt database when this answers.
      await call("vault_rebuild");
    } catch (e) {
      setBusy(false);
      await showError("Rebuild library database", String(e));
    }
  };
  return (
    <Row
      label="Rebuild library database"
      hint="Every item keeps a plain-text .corvane file next to it. The database is rebuilt from those files, then Corvane restarts."
    >
      <button data-qa="rebuild" disabled={busy} onClick={() => void rebuild()}>
        {busy ? "Rebuilding…" : "Rebuild from files"}
      </button>
    </Row>
  );
}

export function GeneralTab() {
  return (
    <div className="set-page" data-qa="tab-general">
      <Autostart />
      <Version />
      <Rebuild />
    </div>
  );
}
